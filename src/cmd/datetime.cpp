// The `datetime` commands: the server's clock, time zone and NTP switch
// (internal/systemclock).
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/output.h"
#include "internal/systemclock/commands.h"

namespace pelmora::cmd {

namespace {

// Shows and changes the server's date, time, time zone and time sync, and lists the known zone
// names. Parsing puts each flag's text into its own variable here, then the handler gives it to a
// systemclock report together with runner::system(). Setting the clock by hand is refused while
// NTP is on, so setNtp has to turn it off first.
std::string enabledFlag, datetimeFlag, timezoneFlag;

Status print(Result<Report> r) { return PrintReport("datetime", std::move(r)); }

Status runGet(Command&, const Args&) { return print(systemclock::GetReport(runner::system())); }
// The flag stays text instead of a bool, so an omitted --enabled arrives as an empty string and is
// not mistaken for "false".
Status runSetNtp(Command&, const Args&) { return print(systemclock::SetNtpReport(runner::system(), enabledFlag)); }
Status runSetTime(Command&, const Args&) {
  return print(systemclock::SetTimeReport(runner::system(), datetimeFlag));
}
Status runSetTimezone(Command&, const Args&) {
  return print(systemclock::SetTimezoneReport(runner::system(), timezoneFlag));
}
// Printed under its own key instead of through print(), as the result is a list of names and not
// the clock's state.
Status runTimezones(Command&, const Args&) {
  return PrintReport("timezones", systemclock::TimezonesReport(runner::system()));
}

const Registrar reg([](Tree& t) {
  Command& g = t.group("datetime");
  g.add({.use = "get", .short_help = "Show the server's date, time, time zone and NTP status", .run = runGet});
  g.add({.use = "setNtp", .short_help = "Turn automatic time sync (NTP) on or off", .run = runSetNtp})
      .flags()
      .str(&enabledFlag, "enabled", "", "\"true\" or \"false\"");
  g.add({.use = "setTime",
         .short_help = "Set the server's clock by hand (refused while NTP is on: it would correct it straight back)",
         .run = runSetTime})
      .flags()
      .str(&datetimeFlag, "datetime", "", "new date and time, \"YYYY-MM-DD HH:MM:SS\"");
  g.add({.use = "setTimezone", .short_help = "Change the server's time zone", .run = runSetTimezone})
      .flags()
      .str(&timezoneFlag, "timezone", "", "IANA time zone name, e.g. Europe/Paris");
  g.add({.use = "timezones", .short_help = "List the time zone names the server knows", .run = runTimezones});
});

}  // namespace

}  // namespace pelmora::cmd
