/*
 * Keeps compressed database dumps as files in one folder, and makes, lists, reads, restores and
 * thins them. A new dump flows from the dump tool through a byte sink into a gzip stream and a new
 * file; a restore runs the other way, after a first pass that checks the whole file. The folder is
 * read afresh by each operation, so a Store holds nothing but its options. Rotation works on
 * names: NameFor writes the time into the name, List sorts by it, and Retention::Keep reads it
 * back to choose what deleteAll leaves.
 */
#include "internal/dbbackup/dbbackup.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fmt/format.h>

#include "core/fd.h"
#include "core/file.h"
#include "internal/dbbackup/gzip.h"

namespace pelmora::dbbackup {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::string_view kPrefix = "pelmora-";
constexpr std::string_view kSuffix = ".sql.gz";

// Compiled once, at the first call, and shared by every later check.
const RE2& namePattern() {
  static const RE2 re(nameRe);
  return re;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// "%s: %v: %s": the tool, how its run failed, its standard error.
Status toolStatus(const std::string& tool, const Result<runner::PipeOutput>& ran) {
  // The checks run from the outside in: no result at all, then a set ioError, then the tool's
  // exit. An ioError is reported even if the tool failed as well, so a broken stream is not hidden
  // behind the exit status that may follow from it.
  if (!ran) return fail(wrap(ran.error(), tool));
  if (ran->ioError) return fail(wrap(*ran->ioError, tool));
  if (runner::succeeded(*ran)) return ok();
  return fail(runner::describeFailure(tool, *ran));
}

runner::Cmd toolCmd(const std::string& tool, const config::Config& c, std::vector<std::string> middle) {
  runner::Cmd cmd;
  cmd.argv = {tool, "--host=" + c.DBHost, "--port=" + c.DBPort, "--user=" + c.DBUser};
  // The database name comes last, after the connection options and the caller's own, as the one
  // argument that is not an option.
  cmd.argv.insert(cmd.argv.end(), middle.begin(), middle.end());
  cmd.argv.push_back(c.DBName);
  // Never on the command line, where every local user could read it.
  cmd.env = {"MYSQL_PWD=" + c.DBPass};
  return cmd;
}

// The cast is needed where the clock ticks more coarsely than a nanosecond; without it the value
// would not convert.
Clock::time_point mtimeOf(const struct stat& st) {
  return Clock::time_point(duration_cast<Clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// "YYYYMMDD-HHMMSS" as a UTC day and time of day, every field in range.
std::optional<sys_seconds> parseStamp(std::string_view s) {
  if (s.size() != 15 || s[8] != '-') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + len, v);
    if (ec != std::errc() || p != s.data() + at + len) return std::nullopt;
    // from_chars accepts a leading minus sign, so "-123" would pass for a year without this look
    // at each character.
    for (std::size_t i = at; i < at + len; ++i)
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
    return v;
  };
  auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), se = num(13, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // ok() checks the day against its month and the leap years: 20200229 passes, 20210229 does not.
  // A second of 60 is refused as well.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  return sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*se);
}

// The ISO-8601 week-numbering year and week of a day: the week belongs to
// the year of its Thursday.
std::pair<int, unsigned> isoWeek(sys_days d) {
  const unsigned iso = weekday(d).iso_encoding();  // Monday 1 .. Sunday 7
  // 2021-01-01 is a Friday, 5, so its Thursday lies one day back, on 2020-12-31. That is 365 days
  // after 1 January, and 365 / 7 + 1 gives week 53 of 2020.
  const sys_days thursday = d + days(4 - static_cast<int>(iso));
  const year y = year_month_day(thursday).year();
  const auto dayOfYear = (thursday - sys_days(y / January / 1)).count();
  return {static_cast<int>(y), static_cast<unsigned>(dayOfYear / 7 + 1)};
}

// Creates the folder and its missing parents with mode 0700; folders that
// exist keep their mode.
Status mkdirAll(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    // EEXIST also stands for a plain file in the way. One in the middle of the path makes the next
    // mkdir fail, and one at the end is caught by the S_ISDIR check after the loop.
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail(errnoError("mkdir " + at.string(), errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errnoError("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return fail("mkdir " + dir.string() + ": not a directory");
  return ok();
}

// A dump for reading; never through a link put in its place.
Result<Fd> openDump(const fs::path& p) {
  // With O_NOFOLLOW a link as the last component fails with ELOOP, so it comes back as an open
  // error and not as ErrNotFound.
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  if (errno == ENOENT) return fail(Error(ErrNotFound));
  return fail(errnoError("open " + p.string(), errno));
}

// Write errors that the kernel held back can surface at fsync or close, so both are checked before
// a dump counts as made. The descriptor is closed even after a failed sync, and the first error is
// the one returned. release() takes it out of the Fd, whose destructor would otherwise close it a
// second time.
Status syncAndClose(Fd& fd) {
  Status st = ok();
  if (::fsync(fd.get()) != 0) st = fail("sync: " + errnoText(errno));
  if (::close(fd.release()) != 0 && st) st = fail("close: " + errnoText(errno));
  return st;
}

}  // namespace

bool validName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), namePattern());
}

// Rounds down with floor, so a time before 1970 also lands on the second and day that contain it.
// parseStamp and nameRe expect exactly this form, so the three must change together.
std::string NameFor(Clock::time_point t) {
  const auto secs = floor<seconds>(t);
  const sys_days day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss tod(secs - day);
  return fmt::format("pelmora-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.sql.gz", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

// The order of the names is the order of preference: the first hit ends the search.
Result<std::string> lookup(const std::vector<std::string>& names, const Finder& find) {
  for (const auto& n : names)
    if (auto p = find(n)) return *p;
  return fail("none of " + join(names) + " is installed");
}

// The program is looked up at each run and not when the function is built, so a tool installed in
// between is found. The runner is held by reference and must outlive the returned function.
DumpFunc ToolDump(runner::Runner& r, Finder find) {
  return [&r, find = std::move(find)](const runner::ByteSink& sink, const config::Config& c) -> Status {
    auto tool = lookup({"mariadb-dump", "mysqldump"}, find);
    if (!tool) return fail(std::move(tool.error()));
    // --routines: a dump restores the whole schema; one consistent snapshot.
    auto cmd = toolCmd(*tool, c, {"--single-transaction", "--no-tablespaces", "--routines"});
    return toolStatus(*tool, r.pipe(cmd, nullptr, &sink));
  };
}

RestoreFunc ToolRestore(runner::Runner& r, Finder find) {
  return [&r, find = std::move(find)](const runner::ByteSource& source, const config::Config& c) -> Status {
    auto tool = lookup({"mariadb", "mysql"}, find);
    if (!tool) return fail(std::move(tool.error()));
    return toolStatus(*tool, r.pipe(toolCmd(*tool, c, {}), &source, nullptr));
  };
}

// Walks from the newest dump to the oldest and keeps one if it is the first of its day, week or
// month while that kind still has room. The counts are of days, weeks and months that have a dump,
// so gaps in the calendar use up nothing. In another order, an older dump could take the place of
// the newest of its day.
std::set<std::string> Retention::Keep(const std::vector<Backup>& dumps) const {
  std::set<std::string> kept;
  std::set<std::string> takenDays, takenWeeks, takenMonths;
  for (const Backup& b : dumps) {
    std::string_view stamp = b.Name;
    if (stamp.starts_with(kPrefix)) stamp.remove_prefix(kPrefix.size());
    if (stamp.ends_with(kSuffix)) stamp.remove_suffix(kSuffix.size());
    // The name pattern asks only for digits, so a name with 20201399-000000 gets this far and
    // fails here.
    auto t = parseStamp(stamp);
    if (!t) {
      // A name whose time cannot be read is never thinned away.
      kept.insert(b.Name);
      continue;
    }
    const sys_days d = floor<days>(*t);
    const year_month_day ymd(d);
    const auto [wy, wn] = isoWeek(d);
    const std::string dayKey = fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                                           static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    // The week goes with its own year, so a week across New Year has one key: 2020-12-31 and
    // 2021-01-01 both give 2020-W53.
    const std::string weekKey = fmt::format("{}-W{:02d}", wy, wn);
    const std::string monthKey =
        fmt::format("{:04d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
    const std::tuple<std::set<std::string>*, const std::string*, std::int64_t> kinds[] = {
        {&takenDays, &dayKey, Daily}, {&takenWeeks, &weekKey, Weekly}, {&takenMonths, &monthKey, Monthly}};
    for (auto [taken, key, count] : kinds) {
      // With Daily 1 and the dumps 20200105-031500, 20200105-010000 and 20200104-031500, the first
      // takes the day, the second finds it taken and the third finds the set full. A count of zero
      // or less takes nothing. Each kind is judged separately, so a dump passed over by day may
      // still be kept for its week or month.
      if (taken->contains(*key) || static_cast<std::int64_t>(taken->size()) >= count) continue;
      taken->insert(*key);
      kept.insert(b.Name);
    }
  }
  return kept;
}

// Fills only the steps left empty, so a caller can replace one and keep the others.
Store::Store(Options opts) : opts_(std::move(opts)) {
  if (!opts_.dump) opts_.dump = ToolDump(runner::system());
  if (!opts_.restore) opts_.restore = ToolRestore(runner::system());
  if (!opts_.settings) opts_.settings = [] { return config::Load(); };
}

// Delete, Read and Restore all pass their caller's name through here before they touch a file.
Result<fs::path> Store::path(std::string_view name) const {
  if (!validName(name)) return fail(Error(ErrInvalidName));
  return opts_.dir / std::string(name);
}

Result<Backup> Store::Create(Clock::time_point now) {
  if (auto st = mkdirAll(opts_.dir); !st) return fail(std::move(st.error()));
  const std::string name = NameFor(now);
  const fs::path p = opts_.dir / name;
  // Exclusive: a dump of the same second is never overwritten, nor removed.
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(errnoError("open " + p.string(), errno));

  Status st = ok();
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) st = fail(errnoError("chmod " + p.string(), errno));
  GzipWriter gz(fd.get());
  if (st) {
    // The sink refers to gz on this stack, so a dump step must not use it after returning.
    const runner::ByteSink sink = [&gz](std::string_view chunk) { return gz.write(chunk); };
    st = opts_.dump(sink, opts_.settings());
  }
  // The first failure wins: the dump's, the stream's end, the file's close.
  Status finished = gz.finish();
  if (st && !finished) st = std::move(finished);
  Status closed = syncAndClose(fd);
  if (st && !closed) st = fail(wrap(closed.error(), p.string()));
  // Reached only after the exclusive open succeeded, so the file removed is the one this call
  // made.
  if (!st) {
    ::unlink(p.c_str());
    return fail(std::move(st.error()));
  }

  struct stat info {};
  if (::stat(p.c_str(), &info) != 0) return fail(errnoError("stat " + p.string(), errno));
  return Backup{.Name = name, .Size = static_cast<std::int64_t>(info.st_size), .Created = mtimeOf(info)};
}

Result<std::vector<Backup>> Store::List() const {
  std::vector<Backup> out;
  Fd dirFd(::open(opts_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) {
    if (errno == ENOENT) return out;
    return fail(errnoError("open " + opts_.dir.string(), errno));
  }
  DIR* d = ::fdopendir(dirFd.get());
  if (!d) return fail(errnoError("open " + opts_.dir.string(), errno));
  // The directory stream owns the descriptor from here on and closedir closes it; without the
  // release it would be closed twice.
  dirFd.release();
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!validName(name)) continue;
    struct stat st {};
    // Only the dumps themselves: a link or a folder of such a name is none.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({.Name = std::move(name), .Size = static_cast<std::int64_t>(st.st_size), .Created = mtimeOf(st)});
    errno = 0;
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return fail(errnoError("readdir " + opts_.dir.string(), readErr));
  // Descending names mean newest first. readdir promises no order, while Prune and Retention::Keep
  // both depend on this one.
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.Name > b.Name; });
  return out;
}

Status Store::Delete(std::string_view name) {
  auto p = path(name);
  if (!p) return fail(std::move(p.error()));
  // unlink removes a link itself and leaves its target alone.
  if (::unlink(p->c_str()) != 0) {
    if (errno == ENOENT) return fail(Error(ErrNotFound));
    return fail(errnoError("remove " + p->string(), errno));
  }
  return ok();
}

Result<std::string> Store::Read(std::string_view name) const {
  auto p = path(name);
  if (!p) return fail(std::move(p.error()));
  auto opened = openDump(*p);
  if (!opened) return fail(std::move(opened.error()));
  Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoError("stat " + p->string(), errno));
  // Refuses a file that is already too large before any memory is taken for it.
  if (static_cast<std::uint64_t>(st.st_size) > MaxReadBytes) return fail(Error(ErrTooLarge));
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  for (;;) {
    // Room is made before the read, because a read into no room returns 0 and would pass for the
    // end of the file. An empty file goes this way too: its buffer grows from 0 to 4096 bytes.
    if (got == out.size()) {
      // The file may have grown since: never more than the limit.
      if (out.size() > MaxReadBytes) return fail(Error(ErrTooLarge));
      out.resize(std::max<std::size_t>(out.size() * 2, 4096));
      // The cap is one byte above the limit, to tell a file that just fits from one that is too
      // long. At 33554432 bytes the buffer grows to 33554433 and the next read returns 0; one byte
      // more fills it and ends in ErrTooLarge.
      out.resize(std::min<std::size_t>(out.size(), MaxReadBytes + 1));
    }
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read " + p->string(), errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > MaxReadBytes) return fail(Error(ErrTooLarge));
  out.resize(got);
  return out;
}

Status Store::Restore(std::string_view name) {
  auto p = path(name);
  if (!p) return fail(std::move(p.error()));
  auto opened = openDump(*p);
  if (!opened) return fail(std::move(opened.error()));
  Fd fd = std::move(*opened);
  // The whole file first, through the decompressor with each member's
  // checksum and length: the client replaces table after table as the
  // script runs, so a cut file would leave a database half old, half new,
  // and a file cut at a statement's end would even be taken for a success.
  if (auto whole = VerifyGzip(fd.get()); !whole) {
    const std::string cause = whole.error().message();
    if (whole.error().is(ErrNotGzip)) return fail(rewrap(whole.error(), fmt::format("{} is not a valid gzip file: {}", name, cause)));
    return fail(rewrap(whole.error(), fmt::format("{} is not a complete gzip file: {}; nothing was restored", name, cause)));
  }
  // The same open file again: a file swapped in meanwhile is never read.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(errnoError("seek " + p->string(), errno));
  GzipReader reader(fd.get());
  const std::string dumpName(name);
  // Refers to the reader and the name on this stack, so the restore step may use it only during
  // the call. The added name tells a failed read of the dump from a failure of the client.
  const runner::ByteSource source = [&reader, &dumpName](char* buf, std::size_t room) -> Result<std::size_t> {
    auto n = reader.read(buf, room);
    if (!n) return fail(wrap(n.error(), "reading " + dumpName));
    return n;
  };
  return opts_.restore(source, opts_.settings());
}

// Prune skips by position, Retain by name. On a failure the error takes the place of the count,
// and the dumps deleted before it stay deleted. A dump that vanished since the listing counts as a
// failure too, through ErrNotFound.
Result<std::int64_t> Store::deleteAll(const std::vector<Backup>& dumps, const std::set<std::string>* keep,
                                      std::size_t skipFirst) {
  std::int64_t deleted = 0;
  for (std::size_t i = skipFirst; i < dumps.size(); ++i) {
    if (keep && keep->contains(dumps[i].Name)) continue;
    if (auto st = Delete(dumps[i].Name); !st) return fail(std::move(st.error()));
    ++deleted;
  }
  return deleted;
}

Result<std::int64_t> Store::Prune(std::int64_t keep) {
  auto dumps = List();
  if (!dumps) return fail(std::move(dumps.error()));
  // A negative keep counts as 0, which deletes every listed dump. With keep 3 and five dumps,
  // indexes 3 and 4 go.
  const auto first = static_cast<std::size_t>(std::max<std::int64_t>(keep, 0));
  if (dumps->size() <= first) return 0;
  return deleteAll(*dumps, nullptr, first);
}

Result<std::int64_t> Store::Retain(const Retention& r) {
  auto dumps = List();
  if (!dumps) return fail(std::move(dumps.error()));
  // With all three counts at 0 only names with an unreadable time are kept, so refusing such a
  // rotation is up to the caller.
  const std::set<std::string> kept = r.Keep(*dumps);
  return deleteAll(*dumps, &kept, 0);
}

}  // namespace pelmora::dbbackup
