// The server's clock, time zone and NTP switch, read and set through
// timedatectl; nothing about time is stored by the system itself.
//
// Every call goes through the given runner, so tests answer for timedatectl.
// A failed call reads "timedatectl <sub-command>: <cause>: <its output>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"

namespace pelmora::systemclock {

struct Status {
  std::string Timezone{};
  bool NTP = false;              // automatic synchronisation switched on
  bool NTPSynchronized = false;  // the clock is synchronised right now
  std::string Time{};            // TimeUSec exactly as timedatectl prints it
};

// `timedatectl show` of the four properties. A line without "=" is skipped,
// a repeated property keeps its last value, a missing one reads as empty or
// false; only "yes" is true.
Result<Status> Get(runner::Runner& r);

// `timedatectl list-timezones`: the names in its order, blank lines dropped.
Result<std::vector<std::string>> Timezones(runner::Runner& r);

// Whether tz is one of Timezones, exactly (case counts).
Result<bool> ValidTimezone(runner::Runner& r, std::string_view tz);

pelmora::Status SetTimezone(runner::Runner& r, const std::string& tz);
pelmora::Status SetNTP(runner::Runner& r, bool enabled);

// "YYYY-MM-DD HH:MM:SS" naming a real calendar time (29 February only in
// leap years, hours 00 to 23, minutes and seconds 00 to 59).
bool ValidDateTime(std::string_view s);

// `timedatectl set-time <datetime>`, the text passed on unchanged; check it
// with ValidDateTime first.
pelmora::Status SetTime(runner::Runner& r, const std::string& datetime);

}  // namespace pelmora::systemclock
