// The account commands against the test MariaDB where a statement fails:
// the answer is a database failure, never a missing package or account,
// and nothing on the host is touched (the Env has no host parts at all).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/account/commands.h"
#include "support/db/testdb.h"
#include "support/db/testdb_fault.h"

namespace pelmora::account {
namespace {

class AccountCommandsDb : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    auto r = handle().multi(
        "DELETE FROM accesses; DELETE FROM accounts; DELETE FROM packages WHERE id <> 'default';"
        "INSERT IGNORE INTO packages (id, name) VALUES ('small', 'small');"
        "INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) "
        "VALUES ('id-acme1', 'acme1', 'small', 41001, 'x')");
    ASSERT_TRUE(r) << r.error().message();
  }

  // A handle of its own for each command, which closes it when done.
  static Opener opener() {
    return [] { return db::OpenWith(settings()); };
  }

  Env env_;  // no users, quota or vault: reaching the host would crash
};

// The package look-ups of `account create` and `setPackage` once read a
// failed statement as "package_not_found".
TEST_F(AccountCommandsDb, AFailedStatementIsADatabaseFailure) {
  struct Case {
    const char* table;
    const char* what;
    std::function<Result<Report>()> run;
  } cases[] = {
      {"packages", "create",
       [&] { return Create({.username = "acme2", .package = "small", .email = "o@example.com"}, opener(), env_); }},
      {"packages", "setPackage", [&] { return SetPackage("acme1", "small", opener(), env_); }},
      {"accesses", "setPackage", [&] { return SetPackage("acme1", "small", opener(), env_); }},
      {"accounts", "setPackage", [&] { return SetPackage("acme1", "small", opener(), env_); }},
      {"accounts", "delete", [&] { return Delete("acme1", true, opener(), env_); }},
      {"accounts", "resetPassword", [&] { return ResetPassword("acme1", "panel", opener(), env_); }},
      {"accounts", "list", [&] { return List(opener(), env_); }},
  };
  for (const Case& c : cases) {
    testdb::HiddenTable gone(handle(), c.table);
    auto r = c.run();
    testdb::ExpectQueryFailed(r ? Error("<success>") : r.error(), std::string(c.what) + " without " + c.table);
  }
  auto rows = handle().query("SELECT package_id FROM accounts WHERE username = 'acme1'");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].str(0), "small");
}

// A package that is not there is still "not_found", not a failure.
TEST_F(AccountCommandsDb, AMissingPackageIsNotFound) {
  for (auto r : {Create({.username = "acme2", .package = "none", .email = "o@example.com"}, opener(), env_),
                 SetPackage("acme1", "none", opener(), env_)}) {
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().app()) << r.error().message();
    EXPECT_EQ(r.error().app()->key, "package_not_found");
  }
}

}  // namespace
}  // namespace pelmora::account
