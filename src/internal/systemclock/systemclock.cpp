/*
 * Wraps timedatectl: builds the argument list, runs it through the given runner and parses what
 * comes back. Every call goes through the local timedatectl helper, which turns a run that did not
 * succeed into an error naming the sub-command. Get and Timezones split the output into lines, and
 * ValidTimezone searches a freshly fetched list. ValidDateTime is plain computation and runs
 * nothing; the setters do not check their arguments, so callers do that first.
 */
#include "internal/systemclock/systemclock.h"

#include <map>
#include <utility>

#include "core/text/go.h"

namespace pelmora::systemclock {

namespace {

// "timedatectl <what>: <cause>: <trimmed output>", the one form every failed
// call of timedatectl takes.
Error failure(std::string_view what, const Result<runner::Output>& ran) {
  const std::string step = "timedatectl " + std::string(what);
  // Without a result there is only the runner's error to wrap. With one, the cause comes from how
  // the process ended, as in "timedatectl show: exit status 1: ...".
  if (!ran) return wrap(ran.error(), step);
  return Error(runner::describeFailure(step, *ran));
}

// Runs timedatectl with the arguments; its standard output and error
// together, or the failure of the call.
Result<std::string> timedatectl(runner::Runner& r, std::string_view what, std::vector<std::string> args) {
  args.insert(args.begin(), "timedatectl");
  Result<runner::Output> ran = r.run({.argv = std::move(args)});
  if (!ran || !runner::succeeded(*ran)) return fail(failure(what, ran));
  return ran->combined();
}

// The views point into text, which must outlive them. A final newline yields one more, empty line:
// "a\nb\n" gives "a", "b" and "". Empty text gives a single empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// ASCII digits only, whatever the locale. An empty piece passes, so the caller must fix the
// length.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects text that passed digits(). There is no overflow check; the longest piece given to it is
// a four-digit year.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

Result<Status> Get(runner::Runner& r) {
  auto out = timedatectl(r, "show", {"show", "-p", "Timezone", "-p", "NTP", "-p", "NTPSynchronized", "-p", "TimeUSec"});
  if (!out) return fail(std::move(out.error()));
  // Kept in a named string because the lines are views into it.
  const std::string trimmed = text::trimSpace(*out);
  std::map<std::string, std::string, std::less<>> props;
  for (std::string_view line : lines(trimmed)) {
    // Only the first "=" separates, so "TimeUSec=a=b" has the value "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  auto value = [&](std::string_view key) -> std::string {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
  };
  return Status{.Timezone = value("Timezone"),
                .NTP = value("NTP") == "yes",
                .NTPSynchronized = value("NTPSynchronized") == "yes",
                .Time = value("TimeUSec")};
}

Result<std::vector<std::string>> Timezones(runner::Runner& r) {
  auto out = timedatectl(r, "list-timezones", {"list-timezones"});
  if (!out) return fail(std::move(out.error()));
  std::vector<std::string> names;
  for (std::string_view line : lines(*out)) {
    std::string name = text::trimSpace(line);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

Result<bool> ValidTimezone(runner::Runner& r, std::string_view tz) {
  auto names = Timezones(r);
  if (!names) return fail(std::move(names.error()));
  // The listed names are trimmed but tz is not, so a name with a leading space matches nothing.
  for (const std::string& n : *names)
    if (n == tz) return true;
  return false;
}

pelmora::Status SetTimezone(runner::Runner& r, const std::string& tz) {
  auto out = timedatectl(r, "set-timezone", {"set-timezone", tz});
  if (!out) return fail(std::move(out.error()));
  return ok();
}

pelmora::Status SetNTP(runner::Runner& r, bool enabled) {
  auto out = timedatectl(r, "set-ntp", {"set-ntp", enabled ? "true" : "false"});
  if (!out) return fail(std::move(out.error()));
  return ok();
}

// The length is tested first, which is what makes the fixed indexes after it valid.
bool ValidDateTime(std::string_view s) {
  // "2026-09-17 18:00:00": fixed positions, digits everywhere else.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
  // Where each number starts: the year at 0 has four digits, the others two.
  for (size_t at : {0, 5, 8, 11, 14, 17}) {
    const size_t len = at == 0 ? 4 : 2;
    if (!digits(s.substr(at, len))) return false;
  }
  const int year = number(s.substr(0, 4)), month = number(s.substr(5, 2)), day = number(s.substr(8, 2));
  const int hour = number(s.substr(11, 2)), minute = number(s.substr(14, 2)), second = number(s.substr(17, 2));
  // No lower bound is needed for the time, as digits alone cannot be negative. The month must be
  // in range before it indexes kDays.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // For 2026-02-30 the year is not leap, so last is 28 and the day is refused.
  const int last = month == 2 && leap(year) ? 29 : kDays[month - 1];
  return day >= 1 && day <= last;
}

pelmora::Status SetTime(runner::Runner& r, const std::string& datetime) {
  auto out = timedatectl(r, "set-time", {"set-time", datetime});
  if (!out) return fail(std::move(out.error()));
  return ok();
}

}  // namespace pelmora::systemclock
