// What FTP shows of a folder: the items of a listing, their three line
// forms (LIST, NLST, MLSD/MLST) and the path rules of the control dialogue.
//
// Everything here is plain text work, without the disk or the clock of the
// machine: the time of a LIST line depends on "now" and on the server's time
// zone, both handed in, so a test pins them.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "internal/fsaccess/file.h"

namespace pelmora::gateway::ftp {

// One listed item: its name and its own information (a link is a link).
struct Entry {
  std::string name;
  fsaccess::FileInfo fi;
};

// The clock and zone of LIST lines; empty members mean the system clock and
// the process's local zone.
struct ListClock {
  WallClock now{};
  // Seconds east of UTC in effect at the given moment.
  std::function<long(std::time_t)> utcOffset{};

  std::chrono::system_clock::time_point Now() const;
  long offsetAt(std::time_t t) const;
};

// "type permissions 1 ftp ftp size date name" (without CR LF). The date is
// "Jan _2 15:04" for an item at most 180 days old (or in the future),
// "Jan _2  2006" for an older one, in the clock's zone with English month
// names whatever the locale.
std::string unixListing(const Entry& e, const ListClock& clock);

// "type=...;size=...;modify=YYYYMMDDHHMMSS;perm=...; name" (without CR LF),
// the time in UTC.
std::string mlsFacts(std::string_view name, const fsaccess::FileInfo& fi);

// The modification time in UTC as 14 digits (MDTM, MLSD).
std::string utcStamp(const fsaccess::FileInfo& fi);

// LIST's argument without its leading options ("-la /docs" is "/docs",
// "-la" alone is "").
std::string listArg(std::string_view arg);

// Whether a folder entry may appear in a listing: names of the system
// (".pelmora-...") stay hidden, and a name holding CR or LF would split
// its line and could forge entries.
bool listable(std::string_view name);

// The argument of a command as an absolute cleaned path inside the access
// folder: one that begins with "/" as it stands, any other joined to cwd.
std::string resolvePath(std::string_view cwd, std::string_view arg);

// Whether a cleaned path names something of the system (a segment
// beginning with ".pelmora-"): such paths answer as missing.
bool reservedPath(std::string_view path);

// The parent of a cleaned absolute path ("/" stays "/").
std::string parentPath(std::string_view path);

}  // namespace pelmora::gateway::ftp
