// What the `datetime` commands do, apart from binding flags and printing.
// Each change is confirmed by reading the clock again; a change whose
// confirming read fails has been made all the same.
#pragma once

#include <string>

#include "core/error.h"
#include "core/report.h"
#include "core/runner/runner.h"

namespace pelmora::systemclock {

// One item "timezone", "time", "ntp", "ntp_synchronized".
Result<Report> GetReport(runner::Runner& r);

// enabled is the flag's text: exactly "true" or "false".
Result<Report> SetNtpReport(runner::Runner& r, const std::string& enabled);

// Refused while NTP is on, before anything is changed: it would correct the
// clock straight back.
Result<Report> SetTimeReport(runner::Runner& r, const std::string& datetime);

// Only a name of the server's own list, exactly as it spells it.
Result<Report> SetTimezoneReport(runner::Runner& r, const std::string& timezone);

// One item {"name"} per zone, in timedatectl's order.
Result<Report> TimezonesReport(runner::Runner& r);

}  // namespace pelmora::systemclock
