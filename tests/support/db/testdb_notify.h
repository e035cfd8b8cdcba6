// The fixture of the notification db tests: the real schema on the suite's
// database, emptied of what these tests write before each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/dbmigrate/dbmigrate.h"
#include "internal/db/db.h"
#include "internal/notify/notify.h"
#include "internal/schema/embedded.h"
#include "support/db/testdb.h"

namespace pelmora::notify {

class NotifyDbTest : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Applies only what the suite's database lacks.
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    // Deliveries carry random ids and the same creation second: a test-only
    // sequence shows the order in which they were queued.
    run("ALTER TABLE webhook_deliveries ADD COLUMN IF NOT EXISTS test_seq BIGINT NOT NULL "
        "AUTO_INCREMENT UNIQUE");
    run("DELETE FROM webhook_deliveries; DELETE FROM webhooks; DELETE FROM notifications; "
        "DELETE FROM users");
  }

  void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  void addOperator(const std::string& name, const std::string& state = "enable") {
    auto r = handle().exec(
        "INSERT INTO users (id, username, email, password, state) VALUES (?, ?, ?, 'x', ?)",
        {db::NewID(), name, name + "@example.org", state});
    ASSERT_TRUE(r) << r.error().message();
  }

  // A webhook; an empty optional text is stored as NULL.
  std::string addWebhook(const std::string& name, const std::string& eventTypes,
                         std::optional<std::string> email, std::optional<std::string> url,
                         const std::string& state = "enable") {
    const std::string id = db::NewID();
    auto opt = [](const std::optional<std::string>& v) -> db::Param {
      if (!v) return nullptr;
      return *v;
    };
    auto r = handle().exec(
        "INSERT INTO webhooks (id, name, event_types, email, url, state) VALUES (?, ?, ?, ?, ?, ?)",
        {id, name, eventTypes, opt(email), opt(url), state});
    EXPECT_TRUE(r) << r.error().message();
    return id;
  }

  int64_t notifications() { return count("SELECT COUNT(*) FROM notifications"); }
  int64_t deliveries() { return count("SELECT COUNT(*) FROM webhook_deliveries"); }

  static WallClock at(std::chrono::system_clock::time_point t) {
    return [t] { return t; };
  }
};

}  // namespace pelmora::notify
