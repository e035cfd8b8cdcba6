// The panel's scheduled tasks: rows of the table panel_cron, rendered whole
// into one cron file (/etc/cron.d/pelmora-panel) so that the table and the
// file cannot drift apart. Each enabled row becomes one line that runs a
// command of the executable as root, in a shell whose file-creation mask is
// 077, appending its output to a log of its own.
//
// A task's command is vetted as if the admin panel had sent it (the broker
// policy), so a task never does more than an operator in the panel, and it
// may not edit the tasks, the API tokens or root's access. It cannot set
// --output, --actor or --client-ip: tasks run in text mode without an actor.
//
// `db migrate` seeds the defaults and, when that worked, syncs the file; the
// panelCron commands edit the table and sync after each change.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/db/db.h"

namespace pelmora::panelcron {

inline constexpr const char* CronDPath = "/etc/cron.d/pelmora-panel";
inline constexpr const char* LogDir = "/tarnvale/pelmora/logs";
inline constexpr const char* Binary = "/usr/local/bin/pelmora";

// The named lock that keeps every Sync of the machine apart. Without it a
// slow Sync could rename an older rendering over a newer one, and a task an
// operator had just disabled or deleted would run on as root.
inline constexpr const char* SyncLock = "pelmora_panel_cron";

// One task; an empty State in the defaults means "enable".
struct Job {
  std::string Name{};
  std::string Schedule{};
  std::string Command{};
  std::string State{};
  friend bool operator==(const Job&, const Job&) = default;
};

// The default tasks, in the order they are seeded.
const std::vector<Job>& Defaults();

// Where the tasks go: the cron file, the logs folder, the executable the
// lines run, and the lock (tests pass scratch paths and a lock of their
// own, since the lock is server-wide).
struct Layout {
  std::string cronFile = CronDPath;
  std::string logDir = LogDir;
  std::string binary = Binary;
  std::string lock = SyncLock;
  // How long a Sync waits for another one; every Sync is short.
  std::chrono::seconds lockWait{30};
  // Called between rendering and putting the file in place, still under
  // the lock; empty in use. Tests hold a Sync there to show that another
  // one cannot overtake it.
  std::function<void()> rendered{};
  // Told of each stored task Sync leaves out of the file, one line without
  // its line feed; empty: standard error.
  std::function<void(std::string_view)> warn{};
};

// A task name: 1 to 50 of a-z, 0-9 and "-", a letter first. It also names
// the task's log file, so nothing else may pass.
bool validName(std::string_view name);

// Five fields of digits and * / , - joined by single spaces, nothing before
// or after, each field one cron reads: every item of its comma-separated
// list "*", a number or an ascending range "a-b" with its numbers within the
// field (minute 0-59, hour 0-23, day 1-31, month 1-12, weekday 0-7), "*"
// and a range optionally followed by a step "/n" with n at least 1. Debian's
// cron ignores a whole file for one line it cannot read, so every task
// would stop for one bad schedule. What cron skips after a complete item
// ("*/5/2" runs as "*/5") is accepted as cron accepts it.
bool ValidSchedule(std::string_view schedule);

// Nothing when the text may be stored as a task command, else the reason:
//  - "the command must be a single line of plain words" (empty, over 500
//    bytes, white space at either end);
//  - "only letters, digits and _ . = : / @ , + - are allowed, separated by
//    single spaces (no shell syntax)" (so "%", quotes, ";" and the like
//    never reach the cron line);
//  - the broker policy's refusal as the admin panel would get it;
//  - "a task cannot edit the scheduled tasks" (panelCron), "a task cannot
//    manage API tokens" (apiToken), "a task cannot manage root's access"
//    (rootAccess).
Status ValidCommand(std::string_view command);

// logDir/panel-cron-<name>.log
std::string logPath(std::string_view logDir, std::string_view name);

// The whole cron file for these jobs, in their order: three header lines,
// then "<schedule> root umask 077; <binary> <command> >><log> 2>&1" each.
std::string Render(const std::vector<Job>& jobs, const Layout& layout = {});

// What Seed made: the names it inserted, in table order, and the failure of
// the statement that stopped it (the names before it stay inserted).
struct SeedResult {
  std::vector<std::string> created{};
  Status status{};
};

// Inserts every default whose name no row has; a row an operator changed
// or disabled is left alone, a deleted default comes back as it was.
SeedResult Seed(db::Handle& h);

// Under the lock: reads the enabled rows (by created_at, then name),
// renders them and puts the file in place with installCronFile. The first
// failure is returned as it is; the previous file then stays untouched.
//
// A stored row whose schedule ValidSchedule refuses (stored before the
// schedules were checked as cron reads them) is left out of the file, so it
// cannot make cron ignore every other task: each is reported through
// layout.warn and appended to the task's own log, with the time, in front.
Status Sync(db::Handle& h, const Layout& layout = {});

// Puts text at path as cron needs it: a regular file of the caller, mode
// 0644, one link. A file that already is exactly that is left alone (inode
// and modification time kept, so running db migrate again changes
// nothing); anything else (other bytes or mode, another owner, a symbolic
// link, a second hard link, all of which cron would ignore or mistrust) is
// replaced whole through a temporary file in the same folder and one rename.
Status installCronFile(const std::string& path, std::string_view text);

}  // namespace pelmora::panelcron
