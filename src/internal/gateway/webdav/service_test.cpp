/*
 * Tests the service at three levels: the credential parser and lock tables alone, whole requests
 * through ServeHTTP, and the table of events that eventFor gives. The fixture serves the whole
 * requests from a scratch folder, with a login table and an event list in memory. A test sends a
 * request through send, propfind or sendTo, then compares the answer with the recorded events and
 * the files on disk. Services made by one test share those logins, events and files, but each has
 * its own lock tables and walk places.
 */
#include "internal/gateway/webdav/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/secret/base64.h"
#include "internal/gateway/http/response_recorder.h"
#include "internal/gateway/login_store.h"
#include "internal/net/account_share.h"
#include "support/gateway/account_path_fakes.h"
#include "support/scratch.h"

namespace pelmora::gateway::webdav {
namespace {

namespace fs = std::filesystem;

// The four headers fail at different steps: none at all, another scheme, text that is not base64,
// and decoded text without a colon. The client sees the same answer for each.
TEST(DavService, RefusesWithTheBasicChallenge) {
  WebDAV dav({});  // never reaches a store
  for (const std::string& auth : {std::string(), std::string("Bearer abc"), std::string("Basic !!!"),
                                  "Basic " + secret::EncodeStdBase64("no-colon-here")}) {
    http::Request r;
    r.method = "PROPFIND";
    r.path = r.rawPath = "/";
    r.remoteAddr = "192.0.2.7:5000";
    if (!auth.empty()) r.headers.set("Authorization", auth);
    http::ResponseRecorder w;
    dav.ServeHTTP(w, r);
    EXPECT_EQ(w.code, 401) << auth;
    EXPECT_EQ(w.sent.get("WWW-Authenticate"), "Basic realm=\"pelmora\", charset=\"UTF-8\"");
    EXPECT_EQ(w.sent.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, "authentication required");
  }
}

TEST(DavService, AStoreThatCannotAnswerIsAnInternalError) {
  // The handle opens without a working server behind it, so the failure shows only when
  // Authenticate looks the login up.
  auto h = db::OpenWith(db::Settings{.host = "127.0.0.1", .port = 1, .user = "x", .pass = "y", .name = "z"});
  ASSERT_TRUE(h);
  WebDAV dav({.logins = std::make_shared<Store>(StoreOptions{.db = *h, .protocol = "webdav"})});
  http::Request r;
  r.method = "GET";
  r.path = r.rawPath = "/";
  r.remoteAddr = "192.0.2.7:5000";
  r.headers.set("Authorization", "Basic " + secret::EncodeStdBase64("acct-dav:secret"));
  http::ResponseRecorder w;
  dav.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "internal error");
  // A challenge here would make a client ask for a new password although the one it sent was never
  // judged.
  EXPECT_TRUE(w.sent.get("WWW-Authenticate").empty());
}

TEST(DavService, CredentialsOfBasic) {
  auto c = basicCredentials("Basic " + secret::EncodeStdBase64("a-b:pa:ss word"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "a-b");
  EXPECT_EQ(c->password, "pa:ss word");
  // The scheme matches in lower case too, and an empty password after the colon still counts as
  // credentials; refusing it is left to the store.
  EXPECT_TRUE(basicCredentials("basic " + secret::EncodeStdBase64("x:")));
  EXPECT_FALSE(basicCredentials("Basic"));
}

// Compares pointers, not contents: two clients of one login see each other's locks only if they
// get the very same table.
TEST(DavService, LockTablesAreOnePerLogin) {
  WebDAV dav({});
  auto a = dav.locksFor("acct-one");
  EXPECT_EQ(a, dav.locksFor("acct-one"));
  EXPECT_NE(a, dav.locksFor("acct-two"));
}

// The service behind a stand-in login table: what a request does after its
// credentials are taken, without a database.
class DavThroughTheSeam : public testing::Test {
 protected:
  void SetUp() override {
    // Has to be set before session() is called, which copies it into Storage and Dir.
    storage_ = (home_ / "storage").string();
    fs::create_directories(storage_ + "/sub");
    logins_->sessions[{"acct-dav", "pw"}] = session(false);
    logins_->sessions[{"vault-dav", "pw"}] = session(true);
  }

  // The two kinds of session share one folder and one UID. They differ in their names and in
  // Encrypted, so a different outcome comes from those alone.
  Session session(bool encrypted) {
    return Session{.Login = encrypted ? "vault-dav" : "acct-dav",
                   .Username = encrypted ? "vault" : "acct",
                   .Encrypted = encrypted,
                   .UID = 30001,
                   .GID = 30101,
                   .Storage = storage_,
                   .Folder = "sub",
                   .Dir = storage_ + "/sub",
                   .ReadOnly = false};
  }

  WebDAV dav(std::shared_ptr<Bandwidth> bw = nullptr, std::chrono::milliseconds walkWait = WalkWait) {
    // The service holds a mutex and cannot be moved, so it is built directly in the caller's
    // variable by returning the temporary itself. The mounted check says false for every path,
    // which makes the encrypted account a locked one.
    return WebDAV({.logins = logins_,
                   .events = events_,
                   .bandwidth = std::move(bw),
                   .mounted = [](const std::string&) { return false; },
                   .trustedProxies = {},
                   .walkWait = walkWait});
  }

  http::ResponseRecorder send(WebDAV& d, const std::string& login, const std::string& method, const std::string& path,
                              const std::string& body = "") {
    http::ResponseRecorder w;
    sendTo(w, d, login, method, path, body);
    return w;
  }
  // A PROPFIND with the Depth header given ("" sends none).
  http::ResponseRecorder propfind(WebDAV& d, const std::string& login, const std::string& depth) {
    http::ResponseRecorder w;
    sendTo(w, d, login, "PROPFIND", "/", "", depth);
    return w;
  }
  // Takes the recorder by reference so that a test can pass one with its own behaviour, such as
  // HeldRecorder or one whose client has gone.
  void sendTo(http::ResponseRecorder& w, WebDAV& d, const std::string& login, const std::string& method,
              const std::string& path, const std::string& body, const std::string& depth = "") {
    http::Request r;
    r.method = method;
    r.path = r.rawPath = r.target = path;
    r.remoteAddr = "192.0.2.7:5000";
    // The password is fixed to the one SetUp stores, so a test of a wrong password has to build
    // its request itself.
    r.headers.set("Authorization", "Basic " + secret::EncodeStdBase64(login + ":pw"));
    if (!depth.empty()) r.headers.set("Depth", depth);
    // Shared, because the reader is stored as a copyable callback and each copy must go on from
    // the same position.
    auto left = std::make_shared<std::string>(body);
    r.contentLength = static_cast<int64_t>(body.size());
    // A body handed out a few bytes at a time, as a network would.
    r.body = [left](std::span<char> buf) -> http::IoResult {
      // A body of 20 bytes arrives as 7, 7 and 6. After that the reader gives 0 bytes and no
      // error.
      const size_t n = std::min({buf.size(), left->size(), size_t{7}});
      std::copy_n(left->data(), n, buf.data());
      left->erase(0, n);
      return {n, {}};
    };
    d.ServeHTTP(w, r);
  }

  support::FakeThreadIds ids_;
  std::shared_ptr<support::TableLogins> logins_ = std::make_shared<support::TableLogins>();
  std::shared_ptr<support::EventList> events_ = std::make_shared<support::EventList>();
  // Declared before home_, which is initialised from it; members are built in the order of their
  // declaration.
  support::Scratch scratch_{"pelmora-davseam"};
  fs::path home_ = scratch_.root();
  std::string storage_;
};

// The vault check runs before the login is logged and before any file work, so neither an event
// nor a file may appear. A GET is refused like a PUT.
TEST_F(DavThroughTheSeam, ALockedVaultIsRefusedBeforeAnythingHappens) {
  WebDAV d = dav();
  auto w = send(d, "vault-dav", "PUT", "/x.txt", "data");
  EXPECT_EQ(w.code, 423);
  EXPECT_EQ(w.body, "the encrypted storage of this account is locked");
  EXPECT_FALSE(fs::exists(storage_ + "/sub/x.txt"));
  EXPECT_TRUE(events_->events().empty()) << "no login, no upload";
  EXPECT_EQ(send(d, "vault-dav", "GET", "/", "").code, 423);
}

// An account whose requests hold its share of the listener's HTTP/2 stream
// threads is told to come back, and its place returns with its request.
TEST_F(DavThroughTheSeam, AnAccountPastItsShareOfThreadsIsBusy) {
  WebDAV d = dav();
  // One place for each key. The key is the account name "acct", not the login "acct-dav", so
  // taking it here fills the account's whole share.
  net::SharesByKey shares(1);
  ASSERT_TRUE(shares.take("acct")) << "another request of the account";
  {
    // Requests served within this block count against shares. The first block finds the place
    // taken, the second finds it given back.
    net::AccountShareScope scope(shares);
    auto w = send(d, "acct-dav", "PUT", "/x.txt", "data");
    EXPECT_EQ(w.code, 503);
    EXPECT_EQ(w.sent.get("Retry-After"), "30");
    EXPECT_FALSE(fs::exists(storage_ + "/sub/x.txt"));
  }
  shares.give("acct");
  {
    net::AccountShareScope scope(shares);
    EXPECT_EQ(send(d, "acct-dav", "PUT", "/x.txt", "data").code, 201);
  }
  // The request that succeeded has returned its place; a count of 1 here would mean the account
  // stays busy after its work is done.
  EXPECT_EQ(shares.held("acct"), 0u);
}

TEST_F(DavThroughTheSeam, BothDirectionsAreCountedIntoTheEvents) {
  WebDAV d = dav();
  // The body reader gives at most 7 bytes at a time, so the upload takes at least 5715 reads and
  // the count has to add up across them.
  const std::string data(40000, 'x');
  ASSERT_EQ(send(d, "acct-dav", "PUT", "/a.bin", data).code, 201);
  auto got = send(d, "acct-dav", "GET", "/a.bin");
  ASSERT_EQ(got.code, 200);
  EXPECT_EQ(got.body, data);
  EXPECT_EQ(send(d, "acct-dav", "GET", "/missing").code, 404);

  auto ev = events_->events();
  // Three requests leave three events: one login although each request carried credentials, one
  // upload and one download. The 404 adds none.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Action, "login");
  EXPECT_EQ(ev[0].IP, "192.0.2.7");
  EXPECT_EQ(ev[1].Action, "upload");
  EXPECT_EQ(ev[1].Bytes, 40000);
  EXPECT_EQ(ev[1].Path, "/a.bin");
  EXPECT_EQ(ev[2].Action, "download");
  EXPECT_EQ(ev[2].Bytes, 40000);
  for (const auto& e : ev) {
    EXPECT_EQ(e.Source, "webdav");
    EXPECT_EQ(e.Account, "acct");
    EXPECT_EQ(e.Login, "acct-dav");
  }
  EXPECT_EQ(fs::file_size(storage_ + "/sub/a.bin"), 40000u);
}

TEST_F(DavThroughTheSeam, ThePackageRatesPaceBothDirections) {
  // 8 kbit/s = 1000 bytes a second; the first 16 KiB pass at once.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} +
                                                                   std::chrono::hours(1000));
  // Time is faked: a sleep moves the clock forward and adds to this total, so the pacer sees
  // seconds pass while the test does not wait.
  auto slept = std::make_shared<std::chrono::nanoseconds>(0);
  Pacing clock{.now = [t] { return *t; },
               .sleep =
                   [t, slept](std::chrono::nanoseconds d) {
                     *t += d;
                     *slept += d;
                   }};
  auto bw = std::make_shared<Bandwidth>(BandwidthOptions{.readLimits = [](const std::string&) -> Result<PackageLimits> {
                                                           return PackageLimits{8, 8};
                                                         },
                                                         .clock = clock});
  WebDAV d = dav(bw);
  const std::string data(20000, 'y');
  // 20000 - 16384 leaves 3616 bytes over the burst, which take 3.616 s at 1000 bytes a second.
  const auto expected = std::chrono::microseconds(3616000);  // (20000 - 16384) bytes at 1000 B/s
  ASSERT_EQ(send(d, "acct-dav", "PUT", "/p.bin", data).code, 201);
  EXPECT_NEAR(std::chrono::duration<double>(*slept).count(), std::chrono::duration<double>(expected).count(), 0.01);
  *t += std::chrono::hours(1);  // idle: a fresh burst
  *slept = std::chrono::nanoseconds(0);
  auto got = send(d, "acct-dav", "GET", "/p.bin");
  ASSERT_EQ(got.code, 200);
  EXPECT_EQ(got.body.size(), data.size());
  EXPECT_NEAR(std::chrono::duration<double>(*slept).count(), std::chrono::duration<double>(expected).count(), 0.01);
}

TEST_F(DavThroughTheSeam, AnEscapingFolderIsUnavailableAndRecordsNothingButTheLogin) {
  fs::rename(storage_ + "/sub", storage_ + "/sub.old");
  // The target really exists, so a service that followed the link would leave planted.txt there
  // and the test would see it.
  fs::create_directories(home_ / "outside");
  fs::create_symlink(home_ / "outside", storage_ + "/sub");
  WebDAV d = dav();
  auto w = send(d, "acct-dav", "PUT", "/planted.txt", "x");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "the folder of this access is unavailable");
  EXPECT_FALSE(fs::exists(home_ / "outside/planted.txt"));
  auto ev = events_->events();
  // The login is logged before the folder is opened, so it stays in the history while the refused
  // upload does not.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Action, "login");
}

TEST_F(DavThroughTheSeam, AMissingFolderIsUnavailableOnAConnectionThatStays) {
  fs::remove_all(storage_ + "/sub");
  WebDAV d = dav();
  auto w = send(d, "acct-dav", "PROPFIND", "/");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "the folder of this access is unavailable");
  EXPECT_EQ(w.sent.get("Content-Type"), "text/plain; charset=utf-8");
  // The refusal leaves the connection open, unlike the failed identity switch in the next test.
  EXPECT_FALSE(w.sent.has("Connection"));
}

TEST_F(DavThroughTheSeam, AFailedIdentitySwitchIsLoggedAndAnswered500OnAClosedConnection) {
  WebDAV d = dav();
  // While this object lives, a change of the thread's user id does not take effect, so the service
  // has to notice that itself before it touches a file.
  support::UidNotApplied refused;
  testing::internal::CaptureStderr();
  auto w = send(d, "acct-dav", "PUT", "/x.txt", "data");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "internal error");
  EXPECT_EQ(w.sent.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent.get("Connection"), "close");
  // 30001 is the UID of the session. The match begins at the space before "webdav", so whatever
  // the log puts ahead of it does not matter.
  EXPECT_NE(log.find(" webdav acct-dav: the thread identity did not change to 30001\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(storage_ + "/sub/x.txt"));
  auto ev = events_->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Action, "login");
}

TEST_F(DavThroughTheSeam, AWrongPasswordIsTheChallenge) {
  WebDAV d = dav();
  http::Request r;
  r.method = "GET";
  r.path = r.rawPath = "/";
  r.remoteAddr = "192.0.2.7:5000";
  r.headers.set("Authorization", "Basic " + secret::EncodeStdBase64("acct-dav:nope"));
  http::ResponseRecorder w;
  d.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 401);
  // Shows that the store was asked and said no; a header that could not be parsed would give the
  // same 401 with no call.
  EXPECT_EQ(logins_->calls, 1);
  EXPECT_TRUE(events_->events().empty());
}

// A recorder that keeps its first piece of the body until it is let go: a
// walk that writes to it keeps its place as long as the test needs.
class HeldRecorder : public http::ResponseRecorder {
 public:
  HeldRecorder(std::shared_future<void> release, std::atomic<int>& holding)
      : release_(std::move(release)), holding_(holding) {}
  http::IoResult write(std::span<const char> data) override {
    // Only the first write waits; later pieces pass straight through. The flag needs no lock
    // because one thread writes to a recorder, while holding_ is atomic because several recorders
    // share it.
    if (!held_) {
      held_ = true;
      // Counted before the wait, so the test can tell that the walk has its place and is now
      // blocked.
      ++holding_;
      release_.wait();
    }
    return ResponseRecorder::write(data);
  }

 private:
  std::shared_future<void> release_;
  std::atomic<int>& holding_;
  bool held_ = false;
};

// PROPFIND Depth infinity keeps a thread and a CPU as long as its tree is
// large, and one client may send a hundred at once. An account runs two
// such walks at once, whichever of its logins sends them; a third waits for
// a place, and is refused with 503 and Retry-After when none comes in time,
// while another account's walk and the account's own listings of one folder
// are served.
TEST_F(DavThroughTheSeam, AnAccountRunsTwoWalksOfWholeTreesAtOnce) {
  fs::create_directories(storage_ + "/sub/a/b");
  Session second = session(false);
  // Another login with the same Username, so it draws on the same two places.
  second.Login = "acct-dav2";
  logins_->sessions[{"acct-dav2", "pw"}] = second;
  Session other = session(false);
  other.Login = "other-dav";
  // A different account over the same folder, which shows that places are counted by account and
  // not by folder.
  other.Username = "other";
  logins_->sessions[{"other-dav", "pw"}] = other;

  // Each service has its own places, so two walks fill each of them. This one gives up after 300
  // ms, while the patient one waits the default 30 seconds.
  WebDAV brief = dav(nullptr, std::chrono::milliseconds(300));
  WebDAV patient = dav();
  std::promise<void> letGo;
  const std::shared_future<void> released = letGo.get_future().share();
  std::atomic<int> holding{0};
  // Two walks of the account in each service, held by their clients.
  std::vector<std::thread> walks;
  std::atomic<int> served{0};
  for (WebDAV* d : {&brief, &brief, &patient, &patient})
    walks.emplace_back([&, d] {
      // Made inside the thread that serves the request; the fixture's own one belongs to the main
      // thread.
      support::FakeThreadIds ids;
      HeldRecorder w(released, holding);
      sendTo(w, *d, "acct-dav", "PROPFIND", "/", "", "infinity");
      // The closing tag shows that the answer was written to its end after the hold, not just
      // begun with 207.
      if (w.code == 207 && w.body.ends_with("</D:multistatus>")) ++served;
    });
  // Waits up to 10 seconds for all four walks to hold their places, since the checks below mean
  // nothing before that.
  for (int i = 0; i < 1000 && holding.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(holding.load(), 4);

  const auto asked = std::chrono::steady_clock::now();
  auto busy = propfind(brief, "acct-dav2", "infinity");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300)) << "it waited for a place";
  EXPECT_EQ(busy.code, 503);
  EXPECT_EQ(busy.sent.get("Retry-After"), "30");
  // This text is the handler's, not one of those the service sends through plain().
  EXPECT_EQ(busy.body, "Service Unavailable\n");
  EXPECT_EQ(propfind(brief, "acct-dav", "").code, 503) << "no Depth is infinity";
  // A listing of depth 1 takes no place, so it is served while both are held.
  EXPECT_EQ(propfind(brief, "acct-dav", "1").code, 207);
  auto others = propfind(brief, "other-dav", "infinity");
  EXPECT_EQ(others.code, 207);
  EXPECT_NE(others.body.find("<D:href>/a/b/</D:href>"), std::string::npos) << others.body;

  // A client that leaves stops waiting; one that stays is served once a
  // place is free.
  http::ResponseRecorder left;
  // The places of this service are still full, so the request returns early only if the wait
  // notices that the client has gone. The limit of 5 seconds is far below the 30 it would
  // otherwise wait.
  left.gone = [] { return true; };
  const auto leaving = std::chrono::steady_clock::now();
  sendTo(left, patient, "acct-dav", "PROPFIND", "/", "", "infinity");
  EXPECT_LT(std::chrono::steady_clock::now() - leaving, std::chrono::seconds(5));
  std::thread waiting([&] {
    support::FakeThreadIds ids;
    auto w = propfind(patient, "acct-dav2", "infinity");
    if (w.code == 207) ++served;
  });
  // Gives the new walk time to reach its wait. Nothing may have finished by then, as all the
  // places are still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(served.load(), 0);
  letGo.set_value();
  for (auto& t : walks) t.join();
  waiting.join();
  // The four held walks and the one that waited for a place.
  EXPECT_EQ(served.load(), 5);
  EXPECT_EQ(propfind(brief, "acct-dav", "infinity").code, 207) << "the places are free again";
}

// A case that gives only the request expects no event, because action stays empty.
struct EventCase {
  Finished f;
  std::string action{};  // "" for no event
  int64_t bytes = 0;
  std::string detail{};
};

class DavEvents : public testing::TestWithParam<EventCase> {};

TEST_P(DavEvents, WhatARequestRecords) {
  const EventCase& c = GetParam();
  Session s{.Login = "acct-dav",
            .Username = "acct",
            .UID = 1000,
            .GID = 1000,
            .Storage = "/home/acct/storage",
            .Folder = "",
            .Dir = "/home/acct/storage"};
  auto e = eventFor(c.f, s, "198.51.100.4");
  if (c.action.empty()) {
    EXPECT_FALSE(e) << c.f.method << " " << c.f.status;
    return;
  }
  ASSERT_TRUE(e) << c.f.method;
  EXPECT_EQ(e->Source, "webdav");
  EXPECT_EQ(e->Action, c.action);
  EXPECT_EQ(e->Account, "acct");
  EXPECT_EQ(e->Login, "acct-dav");
  EXPECT_EQ(e->IP, "198.51.100.4");
  EXPECT_EQ(e->Path, c.f.path);
  // COPY, MOVE, MKCOL and DELETE expect 0 here although the request carries byte counts, since
  // only transfers record them.
  EXPECT_EQ(e->Bytes, c.bytes);
  EXPECT_EQ(e->Detail, c.detail);
  EXPECT_FALSE(e->Failed);
}

// The byte counts differ, 11 in and 22 out, so an event that took the wrong direction would fail.
Finished req(std::string method, int status, std::string range = "", std::string path = "/a b.txt") {
  return Finished{.method = std::move(method),
                  .path = std::move(path),
                  .range = std::move(range),
                  .destination = "https://h:2078/dest",
                  .status = status,
                  .bytesIn = 11,
                  .bytesOut = 22};
}

// Of the ranged downloads, "bytes=0-999" is recorded and "bytes=1000-" is not, so a file fetched
// in parts counts once. The successful methods at the end change no file content and record
// nothing.
INSTANTIATE_TEST_SUITE_P(Table, DavEvents,
                         testing::Values(EventCase{req("GET", 200), "download", 22},
                                         EventCase{req("GET", 206, "bytes=0-999"), "download", 22},
                                         EventCase{req("GET", 206, "bytes=1000-")},
                                         EventCase{req("GET", 200, "", "/dir/")}, EventCase{req("GET", 404)},
                                         EventCase{req("GET", 0)}, EventCase{req("PUT", 201), "upload", 11},
                                         EventCase{req("PUT", 204), "upload", 11}, EventCase{req("PUT", 403)},
                                         EventCase{req("COPY", 201), "copy", 0, "https://h:2078/dest"},
                                         EventCase{req("MOVE", 204), "rename", 0, "https://h:2078/dest"},
                                         EventCase{req("MKCOL", 201), "mkdir"}, EventCase{req("DELETE", 204), "delete"},
                                         EventCase{req("DELETE", 423)}, EventCase{req("HEAD", 200)},
                                         EventCase{req("PROPFIND", 207)}, EventCase{req("LOCK", 200)},
                                         EventCase{req("POST", 200)}, EventCase{req("OPTIONS", 200)}));

}  // namespace
}  // namespace pelmora::gateway::webdav
