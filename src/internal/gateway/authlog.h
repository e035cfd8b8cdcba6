// The failed-login logs of the gateway, which fail2ban reads.
//
// One line per failure: "<RFC 3339 local time> auth_failed ip=<address>
// reason=<reason>". The login is never written. The file is made with mode
// 0640 and only ever appended to, one whole line per write.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pelmora::gateway {

// The file names inside the logs folder.
inline constexpr std::string_view GatewayAuthLogName = "gateway-auth.log";
inline constexpr std::string_view ShareAuthLogName = "share-auth.log";
// The reason of every refused protocol login.
inline constexpr std::string_view ReasonInvalidCredentials = "invalid_credentials";

// <logsDir>/<name>.
std::string authLogPath(std::string_view logsDir, std::string_view name);

// The address written after "ip=": the host part of "host:port" or
// "[host]:port", or the text as given when it has no port; an IP address in
// its canonical form (an IPv4-mapped IPv6 address as IPv4). Anything else is
// written with blanks and control characters replaced by "_", so one
// failure is always one line of one field.
std::string authLogAddress(std::string_view remote);

// One line, with its line feed.
std::string authFailedLine(std::chrono::system_clock::time_point at, std::string_view remote,
                           std::string_view reason);

// Appends the line for now to path, creating the file with mode 0640. An
// empty path writes nothing; a file that cannot be opened or written loses
// the line silently (a login's outcome never depends on its log).
void appendAuthFailed(const std::string& path, std::string_view remote, std::string_view reason);

}  // namespace pelmora::gateway
