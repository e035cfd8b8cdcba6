// The steps of the account-request path against stand-ins: no database, no
// vault, no identity switch.
#include "internal/gateway/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/fsaccess/errors.h"
#include "internal/gateway/http/response_recorder.h"
#include "internal/identity/runas.h"
#include "support/gateway/account_path_fakes.h"
#include "support/scratch.h"

namespace pelmora::gateway {
namespace {

namespace fs = std::filesystem;

// Only the storage, the folder and the encryption vary between sessions; Dir is joined from the
// first two, so storage "/s" and folder "sub" give "/s/sub". Login and Username differ on purpose
// in value, "acct-dav" against "acct", so an expectation can tell which of the two was used.
Session sessionIn(const std::string& storage, const std::string& folder, bool encrypted = false) {
  return Session{.Login = "acct-dav",
                 .Username = "acct",
                 .Encrypted = encrypted,
                 .UID = 30001,
                 .GID = 30101,
                 .Storage = storage,
                 .Folder = folder,
                 .Dir = storage + "/" + folder,
                 .ReadOnly = false};
}

TEST(AccountRequests, OnlyAMountedVaultLetsAnEncryptedAccountIn) {
  const struct {
    bool encrypted;
    bool haveCheck;
    bool mounted;
    bool allowed;
  } cases[] = {
      {false, false, false, true},  // a plain account never asks
      {true, true, true, true},
      {true, true, false, false},
      {true, false, false, false},  // no check handed in: locked, never served
  };
  for (const auto& c : cases) {
    // New for each case, so a name asked for in one case cannot satisfy or spoil the next.
    std::vector<std::string> asked;
    AccountRequestsOptions o{.source = "webdav"};
    // Left out, o.mounted stays an empty function. Calling one throws, so the last case also shows
    // that it is tested before it is called.
    if (c.haveCheck)
      o.mounted = [&](const std::string& u) {
        asked.push_back(u);
        return c.mounted;
      };
    AccountRequests path(std::move(o));
    Status st = path.checkUnlocked(sessionIn("/nowhere", "", c.encrypted));
    EXPECT_EQ(bool(st), c.allowed) << c.encrypted << c.haveCheck << c.mounted;
    if (!st) {
      EXPECT_TRUE(st.error().is(ErrVaultLocked));
    }
    // The check is put exactly one question, and by username: "acct-dav" here would mean the login
    // was passed instead.
    if (c.encrypted && c.haveCheck) {
      EXPECT_EQ(asked, std::vector<std::string>{"acct"});
    }
    if (!c.encrypted) {
      EXPECT_TRUE(asked.empty());
    }
  }
}

TEST(AccountRequests, TheLoginIsLoggedOncePerLoginAndAddress) {
  auto events = std::make_shared<support::EventList>();
  AccountRequests path({.source = "webdav", .events = events});
  const Session s = sessionIn("/nowhere", "");
  path.logLogin(s, "192.0.2.1");
  path.logLogin(s, "192.0.2.1");
  path.logLogin(s, "192.0.2.2");
  auto got = events->events();
  // Three calls make two events: the second repeats both login and address within the window, the
  // third comes from another address.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& e : got) {
    EXPECT_EQ(e.Action, "login");
    EXPECT_EQ(e.Source, "webdav");
    EXPECT_EQ(e.Account, "acct");
    EXPECT_EQ(e.Login, "acct-dav");
  }
  EXPECT_EQ(got[0].IP, "192.0.2.1");
  EXPECT_EQ(got[1].IP, "192.0.2.2");
  // Without an event log nothing happens (and nothing fails).
  AccountRequests({.source = "webdav"}).logLogin(s, "192.0.2.1");
}

// Lays out a storage with one real folder, "sub", and one link, "escape", to a folder beside the
// storage. Requests can so be aimed at a good folder, at one that leads out, at a missing one or
// at a plain file.
class AccountRequestsSpace : public testing::Test {
 protected:
  void SetUp() override {
    storage_ = (home_ / "storage").string();
    fs::create_directories(storage_ + "/sub");
    fs::create_directories(home_ / "outside");
    std::ofstream(storage_ + "/sub/in.txt") << "inside";
    // The link's target exists, so a refusal to open it is about where it leads and not about a
    // dangling link.
    fs::create_symlink(home_ / "outside", storage_ + "/escape");
  }

  support::FakeThreadIds ids_;
  // Stays above home_, which is initialised from it: members are built in the order they are
  // declared.
  support::Scratch scratch_{"pelmora-accountpath"};
  fs::path home_ = scratch_.root();
  std::string storage_;
};

TEST_F(AccountRequestsSpace, TheWorkRunsAsTheAccountInItsFolder) {
  AccountRequests path({.source = "webdav"});
  // The status of inSpace speaks only of the folder and the identity switch, so what the work
  // itself found has to come out through a captured variable.
  std::string seen;
  Status st = path.inSpace(sessionIn(storage_, "sub"), [&](const fsaccess::Space& space) {
    auto f = space.Stat("in.txt");
    seen = f ? "found" : f.error().message();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen, "found");
  // The UID and GID that sessionIn puts in the session, in that order.
  EXPECT_EQ(support::FakeThreadIds::lastSet(), std::make_pair(30001L, 30101L));
}

TEST_F(AccountRequestsSpace, AFolderThatCannotBeOpenedIsUnavailableAndNothingRuns) {
  AccountRequests path({.source = "webdav"});
  // One folder for each way to fail: a link that leads out, a name that does not exist, and a file
  // where a folder is needed.
  for (const std::string folder : {"escape", "missing", "sub/in.txt"}) {
    bool ran = false;
    Status st = path.inSpace(sessionIn(storage_, folder), [&](const fsaccess::Space&) { ran = true; });
    ASSERT_FALSE(st) << folder;
    EXPECT_TRUE(st.error().is(ErrFolderUnavailable)) << folder << ": " << st.error().message();
    EXPECT_FALSE(ran) << folder;
  }
}

// What the ending of an HTTP request did: which answer it asked for, what
// went to the wire and the log, and what it recorded.
struct Ending {
  std::string answered;  // "unavailable", "internal" or "" (the work's own)
  bool escapes = false;  // the unavailable answer's error carried ErrEscapes
  // Neither a status nor the 0 that stands for no answer, so -1 left here means that finished was
  // not called.
  int finishedWith = -1;
  http::ResponseRecorder w;
  std::string log;
  std::vector<activity::Event> events;
};

// Sends one request through serveInSpace and gathers all its effects. The work writes to the same
// recorder as the answers do, and the callbacks refer to out, path and s, which therefore have to
// live until serveInSpace has returned.
Ending serveWith(const Session& s, const std::function<void(http::ResponseWriter&)>& work) {
  auto events = std::make_shared<support::EventList>();
  AccountRequests path({.source = "webdav", .events = events});
  Ending out;
  // logAs is left empty, so a logged failure begins with the source and the login, "webdav
  // acct-dav".
  HTTPAnswers answers{.unavailable =
                          [&](http::ResponseWriter& w, const Error& e) {
                            out.answered = "unavailable";
                            out.escapes = e.is(fsaccess::ErrEscapes);
                            w.writeHeader(503);
                          },
                      .internal =
                          [&](http::ResponseWriter& w) {
                            out.answered = "internal";
                            w.writeHeader(500);
                          },
                      .finished = [&](int status) -> std::optional<activity::Event> {
                        out.finishedWith = status;
                        return path.event(s, "192.0.2.1", "upload");
                      }};
  // Captured around the one call only, so that the log holds what this request wrote and an empty
  // one proves silence.
  testing::internal::CaptureStderr();
  path.serveInSpace(
      s, out.w, [&](const fsaccess::Space&) { work(out.w); }, answers);
  out.log = testing::internal::GetCapturedStderr();
  out.events = events->events();
  return out;
}

TEST_F(AccountRequestsSpace, AnHTTPRequestEndsInTheProtocolsOwnAnswers) {
  auto created = [](http::ResponseWriter& w) { w.writeHeader(201); };
  {
    // A folder leading out: the protocol's unavailable answer, told why.
    Ending e = serveWith(sessionIn(storage_, "escape"), created);
    EXPECT_EQ(e.answered, "unavailable");
    EXPECT_TRUE(e.escapes);
    EXPECT_EQ(e.w.code, 503);
    // A folder that cannot be opened says nothing against the thread, so the connection may be
    // kept; closing it belongs to a failed identity switch.
    EXPECT_FALSE(e.w.sent.has("Connection"));
    EXPECT_EQ(e.log, "");
    // The event is asked for even though the work never ran, with the status the unavailable
    // answer gave.
    EXPECT_EQ(e.finishedWith, 503);
  }
  {
    Ending e = serveWith(sessionIn(storage_, "missing"), created);
    EXPECT_EQ(e.answered, "unavailable");
    // Same answer as for the link, but without ErrEscapes: this is how a protocol tells a missing
    // folder from one that leads out.
    EXPECT_FALSE(e.escapes);
  }
  {
    // The work's own answer stands; the event is the finished request's.
    Ending e = serveWith(sessionIn(storage_, "sub"), created);
    // Neither callback was asked to answer, so the 201 is the work's own.
    EXPECT_EQ(e.answered, "");
    EXPECT_EQ(e.w.code, 201);
    EXPECT_EQ(e.finishedWith, 201);
    ASSERT_EQ(e.events.size(), 1u);
    EXPECT_EQ(e.events[0].Action, "upload");
  }
}

TEST_F(AccountRequestsSpace, AFailedIdentitySwitchIsLoggedAndAnswered500OnAClosedConnection) {
  // Stands before the request, so the refusal is in place when the switch is tried.
  support::UidNotApplied refused;
  bool ran = false;
  Ending e = serveWith(sessionIn(storage_, "sub"), [&](http::ResponseWriter&) { ran = true; });
  // The switch failed before the work, so nothing was answered yet and the 500 is still free to be
  // sent.
  EXPECT_FALSE(ran);
  EXPECT_EQ(e.answered, "internal");
  EXPECT_EQ(e.w.code, 500);
  EXPECT_EQ(e.w.sent.get("Connection"), "close");
  // Matched from the space before the source to the line's end; what the logger puts in front is
  // left open.
  EXPECT_NE(e.log.find(" webdav acct-dav: the thread identity did not change to 30001\n"), std::string::npos) << e.log;
  EXPECT_EQ(e.finishedWith, 500);
  // A switch that fails on the way in does not retire the thread; one that fails on the way back
  // does, as the next test shows.
  EXPECT_FALSE(identity::ThreadRetired());
}

// A restore that fails retires the thread, so this runs on a thread of its
// own.
TEST_F(AccountRequestsSpace, WorkThatAnsweredBeforeTheSwitchBackFailedKeepsItsAnswerAndItsEvent) {
  // Declared outside the thread so that it outlives it; it is read only after the join.
  Ending e;
  std::thread([&] {
    // The uid goes to the account's but never back to root.
    identity::detail::fsIdCall = [](long which, long id) -> long {
      // Each thread starts as uid 0 and gid 0 and keeps its own pair between calls.
      thread_local long uid = 0, gid = 0;
      long& cur = which == SYS_setfsuid ? uid : gid;
      const long prev = cur;
      // Like the system call, it returns the previous id, and -1 only asks. A uid of 0 is ignored:
      // after 30001 is set, a call with 0 returns 30001 and leaves it, so a later query still sees
      // 30001. The gid does go back.
      if (id != -1 && !(which == SYS_setfsuid && id == 0)) cur = id;
      return prev;
    };
    e = serveWith(sessionIn(storage_, "sub"), [](http::ResponseWriter& w) { w.writeHeader(201); });
    // Asked inside the thread, because being retired is a state of the thread that asks.
    EXPECT_TRUE(identity::ThreadRetired());
  }).join();
  EXPECT_EQ(e.answered, "");
  EXPECT_EQ(e.w.code, 201);
  // The 201 had gone out before the restore failed, so it was too late for the header that a 500
  // would carry.
  EXPECT_FALSE(e.w.sent.has("Connection"));
  EXPECT_NE(e.log.find(" webdav acct-dav: could not restore the thread identity"), std::string::npos) << e.log;
  EXPECT_EQ(e.finishedWith, 201);
  EXPECT_EQ(e.events.size(), 1u);
}

TEST(AccountRequests, RefusesToRunAsRoot) {
  support::FakeThreadIds ids;
  AccountRequests path({.source = "webdav"});
  // The root directory can be opened, so a failure here cannot be blamed on the folder.
  Session s = sessionIn("/", "");
  // The GID stays 30101: a uid of 0 alone is enough for the refusal.
  s.UID = 0;
  bool ran = false;
  Status st = path.inSpace(s, [&](const fsaccess::Space&) { ran = true; });
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().is(ErrFolderUnavailable));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pelmora::gateway
