// What the `backup database` and `backup settings` commands do, apart from
// binding flags and printing: each returns its result items with the text
// line, or the command's failure (an AppError with its code and key).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/report.h"
#include "internal/db/db.h"
#include "internal/db/opener.h"
#include "internal/dbbackup/dbbackup.h"
#include "internal/notify/notify.h"

namespace pelmora::dbbackup {

// The rotation stored in backup_settings; no row is DefaultRetention. A
// failed read is a failure, never the defaults: a rotation built on them
// would delete dumps that the stored one keeps.
Result<Retention> retentionFromDB(db::Handle& h);

// The command failure of a dump operation's error, by its sentinel.
AppError backupResolveError(const Error& err);

// Raises "backup_failed" to the operators, once per local day (a 20-hour
// window); a database that cannot be reached raises nothing.
void notifyBackupFailed(const db::Opener& open, const Error& err, const WallClock& clock = {});
// The same for any backup step: the text under the key prefix ("backup:",
// "backup-remote:" ...) followed by the local date.
void notifyFailed(const db::Opener& open, std::string_view text, std::string_view keyPrefix,
                  const WallClock& clock = {});

struct CreateRequest {
  std::optional<std::int64_t> keep{};  // --keep, when given
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};
// A new dump, then the rotation (or --keep); {"name", "size", "created_at", "pruned"}.
Result<Report> CreateReport(Store& store, const db::Opener& open, const CreateRequest& req,
                            const WallClock& clock = {});
Result<Report> ListReport(const Store& store);
Result<Report> DeleteReport(Store& store, const std::string& name);
Result<Report> ExportReport(const Store& store, const std::string& name);
// Restores the dump, then brings the schema up to date under the lock
// "pelmora_migrate" with the migrations compiled into the executable.
// `open` should give a handle without read time-outs (a migration may run
// long).
Result<Report> RestoreReport(Store& store, const db::Opener& open, const std::string& name, bool confirm);

struct SettingsChange {
  std::optional<std::int64_t> daily{}, weekly{}, monthly{};
};
Result<Report> SettingsGetReport(const db::Opener& open);
Result<Report> SettingsSetReport(const db::Opener& open, const SettingsChange& change);

// The widest count a rotation may keep.
inline constexpr std::int64_t MaxRetentionCount = 365;

}  // namespace pelmora::dbbackup
