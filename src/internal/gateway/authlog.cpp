#include "internal/gateway/authlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/netutil/ip.h"
#include "core/text/go.h"
#include "internal/gateway/http/message.h"

namespace pelmora::gateway {

namespace {

std::string oneField(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) c = '_';
  }
  return out;
}

}  // namespace

std::string authLogPath(std::string_view logsDir, std::string_view name) {
  std::string out(logsDir);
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
  const std::string line = authFailedLine(std::chrono::system_clock::now(), remote, reason);

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // Made here: give it its mode whatever the umask says.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd >= 0) (void)::fchmod(fd, 0640);
    else if (errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return;
  // One write per line: appends of separate openings never interleave
  // inside a line.
  (void)::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace pelmora::gateway
