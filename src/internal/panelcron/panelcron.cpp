#include "internal/panelcron/panelcron.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>

#include "core/fd.h"
#include "core/file.h"
#include "core/text/go.h"
#include "internal/broker/policy.h"
#include "internal/sysmigrate/sysmigrate.h"

namespace pelmora::panelcron {

namespace {

constexpr std::size_t kMaxNameBytes = 50;
constexpr std::size_t kMaxCommandBytes = 500;
constexpr std::size_t kScheduleFields = 5;

bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAsciiAlnumChar(char c) { return isLowerOrDigit(c) || (c >= 'A' && c <= 'Z'); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One schedule field: digits and * / , -
bool isScheduleField(std::string_view f) {
  return !f.empty() && std::all_of(f.begin(), f.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '/' || c == ',' || c == '-';
  });
}

// The values cron takes in each field, in order: minute, hour, day of the
// month, month, day of the week (0 and 7 both Sunday).
struct FieldRange {
  long long low, high;
};
constexpr FieldRange kFieldRanges[kScheduleFields] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};

// cron adds a step to a value of the field in an int: past this sum it
// refuses the whole file.
constexpr long long kCronIntMax = 2147483647;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Takes the run of digits at the front of s as a number (leading zeros are
// fine, cron reads "007" as 7); nothing when there is no digit there or the
// value passes limit.
std::optional<long long> takeNumber(std::string_view& s, long long limit) {
  if (s.empty() || !isDigit(s.front())) return std::nullopt;
  long long n = 0;
  bool over = false;
  while (!s.empty() && isDigit(s.front())) {
    n = n * 10 + (s.front() - '0');
    if (n > limit) {  // read on: every digit belongs to the number
      over = true;
      n = limit;
    }
    s.remove_prefix(1);
  }
  if (over) return std::nullopt;
  return n;
}

// One item of a field's list as cron reads it: "*" or a number, or a range
// "a-b" of two numbers in ascending order, each within the field; after "*"
// or a range a step "/n" of at least 1. cron stops reading an item at the
// first character that cannot continue it and skips the rest up to the
// blank ("*/5/2" runs as "*/5", "1-5-7" as "1-5", "*-5" as "*"), so such a
// rest is accepted as cron accepts it; a list item with nothing in it, a
// range or step with an end missing, and a step after a single number
// ("5/2") make cron ignore the file, and are refused.
bool validItem(std::string_view item, FieldRange r) {
  bool span = false;
  if (!item.empty() && item.front() == '*') {
    item.remove_prefix(1);
    span = true;
  } else {
    auto first = takeNumber(item, r.high);
    if (!first || *first < r.low) return false;
    if (!item.empty() && item.front() == '-') {
      item.remove_prefix(1);
      auto last = takeNumber(item, r.high);
      if (!last || *last < *first) return false;
      span = true;
    }
  }
  if (!item.empty() && item.front() == '/') {
    if (!span) return false;
    item.remove_prefix(1);
    auto step = takeNumber(item, kCronIntMax - r.high);
    if (!step || *step < 1) return false;
  }
  return true;
}

// Every comma-separated item of the field, so a list never has an empty
// item and every number in it is within the field.
bool validField(std::string_view field, FieldRange r) {
  for (;;) {
    const std::size_t comma = field.find(',');
    if (!validItem(field.substr(0, comma), r)) return false;
    if (comma == std::string_view::npos) return true;
    field.remove_prefix(comma + 1);
  }
}

// One word of a task command: letters, digits and _ . = : / @ , + -
bool isCommandWord(std::string_view w) {
  static constexpr std::string_view extra = "_.=:/@,+-";
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return isAsciiAlnumChar(c) || extra.find(c) != std::string_view::npos;
  });
}

std::vector<std::string> splitAtSpaces(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t sp = s.find(' ');
    out.emplace_back(s.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    s.remove_prefix(sp + 1);
  }
}

// Groups a task may not name although the admin panel may: a task that
// edits the tasks could outlive its own removal, and tokens and root's
// access are an operator's decisions, not a timer's.
struct Closed {
  std::string_view group;
  std::string_view reason;
};
constexpr Closed closedToTasks[] = {
    {"panelCron", "a task cannot edit the scheduled tasks"},
    {"apiToken", "a task cannot manage API tokens"},
    {"rootAccess", "a task cannot manage root's access"},
};

// Is the file at path already exactly what installCronFile would leave?
// Opened without following a link and without blocking on a FIFO; only a
// regular file is read.
bool inPlace(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() || st.st_gid != ::getegid() ||
      (st.st_mode & 07777) != 0644 || static_cast<std::size_t>(st.st_size) != text.size())
    return false;
  std::string got(text.size() + 1, '\0');
  std::size_t have = 0;
  while (have < got.size()) {
    ssize_t n = ::read(fd.get(), got.data() + have, got.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return have == text.size() && std::string_view(got.data(), have) == text;
}

// Says that a stored task stays out of the cron file: through the layout's
// warn (standard error by default) and in the task's own log, where an
// operator looks when it does not run. A name the name rule refuses names
// no log.
void reportLeftOut(const Job& j, const Layout& layout) {
  const std::string line = "panel-cron: task " + text::quote(j.Name) + " left out of " + layout.cronFile +
                           ": its schedule " + text::quote(j.Schedule) +
                           " is not one cron reads (fix it with `pelmora panelCron update`)";
  if (layout.warn)
    layout.warn(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
  if (validName(j.Name))
    appendLogLine(logPath(layout.logDir, j.Name), text::rfc3339(std::chrono::system_clock::now()) + " " + line + "\n",
                  0600);
}

// The hooks db migrate runs after the schema and the system-configuration
// steps: Sync only when Seed went through, on the installed paths.
const sysmigrate::Tasks migrateHooks([](db::Handle& h) -> Status { return Seed(h).status; },
                                     [](db::Handle& h) -> Status { return Sync(h); });

}  // namespace

const std::vector<Job>& Defaults() {
  static const std::vector<Job> jobs = {
      {"webhook-deliver", "* * * * *", "webhook deliverPending", "enable"},
      {"quota-check", "*/15 * * * *", "quota check", "enable"},
      {"database-backup", "15 3 * * *", "backup database create", "enable"},
      {"backup-remote-sync", "20 3 * * *", "backup remote sync", "enable"},
      {"storage-backup-sync", "40 2 * * *", "backup storage sync", "disable"},
      {"activity-collect", "* * * * *", "activity collect", "enable"},
      {"trash-purge", "30 3 * * *", "trash purge --days=30", "enable"},
      {"activity-prune", "45 3 * * *", "activity prune", "enable"},
      {"update-check", "50 4 * * *", "update check", "enable"},
  };
  return jobs;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || !(name.front() >= 'a' && name.front() <= 'z')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isLowerOrDigit(c) || c == '-'; });
}

bool ValidSchedule(std::string_view schedule) {
  // Split at runs of white space, then ask that single spaces joining the
  // fields give the text back: that refuses a blank at either end, a tab
  // and a double space in one test.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < schedule.size()) {
    while (i < schedule.size() && isBlank(schedule[i])) ++i;
    if (i == schedule.size()) break;
    std::size_t j = i;
    while (j < schedule.size() && !isBlank(schedule[j])) ++j;
    fields.push_back(schedule.substr(i, j - i));
    i = j;
  }
  if (fields.size() != kScheduleFields) return false;
  std::string joined;
  for (std::string_view f : fields) {
    if (!joined.empty()) joined += ' ';
    joined += f;
  }
  if (joined != schedule) return false;
  for (std::size_t f = 0; f < kScheduleFields; ++f)
    if (!isScheduleField(fields[f]) || !validField(fields[f], kFieldRanges[f])) return false;
  return true;
}

Status ValidCommand(std::string_view command) {
  if (command.empty() || command.size() > kMaxCommandBytes || isBlank(command.front()) || isBlank(command.back()))
    return fail(Error("the command must be a single line of plain words"));
  std::vector<std::string> words = splitAtSpaces(command);
  if (!std::all_of(words.begin(), words.end(), [](const std::string& w) { return isCommandWord(w); }))
    return fail(
        Error("only letters, digits and _ . = : / @ , + - are allowed, separated by single spaces (no shell syntax)"));
  if (auto judged = broker::Authorize("admin", broker::Request{.Args = words}); !judged)
    return fail(Error(judged.error().Msg));
  for (const Closed& c : closedToTasks)
    if (words.front() == c.group) return fail(Error(std::string(c.reason)));
  return ok();
}

std::string logPath(std::string_view logDir, std::string_view name) {
  std::string p(logDir);
  if (p.empty() || p.back() != '/') p += '/';
  p += "panel-cron-";
  p += name;
  p += ".log";
  return p;
}

std::string Render(const std::vector<Job>& jobs, const Layout& layout) {
  std::string out =
      "# Managed by pelmora (database table panel_cron): do not edit, use `pelmora panelCron` or the panel.\n"
      "# Rewritten in full on every change.\n"
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n";
  for (const Job& j : jobs) {
    out += j.Schedule;
    out += " root umask 077; ";
    out += layout.binary;
    out += ' ';
    out += j.Command;
    out += " >>";
    out += logPath(layout.logDir, j.Name);
    out += " 2>&1\n";
  }
  return out;
}

SeedResult Seed(db::Handle& h) {
  SeedResult out;
  for (const Job& j : Defaults()) {
    // A plain insert whose duplicate-name refusal is the "already there"
    // answer: INSERT IGNORE would also swallow every other refusal, and a
    // look-up first would race a concurrent seeding.
    auto r = h.exec("INSERT INTO panel_cron (id, name, schedule, command, state) VALUES (?, ?, ?, ?, ?)",
                    {db::NewID(), j.Name, j.Schedule, j.Command, j.State.empty() ? "enable" : j.State});
    if (!r) {
      if (db::IsDuplicate(r.error())) continue;
      out.status = fail(r.error());
      return out;
    }
    out.created.push_back(j.Name);
  }
  return out;
}

Status installCronFile(const std::string& path, std::string_view text) {
  if (inPlace(path, text)) return ok();
  // The mode and owner cron trusts, whatever stood there before: cron
  // ignores a group- or other-writable file, and one of another owner is
  // not ours to keep.
  auto r = replaceFile(path, text, {.newMode = 0644, .keepMode = false, .keepOwner = false});
  if (!r) return fail(r.error().error());
  return ok();
}

Status Sync(db::Handle& h, const Layout& layout) {
  // One lock around reading, rendering and the rename: whoever renames last
  // has read last.
  auto lock = db::TakeLock(h, layout.lock, layout.lockWait);
  if (!lock) return fail(lock.error());
  auto rows =
      h.query("SELECT name, schedule, command FROM panel_cron WHERE state = 'enable' ORDER BY created_at, name");
  if (!rows) return fail(rows.error());
  std::vector<Job> jobs;
  jobs.reserve(rows->rows.size());
  for (const db::Row& r : rows->rows) {
    Job j{r.str(0), r.str(1), r.str(2), "enable"};
    if (ValidSchedule(j.Schedule))
      jobs.push_back(std::move(j));
    else
      reportLeftOut(j, layout);
  }
  const std::string text = Render(jobs, layout);
  if (layout.rendered) layout.rendered();
  return installCronFile(layout.cronFile, text);
}

}  // namespace pelmora::panelcron
