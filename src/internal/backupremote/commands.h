// What the `backup remote` and `backup storage` commands do, apart from
// binding flags and printing: each returns its result items with the text
// line, or the command's failure (an AppError with its code and key).
#pragma once

#include <filesystem>

#include "core/clock.h"
#include "core/error.h"
#include "core/report.h"
#include "internal/backupremote/backupremote.h"
#include "internal/db/opener.h"
#include "internal/notify/notify.h"

namespace pelmora::backupremote {

// Checks the destination, makes (or keeps) the key pair, writes the file;
// {"host", "port", "user", "path", "public_key"}.
Result<Report> ConfigureReport(const Remote& remote, const Config& c);
// The stored destination with the public key (empty when there is none);
// no item when nothing is configured.
Result<Report> ShowReport(const Remote& remote);
Result<Report> DeleteReport(const Remote& remote);

// The dumps' mirror; {"synced": bool}. A failed copy raises
// "backup_failed" to the operators once per local day.
Result<Report> SyncReport(const Remote& remote, const db::Opener& open, const WallClock& clock = {});
// Every account's files; {"synced": the number of accounts}, those
// without a folder to copy included. Failures raise "backup_failed" like
// SyncReport, under a key of their own.
Result<Report> StorageSyncReport(const Remote& remote, const db::Opener& open,
                                 const std::filesystem::path& homeRoot = HomeRoot, const WallClock& clock = {});

}  // namespace pelmora::backupremote
