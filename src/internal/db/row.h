// Single-row look-ups. A statement that failed must never read as a missing
// row: a caller that turns "no such account" into a 404 or a "not_found"
// would otherwise hide an outage behind a wrong answer. queryRow keeps the
// three outcomes apart.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/db/db.h"

namespace pelmora::db {

// The statement's first row, nullopt when it gave none, or the failure of
// the statement. Meant for look-ups by a unique key; further rows are
// ignored.
Result<std::optional<Row>> queryRow(Handle& h, std::string_view sql, const std::vector<Param>& params = {});
Result<std::optional<Row>> queryRow(Conn& c, std::string_view sql, const std::vector<Param>& params = {});

// A failed statement as the command failure: "db_error" / "db_query_failed" /
// the failure's text.
AppError queryFailed(const Error& err);

// How requireRow answers a statement that failed: as the outage it is
// (queryFailed), or, where a refusal must not tell an unreadable row from a
// missing one, with the same answer as a missing row.
enum class FailedRead { Outage, AsMissing };

// The statement's first row, or `missing` when it gave none.
Result<Row> requireRow(Handle& h, std::string_view sql, const std::vector<Param>& params, AppError missing,
                       FailedRead failed = FailedRead::Outage);

}  // namespace pelmora::db
