// What the `quota` commands do, apart from binding flags and printing: each
// returns the result items with their message, or the command's failure
// (an AppError with the command's code and key).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json/value.h"
#include "core/report.h"
#include "internal/db/db.h"
#include "internal/db/opener.h"
#include "internal/notify/notify.h"
#include "internal/quota/quota.h"

namespace pelmora::quota {

// How a command opens its database (db::Open in the executable); the
// command closes the handle before it returns.
using Opener = db::Opener;

// {"enforced", "mount"}; never fails and opens no database.
Report StatusReport(Quota& q);

// One item per account in username order, "used_mb" null when the tools
// have no usage for it (also when quotas are off).
Result<Report> UsageReport(const Opener& open, Quota& q);

// Applies every account's limit; quotas being off is a success that says so.
Result<Report> SyncReport(const Opener& open, Quota& q);

// Raises "quota_near" / "quota_exceeded" (and the account's own
// "my_quota_near" / "my_quota_exceeded") at most once a day per account and
// level. The clock is the notifications' (the de-duplication window).
Result<Report> CheckReport(const Opener& open, Quota& q, const WallClock& clock = {});

}  // namespace pelmora::quota
