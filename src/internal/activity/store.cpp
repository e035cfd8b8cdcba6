#include "internal/activity/store.h"

#include <ctime>
#include <string>

#include "core/text/utf8.h"

namespace pelmora::activity {

namespace {

using std::chrono::system_clock;

system_clock::time_point now(const Clock& clock) { return clock ? clock() : system_clock::now(); }

// DATETIME text in UTC, as the columns hold it.
std::string utcText(system_clock::time_point t) {
  const std::time_t secs = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The columns are utf8mb4 and the server is strict: a text cut inside a
// character, or one holding bytes that are no UTF-8 at all (file names are
// bytes), would be refused and lose the event with the rest of its batch.
std::string column(const std::string& s, size_t width) {
  if (text::validUtf8(s)) return text::cutUtf8(s, width);
  return text::cutUtf8(text::sanitizeUtf8(s), width);
}

constexpr std::string_view insertSQL =
    "INSERT INTO activity (account_id, at, source, action, login, path, bytes, ip, detail, ok) "
    "SELECT id, ?, ?, ?, NULLIF(?, ''), NULLIF(?, ''), ?, NULLIF(?, ''), NULLIF(?, ''), ? "
    "FROM accounts WHERE username = ?";

std::vector<db::Param> insertParams(const Event& e, const Clock& clock) {
  const auto at = e.At == system_clock::time_point{} ? now(clock) : e.At;
  db::Param bytes = nullptr;
  if (e.Bytes > 0) bytes = e.Bytes;
  return {utcText(at), column(e.Source, SourceBytes), column(e.Action, ActionBytes), column(e.Login, LoginBytes),
          column(e.Path, PathBytes), bytes, column(e.IP, IPBytes), column(e.Detail, DetailBytes),
          int64_t{e.Failed ? 0 : 1}, e.Account};
}

}  // namespace

Status Insert(db::Handle& db, const std::vector<Event>& events, const Clock& clock) {
  for (const Event& e : events) {
    auto res = db.exec(insertSQL, insertParams(e, clock));
    if (!res) return fail(std::move(res.error()));
  }
  return ok();
}

Status InsertBatch(db::Handle& db, const std::vector<Event>& events, const Clock& clock) {
  if (events.empty()) return ok();
  if (events.size() == 1) return Insert(db, events, clock);
  auto c = db.conn();
  if (!c) return fail(std::move(c.error()));
  if (auto st = c->begin(); !st) return st;
  for (const Event& e : events) {
    // A Conn dropped inside its transaction rolls it back.
    auto res = c->exec(insertSQL, insertParams(e, clock));
    if (!res) return fail(std::move(res.error()));
  }
  return c->commit();
}

Result<uint64_t> Prune(db::Handle& db, const Clock& clock) {
  auto res = db.exec("DELETE FROM activity WHERE at < ?", {utcText(now(clock) - Retention)});
  if (!res) return fail(std::move(res.error()));
  return res->affected;
}

}  // namespace pelmora::activity
