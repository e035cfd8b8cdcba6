#include "internal/activity/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "core/fd.h"
#include "core/file.h"
#include "core/text/line_text.h"

namespace pelmora::activity {

namespace {

namespace fs = std::filesystem;

std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// Written beside and renamed over, mode 0600 from the start: a reader never
// sees half a cursor and nobody else ever reads one.
Status writeAtomic(const std::string& path, const std::string& data) {
  auto put = replaceFile(path, data, {.newMode = 0600, .keepMode = false, .keepOwner = false});
  if (!put) return fail(put.error().message);
  return ok();
}

json::Value itemOf(const db::Row& r, geoip::Tables& countries) {
  json::Fields f;
  f.set("id", r.u64(0).value_or(0));
  f.set("username", r.str(1));
  f.set("at", r.str(2));
  f.set("source", r.str(3));
  f.set("action", r.str(4));
  f.set("login", r.str(5));
  f.set("path", r.str(6));
  f.set("ip", r.str(7));
  f.set("detail", r.str(8));
  f.set("bytes", r.i64(9).value_or(0));
  f.set("ok", r.str(10) == "1");
  f.set("country_code", "");
  if (!r.str(7).empty()) geoip::addCountry(f, r.str(7), countries);
  return f;
}

std::string textLine(const json::Value& item) {
  const auto& f = item.as<json::Fields>();
  std::string line;
  for (const char* key : {"at", "username", "source", "action", "path"}) {
    if (!line.empty()) line += '\t';
    const json::Value* v = f.find(key);
    if (v && v->is<std::string>()) line += text::lineText(v->as<std::string>());
  }
  return line;
}

// The non-blocking lock on activity.lock: a second run while one is reading
// would store the same entries twice.
enum class Lock { Held, Busy };
Result<Lock> takeLock(const std::string& path, Fd& fd) {
  auto held = lockFile(path, LockWait::once());
  if (held) {
    fd = std::move(*held);
    return Lock::Held;
  }
  if (held.error().step == LockFailure::Step::Held) return Lock::Busy;
  return fail(held.error().error(path));
}

struct Counts {
  std::size_t collected = 0;
  std::optional<Error> insertFailure{};
};

// The newest entry a run handed to the collector: its time in microseconds
// and its cursor. A reading that has to start ten minutes back (no cursor,
// an emptied one, one journalctl refused) takes up after it, so no entry is
// ever stored twice; the cursor tells apart entries of that same
// microsecond.
struct Seen {
  int64_t realtime = 0;
  std::string cursor;
};

// Microseconds in decimal, above 0.
std::optional<int64_t> micros(std::string_view t) {
  int64_t us = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), us);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || us <= 0) return std::nullopt;
  return us;
}

// The file holds the time in decimal, a line feed and the cursor.
std::optional<Seen> readSeen(const std::string& path) {
  auto text = readWholeFile(path, 64 * 1024);
  if (!text) return std::nullopt;
  const size_t nl = text->find('\n');
  if (nl == std::string::npos) return std::nullopt;
  auto t = micros(std::string_view(*text).substr(0, nl));
  if (!t) return std::nullopt;
  return Seen{*t, text->substr(nl + 1)};
}

// One reading of the journal from the starting argument; events go to the
// database 500 at a time, the rest stays pending for the caller.
struct Reading {
  runner::StreamOutput out;
  std::string lastCursor;
};

class Run {
 public:
  Run(db::Handle& db, Collector& c, runner::Runner& r, std::string journalctl)
      : db_(db), collector_(c), runner_(r), journalctl_(std::move(journalctl)) {}

  // Entries up to `after` (inclusive) were stored by an earlier run: a
  // reading from ten minutes back passes over them.
  Result<Reading> read(const std::string& start, const std::optional<Seen>& after = std::nullopt) {
    runner::Cmd cmd{.argv = {journalctl_, "--no-pager", "-q", "-o", "json",
                             // without it a field over 4,096 bytes comes as null
                             "--all", "-t", "sshd", "-t", "sshd-session", "-t", "sftp-server", "-t", "smbd_audit", start}};
    Reading rd;
    bool passedMark = false;
    auto sink = [&](std::string_view line, bool cut) {
      if (cut) return;  // over 1 MiB: not an entry we could use; read on
      auto entry = DecodeEntry(line);
      if (!entry) return;
      if (!entry->Cursor.empty()) rd.lastCursor = entry->Cursor;
      auto t = micros(entry->Realtime);
      if (t && (!newest_ || *t >= newest_->realtime)) newest_ = Seen{*t, entry->Cursor};
      // Before the mark's microsecond, or in it up to the mark's own cursor.
      if (after && t && (*t < after->realtime || (*t == after->realtime && !passedMark))) {
        if (*t == after->realtime && entry->Cursor == after->cursor) passedMark = true;
        return;
      }
      for (auto& e : collector_.Handle(*entry)) pending_.push_back(std::move(e));
      if (pending_.size() >= CollectBatch) flush();
    };
    auto out = runner_.stream(cmd, sink);
    if (!out) return fail(std::move(out.error()));
    rd.out = std::move(*out);
    return rd;
  }

  // The downloads the collector still holds join the last batch.
  void finish() {
    for (auto& e : collector_.Flush()) pending_.push_back(std::move(e));
    flush();
  }

  void flush() {
    if (pending_.empty()) return;
    auto st = Insert(db_, pending_);
    if (!st && !counts_.insertFailure) counts_.insertFailure = st.error();
    counts_.collected += pending_.size();
    pending_.clear();
  }

  const Counts& counts() const { return counts_; }
  const std::optional<Seen>& newest() const { return newest_; }

 private:
  db::Handle& db_;
  Collector& collector_;
  runner::Runner& runner_;
  std::string journalctl_;
  std::vector<Event> pending_;
  Counts counts_;
  std::optional<Seen> newest_;
};

std::string collectedText(std::size_t n) { return std::to_string(n) + " event(s) collected"; }

Report collectedReport(std::size_t n, std::string text) {
  Report r;
  r.items.push_back(json::Fields{{"collected", static_cast<uint64_t>(n)}});
  r.text = std::move(text);
  return r;
}

}  // namespace

Result<std::vector<json::Value>> listActivity(db::Handle& db, const ListFilter& f, geoip::Tables& countries) {
  const uint64_t limit = (f.limit == 0 || f.limit > 500) ? 100 : f.limit;
  std::string sql =
      "SELECT x.id, a.username, DATE_FORMAT(x.at, '%Y-%m-%d %H:%i:%s'), x.source, x.action, "
      "COALESCE(x.login, ''), COALESCE(x.path, ''), COALESCE(x.ip, ''), COALESCE(x.detail, ''), "
      "COALESCE(x.bytes, 0), x.ok FROM activity x JOIN accounts a ON a.id = x.account_id WHERE 1 = 1";
  std::vector<db::Param> params;
  if (!f.account.empty()) {
    sql += " AND a.username = ?";
    params.emplace_back(f.account);
  }
  if (!f.source.empty()) {
    sql += " AND x.source = ?";
    params.emplace_back(f.source);
  }
  if (!f.action.empty()) {
    sql += " AND x.action = ?";
    params.emplace_back(f.action);
  }
  if (f.before > 0) {
    sql += " AND x.id < ?";
    params.emplace_back(f.before);
  }
  sql += " ORDER BY x.id DESC LIMIT " + std::to_string(limit);
  auto rows = db.query(sql, params);
  if (!rows) return fail("db_error", "query_failed", rows.error().message());
  std::vector<json::Value> items;
  items.reserve(rows->rows.size());
  for (const auto& r : rows->rows) items.push_back(itemOf(r, countries));
  return items;
}

Result<Resolver> loginResolver(db::Handle& db) {
  auto table = std::make_shared<std::map<std::string, Owner, std::less<>>>();
  auto accounts = db.query("SELECT username, uid FROM accounts");
  if (!accounts) return fail("db_error", "query_failed", accounts.error().message());
  for (const auto& r : accounts->rows) {
    auto uid = r.u64(1);
    if (r.isNull(0) || !uid) continue;
    (*table)[r.str(0)] = Owner{r.str(0), "ssh", static_cast<uint32_t>(*uid)};
  }
  auto accesses = db.query(
      "SELECT x.name, a.username, x.protocol, a.uid FROM accesses x JOIN accounts a ON a.id = x.account_id");
  if (!accesses) return fail("db_error", "query_failed", accesses.error().message());
  for (const auto& r : accesses->rows) {
    auto uid = r.u64(3);
    if (r.isNull(0) || r.isNull(1) || r.isNull(2) || !uid) continue;
    (*table)[r.str(0)] = Owner{r.str(1), r.str(2), static_cast<uint32_t>(*uid)};
  }
  return Resolver([table](std::string_view login) -> std::optional<Owner> {
    auto it = table->find(login);
    if (it == table->end()) return std::nullopt;
    return it->second;
  });
}

Result<Report> ListReport(const db::Opener& open, const ListFilter& f, geoip::Tables& countries) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    auto items = listActivity(h, f, countries);
    if (!items) return fail(std::move(items.error()));
    Report r;
    for (const auto& it : *items) {
      if (!r.text.empty()) r.text += '\n';
      r.text += textLine(it);
    }
    r.items = std::move(*items);
    return r;
  });
}

Result<Report> PruneReport(const db::Opener& open, const Clock& clock) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    auto n = Prune(h, clock);
    if (!n) return fail("db_error", "delete_failed", n.error().message());
    Report r;
    r.items.push_back(json::Fields{{"removed", *n}});
    r.text = std::to_string(*n) + " event(s) removed";
    return r;
  });
}

Result<Report> CollectReport(const db::Opener& open, const CollectOptions& o) {
  auto journalctl = o.lookPath ? o.lookPath("journalctl") : runner::lookPath("journalctl");
  if (!journalctl) return collectedReport(0, "no journal here");

  std::error_code ec;
  fs::create_directories(o.dataDir, ec);
  if (ec) return fail("system_error", "state_failed", "create " + o.dataDir + ": " + ec.message());
  Fd lockFd;
  auto lock = takeLock(join(o.dataDir, LockName), lockFd);
  if (!lock) return fail("system_error", "state_failed", lock.error().message());
  if (*lock == Lock::Busy) return collectedReport(0, "another collection is running");

  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    auto resolve = loginResolver(h);
    if (!resolve) return fail(std::move(resolve.error()));
    Collector collector(std::move(*resolve));
    if (o.isFile) collector.IsFile = o.isFile;
    if (o.now) collector.Now = o.now;
    const std::string cursorPath = join(o.dataDir, CursorName);
    const std::string sessionsPath = join(o.dataDir, SessionsName);
    if (auto saved = readWholeFile(sessionsPath, 64 << 20)) collector.SetSessions(DecodeSessions(*saved));

    runner::Runner& runner = o.runner ? *o.runner : runner::system();
    Run run(h, collector, runner, *journalctl);

    // An empty cursor file would make journalctl print the whole journal.
    struct stat st {};
    const bool haveCursor = ::stat(cursorPath.c_str(), &st) == 0 && st.st_size > 0;
    bool firstRun = !haveCursor;
    bool restarted = false;
    const std::string seenPath = join(o.dataDir, SeenName);
    const std::optional<Seen> seen = readSeen(seenPath);
    auto rd = firstRun ? run.read("--since=-10min", seen) : run.read("--cursor-file=" + cursorPath);
    if (!rd) return fail("system_error", "journal_failed", rd.error().message());
    if (!firstRun && rd->out.status != 0 && rd->out.lines == 0) {
      // journalctl refuses a cursor it cannot seek to and leaves the file
      // as it was: every later run would read nothing. Keep it aside for a
      // look and start again from ten minutes back.
      if (::rename(cursorPath.c_str(), join(o.dataDir, BadCursorName).c_str()) != 0)
        return fail("system_error", "journal_failed",
                    "journalctl refused the cursor and " + cursorPath + " could not be moved aside: " +
                        errnoText(errno));
      firstRun = true;
      restarted = true;
      rd = run.read("--since=-10min", seen);
      if (!rd) return fail("system_error", "journal_failed", rd.error().message());
    }
    std::optional<Error> stateFailure;
    if (firstRun && !rd->lastCursor.empty())
      if (auto s = writeAtomic(cursorPath, rd->lastCursor); !s) stateFailure = s.error();
    // journalctl's own rewrite of the file leaves it 0644.
    ::chmod(cursorPath.c_str(), 0600);
    if (auto s = writeAtomic(sessionsPath, EncodeSessions(collector.Sessions())); !s && !stateFailure)
      stateFailure = s.error();
    if (const auto& newest = run.newest())
      if (auto s = writeAtomic(seenPath, std::to_string(newest->realtime) + "\n" + newest->cursor); !s && !stateFailure)
        stateFailure = s.error();
    run.finish();

    if (run.counts().insertFailure) return fail("db_error", "insert_failed", run.counts().insertFailure->message());
    if (stateFailure) return fail("system_error", "state_failed", stateFailure->message());
    std::string text = collectedText(run.counts().collected);
    if (restarted)
      text += " (journalctl refused the saved cursor: it was kept as " + std::string(BadCursorName) +
              " and reading started again ten minutes back)";
    return collectedReport(run.counts().collected, std::move(text));
  });
}

}  // namespace pelmora::activity
