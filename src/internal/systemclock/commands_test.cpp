/*
 * Checks the reports of the datetime commands against a scripted timedatectl. FakeClock answers
 * from its own fields and changes them on set-* calls, so a report built from a stale read would
 * show the old values. The tests compare the item, the text and the recorded sub-commands, which
 * also proves the order of reading and changing. Refusals and failures are table-driven and
 * compared by error code, key and message.
 */
#include "internal/systemclock/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/value.h"
#include "support/fakes/fake_runner.h"

namespace pelmora::systemclock {
namespace {

using runner::exited;
using runner::FakeRunner;

// A timedatectl that keeps its state between calls, as the real one does.
struct FakeClock {
  std::string zone = "UTC";
  bool ntp = false;
  std::string time = "Thu 2026-12-17 10:00:00 UTC";
  FakeRunner fake;

  // The handlers capture this, so an instance must stay where it was built: a copy's handlers
  // would still read and change the first object.
  FakeClock() {
    // Built anew on each call from the current fields. The synchronised flag simply follows ntp,
    // so one switch shows in both properties.
    fake.on({"timedatectl", "show"}, FakeRunner::Handler([this](const runner::Cmd&) -> Result<runner::Output> {
              return exited(0, "Timezone=" + zone + "\nNTP=" + (ntp ? "yes" : "no") + "\nNTPSynchronized=" +
                                   (ntp ? "yes" : "no") + "\nTimeUSec=" + time + "\n");
            }));
    fake.on({"timedatectl", "list-timezones"}, exited(0, "Africa/Abidjan\nEurope/Paris\nUTC\n"));
    fake.on({"timedatectl", "set-ntp"}, FakeRunner::Handler([this](const runner::Cmd& c) -> Result<runner::Output> {
              // argv is {"timedatectl", "set-ntp", "true"}, so index 2 is the argument; at()
              // throws if it was left out.
              ntp = c.argv.at(2) == "true";
              return exited(0);
            }));
    fake.on({"timedatectl", "set-time"}, FakeRunner::Handler([this](const runner::Cmd& c) -> Result<runner::Output> {
              // The weekday is fixed. It is right for 2028-02-29, the one date that reaches this
              // handler.
              time = "Tue " + c.argv.at(2) + " " + zone;
              return exited(0);
            }));
    fake.on({"timedatectl", "set-timezone"},
            FakeRunner::Handler([this](const runner::Cmd& c) -> Result<runner::Output> {
              // Only the zone changes; time is not converted, so it goes on ending in "UTC" until
              // the next set-time.
              zone = c.argv.at(2);
              return exited(0);
            }));
  }
  // The sub-commands called so far, in order.
  std::vector<std::string> subcommands() const {
    std::vector<std::string> out;
    for (const auto& argv : fake.argvs()) out.push_back(argv.at(1));
    return out;
  }
};

// A failure or a wrong item count becomes text, so the comparison fails with the reason in its
// output instead of reading an absent report.
std::string itemOf(const Result<Report>& r) {
  if (!r) return "failure: " + r.error().message();
  if (r->items.size() != 1) return "items: " + std::to_string(r->items.size());
  return json::CompactItem(r->items[0].as<json::Fields>());
}

// A success or an error without an AppError gives an empty one, so the field comparisons fail
// rather than crash.
AppError appOf(const Result<Report>& r) {
  if (r || !r.error().app()) return {};
  return *r.error().app();
}

TEST(DatetimeCommands, GetAndEachChangeReadTheClockBack) {
  FakeClock clock;
  auto got = GetReport(clock.fake);
  EXPECT_EQ(itemOf(got),
            R"({"ntp":false,"ntp_synchronized":false,"time":"Thu 2026-12-17 10:00:00 UTC","timezone":"UTC"})");
  EXPECT_EQ(got->text, "Thu 2026-12-17 10:00:00 UTC (UTC)");

  auto ntp = SetNtpReport(clock.fake, "true");
  EXPECT_EQ(itemOf(ntp), R"({"ntp":true,"ntp_synchronized":true})");
  EXPECT_EQ(ntp->text, "NTP sync set to true");
  // Switching off again is also needed further down: SetTimeReport refuses while ntp is true.
  ntp = SetNtpReport(clock.fake, "false");
  EXPECT_EQ(itemOf(ntp), R"({"ntp":false,"ntp_synchronized":false})");
  EXPECT_EQ(ntp->text, "NTP sync set to false");

  auto zone = SetTimezoneReport(clock.fake, "Europe/Paris");
  EXPECT_EQ(itemOf(zone), R"({"time":"Thu 2026-12-17 10:00:00 UTC","timezone":"Europe/Paris"})");
  EXPECT_EQ(zone->text, "time zone set to \"Europe/Paris\"");

  auto set = SetTimeReport(clock.fake, "2028-02-29 12:00:00");
  EXPECT_EQ(itemOf(set), R"({"time":"Tue 2028-02-29 12:00:00 Europe/Paris","timezone":"Europe/Paris"})");
  EXPECT_EQ(set->text, "clock set to 2028-02-29 12:00:00");
  // The date and time travel as one argument, space included.
  EXPECT_EQ(clock.fake.callsTo(std::vector<std::string>{"timedatectl", "set-time"}).at(0).argv.at(2),
            "2028-02-29 12:00:00");

  auto zones = TimezonesReport(clock.fake);
  ASSERT_TRUE(zones);
  ASSERT_EQ(zones->items.size(), 3u);
  EXPECT_EQ(json::CompactItem(zones->items[1].as<json::Fields>()), R"({"name":"Europe/Paris"})");
  EXPECT_EQ(zones->text, "3 time zone(s)");

  // In order: one show for GetReport, a set-ntp and show pair for each switch, list, set and show
  // for the zone, show, set and show for the time, and the final listing.
  EXPECT_EQ(clock.subcommands(),
            (std::vector<std::string>{"show", "set-ntp", "show", "set-ntp", "show", "list-timezones", "set-timezone",
                                      "show", "show", "set-time", "show", "list-timezones"}));
}

// One call that must be refused, with the key and message expected. calls tells how far it got:
// empty when the argument alone was enough to refuse it.
struct Refusal {
  const char* name;
  std::function<Result<Report>(runner::Runner&)> run;
  const char* key;
  const char* msg;
  std::vector<std::string> calls;  // the sub-commands run before the refusal
};

// A refusal changes nothing: no set-* call reaches timedatectl.
TEST(DatetimeCommands, RefusalsChangeNothing) {
  // The table keeps only c_str() pointers, so these strings have to be named and outlive it.
  const std::string enabledMsg = "--enabled is required and must be \"true\" or \"false\"";
  const std::string dtMsg = "--datetime must look like \"2026-09-17 18:00:00\"";
  const Refusal cases[] = {
      {"enabled True", [](auto& r) { return SetNtpReport(r, "True"); }, "enabled_required", enabledMsg.c_str(), {}},
      {"enabled 1", [](auto& r) { return SetNtpReport(r, "1"); }, "enabled_required", enabledMsg.c_str(), {}},
      {"enabled empty", [](auto& r) { return SetNtpReport(r, ""); }, "enabled_required", enabledMsg.c_str(), {}},
      {"30 February", [](auto& r) { return SetTimeReport(r, "2026-02-30 12:00:00"); }, "invalid_datetime",
       dtMsg.c_str(), {}},
      {"the T form", [](auto& r) { return SetTimeReport(r, "2026-09-17T18:00:00"); }, "invalid_datetime",
       dtMsg.c_str(), {}},
      {"NTP on", [](auto& r) { return SetTimeReport(r, "2026-09-17 18:00:00"); }, "ntp_enabled",
       "NTP sync is on: turn it off first", {"show"}},
      {"no zone", [](auto& r) { return SetTimezoneReport(r, ""); }, "timezone_required",
       "--timezone is required, e.g. Europe/Paris", {}},
      {"zone in the wrong case", [](auto& r) { return SetTimezoneReport(r, "europe/paris"); }, "invalid_timezone",
       "\"europe/paris\" is not a known time zone", {"list-timezones"}},
      {"unknown zone quoted", [](auto& r) { return SetTimezoneReport(r, "Mars/\"Olympus\"\n"); }, "invalid_timezone",
       "\"Mars/\\\"Olympus\\\"\\n\" is not a known time zone", {"list-timezones"}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    // NTP is on in each case, yet the malformed dates still report invalid_datetime with no call
    // made: the form is judged before the clock is read.
    clock.ntp = true;
    auto r = c.run(clock.fake);
    EXPECT_EQ(appOf(r).code, "validation_error") << c.name;
    EXPECT_EQ(appOf(r).key, c.key) << c.name;
    EXPECT_EQ(appOf(r).msg, c.msg) << c.name;
    EXPECT_EQ(clock.subcommands(), c.calls) << c.name;
  }
}

// Every timedatectl failure reaches the operator as timedatectl_failed with
// the failed call's own text, including the read that confirms a change
// already made.
TEST(DatetimeCommands, TimedatectlFailuresAreSystemErrors) {
  const std::string noSystemd = "System has not been booted with systemd as init system (PID 1). Can't operate.";
  FakeRunner down;
  // Registered under the bare program name, this answers whichever sub-command is run.
  down.on({"timedatectl"}, exited(1, "", noSystemd + "\n"));
  // The reports are made while the array is being built. The name beside each is the first
  // sub-command it runs, so SetTimeReport stops at show and SetTimezoneReport at list-timezones,
  // before any change.
  const std::pair<const char*, Result<Report>> cases[] = {
      {"show", GetReport(down)},
      {"set-ntp", SetNtpReport(down, "false")},
      {"show", SetTimeReport(down, "2026-09-17 18:00:00")},
      {"list-timezones", SetTimezoneReport(down, "UTC")},
      {"list-timezones", TimezonesReport(down)},
  };
  for (const auto& [what, r] : cases) {
    EXPECT_EQ(appOf(r).code, "system_error") << what;
    EXPECT_EQ(appOf(r).key, "timedatectl_failed") << what;
    EXPECT_EQ(appOf(r).msg, "timedatectl " + std::string(what) + ": exit status 1: " + noSystemd) << what;
  }

  FakeClock clock;
  // One line is enough to pass the NTP check, since the missing properties read as empty or false.
  // The refusal then comes from set-time itself.
  clock.fake.once({"timedatectl", "show"}, exited(0, "NTP=no\n"));
  clock.fake.once({"timedatectl", "set-time"}, exited(1, "", "Failed to set time: Access denied\n"));
  auto refused = SetTimeReport(clock.fake, "2026-09-17 18:00:00");
  EXPECT_EQ(appOf(refused).key, "timedatectl_failed");
  EXPECT_EQ(appOf(refused).msg, "timedatectl set-time: exit status 1: Failed to set time: Access denied");

  FakeClock confirming;
  confirming.fake.once({"timedatectl", "set-timezone"}, exited(0));
  // SetTimezoneReport reads nothing through show before the change, so this one-off failure lands
  // on the confirming read.
  confirming.fake.once({"timedatectl", "show"}, exited(1, "", "Failed to query server: Connection timed out\n"));
  auto unconfirmed = SetTimezoneReport(confirming.fake, "Europe/Paris");
  EXPECT_EQ(appOf(unconfirmed).key, "timedatectl_failed");
  EXPECT_EQ(appOf(unconfirmed).msg, "timedatectl show: exit status 1: Failed to query server: Connection timed out");
  EXPECT_EQ(confirming.subcommands(), (std::vector<std::string>{"list-timezones", "set-timezone", "show"}));
}

}  // namespace
}  // namespace pelmora::systemclock
