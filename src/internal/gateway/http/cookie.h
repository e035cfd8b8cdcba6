// The Cookie request header, read the way browsers send it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/gateway/http/message.h"

namespace pelmora::gateway::http {

// The value of the first cookie called name across every Cookie header of
// the request, in the order sent ("a=1; b=2"); one pair of surrounding
// double quotes is removed. A later cookie of the same name never overrides
// the first, so a cookie planted for a sub-path cannot shadow the session's.
// Nothing when no cookie has the name (names compare exactly).
std::optional<std::string> cookieValue(const Request& r, std::string_view name);

}  // namespace pelmora::gateway::http
