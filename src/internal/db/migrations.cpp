/*
 * Lets the migration library run on a connection of this layer by translating between the two sets
 * of types. ApplyMigrations takes a connection, wraps it in the adapter and leaves the order and
 * locking of the run to dbmigrate::Apply.
 */
#include "internal/db/migrations.h"

#include <utility>

namespace pelmora::db {

namespace {

// Rebuilds each value from whichever alternative it holds, in the same order, since placeholders
// are bound by position.
std::vector<Param> params(const std::vector<dbmigrate::Connection::Param>& in) {
  std::vector<Param> out;
  out.reserve(in.size());
  for (const auto& p : in) std::visit([&](const auto& v) { out.emplace_back(v); }, p);
  return out;
}

class MigrationConn final : public dbmigrate::Connection {
 public:
  explicit MigrationConn(Conn& c) : c_(c) {}

  Result<std::vector<Row>> query(std::string_view sql, const std::vector<Param>& ps) override {
    auto rows = c_.query(sql, params(ps));
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<Row> out;
    out.reserve(rows->rows.size());
    // Inside this class plain Row is the library's type, hence db::Row here; the cells are moved,
    // not copied.
    for (db::Row& r : rows->rows) out.push_back(std::move(r.cols));
    return out;
  }
  Status exec(std::string_view sql, const std::vector<Param>& ps) override {
    auto r = c_.exec(sql, params(ps));
    if (!r) return std::unexpected(std::move(r.error()));
    return ok();
  }
  Status multi(std::string_view sql) override { return c_.multi(sql); }

 private:
  // Not owned: the connection must outlive the adapter, as conn does in ApplyMigrations by being
  // declared first.
  Conn& c_;
};

}  // namespace

dbmigrate::ApplyResult ApplyMigrations(Handle& h, std::string_view lockName,
                                       const std::vector<dbmigrate::Migration>& migrations) {
  auto conn = h.conn();
  if (!conn) return dbmigrate::ApplyResult{.applied = {}, .status = std::unexpected(std::move(conn.error()))};
  MigrationConn c(*conn);
  return dbmigrate::Apply(c, lockName, migrations);
}

}  // namespace pelmora::db
