// What the `activity` commands do, apart from binding flags and printing:
// list the history, trim it, and collect what the journal saw since the
// last run. Each returns the result items with their message, or the
// command's failure (an AppError with its code and key).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json/value.h"
#include "core/report.h"
#include "core/runner/runner.h"
#include "internal/activity/collector.h"
#include "internal/activity/store.h"
#include "internal/db/db.h"
#include "internal/db/opener.h"
#include "internal/geoip/geoip.h"

namespace pelmora::activity {

// Where the collector keeps what lasts between runs: the journal cursor
// (activity.cursor), the open sftp sessions (activity.sessions), the lock
// that keeps two runs apart (activity.lock), the time and cursor of the
// newest entry read (activity.seen: a reading that must start ten minutes
// back passes over what it covers); a cursor journalctl refused is kept as
// activity.cursor.bad.
inline constexpr std::string_view DataDir = "/tarnvale/pelmora/data";
inline constexpr std::string_view CursorName = "activity.cursor";
inline constexpr std::string_view SessionsName = "activity.sessions";
inline constexpr std::string_view LockName = "activity.lock";
inline constexpr std::string_view BadCursorName = "activity.cursor.bad";
inline constexpr std::string_view SeenName = "activity.seen";

// Events are stored this many at a time.
inline constexpr std::size_t CollectBatch = 500;

struct ListFilter {
  std::string account{};
  std::string source{};
  std::string action{};
  uint64_t limit = 100;  // 0 or over 500: 100
  uint64_t before = 0;   // 0: no bound
};

// The page of events, newest first, each item with "country_code" (empty
// when unknown) and "country_name" where the names know the code.
Result<std::vector<json::Value>> listActivity(db::Handle& db, const ListFilter& f, geoip::Tables& countries);

// Every account name (source "ssh") and every access login (its protocol),
// an access login replacing an account of the same name.
Result<Resolver> loginResolver(db::Handle& db);

Result<Report> ListReport(const db::Opener& open, const ListFilter& f, geoip::Tables& countries);
Result<Report> PruneReport(const db::Opener& open, const WallClock& clock = {});

struct CollectOptions {
  std::string dataDir = std::string(DataDir);
  runner::Runner* runner = nullptr;  // null: the system's
  // Finds journalctl; empty: the search path.
  std::function<std::optional<std::string>(const std::string&)> lookPath{};
  // The collector's file test and clock; empty: the defaults.
  Collector::IsFileFn isFile{};
  WallClock now{};
};

Result<Report> CollectReport(const db::Opener& open, const CollectOptions& o);

}  // namespace pelmora::activity
