// The fixture of the quota and package db tests: the real schema on the
// suite's database, emptied of accounts, packages and notifications before
// each test, with small helpers to add rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/dbmigrate/dbmigrate.h"
#include "internal/db/db.h"
#include "internal/schema/embedded.h"
#include "support/db/testdb.h"

namespace pelmora::quota {

class AccountsDbTest : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    run("DELETE FROM webhook_deliveries; DELETE FROM webhooks; DELETE FROM notifications; "
        "DELETE FROM users; DELETE FROM accounts; DELETE FROM package_protocols; DELETE FROM packages");
  }

  void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // Opens the suite's database the way a command opens the installed one:
  // a handle of its own, which the command closes.
  std::function<Result<db::Handle>()> opener() {
    db::Settings s = settings();
    return [s]() { return db::OpenWith(s); };
  }

  std::string addPackage(const std::string& name, uint64_t diskMB, uint64_t maxAccesses = 10) {
    const std::string id = db::NewID();
    auto r = handle().exec("INSERT INTO packages (id, name, disk_mb, max_accesses) VALUES (?, ?, ?, ?)",
                           {id, name, diskMB, maxAccesses});
    EXPECT_TRUE(r) << r.error().message();
    return id;
  }

  void addAccount(const std::string& username, const std::string& packageID) {
    auto r = handle().exec(
        "INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) VALUES (?, ?, ?, ?, 'x')",
        {db::NewID(), username, packageID, uint64_t{20000 + nextUid_++}});
    ASSERT_TRUE(r) << r.error().message();
  }

  void addOperator(const std::string& name) {
    auto r = handle().exec("INSERT INTO users (id, username, email, password) VALUES (?, ?, ?, 'x')",
                           {db::NewID(), name, name + "@example.org"});
    ASSERT_TRUE(r) << r.error().message();
  }

 private:
  uint64_t nextUid_ = 0;
};

}  // namespace pelmora::quota
