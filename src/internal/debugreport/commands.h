// `debug report`: what support needs to understand a problem on this
// server, gathered into one diagnostic report (core/diag) and rendered as a
// scrubbed text. Everything the collection reads that a test must control
// (programs, database, clock, fixed paths, units, pools, the answers of
// other components) comes in through Sources; every probe is best effort, so
// only the flags and the --file write can fail the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/diag/probe.h"
#include "core/diag/report.h"
#include "core/diag/scrub.h"
#include "core/error.h"
#include "core/report.h"
#include "core/runner/runner.h"
#include "internal/db/opener.h"
#include "internal/quota/quota.h"

namespace pelmora::debugreport {

// Root's SSH situation as the report shows it: sshd's effective values and
// root's key counts.
struct RootSSH {
  std::string permitRootLogin;
  std::string passwordAuth;
  bool passwordLoginEnabled = false;
  int64_t keyCount = 0;
  int64_t usedKeyCount = 0;
};

// A unit the report examines; a required one that is down is an error.
struct UnitSpec {
  std::string name;
  bool required = false;
};
extern const std::vector<UnitSpec> debugUnits;

// A panel space and the Linux account its PHP-FPM pool runs as.
struct Pool {
  std::string space;
  std::string account;
};
extern const std::vector<Pool> pools;

// What a reading says of a source its caller did not hand in (the defaults
// below; `debug report` hands in every one).
inline constexpr std::string_view NotAvailable = "not available yet";

struct Paths {
  std::string installRoot = "/tarnvale/pelmora";
  std::string binary = "/usr/local/bin/pelmora";
  // The restore points an update leaves beside the executable.
  std::string restoreDir = "/usr/local/bin";
  std::string phpEtc = "/etc/php";
  std::string nginxErrorLog = "/var/log/nginx/error.log";
  std::string meminfo = "/proc/meminfo";
  // The log each update appends a line to (logs/update.log under the
  // install root); unset, the updates section says it is not available.
  std::optional<std::string> updateLog{};
};

struct Sources {
  runner::Runner* run = &runner::system();
  db::Opener open = [] { return Result<db::Handle>(fail(std::string("no database configured"))); };
  std::function<quota::Enforcement()> quotaStatus = [] { return quota::Enforcement{}; };
  std::function<Result<RootSSH>()> rootStatus = [] {
    return Result<RootSSH>(fail("root SSH status: " + std::string(NotAvailable)));
  };
  std::function<Result<std::string>()> panelHostname = [] {
    return Result<std::string>(fail("panel hostname: " + std::string(NotAvailable)));
  };
  // The kernel's host name; empty when it cannot be read.
  std::function<std::string()> hostname = kernelHostname;
  std::function<diag::DiskReading(const std::string&)> diskUse = diag::DiskUse;
  WallClock now = [] { return std::chrono::system_clock::now(); };
  std::string version{};
  Paths paths{};
  std::vector<UnitSpec> units = debugUnits;
  std::vector<Pool> pools = debugreport::pools;

  static std::string kernelHostname();
};

// Fills the report in its fixed order: host facts, resources, the
// installation, updates, services, the platform's own checks, configuration
// tests and journals. lines is the --lines value.
void collectReport(diag::Report& r, diag::Scrubber& s, int lines, const Sources& src);

// Disk and memory findings.
void checkResources(diag::Report& r, const Sources& src);

// Registers the panel domain and the database's names, e-mails and access
// logins with the scrubber (stop words and values under 4 bytes left out).
void registerProductIdentifiers(diag::Scrubber& s, const Sources& src);

// The platform's five sections: data, processes, permissions,
// configuration tests and logs, with their findings.
void collectProductReport(diag::Report& r, diag::Scrubber& s, int lines, const Sources& src);

// The time stamp of a PHP error-log line ("[14-Mar-2025 09:26:53 UTC] ...").
std::optional<std::chrono::system_clock::time_point> phpLogTime(std::string_view line);

// Whether the Linux user may read the file (`runuser -u user -- test -r`).
bool canRead(runner::Runner& r, const std::string& user, const std::string& path);

// Writes the report to path: an existing regular file is rewritten and
// keeps its mode, a new one is made 0600; anything else (a FIFO, a device)
// is refused before a byte is written, and opening never waits.
Status writeReportFile(const std::string& path, std::string_view text);

struct Options {
  bool raw = false;
  int64_t lines = 40;
  std::string file{};
};

// The "debug" item {"report", "errors", "warnings", "findings"} with the
// report as text; fails only on --lines and on the --file write.
Result<Report> DebugReport(const Options& o, const Sources& src);

// That item for a collected report and its rendered text: "findings" in the
// order added (null when there is none), their secrets removed.
Report DebugResult(const diag::Report& r, std::string text);

}  // namespace pelmora::debugreport
