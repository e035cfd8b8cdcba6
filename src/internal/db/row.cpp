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

Result<std::optional<Row>> queryRow(Handle& h, std::string_view sql, const std::vector<Param>& params) {
  return firstRow(h.query(sql, params));
}

Result<std::optional<Row>> queryRow(Conn& c, std::string_view sql, const std::vector<Param>& params) {
  return firstRow(c.query(sql, params));
}

}  // namespace pelmora::db
