/*
 * Reduces a statement's result to its first row. Both queryRow overloads pass through firstRow,
 * and requireRow turns the outcomes that carry no row into an AppError.
 */
#include "internal/db/row.h"

#include <utility>

namespace pelmora::db {

namespace {

Result<std::optional<Row>> firstRow(Result<Rows> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->rows.front()));
}

}  // namespace

AppError queryFailed(const Error& err) { return AppError{"db_error", "db_query_failed", err.message()}; }

Result<std::optional<Row>> queryRow(Handle& h, std::string_view sql, const std::vector<Param>& params) {
  return firstRow(h.query(sql, params));
}

Result<std::optional<Row>> queryRow(Conn& c, std::string_view sql, const std::vector<Param>& params) {
  return firstRow(c.query(sql, params));
}

Result<Row> requireRow(Handle& h, std::string_view sql, const std::vector<Param>& params, AppError missing,
                       FailedRead failed) {
  auto row = queryRow(h, sql, params);
  // The failure must be tested before *row is looked at, because a failed Result holds no
  // optional.
  if (!row) return fail(failed == FailedRead::AsMissing ? std::move(missing) : queryFailed(row.error()));
  if (!*row) return fail(std::move(missing));
  // The first star unwraps the Result, the second the optional; both were checked above.
  return std::move(**row);
}

}  // namespace pelmora::db
