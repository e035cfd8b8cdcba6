// The fixture of the webhook db tests: the real schema on the suite's
// database, emptied of what these tests write before each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "support/db/testdb.h"

namespace pelmora::webhook {

// Adds parameterised helpers on top of the suite's handle; its rows() and count() hide the static
// ones of Suite. Inserts go through exec(), which binds values, while run() takes several
// statements in one string and no parameters.
class WebhookDbTest : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    // Tests of a suite run in one process share its database, so rows left by the previous test
    // must go first.
    run("DELETE FROM webhook_deliveries; DELETE FROM webhooks; DELETE FROM smtp_settings");
  }

  void run(const std::string& sql) {
    auto r = handle().multi(sql);
    // A fatal assertion returns from this helper only; the calling test goes on unless it checks
    // HasFatalFailure().
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  void exec(const std::string& sql, const std::vector<db::Param>& params = {}) {
    auto r = handle().exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  db::Rows rows(const std::string& sql, const std::vector<db::Param>& params = {}) {
    auto r = handle().query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? *r : db::Rows{};
  }

  int64_t count(const std::string& sql, const std::vector<db::Param>& params = {}) {
    auto r = rows(sql, params);
    if (r.rows.size() != 1) return -1;
    return r.rows[0].i64(0).value_or(-1);
  }

  // A webhook row as the commands write it; empty texts are NULL.
  std::string addWebhook(const std::string& name, const std::string& url, const std::string& email,
                         const std::string& method = "POST", const std::string& h1k = "",
                         const std::string& h1v = "") {
    const std::string id = db::NewID();
    // A null parameter is stored as SQL NULL, so a webhook given only a url has no email at all
    // rather than an empty one.
    auto opt = [](const std::string& v) -> db::Param {
      if (v.empty()) return nullptr;
      return v;
    };
    exec("INSERT INTO webhooks (id, name, event_types, email, url, http_method, header1_key, header1_value) "
         "VALUES (?, ?, '[\"quota_exceeded\"]', ?, ?, ?, ?, ?)",
         {id, name, opt(email), opt(url), method, opt(h1k), opt(h1v)});
    return id;
  }

  // A queued delivery, created `ageSeconds` ago (and due since then).
  std::string queue(const std::string& webhookID, const std::string& channel, int64_t ageSeconds = 0,
                    const std::string& status = "pending",
                    const std::string& payload =
                        R"({"event":"quota_exceeded","params":{"name":"bob","used_mb":1048576}})") {
    const std::string id = db::NewID();
    // NOW() is fixed within a statement, so both times are equal: an age of 90 puts them 90
    // seconds back, and a negative age puts them in the future.
    exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload, status, created_at, "
         "next_attempt_at) VALUES (?, ?, ?, 'quota_exceeded', ?, ?, NOW() - INTERVAL ? SECOND, "
         "NOW() - INTERVAL ? SECOND)",
         {id, webhookID, channel, payload, status, ageSeconds, ageSeconds});
    return id;
  }

  void addRelay(const std::string& password = "", const std::string& from = "panel@example.org") {
    // Only the password goes through this: left at its default it is stored as NULL, while an
    // empty `from` stays an empty string.
    auto opt = [](const std::string& v) -> db::Param {
      if (v.empty()) return nullptr;
      return v;
    };
    exec("INSERT INTO smtp_settings (id, host, port, encryption, username, password, from_address) "
         "VALUES (?, 'relay.example.org', 587, 'starttls', 'mailer', ?, ?)",
         {db::NewID(), opt(password), from});
  }
};

}  // namespace pelmora::webhook
