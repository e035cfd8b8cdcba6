#include "core/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd.h"

namespace pelmora {

namespace {

std::unexpected<FileError> failure(const char* step, const std::string& path, int err) {
  return std::unexpected(FileError{err, std::string(step) + " " + path + ": " + errnoText(err)});
}

}  // namespace

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* s = ::strerror_r(err, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z'))
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::expected<std::string, FileError> readWholeFile(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return failure("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("read", path, errno);
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) return failure("read", path, EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace pelmora
