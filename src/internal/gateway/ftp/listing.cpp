/*
 * Formats folder entries as FTP listing lines and turns command arguments into cleaned paths. LIST
 * lines take their time and zone from a ListClock, while utcStamp also supplies the time in
 * mlsFacts, so those two agree. parentPath counts on the cleaned form resolvePath gives;
 * reservedPath cleans its input itself.
 */
#include "internal/gateway/ftp/listing.h"

#include <fmt/format.h>

#include <array>

#include "internal/fsaccess/path.h"
#include "internal/fsaccess/reserved.h"

namespace pelmora::gateway::ftp {

namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Past this age a LIST line shows the year instead of the time of day.
constexpr std::time_t kRecentSeconds = 180 * 24 * 3600;

std::tm utcTm(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::chrono::system_clock::time_point ListClock::Now() const {
  return now ? now() : std::chrono::system_clock::now();
}

long ListClock::offsetAt(std::time_t t) const {
  if (utcOffset) return utcOffset(t);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

std::string unixListing(const Entry& e, const ListClock& clock) {
  const fsaccess::FileInfo& fi = e.fi;
  char type = fi.isDir() ? 'd' : fi.isSymlink() ? 'l' : '-';
  std::string perm = "rwxrwxrwx";
  // The mask runs from owner read (0400) down to execute for others (0001), so 0644 leaves
  // "rw-r--r--".
  for (int i = 0; i < 9; ++i)
    if ((fi.mode & (0400 >> i)) == 0) perm[static_cast<size_t>(i)] = '-';

  const std::time_t mt = fi.mtime.tv_sec;
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.Now());
  // Shifting by the zone's offset and reading the result as UTC gives the
  // local calendar without touching the process's locale or TZ.
  std::tm tm = utcTm(mt + clock.offsetAt(mt));
  std::string date;
  // A future time makes the difference negative and so counts as recent; exactly 180 days,
  // 15552000 seconds, still does too.
  if (now - mt <= kRecentSeconds)
    date = fmt::format("{} {:>2} {:02}:{:02}", kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
  else
    date = fmt::format("{} {:>2}  {}", kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_mday, tm.tm_year + 1900);
  return fmt::format("{}{} 1 ftp ftp {:>12} {} {}", type, perm, fi.size, date, e.name);
}

std::string utcStamp(const fsaccess::FileInfo& fi) {
  std::tm tm = utcTm(fi.mtime.tv_sec);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string mlsFacts(std::string_view name, const fsaccess::FileInfo& fi) {
  const bool dir = fi.isDir();
  // A link is no folder here and so answers type=file, with its own size and time.
  return fmt::format("type={};size={};modify={};perm={}; {}", dir ? "dir" : "file", fi.size, utcStamp(fi),
                     dir ? "elcmdf" : "rwadf", name);
}

std::string listArg(std::string_view arg) {
  while (!arg.empty() && arg.front() == '-') {
    size_t sp = arg.find(' ');
    if (sp == std::string_view::npos) return "";
    // The space stays for the loop below, which drops the whole run: "-l -a  x y" becomes "-a  x
    // y", then "x y".
    arg.remove_prefix(sp);
    while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
  }
  return std::string(arg);
}

bool listable(std::string_view name) {
  if (fsaccess::reservedName(name)) return false;
  return name.find_first_of("\r\n") == std::string_view::npos;
}

std::string resolvePath(std::string_view cwd, std::string_view arg) {
  if (arg.starts_with("/")) return fsaccess::cleanAbsolute(arg);
  // With cwd "/" the joined text begins with "//", and cleaning folds it: "a" gives "/a".
  return fsaccess::cleanAbsolute(std::string(cwd) + "/" + std::string(arg));
}

bool reservedPath(std::string_view path) { return fsaccess::reservedPath(fsaccess::cleanAbsolute(path)); }

std::string parentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // Slash 0 means a child of the root or the root itself; the cut below would leave an empty path.
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace pelmora::gateway::ftp
