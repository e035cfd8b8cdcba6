#include "internal/db/db.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/db/row.h"

namespace pelmora::db {
// Named rather than anonymous: Pool and Conn::Impl, which the header
// declares, hold a Link, and GCC warns about a declared class whose fields
// have internal linkage once this file is compiled inside a batch.
namespace conn_detail {

constexpr const char* kMissingUID = "the next_uid setting is missing: run `pelmora db migrate`";
constexpr size_t kMaxIdle = 4;
// First buffer for a result column; longer values are fetched again whole.
constexpr size_t kMinColumnBuffer = 64;
constexpr size_t kMaxColumnBuffer = size_t{1} << 20;

std::once_flag libraryOnce;

// mysql_library_init is not thread-safe; every path to a connection goes
// through here first. (Connector/C 3 keeps no per-thread state, so its
// mysql_thread_init/end are no-ops and threads need nothing more.)
void libraryInit() {
  std::call_once(libraryOnce, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
      std::fputs("pelmora: cannot initialise the MariaDB client library\n", stderr);
      std::abort();
    }
  });
}

bool isClientErrno(unsigned n) {
  return (n >= CR_MIN_ERROR && n <= CR_MAX_ERROR) || (n >= CER_MIN_ERROR && n <= CER_MAX_ERROR);
}

// Server failures read "Error %d (%s): %s" and keep their number; failures of
// the client itself (cannot connect, connection lost, ...) are plain texts.
Error makeError(unsigned no, const char* state, const char* msg) {
  std::string text = msg && *msg ? msg : "unknown database error";
  if (no == 0 || isClientErrno(no)) return Error(std::move(text));
  Error e(fmt::format("Error {} ({}): {}", no, state ? state : "HY000", text));
  e.setDbErrno(static_cast<int>(no));
  return e;
}

Error connError(MYSQL* m) { return makeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
Error stmtError(MYSQL_STMT* s) { return makeError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)); }

// How a statement went, for the pool's bookkeeping.
struct Outcome {
  bool broken = false;       // a client-side failure: do not reuse the connection
  bool beforeExecute = false;  // failed while preparing: nothing ran on the server
};

void noteFailure(unsigned no, Outcome& o) {
  if (isClientErrno(no)) o.broken = true;
}

struct StmtCloser {
  MYSQL_STMT* s;
  ~StmtCloser() {
    if (s) mysql_stmt_close(s);
  }
};

struct ResCloser {
  MYSQL_RES* r;
  ~ResCloser() {
    if (r) mysql_free_result(r);
  }
};

struct RunOut {
  ExecResult exec;
  Rows rows;
};

Result<Rows> readRows(MYSQL_STMT* s, MYSQL_RES* meta, Outcome& o) {
  auto failed = [&]() {
    noteFailure(mysql_stmt_errno(s), o);
    return fail(stmtError(s));
  };
  if (mysql_stmt_store_result(s) != 0) return failed();
  const unsigned nf = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  Rows out;
  out.columns.reserve(nf);
  std::vector<std::string> bufs(nf);
  std::vector<unsigned long> lens(nf, 0);
  std::vector<my_bool> nulls(nf, 0), errs(nf, 0);
  std::vector<MYSQL_BIND> binds(nf);
  for (unsigned i = 0; i < nf; ++i) {
    out.columns.emplace_back(fields[i].name, fields[i].name_length);
    size_t want = std::clamp<size_t>(fields[i].max_length + 1, kMinColumnBuffer, kMaxColumnBuffer);
    bufs[i].resize(want);
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    // Every column as text: numbers in decimal, DATETIME as
    // "YYYY-MM-DD HH:MM:SS", binary columns as their bytes.
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = bufs[i].data();
    b.buffer_length = bufs[i].size();
    b.length = &lens[i];
    b.is_null = &nulls[i];
    b.error = &errs[i];
  }
  if (nf > 0 && mysql_stmt_bind_result(s, binds.data()) != 0) return failed();
  for (;;) {
    int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return failed();
    Row row;
    row.cols.reserve(nf);
    for (unsigned i = 0; i < nf; ++i) {
      if (nulls[i]) {
        row.cols.emplace_back(std::nullopt);
        continue;
      }
      if (lens[i] <= binds[i].buffer_length) {
        row.cols.emplace_back(std::string(bufs[i].data(), lens[i]));
        continue;
      }
      // Longer than the buffer: fetch the whole value again.
      std::string whole(lens[i], '\0');
      unsigned long got = 0;
      my_bool isNull = 0;
      MYSQL_BIND one;
      std::memset(&one, 0, sizeof one);
      one.buffer_type = MYSQL_TYPE_STRING;
      one.buffer = whole.data();
      one.buffer_length = whole.size();
      one.length = &got;
      one.is_null = &isNull;
      if (mysql_stmt_fetch_column(s, &one, i, 0) != 0) return failed();
      whole.resize(std::min<size_t>(got, whole.size()));
      row.cols.emplace_back(std::move(whole));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// One connection and the statements prepared on it. A prepared statement
// belongs to the session that prepared it, so it lives and dies with its
// connection and is never handed to another.
class Link {
 public:
  explicit Link(MYSQL* m) : m_(m) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    // Closing the connection first detaches its statements, so freeing them
    // afterwards sends nothing to a server that may no longer listen.
    mysql_close(m_);
    for (Entry& e : lru_) mysql_stmt_close(e.stmt);
  }

  MYSQL* mysql() const { return m_; }

  // The statement kept for sql, now the most recently used; null when none.
  MYSQL_STMT* find(std::string_view sql) {
    auto it = bySql_.find(sql);
    if (it == bySql_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->stmt;
  }

  // Keeps a statement just prepared for sql; past the bound the least
  // recently used one is closed.
  void keep(std::string_view sql, MYSQL_STMT* s) {
    lru_.push_front(Entry{std::string(sql), s});
    bySql_.emplace(lru_.front().sql, lru_.begin());
    if (lru_.size() > StatementCacheSize) drop(std::prev(lru_.end()));
  }

  // Closes a kept statement (it failed, or the server lost it).
  void forget(MYSQL_STMT* s) {
    for (auto it = lru_.begin(); it != lru_.end(); ++it) {
      if (it->stmt == s) {
        drop(it);
        return;
      }
    }
  }

 private:
  struct Entry {
    std::string sql;
    MYSQL_STMT* stmt;
  };

  void drop(std::list<Entry>::iterator it) {
    bySql_.erase(it->sql);
    mysql_stmt_close(it->stmt);
    lru_.erase(it);
  }

  MYSQL* m_;
  std::list<Entry> lru_;  // most recently used first
  // Keys view the texts of lru_'s entries, which never move.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> bySql_;
};

// A kept statement that must be prepared again before it can run: the
// server no longer knows it as prepared (its tables changed beyond what the
// server re-prepares itself, or it went with an earlier session), and
// nothing ran; or its result gained or lost columns since it was prepared
// (a table altered in between), which the client library refuses to read.
// That case did run, but only a statement that returns rows meets it, so
// running it again changes nothing; closing it reads the refused rows off
// the connection.
bool needsPrepareAgain(unsigned no) {
  return no == ER_NEED_REPREPARE || no == ER_UNKNOWN_STMT_HANDLER || no == CR_STMT_CLOSED ||
         no == CR_NO_PREPARE_STMT || no == CR_NEW_STMT_METADATA;
}

Result<MYSQL_STMT*> prepareStmt(MYSQL* m, std::string_view sql, Outcome& o) {
  MYSQL_STMT* s = mysql_stmt_init(m);
  if (!s) {
    o.broken = true;
    o.beforeExecute = true;
    return fail(connError(m));
  }
  StmtCloser guard{s};
  if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) {
    noteFailure(mysql_stmt_errno(s), o);
    o.beforeExecute = true;
    return fail(stmtError(s));
  }
  // Result columns are sized from the longest value of each result.
  my_bool updateMax = 1;
  mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
  guard.s = nullptr;
  return s;
}

// Runs a prepared statement with fresh parameters and reads every result to
// its end. no is the statement's error number of a failure (0 for one of
// our own, such as a wrong number of parameters).
Result<RunOut> execStmt(MYSQL_STMT* s, const std::vector<Param>& params, Outcome& o, unsigned& no) {
  no = 0;
  const unsigned long want = mysql_stmt_param_count(s);
  if (want != params.size())
    return fail(fmt::format("the statement takes {} parameters, {} given", want, params.size()));

  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lens(params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const Param& p = params[i];
    if (std::holds_alternative<std::nullptr_t>(p)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* v = std::get_if<int64_t>(&p)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(v);
    } else if (auto* u = std::get_if<uint64_t>(&p)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(u);
      b.is_unsigned = 1;
    } else if (auto* d = std::get_if<double>(&p)) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = const_cast<double*>(d);
    } else if (auto* str = std::get_if<std::string>(&p)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(str->data());
      b.buffer_length = lens[i] = str->size();
      b.length = &lens[i];
    } else if (auto* bl = std::get_if<Blob>(&p)) {
      // Sent as a blob, so the server takes the bytes as binary, not text.
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = const_cast<char*>(bl->bytes.data());
      b.buffer_length = lens[i] = bl->bytes.size();
      b.length = &lens[i];
    }
  }
  auto failed = [&]() {
    no = mysql_stmt_errno(s);
    noteFailure(no, o);
    return fail(stmtError(s));
  };
  // Bound again on every run: the types of this call's values go to the
  // server with them, so a reused statement takes a NULL or another type.
  if (!binds.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) return failed();
  if (mysql_stmt_execute(s) != 0) return failed();

  RunOut out;
  for (bool first = true;; first = false) {
    ResCloser meta{mysql_stmt_result_metadata(s)};
    if (meta.r) {
      auto rows = readRows(s, meta.r, o);
      if (!rows) {
        no = mysql_stmt_errno(s);
        return fail(rows.error());
      }
      if (first) out.rows = std::move(*rows);
      mysql_stmt_free_result(s);
    } else if (mysql_stmt_field_count(s) != 0) {
      return failed();
    } else if (first) {
      out.exec.affected = mysql_stmt_affected_rows(s);
      out.exec.insertId = mysql_stmt_insert_id(s);
    }
    if (!mysql_stmt_more_results(s)) break;
    int rc = mysql_stmt_next_result(s);
    if (rc == -1) break;
    if (rc > 0) return failed();
  }
  return out;
}

// One statement with bound parameters on a connection, prepared once per
// connection and reused.
Result<RunOut> runStmt(Link& l, std::string_view sql, const std::vector<Param>& params, Outcome& o) {
  unsigned no = 0;
  if (MYSQL_STMT* kept = l.find(sql)) {
    auto r = execStmt(kept, params, o, no);
    if (r || no == 0) return r;
    if (!needsPrepareAgain(no)) {
      // A statement that failed on the server is not reused: whatever state
      // it was left in, a fresh one is cheap. After a client-side failure
      // the connection goes, and its statements with it.
      if (!o.broken) l.forget(kept);
      return r;
    }
    l.forget(kept);
    o = Outcome{};  // the fresh statement below shows whether the connection holds
  }
  auto fresh = prepareStmt(l.mysql(), sql, o);
  if (!fresh) return fail(fresh.error());
  l.keep(sql, *fresh);
  auto r = execStmt(*fresh, params, o, no);
  if (!r && no != 0 && !o.broken) l.forget(*fresh);
  return r;
}

// Several statements in one query; each result is checked in turn, and the
// first failing statement (the rest did not run) is the failure.
Status runMulti(MYSQL* m, std::string_view sql, Outcome& o) {
  auto failed = [&]() {
    noteFailure(mysql_errno(m), o);
    return fail(connError(m));
  };
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return failed();
  for (;;) {
    MYSQL_RES* r = mysql_store_result(m);
    if (r)
      mysql_free_result(r);
    else if (mysql_field_count(m) != 0)
      return failed();
    int st = mysql_next_result(m);
    if (st == -1) return ok();
    if (st > 0) return failed();
  }
}

// A pooled connection that the server closed (restart, wait_timeout, KILL)
// has its socket readable with nothing we asked for: drop it rather than
// fail the caller's statement on it.
bool looksAlive(MYSQL* m) {
  pollfd p{.fd = static_cast<int>(mysql_get_socket(m)), .events = POLLIN, .revents = 0};
  if (p.fd < 0) return false;
  int rc = ::poll(&p, 1, 0);
  return rc == 0;
}

}  // namespace conn_detail
using namespace conn_detail;

// ---------------------------------------------------------------------------

class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pool(Settings s) : s_(std::move(s)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // The openers use this object until they are joined.
  ~Pool() { close(); }

  struct Taken {
    std::unique_ptr<Link> link;
    bool reused;
  };

  // A connection: an idle one when there is one. The plain pool otherwise
  // connects here (with a limit on open connections reached, it first waits
  // until one is given back or closed); a kept pool waits for its openers.
  Result<Taken> acquire() {
    const auto slot = s_.timeouts.slot;
    const auto deadline = slot > std::chrono::milliseconds::zero() ? Clock::now() + slot : Clock::time_point::max();
    for (;;) {
      std::unique_ptr<Link> l;
      {
        std::unique_lock lock(mu_);
        auto taken = kept_ ? takeKept(lock, deadline) : takePlain(lock, deadline);
        if (!taken) return fail(taken.error());
        l = std::move(*taken);
      }
      if (!l) {
        auto fresh = connect();
        if (!fresh) {
          gone();
          return fail(fresh.error());
        }
        return Taken{std::make_unique<Link>(*fresh), false};
      }
      if (looksAlive(l->mysql())) return Taken{std::move(l), true};
      l.reset();
      gone();
    }
  }

  void release(std::unique_ptr<Link> l, bool reusable) {
    {
      std::lock_guard lock(mu_);
      if (reusable && !closed_ && idle_.size() < maxIdle()) {
        idle_.push_back(std::move(l));
        cv_.notify_one();
        return;
      }
    }
    l.reset();
    gone();
  }

  void close() {
    std::vector<std::unique_ptr<Link>> drop;
    std::vector<std::thread> openers;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      drop.swap(idle_);
      open_ -= drop.size();
      openers.swap(openers_);
    }
    cv_.notify_all();
    wake_.notify_all();
    drop.clear();
    for (std::thread& t : openers) t.join();
  }

  void setMaxOpen(size_t n) {
    {
      std::lock_guard lock(mu_);
      maxOpen_ = n;
    }
    cv_.notify_all();
    wake_.notify_all();
  }

  void keepOpen(const PoolShape& shape) {
    std::lock_guard lock(mu_);
    if (closed_ || kept_) return;
    kept_ = true;
    shape_ = shape;
    shape_.maxConnecting = std::max<size_t>(shape.maxConnecting, 1);
    maxOpen_ = shape.maxOpen;
    for (size_t i = 0; i < shape_.maxConnecting; ++i) openers_.emplace_back([this] { openLoop(); });
  }

  Result<Conn> checkout(std::shared_ptr<Pool> self);

 private:
  // Waits on cv_ until ready() holds or the deadline passes.
  template <class P>
  bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, P ready) {
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lock, ready);
      return true;
    }
    return cv_.wait_until(lock, deadline, ready);
  }

  Error timedOut() const {
    return Error(fmt::format("no database connection came free within {} ms ({} open, {} being opened)",
                             s_.timeouts.slot.count(), open_, connecting_),
                 ErrTimeout);
  }

  std::unique_ptr<Link> popIdle() {
    std::unique_ptr<Link> l = std::move(idle_.back());
    idle_.pop_back();
    return l;
  }

  bool closing() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Handed out to callers now.
  size_t inUse() const { return open_ - idle_.size() - connecting_; }
  size_t maxIdle() const {
    if (!kept_) return kMaxIdle;
    return maxOpen_ == 0 ? std::numeric_limits<size_t>::max() : maxOpen_;
  }

  // The plain pool: an idle connection, or null with a place held for the
  // caller to connect in.
  Result<std::unique_ptr<Link>> takePlain(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    auto ready = [&] { return closed_ || !idle_.empty() || maxOpen_ == 0 || open_ < maxOpen_; };
    if (!waitUntil(lock, deadline, ready)) return fail(timedOut());
    if (closed_) return fail("the database handle is closed");
    if (!idle_.empty()) return popIdle();
    ++open_;  // the new connection's place, held while it connects
    return std::unique_ptr<Link>();
  }

  // The kept pool: an idle connection, waited for while the openers make
  // one. A failed opening ends the wait only when no connection in use
  // could still be given back.
  Result<std::unique_ptr<Link>> takeKept(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    if (closed_) return fail("the database handle is closed");
    // The openers are woken only when there is something for them to do:
    // each wake-up costs them a turn on a processor, and a caller that finds
    // an idle connection mostly leaves them nothing.
    auto wakeOpeners = [&] {
      if (wantsOne(Clock::now())) wake_.notify_all();
    };
    if (!idle_.empty()) {
      auto l = popIdle();
      wakeOpeners();  // one fewer idle: perhaps time to open the next
      return l;
    }
    const uint64_t seen = failures_;
    ++waiting_;
    wakeOpeners();
    auto ready = [&] { return closed_ || !idle_.empty() || (failures_ != seen && inUse() == 0); };
    const bool woke = waitUntil(lock, deadline, ready);
    if (failures_ == seen) --waiting_;  // else a failed opening already counted it out
    if (closed_) return fail("the database handle is closed");
    if (!idle_.empty()) {
      auto l = popIdle();
      wakeOpeners();
      return l;
    }
    if (woke && lastFailure_) return fail(*lastFailure_);
    return fail(timedOut());
  }

  // Another connection is worth opening now.
  bool wantsOne(Clock::time_point now) const {
    if (connecting_ >= shape_.maxConnecting) return false;
    if (maxOpen_ != 0 && open_ >= maxOpen_) return false;
    // Callers waiting beyond what is being opened for them: at once, even
    // right after a failure, since each caller is owed one attempt (and
    // only one: those waiting when an opening failed are no longer counted).
    if (waiting_ > connecting_) return true;
    if (now < retryAt_) return false;
    if (open_ < shape_.minOpen) return true;
    // Grown before the last idle one is taken, while callers use the pool.
    return inUse() > 0 && idle_.size() + connecting_ < kSpare;
  }

  // One of the kept pool's openers, until the pool closes.
  void openLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto ready = [&] { return closed_ || wantsOne(Clock::now()); };
      if (Clock::now() < retryAt_)
        wake_.wait_until(lock, retryAt_, ready);
      else
        wake_.wait(lock, ready);
      if (closed_) return;
      if (!wantsOne(Clock::now())) continue;  // the back-off ran out and nothing is wanted
      ++connecting_;
      ++open_;
      lock.unlock();
      auto fresh = connect();
      // A handshake can fail for a moment (the server busy accepting a
      // burst); one more try before the callers hear of an outage.
      if (!fresh && !closing()) fresh = connect();
      std::unique_ptr<Link> l = fresh ? std::make_unique<Link>(*fresh) : nullptr;
      lock.lock();
      --connecting_;
      if (!l) {
        --open_;
        ++failures_;
        waiting_ = 0;
        lastFailure_ = fresh.error();
        // Opening ahead of need waits a while after a failure, so a server
        // that is down is not asked again and again for nothing.
        retryAt_ = Clock::now() + backoff_;
        backoff_ = std::min(backoff_ * 2, kMaxBackoff);
        cv_.notify_all();
        continue;
      }
      backoff_ = kMinBackoff;
      retryAt_ = {};
      if (closed_) {
        --open_;
        lock.unlock();
        l.reset();
        lock.lock();
        continue;
      }
      idle_.push_back(std::move(l));
      cv_.notify_one();
    }
  }

  Result<MYSQL*> connect() {
    libraryInit();
    MYSQL* m = mysql_init(nullptr);
    if (!m) return fail("cannot allocate a database connection");
    // Without this the client speaks utf8mb3 (no configuration file is read).
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
    // A silent reconnect would lose the session (transaction, locks, time
    // zone); the pool replaces dead connections itself.
    my_bool no = 0;
    mysql_options(m, MYSQL_OPT_RECONNECT, &no);
    // The server must never read files from this host on a statement's say.
    unsigned noLocalInfile = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
    // Times travel as UTC text and statements use NOW(): the session is UTC
    // whatever the server's own zone.
    mysql_options(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
    // A server that accepts connections but does not answer (stopped,
    // swapping, its disk hung) would otherwise hold the caller for ever.
    const Timeouts& t = s_.timeouts;
    auto seconds = [](std::chrono::seconds v) { return static_cast<unsigned>(std::max<int64_t>(v.count(), 0)); };
    if (unsigned v = seconds(t.connect)) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &v);
    if (unsigned v = seconds(t.read)) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &v);
    if (unsigned v = seconds(t.write)) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &v);
    const char* dbname = s_.name.empty() ? nullptr : s_.name.c_str();
    if (!mysql_real_connect(m, s_.host.c_str(), s_.user.c_str(), s_.pass.c_str(), dbname, s_.port, nullptr,
                            CLIENT_MULTI_STATEMENTS)) {
      Error e = connError(m);
      mysql_close(m);
      return fail(std::move(e));
    }
    // The client opens its socket without close-on-exec; a program we start
    // (or the transfer tool the login shell becomes) must not inherit an
    // authenticated database session.
    int fd = static_cast<int>(mysql_get_socket(m));
    if (fd >= 0) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return m;
  }

  // One open connection fewer.
  void gone() {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_all();  // also waiters that a failed opening left only this one
    wake_.notify_all();
  }

  static constexpr size_t kSpare = 2;
  static constexpr std::chrono::milliseconds kMinBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{5000};

  Settings s_;
  std::mutex mu_;
  std::condition_variable cv_;    // callers waiting for a connection
  std::condition_variable wake_;  // the kept pool's openers
  std::vector<std::unique_ptr<Link>> idle_;
  // Connections open now: handed out, idle or connecting.
  size_t open_ = 0;
  size_t maxOpen_ = 0;  // 0: no limit
  bool closed_ = false;

  // The kept pool (keepOpen).
  bool kept_ = false;
  PoolShape shape_;
  std::vector<std::thread> openers_;
  size_t connecting_ = 0;
  size_t waiting_ = 0;     // callers waiting that no failed opening answered yet
  uint64_t failures_ = 0;  // openings failed (with their second try)
  std::optional<Error> lastFailure_;
  Clock::time_point retryAt_{};
  std::chrono::milliseconds backoff_ = kMinBackoff;
};

struct Conn::Impl {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Link> link;
  bool inTx = false;
  bool broken = false;

  ~Impl() {
    if (!link) return;
    if (inTx && !broken) {
      Outcome o;
      if (!runMulti(link->mysql(), "ROLLBACK", o)) broken = true;
    }
    pool->release(std::move(link), !broken);
  }

  template <class T>
  T note(T r, const Outcome& o) {
    if (o.broken) broken = true;
    return r;
  }
};

Result<Conn> Pool::checkout(std::shared_ptr<Pool> self) {
  auto t = acquire();
  if (!t) return fail(t.error());
  auto impl = std::make_unique<Conn::Impl>();
  impl->pool = std::move(self);
  impl->link = std::move(t->link);
  return Conn(std::move(impl));
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<ExecResult> Conn::exec(std::string_view sql, const std::vector<Param>& params) {
  if (!impl_) return fail("the database connection was moved away");
  Outcome o;
  auto r = impl_->note(runStmt(*impl_->link, sql, params, o), o);
  if (!r) return fail(r.error());
  return r->exec;
}

Result<Rows> Conn::query(std::string_view sql, const std::vector<Param>& params) {
  if (!impl_) return fail("the database connection was moved away");
  Outcome o;
  auto r = impl_->note(runStmt(*impl_->link, sql, params, o), o);
  if (!r) return fail(r.error());
  return std::move(r->rows);
}

Status Conn::multi(std::string_view sql) {
  if (!impl_) return fail("the database connection was moved away");
  Outcome o;
  return impl_->note(runMulti(impl_->link->mysql(), sql, o), o);
}

Status Conn::begin() {
  if (!impl_) return fail("the database connection was moved away");
  Outcome o;
  auto r = impl_->note(runMulti(impl_->link->mysql(), "START TRANSACTION", o), o);
  if (r) impl_->inTx = true;
  return r;
}

Status Conn::commit() {
  if (!impl_) return fail("the database connection was moved away");
  Outcome o;
  auto r = impl_->note(runMulti(impl_->link->mysql(), "COMMIT", o), o);
  if (r) impl_->inTx = false;  // a failed commit is rolled back when the Conn goes
  return r;
}

Status Conn::rollback() {
  if (!impl_) return fail("the database connection was moved away");
  Outcome o;
  auto r = impl_->note(runMulti(impl_->link->mysql(), "ROLLBACK", o), o);
  impl_->inTx = false;
  if (!r) impl_->broken = true;
  return r;
}

// ---------------------------------------------------------------------------

namespace {

// One statement on a pooled connection. A connection found dead while the
// statement was being prepared ran nothing, so that one case is tried once
// more on a fresh connection.
template <class F>
auto onPool(const std::shared_ptr<Pool>& pool, F&& run) -> decltype(run(std::declval<Link&>(), std::declval<Outcome&>())) {
  if (!pool) return fail("the database handle is not open");
  for (int attempt = 0;; ++attempt) {
    auto t = pool->acquire();
    if (!t) return fail(t.error());
    Outcome o;
    auto r = run(*t->link, o);
    pool->release(std::move(t->link), !o.broken);
    if (!r && o.broken && o.beforeExecute && t->reused && attempt == 0) continue;
    return r;
  }
}

}  // namespace

Result<ExecResult> Handle::exec(std::string_view sql, const std::vector<Param>& params) {
  auto r = onPool(pool_, [&](Link& l, Outcome& o) { return runStmt(l, sql, params, o); });
  if (!r) return fail(r.error());
  return r->exec;
}

Result<Rows> Handle::query(std::string_view sql, const std::vector<Param>& params) {
  auto r = onPool(pool_, [&](Link& l, Outcome& o) { return runStmt(l, sql, params, o); });
  if (!r) return fail(r.error());
  return std::move(r->rows);
}

Status Handle::multi(std::string_view sql) {
  if (!pool_) return fail("the database handle is not open");
  auto t = pool_->acquire();
  if (!t) return fail(t.error());
  Outcome o;
  auto r = runMulti(t->link->mysql(), sql, o);
  pool_->release(std::move(t->link), !o.broken);
  return r;
}

Result<Conn> Handle::conn() {
  if (!pool_) return fail("the database handle is not open");
  return pool_->checkout(pool_);
}

void Handle::setMaxOpen(size_t n) {
  if (pool_) pool_->setMaxOpen(n);
}

void Handle::keepOpen(const PoolShape& shape) {
  if (pool_) pool_->keepOpen(shape);
}

void Handle::close() {
  if (pool_) pool_->close();
}

NamedLock::~NamedLock() {
  if (!c_ || !c_->impl_) return;
  auto r = c_->query("SELECT RELEASE_LOCK(?)", {name_});
  // Pooled with the lock still held, the connection would keep it from
  // every other process.
  if (!r || r->rows.size() != 1 || r->rows[0].str(0) != "1") c_->impl_->broken = true;
}

Result<NamedLock> TakeLock(Handle& h, std::string_view name, std::chrono::seconds wait) {
  if (name.empty() || name.size() > 64) return fail(fmt::format("invalid lock name {:?}", name));
  auto c = h.conn();
  if (!c) return fail(c.error());
  auto got = c->query("SELECT GET_LOCK(?, ?)", {std::string(name), int64_t{wait.count()}});
  if (!got) return fail(wrap(got.error(), "taking lock " + std::string(name)));
  if (got->rows.size() != 1) return fail(fmt::format("taking lock {}: no answer", name));
  // 1: taken; 0: the wait ran out; NULL: the server failed to take it.
  const std::string answer = got->rows[0].str(0);
  if (answer == "0") return fail(Error(fmt::format("lock {} is held by another session", name), ErrLockBusy));
  if (answer != "1") return fail(fmt::format("taking lock {}: the server gave no lock", name));
  return NamedLock(std::move(*c), std::string(name));
}

Result<Handle> OpenWith(const Settings& s) {
  libraryInit();
  Handle h;
  h.pool_ = std::make_shared<Pool>(s);
  return h;
}

Result<Handle> OpenConf(const std::string& confPath, const Timeouts& t) {
  config::ConfFile f = config::ReadConf(confPath);
  if (!f.ok()) return fail(rewrap(*f.err, fmt::format("reading {}: {}", confPath, f.err->message())));
  Settings s;
  s.host = "127.0.0.1";
  s.port = 3306;
  s.user = f.get("DB_USER");
  if (s.user.empty()) s.user = "pelmora";
  s.pass = f.get("DB_PASS");
  s.name = f.get("DB_NAME");
  if (s.name.empty()) s.name = "pelmora";
  s.timeouts = t;
  return OpenWith(s);
}

Result<Handle> Open(const Timeouts& t) { return OpenConf(config::ConfPath, t); }

// ---------------------------------------------------------------------------

namespace {

template <class T>
Result<T> parseInt(const Row& r, size_t i) {
  const auto& c = r.cols.at(i);
  if (!c) return fail(fmt::format("column {} is NULL", i));
  T v{};
  const char* b = c->data();
  const char* e = b + c->size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return fail(fmt::format("column {}: {:?} is not an integer", i, *c));
  return v;
}

}  // namespace

Result<int64_t> Row::i64(size_t i) const { return parseInt<int64_t>(*this, i); }
Result<uint64_t> Row::u64(size_t i) const { return parseInt<uint64_t>(*this, i); }

std::string NewID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Row identifiers must never repeat; without a random source nothing
    // that follows could be trusted.
    std::fputs("pelmora: the secure random source failed\n", stderr);
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

Result<int64_t> NextUID(Handle& h) {
  auto c = h.conn();
  if (!c) return fail(c.error());
  if (auto s = c->begin(); !s) return fail(s.error());
  // The counter row is locked until commit, which keeps concurrent account
  // creations apart; LAST_INSERT_ID(expr) hands the new value to this
  // connection.
  auto up = c->exec("UPDATE settings SET value = LAST_INSERT_ID(CAST(value AS UNSIGNED) + 1) WHERE name = 'next_uid'");
  if (!up) {
    (void)c->rollback();
    return fail(up.error());
  }
  // LAST_INSERT_ID() keeps an older value of this (pooled) connection when
  // no row matched, so the row count, not that value, says whether the
  // counter exists.
  if (up->affected != 1) {
    (void)c->rollback();
    return fail(kMissingUID);
  }
  auto q = c->query("SELECT LAST_INSERT_ID()");
  if (!q) {
    (void)c->rollback();
    return fail(q.error());
  }
  Result<uint64_t> v = q->rows.empty() ? Result<uint64_t>(fail("no value")) : q->rows[0].u64(0);
  if (!v || *v <= 1 || *v - 1 > static_cast<uint64_t>(INT64_MAX)) {
    (void)c->rollback();
    return fail(kMissingUID);
  }
  if (auto s = c->commit(); !s) return fail(s.error());
  return static_cast<int64_t>(*v - 1);
}

Result<config::Key> SecretKey() { return config::SecretKey(); }

bool IsDuplicate(const Error& err) { return err.dbErrno() == 1062; }

AppError asDuplicate(const Error& err, std::string key, std::string msg) {
  // Only the failure exactly as the client reported it: a wrapped one has
  // become another failure that merely mentions the duplicate.
  if (err.dbErrno() == 1062 && err.message().starts_with("Error 1062 ("))
    return AppError{"conflict", std::move(key), std::move(msg)};
  return queryFailed(err);
}

}  // namespace pelmora::db
