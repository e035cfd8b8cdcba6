/*
 * Collects facts about the host as plain values and text, with failures folded into the result.
 * Programs go through RunChecked, whose text Run passes on and UnitInfo parses. UnitInfo and
 * ProcStatus share the line splitter eachPair, and ModeOf and the recursive walk behind WalkModes
 * share the formatting of modes and owners. Owner names come from two caches that live as long as
 * the process, so an id is looked up once however many files carry it.
 */
#include "core/diag/probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>

#include <fmt/format.h>

#include "core/diag/report.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/text/go.h"

namespace pelmora::diag {

namespace {

constexpr size_t TailWindow = 256 * 1024;
constexpr size_t MaxLine = 1024 * 1024;

// Process-wide, as the names of ids do not change under a running report.
std::map<uid_t, std::string>& userCache() {
  static std::map<uid_t, std::string> m;
  return m;
}
std::map<gid_t, std::string>& groupCache() {
  static std::map<gid_t, std::string> m;
  return m;
}

// The cached name of an id, looked up on first need; an id without a name
// is its number.
template <class Id, class Lookup>
std::string cachedName(std::map<Id, std::string>& cache, Id id, Lookup lookup) {
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  // The name that lookup returns points into this buffer, so it is copied into the cache before
  // the buffer goes away. An entry too large for the buffer fails the lookup, and the number then
  // stays cached like that of an unknown id.
  std::vector<char> buf(16384);
  const char* found = lookup(id, buf);
  return cache.emplace(id, found ? std::string(found) : std::to_string(id)).first->second;
}

// Each line of text holding sep, cut at its first sep; other lines are
// passed over.
template <class F>
void eachPair(std::string_view text, char sep, F fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the whole rest, so a last line without a line
    // feed is still handled. "Other=x=y" is passed on as "Other" and "x=y". Both pieces are views
    // into text, so a callback that keeps them must copy them.
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (const size_t at = line.find(sep); at != std::string_view::npos) fn(line.substr(0, at), line.substr(at + 1));
  }
}

std::string failureOf(const runner::Output& out, std::chrono::milliseconds limit) {
  // Tested before the status, so a run stopped at its limit is described that way whatever status
  // it ended with.
  if (out.timedOut) return "killed at the time limit of " + text::durationText(limit);
  if (out.status < 0) return "killed by a signal";
  return "exit status " + std::to_string(out.status);
}

int64_t toInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12x" stops at the x and gives 0, as do empty text, "many"
  // and a value too large for 64 bits.
  return ec == std::errc{} && p == s.data() + s.size() ? v : 0;
}

std::string modeDigits(mode_t mode, bool special) {
  // The permission bits alone, unless special is set: mode 04644 gives "0644" without it and
  // "4644" with it.
  unsigned bits = mode & 0777;
  if (special) {
    if (mode & S_ISUID) bits |= 04000;
    if (mode & S_ISGID) bits |= 02000;
    if (mode & S_ISVTX) bits |= 01000;
  }
  return fmt::format("{:04o}", bits);
}

std::string owners(const struct stat& st) { return userName(st.st_uid) + ":" + groupName(st.st_gid); }

// Counts one entry and, for a folder, goes on to its children. The caller passes what lstat said,
// so a link is neither a folder nor a regular file and ends at the first test.
void walk(const std::string& path, const struct stat& st, const SkipFn& skip, Tree& t) {
  const bool dir = S_ISDIR(st.st_mode);
  if (!dir && !S_ISREG(st.st_mode)) return;
  t.Histogram[std::string(dir ? "dir " : "file ") + modeDigits(st.st_mode, false) + " " + owners(st)]++;
  if (!dir) t.Files++;
  // Judged by the bits for other users, whoever runs this: a folder needs both read and search
  // (05), a file needs read (04). A folder with 0750 or 0751 therefore counts as unreadable, one
  // with 0755 does not.
  const bool unreadable = dir ? (st.st_mode & 05) != 05 : (st.st_mode & 04) == 0;
  if (unreadable) {
    // The list stops at five entries while the count goes on, so the report stays short and the
    // total stays right.
    if (t.Unreadable.size() < 5) t.Unreadable.push_back(ModeOf(path));
    t.UnreadableCount++;
  }
  if (!dir) return;
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  // The names are copied and the folder closed before going deeper, so the depth of the tree does
  // not add open descriptors. Sorting them makes the order, and with it the five entries listed as
  // unreadable, repeatable.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Below "/" a second slash would give "//etc".
    const std::string child = path == "/" ? "/" + name : path + "/" + name;
    struct stat cs {};
    // An entry that vanished since the listing is passed over.
    if (::lstat(child.c_str(), &cs) != 0) continue;
    if (S_ISDIR(cs.st_mode) && skip && skip(child, name)) continue;
    walk(child, cs, skip, t);
  }
}

}  // namespace

std::string Run(runner::Runner& r, std::chrono::milliseconds limit, const std::string& program,
                const std::vector<std::string>& args) {
  return RunChecked(r, limit, program, args).text;
}

RunOutcome RunChecked(runner::Runner& r, std::chrono::milliseconds limit, const std::string& program,
                      const std::vector<std::string>& args) {
  runner::Cmd cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = limit;
  auto res = r.run(cmd);
  std::string text;
  std::string failure;
  if (!res) {
    failure = res.error().message();
  } else {
    text = res->out;
    // Keeps the two streams on separate lines: "out" and "err" would otherwise run together as
    // "outerr".
    if (!res->err.empty() && !text.empty() && text.back() != '\n') text += '\n';
    text += res->err;
    if (!runner::succeeded(*res)) failure = failureOf(*res, limit);
  }
  // Trimmed before the failure is added, so the note follows directly on the next line; a program
  // that printed nothing gives the note alone, such as "(quiet: exit status 3)".
  text = trimTrailingNewlines(std::move(text));
  if (failure.empty()) return {std::move(text), false};
  if (!text.empty()) text += '\n';
  return {text + "(" + program + ": " + failure + ")", true};
}

std::string Tail(const std::string& path, size_t n) {
  // Opening a pipe without a writer would block without O_NONBLOCK, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return "(open " + path + ": " + errnoText(errno) + ")";
  struct stat st {};
  // Only a regular file larger than the window is positioned: at 300 KiB reading starts 44 KiB in.
  // Others are read from their start.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > TailWindow)
    ::lseek(fd.get(), st.st_size - static_cast<off_t>(TailWindow), SEEK_SET);
  // Only the window is read, also from a file that grows meanwhile or has
  // no size (a pipe answers nothing here rather than wait: O_NONBLOCK).
  std::string data;
  char buf[65536];
  while (data.size() < TailWindow) {
    const ssize_t got = ::read(fd.get(), buf, std::min(sizeof buf, TailWindow - data.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // An error after some data ends the reading but keeps that data. EAGAIN means a pipe has
      // nothing to give yet, which ends up as "(empty)" rather than as an error.
      if (data.empty() && errno != EAGAIN) return "(read " + path + ": " + errnoText(errno) + ")";
      break;
    }
    if (got == 0) break;
    data.append(buf, static_cast<size_t>(got));
  }
  // Holds views into data, which must stay unchanged until the output has been built. With n = 2,
  // the lines a, b, c leave b and c. A final newline adds no line, but a file of one newline has
  // one empty line and gives "" instead of "(empty)".
  std::deque<std::string_view> last;
  std::string_view rest = data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > MaxLine) break;
    last.push_back(line);
    if (last.size() > n) last.pop_front();
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (last.empty()) return "(empty)";
  std::string out;
  for (size_t i = 0; i < last.size(); ++i) {
    if (i) out += '\n';
    out += last[i];
  }
  return out;
}

Unit UnitInfo(runner::Runner& r, const std::string& name) {
  Unit u{.Name = name};
  // The text of a failed run is parsed as well: a note like "(systemctl: exit status 1)" has no
  // "=" and leaves the fields at their defaults.
  const std::string text =
      Run(r, std::chrono::seconds(5), "systemctl",
          {"show", name, "-p", "LoadState,ActiveState,SubState,Result,NRestarts,MainPID,ActiveEnterTimestamp,UnitFileState"});
  eachPair(text, '=', [&u](std::string_view key, std::string_view value) {
    if (key == "LoadState") u.Load = value;
    else if (key == "ActiveState") u.Active = value;
    else if (key == "SubState") u.Sub = value;
    else if (key == "Result") u.Result = value;
    else if (key == "NRestarts") u.Restarts = toInt(value);
    else if (key == "MainPID") u.MainPID = toInt(value);
    else if (key == "ActiveEnterTimestamp") u.EnteredAt = value;
    else if (key == "UnitFileState") u.UnitFile = value;
  });
  return u;
}

std::map<std::string, std::string> ProcStatus(int64_t pid) {
  std::map<std::string, std::string> m;
  auto data = readWholeFile("/proc/" + std::to_string(pid) + "/status", 1 << 20);
  if (!data) return m;
  eachPair(*data, ':', [&m](std::string_view key, std::string_view value) {
    m[std::string(key)] = text::trimSpace(value);
  });
  return m;
}

std::string ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "(lstat " + path + ": " + errnoText(errno) + ")";
  std::string line = modeDigits(st.st_mode, true) + " " + owners(st) + " " + path;
  if (S_ISDIR(st.st_mode)) {
    if (!path.ends_with('/')) line += '/';
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    // readlink does not terminate the target with a zero byte, so its length comes from the return
    // value. If the link cannot be read, the line simply has no arrow.
    if (n >= 0) line += " -> " + std::string(target, static_cast<size_t>(n));
  }
  return line;
}

Tree WalkModes(const std::string& root, const SkipFn& skip) {
  Tree t;
  struct stat st {};
  // The root is examined here and not offered to skip; when it is missing the tree stays empty.
  if (::lstat(root.c_str(), &st) == 0) walk(root, st, skip, t);
  return t;
}

std::string FormatHistogram(const std::map<std::string, uint64_t>& histogram) {
  std::vector<std::pair<std::string, uint64_t>> rows(histogram.begin(), histogram.end());
  // The rows arrive sorted by key from the map, and a stable sort keeps that order among equal
  // counts.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [key, count] : rows) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{:6d}  {}", count, key);
  }
  return out;
}

DiskReading DiskUse(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return {};
  auto percent = [](uint64_t total, uint64_t free) -> int64_t {
    // Zero totals, as from a file system that reports no inode count, would otherwise divide by
    // zero. The division rounds down: 5 free of 1000 gives 99, not 100.
    return total == 0 ? 0 : static_cast<int64_t>((total - free) * 100 / total);
  };
  return {.blocks = percent(st.f_blocks, st.f_bfree), .inodes = percent(st.f_files, st.f_ffree), .ok = true};
}

std::string userName(uid_t uid) {
  return cachedName(userCache(), uid, [](uid_t id, std::vector<char>& buf) -> const char* {
    struct passwd pw {}, *found = nullptr;
    // The call returns 0 with a null result when the id has no entry, so both have to be checked.
    return ::getpwuid_r(id, &pw, buf.data(), buf.size(), &found) == 0 && found ? found->pw_name : nullptr;
  });
}

std::string groupName(gid_t gid) {
  return cachedName(groupCache(), gid, [](gid_t id, std::vector<char>& buf) -> const char* {
    struct group gr {}, *found = nullptr;
    return ::getgrgid_r(id, &gr, buf.data(), buf.size(), &found) == 0 && found ? found->gr_name : nullptr;
  });
}

}  // namespace pelmora::diag
