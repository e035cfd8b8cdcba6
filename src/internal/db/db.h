// Database access: a small pool of MariaDB Connector/C connections.
//
// Statements take bound parameters only: no outside text is ever spliced into
// SQL. Each connection keeps the statements it prepared, by their text, and
// runs them again with the new values: a daemon's requests repeat the same
// few statements, and preparing costs a round trip each time. Every result is
// drained. A failure the server reports keeps its error
// number (Error::dbErrno()) and reads "Error %d (%s): %s".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "internal/config/config.h"

namespace pelmora::db {

// How long a connection waits on the server, and how long a caller waits
// for a pool slot (setMaxOpen). A stalled server must never hold a request
// or a command for ever: each wait that runs out is a failure of the
// statement at hand (a client-side one, so the connection is dropped).
// Connector/C counts connection limits in whole seconds; zero means none.
struct Timeouts {
  // The TCP connection and the server's greeting.
  std::chrono::seconds connect{5};
  // One reply of the server, or one send to it.
  std::chrono::seconds read{0};
  std::chrono::seconds write{0};
  // A free slot of the pool once its limit is reached.
  std::chrono::milliseconds slot{0};
};

// The gateway daemon's pool: its statements are single-row look-ups and
// small writes that answer in milliseconds, so 30 s is only ever met by a
// stalled server, and a request then fails long before a client gives up.
// A slot frees as soon as any request's statement ends; 10 s without one
// means the connections are all stuck on such a server.
inline constexpr Timeouts DaemonTimeouts{.connect = std::chrono::seconds{5},
                                         .read = std::chrono::seconds{30},
                                         .write = std::chrono::seconds{30},
                                         .slot = std::chrono::seconds{10}};
// A command's one-shot connection: a person or a panel waits for it, and
// some of its statements are bigger than a request's (deleting an account
// with its history, named locks held by a concurrent creation of the same
// login, which waits up to LoginLockWait), so it may wait longer.
inline constexpr Timeouts CommandTimeouts{.connect = std::chrono::seconds{5},
                                          .read = std::chrono::seconds{120},
                                          .write = std::chrono::seconds{120},
                                          .slot = std::chrono::seconds{10}};
// Migrations: a table rebuild may run for many minutes on a large table,
// and a client that gave up half way would report a failure while the
// server goes on; only connecting has a bound.
inline constexpr Timeouts MigrationTimeouts{.connect = std::chrono::seconds{5},
                                            .read = std::chrono::seconds{0},
                                            .write = std::chrono::seconds{0},
                                            .slot = std::chrono::seconds{10}};

// Every failure of a wait that ran out (a time-out of the connection, no
// pool slot in time) is also this sentinel.
inline constexpr Sentinel ErrTimeout{"the database did not answer in time"};

struct Settings {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user = "pelmora";
  std::string pass;
  std::string name = "pelmora";
  Timeouts timeouts = CommandTimeouts;
};

// How a daemon's pool keeps its connections (Handle::keepOpen). Requests
// then never connect on their own thread: openers of the pool's own keep
// minOpen connections ready, open one more before the last idle one is
// taken, and answer a request that finds none idle, at most maxConnecting
// at once (a burst must not become a burst of handshakes, which is what
// makes a loaded server time them out). A request waits for a connection up
// to Timeouts::slot whatever the reason (all in use, one slow to connect);
// an opening that fails is tried once more, and only then does a waiting
// request fail with its error, and only when no connection in use could
// still come back to it.
struct PoolShape {
  size_t minOpen = 0;
  size_t maxOpen = 0;  // 0: no limit
  size_t maxConnecting = 1;
};

// The statements one connection keeps prepared; past it the least recently
// used is closed. The server counts every session's statements against one
// limit (max_prepared_stmt_count), and a daemon uses a few dozen texts.
inline constexpr size_t StatementCacheSize = 64;

// Bytes for a binary column (sent as a blob rather than text).
struct Blob {
  std::string bytes;
};

using Param = std::variant<std::nullptr_t, int64_t, uint64_t, double, std::string, Blob>;

// One row of a result; every column as text (DATETIME as
// "YYYY-MM-DD HH:MM:SS", numbers in decimal, binary columns as raw bytes),
// nullopt for NULL.
struct Row {
  std::vector<std::optional<std::string>> cols;
  const std::optional<std::string>& operator[](size_t i) const { return cols.at(i); }
  // The column as text, empty for NULL.
  std::string str(size_t i) const { return cols.at(i).value_or(""); }
  bool isNull(size_t i) const { return !cols.at(i).has_value(); }
  Result<int64_t> i64(size_t i) const;
  Result<uint64_t> u64(size_t i) const;
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

struct ExecResult {
  uint64_t affected = 0;
  uint64_t insertId = 0;
};

class Pool;

// A connection taken from the pool; goes back when destroyed. Used where
// statements must share one connection (transactions, named locks,
// LAST_INSERT_ID). A transaction still open when the Conn is dropped is
// rolled back; a connection that saw a client-side failure is closed rather
// than pooled. Named locks are not released for you: release them before
// dropping the Conn (or close the handle), or the pooled session keeps them.
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  Result<ExecResult> exec(std::string_view sql, const std::vector<Param>& params = {});
  Result<Rows> query(std::string_view sql, const std::vector<Param>& params = {});
  // Sends several statements as one query and checks every result in turn;
  // the first failing statement is the failure (the rest did not run).
  Status multi(std::string_view sql);

  Status begin();
  Status commit();
  Status rollback();

 private:
  friend class Pool;
  friend class NamedLock;
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The handle: a pool of connections, safe to share between threads.
// Copies share the same pool.
class Handle {
 public:
  Handle() = default;

  Result<ExecResult> exec(std::string_view sql, const std::vector<Param>& params = {});
  Result<Rows> query(std::string_view sql, const std::vector<Param>& params = {});
  Status multi(std::string_view sql);
  // A dedicated connection (connects when the pool has no idle one).
  Result<Conn> conn();
  // At most n connections open at once, in use or idle (0: no limit, the
  // default). A statement or conn() beyond it waits until a connection is
  // given back, at most the settings' Timeouts::slot (then it fails as
  // ErrTimeout). Holding a Conn while running statements through the
  // handle needs a limit of two or more per such caller.
  void setMaxOpen(size_t n);
  // Makes this a daemon's pool of this shape (see PoolShape); idle
  // connections are kept up to maxOpen. Commands and migrations keep the
  // plain pool, which connects on the caller's thread when it has to.
  void keepOpen(const PoolShape& shape);
  // Closes idle connections; the handle is unusable afterwards. Callers
  // waiting for a connection fail; the pool's openers stop (one in the
  // middle of a handshake finishes it first, at most Timeouts::connect).
  void close();

  bool valid() const { return static_cast<bool>(pool_); }

 private:
  friend Result<Handle> OpenWith(const Settings&);
  std::shared_ptr<Pool> pool_;
};

// A named lock of the server (GET_LOCK), held on a connection of its own
// while this object lives. Processes that take the same name are kept
// apart, and a process that dies loses the lock with its connection, so
// nothing is left held.
class NamedLock {
 public:
  NamedLock(NamedLock&&) noexcept = default;
  NamedLock& operator=(NamedLock&&) noexcept = default;
  // Releases the lock; a connection that cannot say so is closed, which
  // releases it as well.
  ~NamedLock();

 private:
  friend Result<NamedLock> TakeLock(Handle& h, std::string_view name, std::chrono::seconds wait);
  NamedLock(Conn c, std::string name) : c_(std::move(c)), name_(std::move(name)) {}
  std::optional<Conn> c_;
  std::string name_;
};

// Another session kept the lock for the whole wait.
inline constexpr Sentinel ErrLockBusy{"the lock is held by another session"};

// Takes the named lock (at most 64 characters), waiting up to wait for a
// session that holds it. The connection's read time-out must exceed wait.
Result<NamedLock> TakeLock(Handle& h, std::string_view name, std::chrono::seconds wait);

// Prepares a pool for these settings; contacts no server.
Result<Handle> OpenWith(const Settings& s);

// Reads pelmora.conf (config::ConfPath) and prepares a pool for
// 127.0.0.1:3306 with its DB_USER, DB_PASS and DB_NAME. Fails with
// "reading %s: %w" when the file cannot be read.
Result<Handle> Open(const Timeouts& t = CommandTimeouts);
// The same, from a given settings file (tests).
Result<Handle> OpenConf(const std::string& confPath, const Timeouts& t = CommandTimeouts);

// A new random UUID v4, 36 lowercase characters.
std::string NewID();

// Hands out the uid for a new account from the "next_uid" counter row.
Result<int64_t> NextUID(Handle& h);

// The installation secret key (config::SecretKey), for callers that know it
// as part of the database access.
Result<config::Key> SecretKey();

// Is this the server's duplicate-key error 1062 (also when wrapped)?
bool IsDuplicate(const Error& err);

// Maps a failed statement to the command failure: server error 1062 becomes
// "conflict" / key / msg; anything else "db_error" / "db_query_failed" /
// the failure's text. Only the client's own failure counts as 1062: one that
// was wrapped on the way up (its text no longer "Error 1062 (...") is a plain
// "db_query_failed".
AppError asDuplicate(const Error& err, std::string key, std::string msg);

}  // namespace pelmora::db
