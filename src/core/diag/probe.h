// The probes every diagnostic collector gathers facts with. None fails: what
// went wrong becomes part of the text it returns, so one broken tool never
// stops a report. Used from one thread; the name caches are not locked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/runner/runner.h"

namespace pelmora::diag {

// The program's standard output and errors, trailing newlines removed; a run
// that failed (an exit status, the kill at the limit, a program that cannot
// start) adds "(" program ": " the failure ")" on a line of its own.
std::string Run(runner::Runner& r, std::chrono::milliseconds limit, const std::string& program,
                const std::vector<std::string>& args);

// The same text, and whether the run failed, for a collector whose finding
// or layout must not take a failure's text for the program's answer.
struct RunOutcome {
  std::string text;
  bool failed = false;
};
RunOutcome RunChecked(runner::Runner& r, std::chrono::milliseconds limit, const std::string& program,
                      const std::vector<std::string>& args);

// The last n lines of the file joined by newlines, from its last 256 KiB
// only (the first line read may be partial); "(empty)" without lines, "("
// the error ")" when it cannot be opened. A line past 1 MiB ends the reading.
std::string Tail(const std::string& path, size_t n);

// What systemd says of one unit.
struct Unit {
  std::string Name;
  std::string Load{}, Active{}, Sub{}, Result{}, EnteredAt{}, UnitFile{};
  int64_t Restarts = 0;
  int64_t MainPID = 0;
};
// From `systemctl show <unit> -p ...`, 5 s at most; fields stay empty when
// systemctl cannot answer.
Unit UnitInfo(runner::Runner& r, const std::string& name);

// The lines of /proc/<pid>/status cut at their first ":", values trimmed;
// empty when the file cannot be read.
std::map<std::string, std::string> ProcStatus(int64_t pid);

// One line describing the entry itself (a link is not followed):
// "0750 root:pelmora-admin /tarnvale/pelmora/webapp/", "/" after a folder,
// " -> target" after a link; "(" the error ")" when it cannot be examined.
std::string ModeOf(const std::string& path);

// A walk through a folder tree.
struct Tree {
  std::map<std::string, uint64_t> Histogram{};  // "dir 0755 root:root" -> count
  uint64_t Files = 0;
  std::vector<std::string> Unreadable{};  // the first five, as ModeOf lines
  uint64_t UnreadableCount = 0;
};
// Walks root and everything below it, in name order, without following
// links. A folder (other than root) for which skip(path, name) is true is
// neither entered nor counted; entries that cannot be read are passed
// over; only folders and regular files count. A folder other users cannot
// list and enter, or a file they cannot read, is unreadable.
using SkipFn = std::function<bool(const std::string& path, const std::string& name)>;
Tree WalkModes(const std::string& root, const SkipFn& skip);

// "%6d  %s" per key, most frequent first, equal counts by key; no newline
// after the last line.
std::string FormatHistogram(const std::map<std::string, uint64_t>& histogram);

// Used blocks and inodes in percent (free counts the blocks reserved for
// root as free); ok is false when the statistics cannot be read.
struct DiskReading {
  int64_t blocks = 0;
  int64_t inodes = 0;
  bool ok = false;
};
DiskReading DiskUse(const std::string& path);

// The names of user and group ids, looked up once per process; an id
// without a name is its decimal number.
std::string userName(uid_t uid);
std::string groupName(gid_t gid);

}  // namespace pelmora::diag
