/*
 * Exercises the inbox functions against a real test database and compares their items, texts and
 * error keys with what the table holds. A test usually fills the table through put, whose ages
 * count back from one server time read in SetUp, then calls the function and checks the result or
 * queries the rows directly. The inboxes overlap in panel or username, so a statement that filters
 * on too little returns or changes a foreign row. The last two tests differ: one runs on a handle
 * whose database does not exist, the other stores its rows through FireAdmins and FireAccount
 * instead of put.
 */
#include "internal/notify/inbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/require.h"
#include "support/db/testdb_notify.h"

namespace pelmora::notify {
namespace {

// aliceAdmin shares its panel with bobAdmin and its username with aliceUser, so dropping either
// column from a WHERE clause shows up as an extra row.
const Inbox aliceAdmin{.panel = "admin", .username = "alice"};
const Inbox bobAdmin{.panel = "admin", .username = "bob"};
const Inbox aliceUser{.panel = "user", .username = "alice"};

class InboxDb : public NotifyDbTest {
 protected:
  void SetUp() override {
    NotifyDbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the query below would run on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    auto r = rows("SELECT NOW()");
    ASSERT_EQ(r.rows.size(), 1u);
    base_ = r.rows[0].str(0);
  }

  // A row as the raisers store it, created `ageSeconds` before the test's
  // start (one fixed server time, so ages never drift while inserting); read
  // `readAgeSeconds` before it unless negative.
  std::string put(const Inbox& in, const std::string& type, std::optional<std::string> params,
                  std::optional<std::string> link, int ageSeconds = 0, int readAgeSeconds = -1,
                  std::string id = db::NewID()) {
    // An absent value is bound as nullptr and stored as NULL, which differs from an empty string
    // or the text "{}".
    auto opt = [](const std::optional<std::string>& v) -> db::Param {
      if (!v) return nullptr;
      return *v;
    };
    // The parameters follow the placeholders one by one, so readAgeSeconds and base_ are each
    // bound twice. The sign test decides whether the row is read: -1 stores a NULL read_at, 5
    // stores base_ minus 5 seconds, and 0 already counts as read, at base_ itself.
    auto r = handle().exec(
        "INSERT INTO notifications (id, panel, username, type, severity, params, link, read_at, "
        "created_at) VALUES (?, ?, ?, ?, 'info', ?, ?, IF(? < 0, NULL, ? - INTERVAL ? SECOND), "
        "? - INTERVAL ? SECOND)",
        {id, in.panel, in.username, type, opt(params), opt(link), int64_t{readAgeSeconds}, base_,
         int64_t{readAgeSeconds}, base_, int64_t{ageSeconds}});
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(r) << r.error().message();
    return id;
  }

  // Folds a result into one comparable string: empty on success, "code/key" for an AppError, such
  // as "not_found/notification_not_found". Another error yields its message, so a failed
  // comparison shows the cause.
  static std::string key(const Result<InboxResult>& r) {
    if (r) return "";
    const auto& app = r.error().app();
    return app ? app->code + "/" + app->key : "not an AppError: " + r.error().message();
  }

  static std::string itemJSON(const Result<InboxResult>& r, size_t i = 0) {
    if (!r || r->items.size() <= i) return "<none>";
    return json::Compact(r->items[i]);
  }

  // A handle on a database that does not exist: every statement fails.
  std::optional<db::Handle> brokenHandle() {
    // Starts from the working server settings and changes only the database name, so the failure
    // comes from the statements. The result is nullopt when there is no server or the handle
    // cannot be opened, and callers must check it before use.
    auto server = testdb::ServerFromEnv();
    if (!server.unavailable.empty()) return std::nullopt;
    db::Settings s = server.settings;
    s.name = "pelmora_inbox_no_such_database";
    auto h = db::OpenWith(s);
    if (!h) return std::nullopt;
    return *h;
  }

  // The server's time as text, read once per test; put subtracts its ages from it.
  std::string base_;
};

TEST_F(InboxDb, ListShowsOneInboxNewestFirst) {
  // The ages are 3600, 10 and 20 seconds in order of insertion, so newest first is neither the
  // insertion order nor its reverse.
  const std::string old = put(aliceAdmin, "quota_near", R"({"key":"quota-near:x","name":"x"})",
                              "/accounts", 3600);
  const std::string fresh = put(aliceAdmin, "backup_failed", std::nullopt, "/backups", 10, 5);
  const std::string noLink = put(aliceAdmin, "totp_disabled", "not json", std::nullopt, 20);
  put(bobAdmin, "quota_near", "{}", std::nullopt);
  put(aliceUser, "my_quota_near", "{}", std::nullopt);

  auto r = ListInbox(handle(), aliceAdmin, false);
  ASSERT_TRUE(r) << key(r);
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(r->text, "3 notification(s)");

  std::vector<std::string> ids;
  for (const auto& it : r->items) ids.push_back(it.as<json::Fields>().find("id")->as<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{fresh, noLink, old}));

  // NULL params and params that do not decode are left out; a NULL link too.
  const auto& f = r->items[0].as<json::Fields>();
  EXPECT_FALSE(f.contains("params"));
  EXPECT_EQ(f.find("link")->as<std::string>(), "/backups");
  EXPECT_TRUE(f.find("read")->as<bool>());
  EXPECT_FALSE(r->items[1].as<json::Fields>().contains("params"));
  EXPECT_FALSE(r->items[1].as<json::Fields>().contains("link"));

  // The whole item, as the envelope receives it.
  const std::string created = r->items[2].as<json::Fields>().find("created_at")->as<std::string>();
  // Nineteen characters with a space at index 10 fit "YYYY-MM-DD HH:MM:SS" without fraction or
  // zone. The assertion also guards the index on the next line.
  ASSERT_EQ(created.size(), 19u);
  EXPECT_EQ(created[10], ' ');
  // The creation time is spliced in from the result because it depends on the server's clock; only
  // its shape was checked above. The remaining text pins the key order and the unread state of a
  // row without read_at.
  EXPECT_EQ(itemJSON(r, 2), R"({"created_at":")" + created + R"(","id":")" + old +
                                R"(","link":"/accounts","params":{"key":"quota-near:x","name":"x"},)"
                                R"("read":false,"severity":"info","type":"quota_near"})");

  // The same name in the other panel is another inbox.
  auto u = ListInbox(handle(), aliceUser, false);
  ASSERT_TRUE(u);
  ASSERT_EQ(u->items.size(), 1u);
  EXPECT_EQ(u->items[0].as<json::Fields>().find("type")->as<std::string>(), "my_quota_near");

  auto none = ListInbox(handle(), {.panel = "user", .username = "nobody"}, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty());
  EXPECT_EQ(none->text, "0 notification(s)");
}

TEST_F(InboxDb, ListKeepsThe200NewestAndOrdersTiesById) {
  // 250 rows: 100 read, 150 unread; all unread ones are newer than the read.
  for (int i = 0; i < 250; ++i) {
    const bool read = i >= 150;
    // The prefix has 24 characters and the number 12 digits, so 36 plus the terminator. Zero
    // padding makes the text order of the ids equal to their numeric order.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    // Integer division gives each even i and its successor the same age: rows 148 and 149 are both
    // 74 seconds old. Read rows were read one second ago, far inside the 30 days, so the purge in
    // ListInbox leaves them.
    put(aliceAdmin, "quota_near", "{}", std::nullopt, i / 2, read ? 1 : -1, id);
  }

  auto all = ListInbox(handle(), aliceAdmin, false);
  ASSERT_TRUE(all) << key(all);
  ASSERT_EQ(all->items.size(), 200u);
  auto idAt = [](const InboxResult& r, size_t i) {
    return r.items[i].as<json::Fields>().find("id")->as<std::string>();
  };
  // Two rows per second of age: the same creation time comes in id order.
  EXPECT_EQ(idAt(*all, 0), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(idAt(*all, 1), "00000000-0000-4000-8000-000000000001");
  // Places 0 to 149 hold the unread rows and 150 to 199 the newest 50 read ones; rows 200 to 249
  // fall to the limit.
  EXPECT_EQ(idAt(*all, 199), "00000000-0000-4000-8000-000000000199");

  auto unread = ListInbox(handle(), aliceAdmin, true);
  ASSERT_TRUE(unread);
  ASSERT_EQ(unread->items.size(), 150u);
  for (const auto& it : unread->items) EXPECT_FALSE(it.as<json::Fields>().find("read")->as<bool>());

  // These are older than all earlier rows and bring the unread ones to 150 + 60 = 210, so the
  // limit must cut ten of them. Their ids come from NewID, so only the last of the first 150
  // places is checked below.
  for (int i = 0; i < 60; ++i) put(aliceAdmin, "quota_near", "{}", std::nullopt, 500);
  auto capped = ListInbox(handle(), aliceAdmin, true);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->items.size(), 200u);
  EXPECT_EQ(idAt(*capped, 149), "00000000-0000-4000-8000-000000000149");
}

TEST_F(InboxDb, ListPurgesOldReadRowsOfEveryInbox) {
  const int day = 24 * 3600;
  // The read time decides, not the creation time: both of bob's rows are 40 days old, but only the
  // one read 31 days ago goes.
  const std::string keep = put(bobAdmin, "quota_near", "{}", std::nullopt, 40 * day, 29 * day);
  put(bobAdmin, "quota_near", "{}", std::nullopt, 40 * day, 31 * day);
  // Never read, so it stays even at 400 days.
  const std::string unreadOld = put(aliceUser, "share_upload", "{}", std::nullopt, 400 * day);
  put(aliceUser, "share_upload", "{}", std::nullopt, 40 * day, 31 * day);

  // The listed inbox has no rows of its own here, so whatever disappears belonged to others.
  ASSERT_TRUE(ListInbox(handle(), aliceAdmin, false));
  auto left = rows("SELECT id FROM notifications ORDER BY id");
  std::vector<std::string> ids;
  for (const auto& r : left.rows) ids.push_back(r.str(0));
  std::vector<std::string> want{keep, unreadOld};
  // The query returns the ids sorted and NewID promises no order here, so the expected ids are
  // sorted as well.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

TEST_F(InboxDb, CountOnlyUnreadOfTheInbox) {
  put(aliceAdmin, "quota_near", "{}", std::nullopt);
  put(aliceAdmin, "quota_near", "{}", std::nullopt);
  put(aliceAdmin, "quota_near", "{}", std::nullopt, 10, 5);
  put(aliceUser, "share_upload", "{}", std::nullopt);
  put(bobAdmin, "quota_near", "{}", std::nullopt);

  // Ignoring the read state, the panel or the username would each add one row and give 3 instead
  // of 2.
  auto c = CountUnread(handle(), aliceAdmin);
  ASSERT_TRUE(c) << key(c);
  EXPECT_EQ(itemJSON(c), R"({"unread":2})");
  EXPECT_EQ(c->text, "2 unread");

  auto none = CountUnread(handle(), {.panel = "admin", .username = "zed"});
  ASSERT_TRUE(none);
  EXPECT_EQ(itemJSON(none), R"({"unread":0})");
  EXPECT_EQ(none->text, "0 unread");
}

TEST_F(InboxDb, MarkReadWithinTheInboxOnly) {
  const std::string mine = put(aliceAdmin, "quota_near", "{}", std::nullopt);
  const std::string bobs = put(bobAdmin, "quota_near", "{}", std::nullopt);
  const std::string usersRow = put(aliceUser, "share_upload", "{}", std::nullopt);

  // Another inbox's id, the same name in the other panel, and no such id.
  for (const std::string& id : {bobs, usersRow, std::string("no-such-id")}) {
    auto r = MarkRead(handle(), aliceAdmin, id);
    EXPECT_EQ(key(r), "not_found/notification_not_found") << id;
    if (!r) {
      EXPECT_EQ(r.error().message(), "no matching notification");
    }
  }
  // All three rows were stored unread, so a single read_at here would mean that a refused call
  // still wrote.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE read_at IS NOT NULL"), 0);

  auto r = MarkRead(handle(), aliceAdmin, mine);
  ASSERT_TRUE(r) << key(r);
  EXPECT_EQ(itemJSON(r), R"({"changed":1})");
  EXPECT_EQ(r->text, "done");

  // Again at once: the server changes nothing within the same second, yet
  // the notification is there and read.
  auto again = MarkRead(handle(), aliceAdmin, mine);
  ASSERT_TRUE(again) << key(again);
  EXPECT_EQ(itemJSON(again), R"({"changed":1})");

  // Read long ago: marking again sets its read time anew.
  run("UPDATE notifications SET read_at = NOW() - INTERVAL 10 DAY WHERE id = '" + mine + "'");
  // The read time was moved back 10 days, so it can lie within the last minute only if this call
  // wrote it again.
  ASSERT_TRUE(MarkRead(handle(), aliceAdmin, mine));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE id = ? AND read_at > NOW() - INTERVAL 1 MINUTE",
                  {mine}),
            1);
}

TEST_F(InboxDb, MarkAllReadCountsChangedRows) {
  put(aliceUser, "share_upload", "{}", std::nullopt);
  put(aliceUser, "share_upload", "{}", std::nullopt);
  put(aliceUser, "share_upload", "{}", std::nullopt, 10, 5);
  put(aliceAdmin, "quota_near", "{}", std::nullopt);

  // The inbox has three rows, but the one already read is not counted as changed.
  auto r = MarkAllRead(handle(), aliceUser);
  ASSERT_TRUE(r) << key(r);
  EXPECT_EQ(itemJSON(r), R"({"changed":2})");
  EXPECT_EQ(r->text, "done");

  auto again = MarkAllRead(handle(), aliceUser);
  ASSERT_TRUE(again) << key(again);
  EXPECT_EQ(itemJSON(again), R"({"changed":0})");
  EXPECT_EQ(again->text, "done");

  // The admin inbox of the same username must still hold its unread row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE panel = 'admin' AND read_at IS NULL"), 1);
}

TEST_F(InboxDb, DeleteWithinTheInboxOnly) {
  // A read age of 0 stores this row as read, so the deletion below covers a read notification.
  const std::string mine = put(bobAdmin, "quota_near", "{}", std::nullopt, 0, 0);
  const std::string other = put(aliceAdmin, "quota_near", "{}", std::nullopt);

  auto foreign = DeleteNotification(handle(), bobAdmin, other);
  EXPECT_EQ(key(foreign), "not_found/notification_not_found");
  // The error alone would not prove that the foreign row survived, so the table is asked too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE id = ?", {other}), 1);

  auto r = DeleteNotification(handle(), bobAdmin, mine);
  ASSERT_TRUE(r) << key(r);
  EXPECT_EQ(itemJSON(r), R"({"changed":1})");
  EXPECT_EQ(r->text, "done");

  EXPECT_EQ(key(DeleteNotification(handle(), bobAdmin, mine)), "not_found/notification_not_found");
}

TEST_F(InboxDb, StatementFailuresUseTheCommandsKeys) {
  auto h = brokenHandle();
  PELMORA_REQUIRE(h.has_value(), "no test server settings");
  // ListInbox also deletes old rows, yet its failure carries the key of a read; the three changing
  // functions share "update_failed".
  EXPECT_EQ(key(ListInbox(*h, aliceAdmin, false)), "db_error/query_failed");
  EXPECT_EQ(key(ListInbox(*h, aliceAdmin, true)), "db_error/query_failed");
  EXPECT_EQ(key(CountUnread(*h, aliceAdmin)), "db_error/query_failed");
  EXPECT_EQ(key(MarkRead(*h, aliceAdmin, "x")), "db_error/update_failed");
  EXPECT_EQ(key(MarkAllRead(*h, aliceAdmin)), "db_error/update_failed");
  EXPECT_EQ(key(DeleteNotification(*h, aliceAdmin, "x")), "db_error/update_failed");
  auto r = CountUnread(*h, aliceAdmin);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Error "), std::string::npos) << r.error().message();
  h->close();
}

// What the raisers store is what the inbox lists.
TEST_F(InboxDb, RaisedNotificationsListBack) {
  // FireAdmins stores one row per enabled operator, so without this one alice's admin inbox would
  // stay empty.
  addOperator("alice");
  ASSERT_TRUE(FireAdmins(handle(), "backup_failed", "danger", {{"error", "dump: <disk> full & gone"}},
                         "/backups", "backup:2024-05-01", std::chrono::hours(20)));
  ASSERT_TRUE(FireAccount(handle(), "alice", "share_upload", "info",
                          {{"name", "/drop"}, {"files", "3"}}, "/shares", "", std::chrono::seconds(0)));

  auto a = ListInbox(handle(), aliceAdmin, false);
  ASSERT_TRUE(a) << key(a);
  ASSERT_EQ(a->items.size(), 1u);
  const auto& f = a->items[0].as<json::Fields>();
  EXPECT_EQ(f.find("severity")->as<std::string>(), "danger");
  // The de-duplication key comes back as an ordinary parameter, sorted after "error". The escapes
  // belong to the compact encoding; the decoded value holds the plain characters.
  EXPECT_EQ(json::Compact(*f.find("params")),
            R"({"error":"dump: \u003cdisk\u003e full \u0026 gone","key":"backup:2024-05-01"})");

  // The raise sets no read_at, so the new row also passes the unread filter. An empty key adds no
  // "key" parameter, which the exact text below confirms.
  auto u = ListInbox(handle(), aliceUser, true);
  ASSERT_TRUE(u);
  ASSERT_EQ(u->items.size(), 1u);
  EXPECT_EQ(json::Compact(*u->items[0].as<json::Fields>().find("params")),
            R"({"files":"3","name":"/drop"})");
}

}  // namespace
}  // namespace pelmora::notify
