// A client of the broker's sockets as the panels are: one request written,
// the sending side closed, the answer read until the broker closes. It runs
// Debian's Python as the space's Linux user (runuser), so the broker sees
// that user's uid at the other end.
#pragma once

#include <string>

#include "core/error.h"

namespace pelmora::support {

inline constexpr const char* kBrokerDir = "/run/pelmora";

// The request (JSON text) on the socket of `space` ("admin", "user",
// "api"), sent as that space's user pelmora-<space>; what came back, byte
// for byte. A failure when the client could not connect or send.
Result<std::string> brokerCall(const std::string& space, const std::string& request);

// The same from any Linux user ("root": this process's own uid) to any
// socket path.
Result<std::string> brokerCallAs(const std::string& user, const std::string& socketPath, const std::string& request);

}  // namespace pelmora::support
