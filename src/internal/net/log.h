// Log lines of the gateway's connection layer and of everything above it.
//
// The daemon has no syslog to write to: its lines go to standard error,
// where the service manager keeps them. A failure that can repeat at the
// rate of connections (a refused connection, a failing accept, a
// certificate that keeps not loading) goes through a text::ThrottledLog, so
// a flood of events stays a trickle of lines that says how many it held back.
#pragma once

#include <string>
#include <string_view>

#include "core/text/throttled_log.h"

namespace pelmora::net {

// The line with every control character written as an escape (\n, \r,
// \t, \x..): what a client sent (a path, a name) and what an error made
// of it can never begin a line of its own in the log operators read.
std::string oneLine(std::string_view line);

// One line on standard error with the date and time in front
// ("2024/05/01 13:45:10 webdav: ..."), through oneLine.
void logLine(std::string_view line);

}  // namespace pelmora::net
