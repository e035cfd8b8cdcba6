// The outcome of one read or write, shared by every layer that moves a
// transfer's bytes (HTTP bodies and answers, metering, later FTP data).
#pragma once

#include <cstddef>
#include <system_error>

namespace pelmora::gateway {

// The bytes moved and the error, both of which may be set. A read of 0 bytes
// without an error is the end of data.
struct IoResult {
  size_t n = 0;
  std::error_code ec;
};

}  // namespace pelmora::gateway
