/*
 * Turns a refused login into one log line and appends it to a file. The address and the reason
 * come partly from outside, so both are cleaned before they are joined into the line.
 */
#include "internal/gateway/authlog.h"

#include <optional>

#include "core/file.h"
#include "core/netutil/ip.h"
#include "core/text/go.h"
#include "internal/gateway/http/message.h"

namespace pelmora::gateway {

namespace {

std::string oneField(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Space is 0x20, so tabs and line feeds go too. The unsigned copy keeps bytes from 0x80 up out
    // of this range where char is signed.
    if (u <= 0x20 || u == 0x7f) c = '_';
  }
  return out;
}

}  // namespace

std::string authLogPath(std::string_view logsDir, std::string_view name) {
  std::string out(logsDir);
  // An empty folder leaves the bare name, a relative path.
  if (!out.empty() && !out.ends_with('/')) out.push_back('/');
  out += name;
  return out;
}

std::string authLogAddress(std::string_view remote) {
  const std::string host = http::hostOf(remote);
  if (auto ip = netutil::Canonical(host)) return *ip;
  return oneField(host);
}

std::string authFailedLine(std::chrono::system_clock::time_point at, std::string_view remote,
                           std::string_view reason) {
  return text::rfc3339Local(at) + " auth_failed ip=" + authLogAddress(remote) + " reason=" + oneField(reason) +
         "\n";
}

void appendAuthFailed(const std::string& path, std::string_view remote, std::string_view reason) {
  if (path.empty()) return;
  appendLogLine(path, authFailedLine(std::chrono::system_clock::now(), remote, reason));
}

}  // namespace pelmora::gateway
