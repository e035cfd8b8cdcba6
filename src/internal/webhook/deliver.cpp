/*
 * Works through the queue of due deliveries. DeliverPending takes the named lock, purges old rows,
 * reads a batch and gives each row to attempt, which loads the webhook and sends by HTTP or
 * through sendEmail. The resulting Outcome is written back to the row as delivered, due again
 * later, or failed. Sealed values stay sealed until just before the send, and the members of Deps
 * replace the real clock, key and senders when set.
 */
#include "internal/webhook/deliver.h"

#include <ctime>
#include <cstdio>
#include <utility>
#include <vector>

#include "internal/secretbox/secretbox.h"
#include "internal/webhook/checks.h"
#include "internal/webhook/format.h"

namespace pelmora::webhook {

namespace {

// Gives whole seconds in UTC as database text. The due query compares the stored value with NOW(),
// so the backoff delays hold only if the database session runs in UTC as well.
std::string utcText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<config::Key> keyOf(const Deps& deps) {
  return deps.secretKey ? deps.secretKey() : config::SecretKey();
}

// Opens the sealed texts that are set, reading the key only when one is.
Status openSealed(const Deps& deps, std::vector<std::string*> values) {
  bool any = false;
  for (auto* v : values) any = any || !v->empty();
  if (!any) return ok();
  // Reached only when there is something to open, so a key that can't be read fails just the
  // attempts that need it. The values are then replaced in place.
  auto key = keyOf(deps);
  if (!key) return fail(std::move(key.error()));
  for (auto* v : values)
    if (!v->empty()) *v = secretbox::OpenText(*key, *v);
  return ok();
}

// The lock's connection, released on every way out of the run.
class LockHold {
 public:
  // Takes over the connection but does not lock anything yet; the caller asks for the lock and
  // then calls held().
  LockHold(db::Conn c, std::string name) : c_(std::move(c)), name_(std::move(name)) {}
  ~LockHold() {
    // A named lock belongs to its session, so it is released on the connection that took it. The
    // destructor body runs before c_ is destroyed, so that connection is still there.
    if (held_) (void)c_.exec("DO RELEASE_LOCK(?)", {name_});
  }
  const std::string& name() const { return name_; }
  // A copy would release the same lock a second time.
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  db::Conn& conn() { return c_; }
  void held() { held_ = true; }

 private:
  db::Conn c_;
  std::string name_;
  // Stays false until GET_LOCK has answered 1, so a run that didn't get the lock releases nothing.
  bool held_ = false;
};

// Widens the status to the integer type used for parameters. 0 means no response, which NULLIF(?,
// 0) in the updates stores as NULL.
db::Param statusParam(int status) { return static_cast<int64_t>(status); }

}  // namespace

// Each problem, from a missing relay to a bad address, comes back as an error whose text ends up
// in the delivery's row.
Status sendEmail(db::Handle& db, std::string_view to, std::string_view event, const json::Fields& params,
                 const Deps& deps) {
  auto rows = db.query("SELECT host, port, encryption, username, password, from_address FROM smtp_settings LIMIT 1");
  if (!rows) return fail(std::move(rows.error()));
  if (rows->rows.empty()) return fail("no SMTP settings configured");
  const db::Row& r = rows->rows.front();
  if (auto st = ValidEmail(to); !st) return st;
  const std::string from = r.str(5);
  // The sender is read back from the database like the recipient: it goes
  // into the header block, so it is checked the same way.
  if (auto st = ValidEmail(from); !st) return fail(wrap(std::move(st.error()), "the relay's sender address"));
  auto port = r.i64(1);
  if (!port) return fail(wrap(std::move(port.error()), "the relay's port"));

  // The password is still as stored at this point; openSealed below replaces it inside m, before
  // the mail is handed on.
  Mail m{.host = r.str(0),
         .port = static_cast<int>(*port),
         .enc = r.str(2),
         .user = r.str(3),
         .pass = r.str(4),
         .from = from,
         .to = std::string(to),
         .msg = composeMessage(to, from, event, params)};
  if (auto st = openSealed(deps, {&m.pass}); !st) return st;
  return deps.sendMail ? deps.sendMail(m) : sendMail(m);
}

// Never fails the run: even a webhook that can't be loaded becomes an Outcome with an error, so
// the row is retried like one whose send failed.
Outcome attempt(db::Handle& db, const Delivery& d, const Deps& deps) {
  auto rows = db.query(
      "SELECT COALESCE(url, ''), http_method, header1_key, header1_value, header2_key, header2_value, email "
      "FROM webhooks WHERE id = ?",
      {d.webhookID});
  if (!rows) return {.err = wrap(std::move(rows.error()), "loading the webhook")};
  if (rows->rows.empty()) return {.err = Error("loading the webhook: no webhook with this id")};
  const db::Row& r = rows->rows.front();
  Target t{.url = r.str(0),
           .method = r.str(1),
           .h1Key = r.str(2),
           .h1Val = r.str(3),
           .h2Key = r.str(4),
           .h2Val = r.str(5),
           .mail = r.str(6)};

  // Decoded before the channel is chosen, so a broken payload fails both channels before anything
  // is sent.
  auto payload = decodePayload(d.payload);
  if (!payload) return {.err = std::move(payload.error())};

  // "email" is the only name tested; a row with another channel goes out by HTTP.
  if (d.channel == "email") {
    auto st = sendEmail(db, t.mail, payload->event, payload->params, deps);
    if (!st) return {.err = std::move(st.error())};
    return {};
  }
  if (auto st = openSealed(deps, {&t.h1Val, &t.h2Val}); !st) return {.err = std::move(st.error())};
  return deps.sendHTTP ? deps.sendHTTP(t, payload->event, payload->params)
                       : sendHTTP(t, payload->event, payload->params);
}

RunResult DeliverPending(db::Handle& db, const Deps& deps) {
  // This connection is kept for the lock alone and held until the run ends. The other queries go
  // through db.
  auto c = db.conn();
  if (!c) return {.err = std::move(c.error())};
  LockHold lock(std::move(*c), deps.lockName.empty() ? std::string(kDeliverLock) : deps.lockName);
  // A timeout of 0 makes GET_LOCK answer at once: 1 when taken, 0 when another session has it.
  auto got = lock.conn().query("SELECT GET_LOCK(?, 0)", {lock.name()});
  if (!got) return {.err = std::move(got.error())};
  if (got->rows.empty()) return {.err = Error("GET_LOCK returned no row")};
  auto n = got->rows.front().i64(0);
  if (!n) return {.err = wrap(std::move(n.error()), "GET_LOCK")};
  if (*n != 1) return {};  // another run is at work
  lock.held();

  (void)db.exec(
      "DELETE FROM webhook_deliveries WHERE status <> 'pending' AND created_at < NOW() - INTERVAL 30 DAY");

  auto due = db.query(
      "SELECT id, webhook_id, channel, event_type, payload, attempts FROM webhook_deliveries "
      "WHERE status = 'pending' AND next_attempt_at <= NOW() ORDER BY created_at LIMIT ?",
      {static_cast<int64_t>(kBatch)});
  if (!due) return {.err = std::move(due.error())};
  // The rows are copied first, and a bad attempts value ends the run here, before the first send.
  std::vector<Delivery> batch;
  for (const auto& row : due->rows) {
    auto attempts = row.i64(5);
    if (!attempts) return {.err = std::move(attempts.error())};
    batch.push_back({.id = row.str(0),
                     .webhookID = row.str(1),
                     .channel = row.str(2),
                     .eventType = row.str(3),
                     .payload = row.str(4),
                     .attempts = *attempts});
  }

  RunResult out;
  for (const Delivery& d : batch) {
    const Outcome o = attempt(db, d, deps);
    Result<db::ExecResult> rec;
    if (o.ok()) {
      rec = db.exec(
          "UPDATE webhook_deliveries SET status = 'delivered', attempts = attempts + 1, "
          "response_code = NULLIF(?, 0), last_error = NULL WHERE id = ?",
          {statusParam(o.status), d.id});
      if (rec) out.delivered++;
    } else if (d.attempts < static_cast<int64_t>(kBackoff.size())) {
      // attempts counts the tries before this one. With 0, the row is due again after kBackoff[0],
      // 1 minute; with 4, after 6 hours; with 5 there is no entry left and the branch below marks
      // it failed.
      const auto now = deps.clock ? deps.clock() : std::chrono::system_clock::now();
      rec = db.exec(
          "UPDATE webhook_deliveries SET attempts = ?, next_attempt_at = ?, last_error = ?, "
          "response_code = NULLIF(?, 0) WHERE id = ?",
          {d.attempts + 1, utcText(now + kBackoff[static_cast<size_t>(d.attempts)]),
           storedError(o.err->message()), statusParam(o.status), d.id});
    } else {
      // Leaves next_attempt_at alone, as a failed row is never due again.
      rec = db.exec(
          "UPDATE webhook_deliveries SET status = 'failed', attempts = ?, last_error = ?, "
          "response_code = NULLIF(?, 0) WHERE id = ?",
          {d.attempts + 1, storedError(o.err->message()), statusParam(o.status), d.id});
      if (rec) out.failed++;
    }
    // A result that can't be recorded ends the run. The counts so far are returned with the error,
    // and rows not yet reached stay pending.
    if (!rec) {
      out.err = std::move(rec.error());
      return out;
    }
  }
  return out;
}

}  // namespace pelmora::webhook
