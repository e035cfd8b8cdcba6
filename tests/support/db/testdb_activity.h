// The fixture of the activity db tests: the real schema with two accounts,
// and an empty history before each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/dbmigrate/dbmigrate.h"
#include "internal/db/db.h"
#include "internal/schema/embedded.h"
#include "support/db/testdb.h"

namespace pelmora::activity {

class ActivityDbTest : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    run("DROP TRIGGER IF EXISTS activity_refuse; DELETE FROM activity; DELETE FROM accesses; "
        "DELETE FROM accounts; DELETE FROM packages; INSERT INTO packages (id, name) VALUES ('p', 'default'); "
        "INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) VALUES "
        "('acct-alice', 'alice', 'p', 20001, 'x'), ('acct-bob', 'bob', 'p', 20002, 'x')");
  }

  void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  int64_t stored() { return count("SELECT COUNT(*) FROM activity"); }

  // Polls until pred holds; the writer runs on its own thread.
  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }
};

}  // namespace pelmora::activity
