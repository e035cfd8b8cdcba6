// Database access: a small pool of MariaDB Connector/C connections.
//
// Statements take bound parameters only: no outside text is ever spliced into
// SQL. Every result is drained. A failure the server reports keeps its error
// number (Error::dbErrno()) and reads "Error %d (%s): %s".
#pragma once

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

struct Settings {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user = "pelmora";
  std::string pass;
  std::string name = "pelmora";
};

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
  // given back. Holding a Conn while running statements through the handle
  // needs a limit of two or more per such caller.
  void setMaxOpen(size_t n);
  // Closes idle connections; the handle is unusable afterwards. Callers
  // waiting for a connection fail.
  void close();

  bool valid() const { return static_cast<bool>(pool_); }

 private:
  friend Result<Handle> OpenWith(const Settings&);
  std::shared_ptr<Pool> pool_;
};

// Prepares a pool for these settings; contacts no server.
Result<Handle> OpenWith(const Settings& s);

// Reads pelmora.conf (config::ConfPath) and prepares a pool for
// 127.0.0.1:3306 with its DB_USER, DB_PASS and DB_NAME. Fails with
// "reading %s: %w" when the file cannot be read.
Result<Handle> Open();
// The same, from a given settings file (tests).
Result<Handle> OpenConf(const std::string& confPath);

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
