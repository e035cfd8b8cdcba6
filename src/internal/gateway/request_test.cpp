// The steps of the account-request path against stand-ins: no database, no
// vault, no identity switch.
#include "internal/gateway/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/gateway/account_path_fakes.h"

namespace pelmora::gateway {
namespace {

namespace fs = std::filesystem;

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
    std::vector<std::string> asked;
    AccountRequestsOptions o{.source = "webdav"};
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

class AccountRequestsSpace : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-accountpath-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    storage_ = (home_ / "storage").string();
    fs::create_directories(storage_ + "/sub");
    fs::create_directories(home_ / "outside");
    std::ofstream(storage_ + "/sub/in.txt") << "inside";
    fs::create_symlink(home_ / "outside", storage_ + "/escape");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  support::FakeThreadIds ids_;
  fs::path home_;
  std::string storage_;
};

TEST_F(AccountRequestsSpace, TheWorkRunsAsTheAccountInItsFolder) {
  AccountRequests path({.source = "webdav"});
  std::string seen;
  Status st = path.inSpace(sessionIn(storage_, "sub"), [&](const fsaccess::Space& space) {
    auto f = space.Stat("in.txt");
    seen = f ? "found" : f.error().message();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen, "found");
  EXPECT_EQ(support::FakeThreadIds::lastSet(), std::make_pair(30001L, 30101L));
}

TEST_F(AccountRequestsSpace, AFolderThatCannotBeOpenedIsUnavailableAndNothingRuns) {
  AccountRequests path({.source = "webdav"});
  for (const std::string folder : {"escape", "missing", "sub/in.txt"}) {
    bool ran = false;
    Status st = path.inSpace(sessionIn(storage_, folder), [&](const fsaccess::Space&) { ran = true; });
    ASSERT_FALSE(st) << folder;
    EXPECT_TRUE(st.error().is(ErrFolderUnavailable)) << folder << ": " << st.error().message();
    EXPECT_FALSE(ran) << folder;
  }
}

TEST(AccountRequests, RefusesToRunAsRoot) {
  support::FakeThreadIds ids;
  AccountRequests path({.source = "webdav"});
  Session s = sessionIn("/", "");
  s.UID = 0;
  bool ran = false;
  Status st = path.inSpace(s, [&](const fsaccess::Space&) { ran = true; });
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().is(ErrFolderUnavailable));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pelmora::gateway
