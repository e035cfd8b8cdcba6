// `trash purge`: what the nightly task runs over every account's trash.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/report.h"
#include "internal/db/opener.h"
#include "internal/trash/trash.h"

namespace pelmora::trash {

// Removes what has been in any account's trash for more than `days` days.
// Failures: "validation_error" / "invalid_days" for 0, "db_error" /
// "db_connect_failed" or "query_failed" for the account names, "system_error"
// / "trash_purge_failed" when an account's identity switch was refused (the
// other accounts are purged all the same).
Result<Report> Purge(uint64_t days, const db::Opener& open, const PurgeOptions& opt = {});

}  // namespace pelmora::trash
