#include "internal/activity/store.h"

#include <ctime>
#include <iterator>
#include <string>

#include "core/text/utf8.h"
#include "internal/activity/recorder.h"

namespace pelmora::activity {

namespace {

using std::chrono::system_clock;

system_clock::time_point now(const WallClock& clock) { return clock ? clock() : system_clock::now(); }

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

// The events of a batch are a derived table of constant rows, joined once
// with the accounts: an account that is gone yields no row, and the rows go
// in in the batch's order.
constexpr std::string_view insertHead =
    "INSERT INTO activity (account_id, at, source, action, login, path, bytes, ip, detail, ok) "
    "SELECT a.id, v.at, v.source, v.action, NULLIF(v.login, ''), NULLIF(v.path, ''), v.bytes, NULLIF(v.ip, ''), "
    "NULLIF(v.detail, ''), v.ok FROM (";
constexpr std::string_view firstEvent =
    "SELECT 0 AS seq, ? AS at, ? AS source, ? AS action, ? AS login, ? AS path, ? AS bytes, ? AS ip, ? AS detail, "
    "? AS ok, ? AS username";
constexpr std::string_view insertTail = ") v JOIN accounts a ON a.username = v.username ORDER BY v.seq";

// A batch goes in as one statement, padded up to a power of two of events
// (at most MaxEventsPerStatement) with slots that match no account: every
// round trip to the server costs more than a row does, a single statement
// is stored whole or not at all without a transaction around it, and only a
// few fixed texts stay prepared on the connection. A recorder's batch
// (BatchSize) fits one statement.
constexpr size_t MaxEventsPerStatement = 128;
static_assert(MaxEventsPerStatement >= BatchSize);

// The statement storing n events in their order, one row each.
const std::string& insertManySQL(size_t n) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out(MaxEventsPerStatement + 1);
    for (size_t k = 1; k <= MaxEventsPerStatement; k *= 2) {
      std::string sql(insertHead);
      sql += firstEvent;
      for (size_t i = 1; i < k; ++i) sql += " UNION ALL SELECT " + std::to_string(i) + ", ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";
      sql += insertTail;
      out[k] = std::move(sql);
    }
    return out;
  }();
  return texts.at(n);
}

constexpr size_t ParamsPerEvent = 10;

// The smallest statement size that holds n events.
size_t slotsFor(size_t n) {
  size_t k = 1;
  while (k < n) k *= 2;
  return k;
}

std::vector<db::Param> insertParams(const Event& e, const WallClock& clock) {
  const auto at = e.At == system_clock::time_point{} ? now(clock) : e.At;
  db::Param bytes = nullptr;
  if (e.Bytes > 0) bytes = e.Bytes;
  return {utcText(at), column(e.Source, SourceBytes), column(e.Action, ActionBytes), column(e.Login, LoginBytes),
          column(e.Path, PathBytes), bytes, column(e.IP, IPBytes), column(e.Detail, DetailBytes),
          int64_t{e.Failed ? 0 : 1}, e.Account};
}

}  // namespace

Status Insert(db::Handle& db, const std::vector<Event>& events, const WallClock& clock) {
  for (const Event& e : events) {
    auto res = db.exec(insertManySQL(1), insertParams(e, clock));
    if (!res) return fail(std::move(res.error()));
  }
  return ok();
}

Status InsertBatch(db::Handle& db, const std::vector<Event>& events, const WallClock& clock) {
  if (events.empty()) return ok();
  auto paramsOf = [&](size_t from, size_t n, size_t slots) {
    std::vector<db::Param> params;
    params.reserve(slots * ParamsPerEvent);
    for (size_t i = from; i < from + n; ++i) {
      auto one = insertParams(events[i], clock);
      std::move(one.begin(), one.end(), std::back_inserter(params));
    }
    // A slot past the batch compares its username with NULL, which holds
    // for no row: it stores nothing.
    params.resize(slots * ParamsPerEvent, nullptr);
    return params;
  };
  if (events.size() <= MaxEventsPerStatement) {
    const size_t slots = slotsFor(events.size());
    auto res = db.exec(insertManySQL(slots), paramsOf(0, events.size(), slots));
    if (!res) return fail(std::move(res.error()));
    return ok();
  }
  // Larger than any recorder's batch: full statements in one transaction.
  auto c = db.conn();
  if (!c) return fail(std::move(c.error()));
  if (auto st = c->begin(); !st) return st;
  for (size_t done = 0; done < events.size();) {
    const size_t n = std::min(MaxEventsPerStatement, events.size() - done);
    const size_t slots = slotsFor(n);
    // A Conn dropped inside its transaction rolls it back.
    auto res = c->exec(insertManySQL(slots), paramsOf(done, n, slots));
    if (!res) return fail(std::move(res.error()));
    done += n;
  }
  return c->commit();
}

Result<uint64_t> Prune(db::Handle& db, const WallClock& clock) {
  auto res = db.exec("DELETE FROM activity WHERE at < ?", {utcText(now(clock) - Retention)});
  if (!res) return fail(std::move(res.error()));
  return res->affected;
}

}  // namespace pelmora::activity
