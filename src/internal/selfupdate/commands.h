// What `update check` and `update apply` do around the updater: the
// comparison with the running version, the operators' notifications, one
// line per installation attempt in logs/update.log and, after a success,
// the delayed restart of the services. Each returns one Report.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/report.h"
#include "core/runner/runner.h"
#include "core/selfupdate/selfupdate.h"
#include "internal/db/opener.h"
#include "internal/notify/notify.h"

namespace pelmora::update {

inline constexpr const char* UpdateLogPath = "/tarnvale/pelmora/logs/update.log";

// {"current_version", "latest_version", "date", "available", "changes"};
// raises "update_available" (once per offered version in 365 days) when
// the offered version is higher. Fails "system_error" /
// "update_check_failed".
Result<Report> CheckReport(const selfupdate::Updater& u, std::string_view running, const db::Opener& open,
                           const notify::Clock& clock = {});

struct ApplyEnv {
  db::Opener open;                // for "update_failed"
  runner::Runner* run = nullptr;  // systemd-run; null: the system runner
  std::string logPath = UpdateLogPath;
  notify::Clock clock{};  // the log's time and the windows
};

// Installs the offered release when it is higher: {"previous_version",
// "installed_version"}; the attempt logged, a failure notified, and only a
// success followed by the restart. Fails "system_error" /
// "update_check_failed", "validation_error" / "already_up_to_date",
// "system_error" / "update_apply_failed".
Result<Report> ApplyReport(const selfupdate::Updater& u, std::string_view running, const ApplyEnv& env);

// The log line of one attempt (with its line feed): "<RFC 3339 UTC> update
// <from> -> <to> ok duration=<d>" or "... FAILED duration=<d> error=<text
// on one line>".
std::string updateLogLine(std::chrono::system_clock::time_point at, std::string_view from, std::string_view to,
                          std::chrono::nanoseconds elapsed, const std::optional<std::string>& error);

// Appends that line to the log (created 0640); a log that cannot be opened
// loses the line, never the update.
void recordUpdate(const std::string& path, std::chrono::system_clock::time_point at, std::string_view from,
                  std::string_view to, std::chrono::nanoseconds elapsed, const std::optional<std::string>& error);

// Schedules the restart of the gateway, the panels' PHP-FPM units and the
// broker 5 s from now in one transient unit; its outcome is ignored.
void restartServices(runner::Runner& r);

}  // namespace pelmora::update
