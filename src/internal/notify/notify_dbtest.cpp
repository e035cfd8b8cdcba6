#include "internal/notify/notify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/db/testdb_notify.h"

namespace pelmora::notify {
namespace {

using namespace std::chrono_literals;
using std::chrono::hours;
using std::chrono::system_clock;

class NotifyDb : public NotifyDbTest {};

TEST_F(NotifyDb, AdminRowPerEnabledOperatorWithEncodedParams) {
  addOperator("alice");
  addOperator("bob");
  addOperator("carol", "disable");

  Params p{{"name", "a<b"}, {"scope", "account"}, {"used_mb", 1200}, {"limit_mb", 1000}};
  ASSERT_TRUE(FireAdmins(handle(), "quota_exceeded", "danger", p, "/accounts",
                         "quota-exceeded:a<b", 24h));
  ASSERT_TRUE(FireAdmins(handle(), "totp_disabled", "warning", {{"username", "bob"}}, "", "", 0s));

  auto r = rows(
      "SELECT username, panel, severity, params, link, read_at IS NULL FROM notifications "
      "WHERE type = 'quota_exceeded' ORDER BY username");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].str(0), "alice");
  EXPECT_EQ(r.rows[1].str(0), "bob");
  for (const auto& row : r.rows) {
    EXPECT_EQ(row.str(1), "admin");
    EXPECT_EQ(row.str(2), "danger");
    EXPECT_EQ(row.str(3),
              R"({"key":"quota-exceeded:a\u003cb","limit_mb":1000,"name":"a\u003cb",)"
              R"("scope":"account","used_mb":1200})");
    EXPECT_EQ(row.str(4), "/accounts");
    EXPECT_EQ(row.str(5), "1");
  }

  auto t = rows("SELECT params, link FROM notifications WHERE type = 'totp_disabled'");
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0].str(0), R"({"username":"bob"})");  // no key: no "key" parameter
  EXPECT_TRUE(t.rows[0].isNull(1));                      // empty link: NULL
}

// The window is measured from the raise's clock: moving the clock stands in
// for waiting.
TEST_F(NotifyDb, KeyWindowDropsInsideAndRaisesAfter) {
  addOperator("alice");
  const auto t0 = system_clock::now();
  struct Step {
    const char* what;
    hours later;
    std::chrono::seconds window;
    const char* key;
    int64_t rowsAfter;
  };
  const Step steps[] = {
      {"first raise", 0h, 24h, "quota-near:bob", 1},
      {"same second", 0h, 24h, "quota-near:bob", 1},
      {"23 h later, 24 h window", 23h, 24h, "quota-near:bob", 1},
      {"25 h later, 24 h window", 25h, 24h, "quota-near:bob", 2},
      {"another key", 0h, 24h, "quota-near:carl", 3},
      {"no key, same second", 0h, 24h, "", 4},
      {"no key again", 0h, 24h, "", 5},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(FireAdmins(handle(), "quota_near", "warning", {{"name", "bob"}}, "/accounts",
                           s.key, s.window, at(t0 + s.later)))
        << s.what;
    EXPECT_EQ(notifications(), s.rowsAfter) << s.what;
  }
}

TEST_F(NotifyDb, YearWindowHoldsWhileOneOperatorKeepsItsRow) {
  addOperator("alice");
  addOperator("bob");
  const auto t0 = system_clock::now();
  const auto year = hours(24 * 365);
  Params p{{"version", "1.2.0"}, {"current", "1.1.0"}};
  ASSERT_TRUE(FireAdmins(handle(), "update_available", "info", p, "/updates", "update:1.2.0", year,
                         at(t0)));
  ASSERT_EQ(notifications(), 2);

  // One operator's row (of any inbox) within the window is enough.
  run("DELETE FROM notifications WHERE username = 'alice'");
  ASSERT_TRUE(FireAdmins(handle(), "update_available", "info", p, "/updates", "update:1.2.0", year,
                         at(t0 + hours(24 * 60))));
  EXPECT_EQ(notifications(), 1);

  // Once the last row is gone (purged or deleted), the key suppresses nothing.
  run("DELETE FROM notifications");
  ASSERT_TRUE(FireAdmins(handle(), "update_available", "info", p, "/updates", "update:1.2.0", year,
                         at(t0 + hours(24 * 60))));
  EXPECT_EQ(notifications(), 2);
}

TEST_F(NotifyDb, KeysMatchOnlyThemselves) {
  addOperator("alice");
  // Each pair: the first is stored, the second must still be raised. Without
  // escaping, "_" and "%" of the second key would match the first.
  struct Pair {
    const char* stored;
    const char* raised;
  };
  const Pair pairs[] = {
      {"quota-near:axb", "quota-near:a_b"},
      {"quota-near:a_b", "quota-near:axb"},
      {"backup:100x", "backup:100%"},
      {"backup:x\\y", "backup:x\\\\y"},
      {"quota-near:ab1", "quota-near:ab"},  // a prefix is another key
      {"update:1.2.0", "update:1.2.0<"},
  };
  for (const auto& p : pairs) {
    run("DELETE FROM notifications");
    ASSERT_TRUE(FireAdmins(handle(), "quota_near", "warning", {}, "", p.stored, 24h));
    ASSERT_TRUE(FireAdmins(handle(), "quota_near", "warning", {}, "", p.raised, 24h));
    EXPECT_EQ(notifications(), 2) << p.stored << " suppressed " << p.raised;
    // And each key still suppresses itself.
    ASSERT_TRUE(FireAdmins(handle(), "quota_near", "warning", {}, "", p.raised, 24h));
    ASSERT_TRUE(FireAdmins(handle(), "quota_near", "warning", {}, "", p.stored, 24h));
    EXPECT_EQ(notifications(), 2) << p.raised;
  }

  // The same holds for account inboxes (the quota keys of a_b and axb).
  run("DELETE FROM notifications");
  ASSERT_TRUE(FireAccount(handle(), "axb", "my_quota_near", "warning", {}, "", "quota-near:axb", 24h));
  ASSERT_TRUE(FireAccount(handle(), "axb", "my_quota_near", "warning", {}, "", "quota-near:a_b", 24h));
  EXPECT_EQ(notifications(), 2);
}

TEST_F(NotifyDb, AccountRaiseIsolatedFromOtherInboxes) {
  addOperator("ops");
  const auto t0 = system_clock::now();
  Params p{{"used_mb", 900}, {"limit_mb", 1000}};
  // The same type and key in an admin inbox and in another account's inbox.
  // (The admin test looks at every inbox, so the admin row comes first.)
  ASSERT_TRUE(FireAdmins(handle(), "my_quota_near", "warning", p, "", "quota-near", 24h));
  ASSERT_TRUE(FireAccount(handle(), "carol", "my_quota_near", "warning", p, "", "quota-near", 24h));
  ASSERT_EQ(notifications(), 2);
  // ...and an account's row suppresses an admin raise of the same type and key.
  ASSERT_TRUE(FireAdmins(handle(), "my_quota_near", "warning", p, "", "quota-near", 24h));
  ASSERT_EQ(notifications(), 2);

  ASSERT_TRUE(FireAccount(handle(), "dave", "my_quota_near", "warning", p, "", "quota-near", 24h,
                          at(t0)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE panel = 'user' AND username = 'dave'"), 1);

  // dave's own row suppresses within the window and not after it.
  ASSERT_TRUE(FireAccount(handle(), "dave", "my_quota_near", "warning", p, "", "quota-near", 24h,
                          at(t0 + 23h)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE username = 'dave'"), 1);
  ASSERT_TRUE(FireAccount(handle(), "dave", "my_quota_near", "warning", p, "", "quota-near", 24h,
                          at(t0 + 25h)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE username = 'dave'"), 2);

  auto r = rows("SELECT panel, severity, params, link FROM notifications WHERE username = 'dave'");
  ASSERT_FALSE(r.rows.empty());
  EXPECT_EQ(r.rows[0].str(0), "user");
  EXPECT_EQ(r.rows[0].str(1), "warning");
  EXPECT_EQ(r.rows[0].str(2), R"({"key":"quota-near","limit_mb":1000,"used_mb":900})");
  EXPECT_TRUE(r.rows[0].isNull(3));

  // Without key and without parameters: always stored, as an empty object.
  ASSERT_TRUE(FireAccount(handle(), "erin", "share_upload", "info", {}, "/shares", "", 0s));
  ASSERT_TRUE(FireAccount(handle(), "erin", "share_upload", "info", {}, "/shares", "", 0s));
  auto e = rows("SELECT params, link FROM notifications WHERE username = 'erin'");
  ASSERT_EQ(e.rows.size(), 2u);
  EXPECT_EQ(e.rows[0].str(0), "{}");
  EXPECT_EQ(e.rows[0].str(1), "/shares");
}

TEST_F(NotifyDb, FanoutQueuesSubscribedEnabledChannelsHttpFirst) {
  addOperator("alice");
  const std::string both = addWebhook("both", R"(["quota_near","backup_failed"])",
                                      "ops@example.org", "https://hooks.example.org/x");
  const std::string mailOnly = addWebhook("mail", R"(["quota_near"])", "m@example.org", std::nullopt);
  const std::string emptyUrl = addWebhook("empty-url", R"(["quota_near"])", std::nullopt, "");
  addWebhook("disabled", R"(["quota_near"])", "d@example.org", "https://d.example.org",
             "disable");
  addWebhook("other", R"(["quota_exceeded","quota_near_x"])", "o@example.org",
             "https://o.example.org");
  // "_" in a subscription pattern would match any character.
  addWebhook("lookalike", R"(["quotaXnear"])", "l@example.org", "https://l.example.org");

  ASSERT_TRUE(FireAdmins(handle(), "quota_near", "warning",
                         {{"name", "bob"}, {"used_mb", 850}, {"limit_mb", 1000}}, "/accounts",
                         "quota-near:bob", 24h));

  auto r = rows(
      "SELECT webhook_id, channel, event_type, payload, status, attempts, "
      "next_attempt_at <= NOW(), last_error IS NULL, response_code IS NULL "
      "FROM webhook_deliveries ORDER BY test_seq");
  ASSERT_EQ(r.rows.size(), 3u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& row : r.rows) {
    got.emplace_back(row.str(0), row.str(1));
    EXPECT_EQ(row.str(2), "quota_near");
    EXPECT_EQ(row.str(3),
              R"({"event":"quota_near","params":{"key":"quota-near:bob","limit_mb":1000,)"
              R"("name":"bob","used_mb":850}})");
    EXPECT_EQ(row.str(4), "pending");
    EXPECT_EQ(row.str(5), "0");
    EXPECT_EQ(row.str(6), "1");
    EXPECT_EQ(row.str(7), "1");
    EXPECT_EQ(row.str(8), "1");
  }
  // Targets come in the order read; within one, http before email.
  std::vector<std::pair<std::string, std::string>> bothFirst = {
      {both, "http"}, {both, "email"}, {mailOnly, "email"}};
  std::vector<std::pair<std::string, std::string>> mailFirst = {
      {mailOnly, "email"}, {both, "http"}, {both, "email"}};
  EXPECT_TRUE(got == bothFirst || got == mailFirst);
  (void)emptyUrl;

  // Inside the window nothing is raised and nothing is queued.
  ASSERT_TRUE(FireAdmins(handle(), "quota_near", "warning", {}, "/accounts", "quota-near:bob", 24h));
  EXPECT_EQ(deliveries(), 3);
}

TEST_F(NotifyDb, WithoutOperatorsEveryRaiseStillQueues) {
  addOperator("gone", "disable");
  addWebhook("mail", R"(["quota_exceeded"])", "m@example.org", std::nullopt);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(FireAdmins(handle(), "quota_exceeded", "danger", {{"name", "bob"}}, "/accounts",
                           "quota-exceeded:bob", 24h));
    EXPECT_EQ(notifications(), 0);
    EXPECT_EQ(deliveries(), i);  // no stored row, so the key never suppresses
  }
}

TEST_F(NotifyDb, AccountInboxTypesNeverReachWebhooks) {
  // Even a subscription written around the checks of the webhook commands.
  addWebhook("all", R"(["share_upload","share_infected","my_quota_near","my_quota_exceeded"])",
             "m@example.org", "https://x.example.org");
  ASSERT_TRUE(FireAccount(handle(), "bob", "share_upload", "info", {{"name", "/in"}, {"files", "2"}},
                          "/shares", "share-upload:1", 5min));
  ASSERT_TRUE(FireAccount(handle(), "bob", "my_quota_near", "warning", {}, "", "quota-near", 24h));
  EXPECT_EQ(notifications(), 2);
  EXPECT_EQ(deliveries(), 0);
}

TEST_F(NotifyDb, FailingInsertStopsBeforeWebhooks) {
  addOperator("alice");
  addOperator("bob");
  addWebhook("mail", R"(["backup_failed"])", "m@example.org", std::nullopt);
  // Not a severity of the table: the strict server refuses the first insert.
  auto st = FireAdmins(handle(), "backup_failed", "fatal", {{"error", "x"}}, "/backups", "", 0s);
  EXPECT_FALSE(st);
  EXPECT_EQ(notifications(), 0);
  EXPECT_EQ(deliveries(), 0);

  // A failing statement is an error value, never a thrown failure.
  auto missing = testdb::ServerFromEnv();
  if (missing.unavailable.empty()) {
    db::Settings s = missing.settings;
    s.name = "pelmora_notify_no_such_database";
    auto h = db::OpenWith(s);
    ASSERT_TRUE(h);
    EXPECT_FALSE(FireAdmins(*h, "backup_failed", "danger", {}, "", "backup:2024-01-01", 20h));
    EXPECT_FALSE(FireAccount(*h, "bob", "share_upload", "info", {}, "", "", 0s));
    EXPECT_FALSE(FanoutWebhooks(*h, "backup_failed", {}));
    h->close();
  }
}

}  // namespace
}  // namespace pelmora::notify
