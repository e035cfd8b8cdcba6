/*
 * Lists, counts, marks read and deletes the notifications of one inbox, which is a panel and
 * username pair, through SQL on the handle the caller passes in. The three operations that change
 * rows on request share notificationChange, which turns the affected-row count into either a
 * result or a not_found error. Listing also deletes old read rows and decodes the JSON text stored
 * in each row's params column. CheckInbox and CheckID are not called by the operations here, so a
 * caller has to run them first. Nothing is kept between calls; all state is in the notifications
 * table.
 */
#include "internal/notify/inbox.h"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

namespace pelmora::notify {

namespace {

std::unexpected<Error> readFailed(const Error& e) { return fail("db_error", "query_failed", e.message()); }
std::unexpected<Error> updateFailed(const Error& e) {
  return fail("db_error", "update_failed", e.message());
}

// Largest integer a double holds exactly: beyond it the reader of the stored
// text (a float decoder) would not keep every digit either.
constexpr int64_t exactDoubleLimit = int64_t{1} << 53;

// Recurses through arrays and objects, so numbers at every depth get the same treatment. Null, and
// any type without a case of its own, becomes nullptr.
json::Value fromNlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      json::Fields f;
      for (const auto& [k, v] : j.items()) f.set(k, fromNlohmann(v));
      return f;
    }
    case nlohmann::json::value_t::array: {
      json::Array a;
      for (const auto& v : j) a.push_back(fromNlohmann(v));
      return a;
    }
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    // The parser yields this type for negative integers and number_unsigned for the others, so
    // both cases need the limit. For example, -9007199254740993 is one past it and becomes the
    // Float -9007199254740992.
    case nlohmann::json::value_t::number_integer: {
      const auto v = j.get<int64_t>();
      if (v >= -exactDoubleLimit && v <= exactDoubleLimit) return v;
      return json::Float{static_cast<double>(v)};
    }
    case nlohmann::json::value_t::number_unsigned: {
      const auto v = j.get<uint64_t>();
      if (v <= static_cast<uint64_t>(exactDoubleLimit)) return v;
      return json::Float{static_cast<double>(v)};
    }
    case nlohmann::json::value_t::number_float:
      return json::Float{j.get<double>()};
    default:
      return nullptr;
  }
}

// One statement that changes rows of the inbox ("changed" is the server's
// count). With an id, changing nothing means no such notification, unless
// `existsCheck` finds the row: MariaDB counts changed rows only, so marking
// a row read twice in the same second changes nothing although the row is
// there and now read as of this second.
Result<InboxResult> notificationChange(db::Handle& db, const Inbox& inbox, std::string_view query,
                                       std::string_view id, bool withID, bool existsCheck) {
  // The order must match the placeholders: panel, username, then id. The existence query below
  // reuses the same list, so its placeholders follow that order too.
  std::vector<db::Param> params{inbox.panel, inbox.username};
  if (withID) params.emplace_back(std::string(id));
  auto res = db.exec(query, params);
  if (!res) return updateFailed(res.error());
  uint64_t changed = res->affected;

  if (withID && changed == 0) {
    bool exists = false;
    if (existsCheck) {
      auto rows = db.query(
          "SELECT COUNT(*) FROM notifications WHERE panel = ? AND username = ? AND id = ?",
          params);
      // Reported as update_failed although it is a read, since the caller asked for a change.
      if (!rows) return updateFailed(rows.error());
      if (!rows->rows.empty()) {
        auto n = rows->rows.front().i64(0);
        if (!n) return updateFailed(n.error());
        exists = *n > 0;
      }
    }
    if (!exists) return fail("not_found", "notification_not_found", "no matching notification");
    // The row is there, so a repeated mark reports 1 just like the first one, not 0.
    changed = 1;
  }
  return InboxResult{.items = {json::Fields{{"changed", changed}}}, .text = "done"};
}

}  // namespace

Status CheckInbox(const Inbox& inbox) {
  if (inbox.panel != "admin" && inbox.panel != "user")
    return fail("validation_error", "invalid_panel", "--panel must be \"admin\" or \"user\"");
  if (inbox.username.empty())
    return fail("validation_error", "username_required", "--username is required");
  return ok();
}

Status CheckID(std::string_view id) {
  if (id.empty()) return fail("validation_error", "id_required", "--id is required");
  return ok();
}

std::optional<json::Fields> decodeParams(std::string_view text) {
  try {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // ends in nullopt at the next check.
    const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;
    json::Value v = fromNlohmann(j);
    return std::move(v.as<json::Fields>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<InboxResult> ListInbox(db::Handle& db, const Inbox& inbox, bool unreadOnly) {
  // Housekeeping for every inbox; a failure here must not hide the list.
  (void)db.exec(
      "DELETE FROM notifications WHERE read_at IS NOT NULL AND read_at < NOW() - INTERVAL 30 DAY");

  // The column order is fixed by the indexes used below: 3 is params, 4 is link, 5 the computed
  // read flag.
  std::string sql =
      "SELECT id, type, severity, params, link, read_at IS NOT NULL, created_at FROM "
      "notifications WHERE panel = ? AND username = ?";
  if (unreadOnly) sql += " AND read_at IS NULL";
  // The id settles the order of rows created at the same time, so the cut at 200 is stable.
  sql += " ORDER BY created_at DESC, id LIMIT 200";

  auto rows = db.query(sql, {inbox.panel, inbox.username});
  if (!rows) return readFailed(rows.error());

  InboxResult out;
  out.items.reserve(rows->rows.size());
  for (const db::Row& r : rows->rows) {
    auto read = r.i64(5);
    if (!read) return readFailed(read.error());
    json::Fields item{
        {"id", r.str(0)},
        {"type", r.str(1)},
        {"severity", r.str(2)},
        {"read", *read != 0},
        {"created_at", r.str(6)},
    };
    if (!r.isNull(3)) {
      // Text that does not decode to an object only leaves params out; the notification is still
      // listed.
      if (auto params = decodeParams(*r[3])) item.set("params", std::move(*params));
    }
    if (!r.isNull(4)) item.set("link", r.str(4));
    out.items.emplace_back(std::move(item));
  }
  // Counts the rows returned, so it never exceeds 200 even when the inbox holds more.
  out.text = std::to_string(out.items.size()) + " notification(s)";
  return out;
}

Result<InboxResult> CountUnread(db::Handle& db, const Inbox& inbox) {
  auto rows = db.query(
      "SELECT COUNT(*) FROM notifications WHERE panel = ? AND username = ? AND read_at IS NULL",
      {inbox.panel, inbox.username});
  if (!rows) return readFailed(rows.error());
  int64_t n = 0;
  if (!rows->rows.empty()) {
    auto v = rows->rows.front().i64(0);
    if (!v) return readFailed(v.error());
    n = *v;
  }
  return InboxResult{.items = {json::Fields{{"unread", n}}},
                     .text = std::to_string(n) + " unread"};
}

// The update has no read_at IS NULL condition, so marking a read row again renews its time and
// restarts the 30 days before ListInbox deletes it.
Result<InboxResult> MarkRead(db::Handle& db, const Inbox& inbox, std::string_view id) {
  return notificationChange(
      db, inbox, "UPDATE notifications SET read_at = NOW() WHERE panel = ? AND username = ? AND id = ?",
      id, /*withID=*/true, /*existsCheck=*/true);
}

// Skipping rows already read keeps their first read time, and with it their deletion date. Without
// an id, changing nothing is a success with changed 0.
Result<InboxResult> MarkAllRead(db::Handle& db, const Inbox& inbox) {
  return notificationChange(db, inbox,
                            "UPDATE notifications SET read_at = NOW() WHERE panel = ? AND "
                            "username = ? AND read_at IS NULL",
                            {}, /*withID=*/false, /*existsCheck=*/false);
}

// A DELETE counts the rows it removed, so 0 already proves that none matched and no second query
// is needed.
Result<InboxResult> DeleteNotification(db::Handle& db, const Inbox& inbox, std::string_view id) {
  return notificationChange(db, inbox,
                            "DELETE FROM notifications WHERE panel = ? AND username = ? AND id = ?",
                            id, /*withID=*/true, /*existsCheck=*/false);
}

}  // namespace pelmora::notify
