// The gateway's login store against the installed system: the package,
// account and accesses are made by the built binary's own commands, the
// store reads the installed MariaDB and the host's user database, and every
// password comparison is counted. Refusals are read back from a failure log
// of the test's own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/gateway/login_store.h"
#include "support/clients/python.h"
#include "support/e2e.h"
#include "support/gateway/login_watch.h"
#include "support/host/storage_users.h"
#include "support/scratch.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::item;
using support::runJSON;
using testsupport::inCI;

// Each test has its own package, account and three accesses, and calls the store directly, without
// a network connection. watch_ is attached to the store's options, and the tests read the number
// of comparisons, the failure calls and the log lines from it.
class GatewayLoginE2E : public testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_INSTALLED_SYSTEM(db_);

    pkg_ = support::uniqueName("eglog");
    ASSERT_TRUE(item(runJSON({"package", "create", "--name", pkg_}), "package").is_object());
    user_ = support::uniqueName("eglog");
    // Registered before the command runs, so that an account left half made by a failing command
    // is already known to the cleanup.
    cleanup_->account(user_);
    ASSERT_TRUE(item(runJSON({"account", "create", "--username", user_, "--package", pkg_, "--email",
                              "e2e@example.com"}),
                     "account")
                    .is_object());
    accountMade_ = true;
    // The subfolder sets this access apart from ro_, which opens at the top of the storage folder.
    // The session's Dir shows the difference.
    ftp_ = support::createAccess(user_, "ftp", "ftp", {"--path", "projects/2026"});
    ro_ = support::createAccess(user_, "ro", "ftp", {"--read-only"});
    dav_ = support::createAccess(user_, "dav", "webdav");

    // Done before the store is built. The refusal test expects one comparison even for a login
    // that does not exist.
    ASSERT_TRUE(gateway::PrepareDummyHash());
    gateway::StoreOptions o{.db = db_, .protocol = "ftp"};
    // The watch has to be attached while `o` is still whole, because the next line moves the
    // options into the store.
    watch_.attach(o, dir_);
    store_ = std::make_unique<gateway::Store>(std::move(o));
  }

  void TearDown() override {
    // The account goes before the package it belongs to. SetUp() may have stopped early, so each
    // step first checks that there is something to remove.
    if (accountMade_) runJSON({"account", "delete", "--username", user_, "--purge-data"});
    // Reset by hand because the member's own destructor would run after TearDown(), when the
    // package is deleted and the database closed.
    cleanup_.reset();
    if (!pkg_.empty()) runJSON({"package", "delete", "--name", pkg_});
    if (db_.valid()) db_.close();
  }

  db::Handle db_;
  std::string pkg_, user_;
  bool accountMade_ = false;
  support::AccessLogin ftp_, ro_, dav_;
  support::Scratch scratch_{"pelmora-e2e-glog"};
  // Initialised from scratch_, so it has to stay declared after it: members are initialised in the
  // order of declaration.
  fs::path dir_ = scratch_.root();
  support::LoginWatch watch_;
  std::unique_ptr<gateway::Store> store_;
  std::unique_ptr<support::HostCleanup> cleanup_ = std::make_unique<support::HostCleanup>();
};

TEST_F(GatewayLoginE2E, TheRightPasswordGivesTheSessionOfTheLinuxUser) {
  struct passwd* pw = ::getpwnam(user_.c_str());
  ASSERT_NE(pw, nullptr);
  auto row = db_.query("SELECT uid FROM accounts WHERE username = ?", {user_});
  ASSERT_TRUE(row && row->rows.size() == 1);

  // The remote end is passed as plain text, address and port. The address comes from a range
  // reserved for documentation, and nothing connects to it.
  auto s = store_->Authenticate(ftp_.login, ftp_.password, "192.0.2.10:50000");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Login, ftp_.login);
  EXPECT_EQ(s->Username, user_);
  EXPECT_EQ(std::to_string(s->UID), row->rows[0].str(0));
  // Three sources have to agree on the id: the session, the account's row and the host's user
  // database.
  EXPECT_EQ(s->UID, static_cast<int64_t>(pw->pw_uid));
  EXPECT_EQ(s->GID, static_cast<int64_t>(pw->pw_gid));
  EXPECT_EQ(s->Dir, "/home/" + user_ + "/storage/projects/2026");
  EXPECT_TRUE(fs::is_directory(s->Dir)) << "the access command made the folder";
  EXPECT_FALSE(s->ReadOnly);
  EXPECT_FALSE(s->Encrypted);
  EXPECT_EQ(watch_.compares, 1);

  // The next login within 120 s is answered from the cache, whatever the
  // client's spelling of the login.
  std::string shouted = ftp_.login;
  // The cast matters because toupper() is undefined for negative values, which a plain char may
  // hold.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = store_->Authenticate(shouted, ftp_.password, "192.0.2.10:50001");
  ASSERT_TRUE(again) << again.error().message();
  // The session carries the login as it was created, not as the client typed it.
  EXPECT_EQ(again->Login, ftp_.login);
  EXPECT_EQ(watch_.compares, 1);

  auto ro = store_->Authenticate(ro_.login, ro_.password, "192.0.2.10:50002");
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_TRUE(ro->ReadOnly);
  EXPECT_EQ(ro->Dir, "/home/" + user_ + "/storage");

  // Successful logins leave no trace here: no failure call, and not even an empty log file.
  EXPECT_TRUE(watch_.fails.empty());
  EXPECT_FALSE(fs::exists(watch_.authLog));
}

TEST_F(GatewayLoginE2E, EveryRefusalCostsOneCompareAndOneLine) {
  // Disabled by the command; the account is disabled afterwards in its row
  // (no command changes an account's state).
  json off = item(runJSON({"access", "update", "--name", ro_.login, "--state", "disable"}), "access");
  ASSERT_TRUE(off.is_object());

  const struct {
    std::string login, password, remote, ip;
    bool known;  // OnFail names the account
    bool accountDisabled;
  } cases[] = {
      {ftp_.login, ftp_.password + "x", "192.0.2.1:1", "192.0.2.1", true, false},
      {user_ + "-nothing", ftp_.password, "192.0.2.2:1", "192.0.2.2", false, false},
      {ro_.login, ro_.password, "[2001:db8::3]:21", "2001:db8::3", true, false},
      // Another protocol's access is no login of this store.
      {dav_.login, dav_.password, "[::ffff:192.0.2.4]:5", "192.0.2.4", false, false},
      {ftp_.login, ftp_.password, "192.0.2.5:1", "192.0.2.5", true, true},
  };
  size_t lines = 0;
  for (const auto& c : cases) {
    if (c.accountDisabled) {
      ASSERT_TRUE(db_.exec("UPDATE accounts SET state = 'disable' WHERE username = ?", {user_}));
    }
    // This clears the counter and the recorded calls but not the log file, so `lines` keeps
    // growing over the cases while the comparisons start from zero.
    watch_.reset();
    auto s = store_->Authenticate(c.login, c.password, c.remote);
    ASSERT_FALSE(s) << c.login;
    // Wrong password, unknown login, disabled access and other protocol all give the same error
    // and the same logged reason, so neither tells them apart.
    EXPECT_TRUE(s.error().is(gateway::ErrUnauthorized)) << c.login << ": " << s.error().message();
    EXPECT_EQ(watch_.compares, 1) << c.login;

    auto got = watch_.logLines();
    ASSERT_EQ(got.size(), ++lines) << c.login;
    // QuoteMeta keeps the dots of the address literal; unquoted, each would match any character.
    EXPECT_TRUE(RE2::FullMatch(got.back(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) auth_failed ip=)" +
                                               RE2::QuoteMeta(c.ip) + " reason=invalid_credentials"))
        << got.back();
    if (c.known) {
      EXPECT_EQ(watch_.fails, (std::vector<support::FailCall>{{user_, c.login, c.remote}})) << c.login;
    } else {
      EXPECT_TRUE(watch_.fails.empty()) << c.login;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(watch_.authLog.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: the owner may write, the group may
  // read, others get nothing.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(GatewayLoginE2E, ResetPasswordEndsTheOldSecretAtOnce) {
  ASSERT_TRUE(store_->Authenticate(ftp_.login, ftp_.password, "192.0.2.1:1"));
  ASSERT_TRUE(store_->Authenticate(ftp_.login, ftp_.password, "192.0.2.1:1"));
  EXPECT_EQ(watch_.compares, 1) << "the second login came from the cache";

  // The reset is made by the built binary's command and not through this store, which still has
  // the old password in its cache.
  json reset = item(runJSON({"access", "resetPassword", "--name", ftp_.login}), "access");
  ASSERT_TRUE(reset.is_object());
  const std::string fresh = reset["password"];
  ASSERT_NE(fresh, ftp_.password);

  auto old = store_->Authenticate(ftp_.login, ftp_.password, "192.0.2.1:2");
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is(gateway::ErrUnauthorized));
  // A second comparison means the cached success was not used for the old password, although it
  // was stored moments ago.
  EXPECT_EQ(watch_.compares, 2);
  EXPECT_EQ(watch_.logLines().size(), 1u);
  auto now = store_->Authenticate(ftp_.login, fresh, "192.0.2.1:3");
  ASSERT_TRUE(now) << now.error().message();
  // The new password is compared as well, since nothing is cached for it yet: one comparison each
  // for the first login, the refused old password and this one.
  EXPECT_EQ(watch_.compares, 3);
}

}  // namespace
}  // namespace pelmora
