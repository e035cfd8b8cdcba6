/*
 * Turns the clock functions of systemclock.h into reports for the commands. A change runs through
 * checking the argument, making the change, then a fresh Get whose values fill the item. Refused
 * input is a validation_error with a key of its own, while any failed timedatectl call is a
 * system_error under one shared key. No state is kept here between calls.
 */
#include "internal/systemclock/commands.h"

#include <utility>

#include "core/text/go.h"
#include "internal/systemclock/systemclock.h"

namespace pelmora::systemclock {

namespace {

std::unexpected<Error> timedatectlFailed(const Error& e) {
  return fail("system_error", "timedatectl_failed", e.message());
}

Result<Report> one(json::Fields item, std::string text) {
  return Report{.items = {std::move(item)}, .text = std::move(text)};
}

}  // namespace

Result<Report> GetReport(runner::Runner& r) {
  auto st = Get(r);
  if (!st) return timedatectlFailed(st.error());
  return one({{"timezone", st->Timezone}, {"time", st->Time}, {"ntp", st->NTP}, {"ntp_synchronized", st->NTPSynchronized}},
             st->Time + " (" + st->Timezone + ")");
}

Result<Report> SetNtpReport(runner::Runner& r, const std::string& enabled) {
  if (enabled != "true" && enabled != "false")
    return fail("validation_error", "enabled_required", "--enabled is required and must be \"true\" or \"false\"");
  // Only the two exact words get this far, so anything other than "true" here means "false".
  if (auto set = SetNTP(r, enabled == "true"); !set) return timedatectlFailed(set.error());
  auto st = Get(r);
  if (!st) return timedatectlFailed(st.error());
  return one({{"ntp", st->NTP}, {"ntp_synchronized", st->NTPSynchronized}}, "NTP sync set to " + enabled);
}

Result<Report> SetTimeReport(runner::Runner& r, const std::string& datetime) {
  // The form is checked before the first call, so a malformed date never runs timedatectl; the NTP
  // check needs a read and comes second.
  if (!ValidDateTime(datetime))
    return fail("validation_error", "invalid_datetime", "--datetime must look like \"2026-09-17 18:00:00\"");
  auto before = Get(r);
  if (!before) return timedatectlFailed(before.error());
  if (before->NTP) return fail("validation_error", "ntp_enabled", "NTP sync is on: turn it off first");
  if (auto set = SetTime(r, datetime); !set) return timedatectlFailed(set.error());
  auto st = Get(r);
  if (!st) return timedatectlFailed(st.error());
  // The item holds what the clock says after the change, the text what was asked for, so the two
  // can differ.
  return one({{"time", st->Time}, {"timezone", st->Timezone}}, "clock set to " + datetime);
}

Result<Report> SetTimezoneReport(runner::Runner& r, const std::string& timezone) {
  if (timezone.empty())
    return fail("validation_error", "timezone_required", "--timezone is required, e.g. Europe/Paris");
  // Two levels: a failed Result means the list could not be read, a false value inside it means
  // the name is not on the list.
  auto known = ValidTimezone(r, timezone);
  if (!known) return timedatectlFailed(known.error());
  if (!*known)
    return fail("validation_error", "invalid_timezone", text::quote(timezone) + " is not a known time zone");
  if (auto set = SetTimezone(r, timezone); !set) return timedatectlFailed(set.error());
  auto st = Get(r);
  if (!st) return timedatectlFailed(st.error());
  return one({{"timezone", st->Timezone}, {"time", st->Time}}, "time zone set to " + text::quote(timezone));
}

Result<Report> TimezonesReport(runner::Runner& r) {
  auto names = Timezones(r);
  if (!names) return timedatectlFailed(names.error());
  Report rep;
  for (const std::string& n : *names) rep.items.push_back(json::Fields{{"name", n}});
  rep.text = std::to_string(names->size()) + " time zone(s)";
  return rep;
}

}  // namespace pelmora::systemclock
