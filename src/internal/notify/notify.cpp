/*
 * Stores raised notifications and queues webhook deliveries for the admin ones. A raise with a key
 * puts the key into its parameters, then searches recent rows of the same type for that text and
 * ends successfully without writing when one matches. Otherwise it inserts its rows, and an admin
 * raise goes on to FanoutWebhooks with the same parameters. Search and storage depend on one JSON
 * escaping: if they differed, a stored key would no longer be found. The first failing statement
 * ends the raise with a wrapped error.
 */
#include "internal/notify/notify.h"

#include <ctime>
#include <cstdio>
#include <utility>
#include <vector>

namespace pelmora::notify {

namespace {

std::chrono::system_clock::time_point nowOf(const WallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

db::Param linkParam(std::string_view link) {
  if (link.empty()) return nullptr;
  return std::string(link);
}

// Counts rows of `sql` (a COUNT(*) whose last three parameters are the type,
// the window's start and the key pattern) and tells whether any matched.
Result<bool> anyWithin(db::Handle& db, std::string_view sql, std::vector<db::Param> params, std::string_view notifType,
                       std::string_view key, std::chrono::seconds within, const WallClock& clock) {
  // The caller's parameters fill the leading placeholders and these three the last ones, so their
  // order must match the end of each SQL text passed in.
  params.emplace_back(std::string(notifType));
  // The queries compare with ">", so a row exactly as old as the window no longer counts. With a
  // 10 s window at 12:00:00 the bound is 11:59:50, and a row from 11:59:51 still suppresses.
  params.emplace_back(utcText(nowOf(clock) - within));
  params.emplace_back(dedupePattern(key));
  auto rows = db.query(sql, params);
  if (!rows) return fail(wrap(std::move(rows.error()), "dedupe check"));
  // COUNT(*) yields a row even when nothing matches, so an empty result is an error, not "not
  // fired". It also keeps front() off an empty list.
  if (rows->rows.empty()) return fail("dedupe check: no count returned");
  auto n = rows->rows.front().i64(0);
  if (!n) return fail(wrap(std::move(n.error()), "dedupe check"));
  return *n > 0;
}

}  // namespace

std::string likeEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The backslash needs escaping as well, or one in the text would act on the character after
    // it. For example, a_b% becomes a\_b\%.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string dedupePattern(std::string_view key) {
  // The key is matched in its stored form (the same encoder that wrote the
  // row), so escaping and invalid UTF-8 agree between row and pattern.
  return "%\"key\":" + likeEscape(json::Quote(key, json::Html::Escape)) + "%";
}

std::string utcText(std::chrono::system_clock::time_point t) {
  // Rounds down to whole seconds first, because to_time_t may round or truncate depending on the
  // library.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<bool> alreadyFired(db::Handle& db, std::string_view notifType, std::string_view key, std::chrono::seconds within,
                          const WallClock& clock) {
  // No panel or username in the condition, so an account's row can suppress an admin raise too.
  // The leading parameters are empty because the three common ones fill every placeholder.
  return anyWithin(db,
                   "SELECT COUNT(*) FROM notifications WHERE type = ? AND created_at > ? AND "
                   "params LIKE ?",
                   {}, notifType, key, within, clock);
}

Status FireAdmins(db::Handle& db, std::string_view notifType, std::string_view severity, Params params,
                  std::string_view link, std::string_view dedupeKey, std::chrono::seconds within,
                  const WallClock& clock) {
  if (!dedupeKey.empty()) {
    // Must come before the encoding below: later raises find the key only inside the stored
    // parameters.
    params.set("key", std::string(dedupeKey));
    auto fired = alreadyFired(db, notifType, dedupeKey, within, clock);
    if (!fired) return fail(std::move(fired.error()));
    // Returning here skips the webhooks as well as the inboxes.
    if (*fired) return ok();
  }

  auto operators = db.query("SELECT username FROM users WHERE state = 'enable'");
  if (!operators) return fail(wrap(std::move(operators.error()), "read operators"));

  const std::string encoded = json::Compact(params, json::Html::Escape);
  for (const db::Row& row : operators->rows) {
    auto ins = db.exec(
        "INSERT INTO notifications (id, panel, username, type, severity, params, link) "
        "VALUES (?, 'admin', ?, ?, ?, ?, ?)",
        {db::NewID(), row.str(0), std::string(notifType), std::string(severity), encoded,
         linkParam(link)});
    // Leaves before FanoutWebhooks, so no delivery is queued when an operator's row cannot be
    // stored.
    if (!ins) return fail(wrap(std::move(ins.error()), "insert notification"));
  }

  // Also without any enabled operator: webhooks are told either way.
  return FanoutWebhooks(db, notifType, params);
}

Status FireAccount(db::Handle& db, std::string_view username, std::string_view notifType, std::string_view severity,
                   Params params, std::string_view link, std::string_view dedupeKey, std::chrono::seconds within,
                   const WallClock& clock) {
  if (!dedupeKey.empty()) {
    params.set("key", std::string(dedupeKey));
    // Narrowed to this account's inbox, so the same key in another inbox does not suppress. The
    // username is the one placeholder ahead of the common three.
    auto fired = anyWithin(db,
                           "SELECT COUNT(*) FROM notifications WHERE panel = 'user' AND "
                           "username = ? AND type = ? AND created_at > ? AND params LIKE ?",
                           {std::string(username)}, notifType, dedupeKey, within, clock);
    if (!fired) return fail(std::move(fired.error()));
    if (*fired) return ok();
  }

  auto ins = db.exec(
      "INSERT INTO notifications (id, panel, username, type, severity, params, link) "
      "VALUES (?, 'user', ?, ?, ?, ?, ?)",
      {db::NewID(), std::string(username), std::string(notifType), std::string(severity),
       json::Compact(params, json::Html::Escape), linkParam(link)});
  if (!ins) return fail(wrap(std::move(ins.error()), "insert notification"));
  return ok();
}

// For quota_near the pattern is %"quota\_near"%, which finds ["quota_near","backup_failed"] but
// not ["quota_near_x"], since the closing quote must follow the name.
Status FanoutWebhooks(db::Handle& db, std::string_view notifType, const Params& params) {
  // event_types is a JSON array of type names: the quoted name matches one
  // element. The name is escaped so that "_" matches only itself.
  auto targets = db.query(
      "SELECT id, email, url FROM webhooks WHERE state = 'enable' AND event_types LIKE ?",
      {"%\"" + likeEscape(notifType) + "\"%"});
  if (!targets) return fail(wrap(std::move(targets.error()), "read webhooks"));
  if (targets->rows.empty()) return ok();

  const std::string payload = json::Compact(
      json::Fields{{"event", std::string(notifType)}, {"params", params}}, json::Html::Escape);

  for (const db::Row& t : targets->rows) {
    // The indexes follow the SELECT: 1 is email, 2 is url. The array order puts "http" before
    // "email" for each webhook.
    const std::pair<const char*, std::string> channels[] = {{"http", t.str(2)},
                                                            {"email", t.str(1)}};
    for (const auto& [channel, dest] : channels) {
      // A channel without a destination is skipped, so a webhook with only an email gets one
      // delivery.
      if (dest.empty()) continue;
      auto ins = db.exec(
          "INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload) "
          "VALUES (?, ?, ?, ?, ?)",
          {db::NewID(), t.str(0), std::string(channel), std::string(notifType), payload});
      if (!ins) return fail(wrap(std::move(ins.error()), "queue delivery"));
    }
  }
  return ok();
}

}  // namespace pelmora::notify
