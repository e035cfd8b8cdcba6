// A request body for handler tests, read from a text in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "internal/gateway/http/message.h"

namespace pelmora::support {

// Hands data out at most piece bytes per read; after cutAfter bytes every
// read fails as a connection the client reset.
inline gateway::http::BodyReader bodyFrom(std::string data, size_t piece = std::numeric_limits<size_t>::max(),
                                          size_t cutAfter = std::numeric_limits<size_t>::max()) {
  auto body = std::make_shared<const std::string>(std::move(data));
  auto pos = std::make_shared<size_t>(0);
  return [body, pos, piece, cutAfter](std::span<char> buf) -> gateway::http::IoResult {
    if (*pos >= cutAfter) return {0, std::make_error_code(std::errc::connection_reset)};
    size_t n = std::min({buf.size(), piece, body->size() - *pos, cutAfter - *pos});
    std::copy_n(body->data() + *pos, n, buf.data());
    *pos += n;
    return {n, {}};
  };
}

}  // namespace pelmora::support
