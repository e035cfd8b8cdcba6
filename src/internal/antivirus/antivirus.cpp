#include "internal/antivirus/antivirus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "core/fd.h"
#include "core/file.h"

namespace pelmora::antivirus {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 65536;
constexpr size_t kAnswerMax = 4096;
constexpr std::string_view kCommand{"zINSTREAM\0", 10};

// Milliseconds left before the deadline, for poll (at least 1 while any is
// left, so a rounding never turns "a little" into "wait for ever").
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits until fd is ready for events or the deadline passes.
Status waitFor(int fd, short events, Clock::time_point deadline, std::string_view step) {
  for (;;) {
    int ms = msLeft(deadline);
    if (ms == 0) return fail(std::string(step) + ": timed out");
    struct pollfd p {fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return ok();
    if (n < 0 && errno != EINTR) return fail(errnoError(step, errno));
  }
}

Result<Fd> connectTo(const std::string& path, std::chrono::milliseconds limit) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path))
    return fail("dial unix " + path + ": invalid socket path");
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errnoError("dial unix " + path, errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  // A full listen queue makes a unix connect wait (EAGAIN on a non-blocking
  // socket, where TCP says EINPROGRESS): try again until the bound.
  auto deadline = Clock::now() + limit;
  int err = errno;
  while (err == EAGAIN || err == EINTR) {
    if (msLeft(deadline) == 0) return fail("dial unix " + path + ": timed out");
    // poll says nothing useful about a socket that is not connected yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(msLeft(deadline), 10)));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    err = errno;
  }
  if (err == EINPROGRESS) {
    if (auto w = waitFor(fd.get(), POLLOUT, deadline, "dial unix " + path); !w) return fail(w.error());
    int soErr = 0;
    socklen_t len = sizeof(soErr);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) err = errno;
    else if (soErr == 0) return fd;
    else err = soErr;
  }
  return fail(errnoError("dial unix " + path, err));
}

Status sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: clamd closing early must be a failure, not SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = waitFor(fd, POLLOUT, deadline, "write to clamd"); !w) return w;
      continue;
    }
    return fail(errnoError("write to clamd", n < 0 ? errno : EPIPE));
  }
  return ok();
}

// What clamd says before it closes, up to kAnswerMax bytes; a failed read
// ends the reading and what came before it counts.
std::string readAnswer(int fd, Clock::time_point deadline) {
  std::string out;
  std::array<char, kAnswerMax> buf{};
  while (out.size() < kAnswerMax) {
    ssize_t n = ::recv(fd, buf.data(), kAnswerMax - out.size(), 0);
    if (n > 0) {
      out.append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(fd, POLLIN, deadline, "read from clamd")) break;
      continue;
    }
    break;
  }
  return out;
}

void putLength(char* p, uint32_t n) {
  p[0] = static_cast<char>((n >> 24) & 0xff);
  p[1] = static_cast<char>((n >> 16) & 0xff);
  p[2] = static_cast<char>((n >> 8) & 0xff);
  p[3] = static_cast<char>(n & 0xff);
}

}  // namespace

Source fdSource(int fd) {
  return [fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return fail(errnoError("read", errno));
    }
  };
}

bool Available(const std::string& socket) {
  struct stat st {};
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Result<Verdict> Scan(const std::string& socket, const Source& source, const Timeouts& limits) {
  auto conn = connectTo(socket, limits.connect);
  if (!conn) return fail(conn.error());
  const int fd = conn->get();
  const auto deadline = Clock::now() + limits.total;

  if (auto s = sendAll(fd, kCommand, deadline); !s) return fail(s.error());

  // The chunk's length goes right before its bytes, so one send carries both.
  std::string frame(4 + kChunk, '\0');
  for (;;) {
    auto n = source(frame.data() + 4, kChunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    putLength(frame.data(), static_cast<uint32_t>(*n));
    if (auto s = sendAll(fd, std::string_view(frame.data(), 4 + *n), deadline); !s) {
      // clamd answers and closes when the stream passes its limit: its
      // answer says why better than the broken pipe does.
      auto said = ParseAnswer(readAnswer(fd, deadline));
      if (!said) return fail(said.error());
      return fail(s.error());
    }
  }
  constexpr std::string_view kEnd{"\0\0\0\0", 4};
  if (auto s = sendAll(fd, kEnd, deadline); !s) return fail(s.error());
  return ParseAnswer(readAnswer(fd, deadline));
}

Result<Verdict> ParseAnswer(std::string_view answer) {
  while (!answer.empty() && (answer.back() == '\0' || answer.back() == '\n' || answer.back() == ' '))
    answer.remove_suffix(1);
  if (answer.ends_with(" OK")) return Verdict{};
  if (answer.ends_with(" FOUND")) {
    std::string_view name = answer.substr(0, answer.size() - 6);
    if (name.starts_with("stream: ")) name.remove_prefix(8);
    return Verdict{.infected = true, .signature = std::string(name)};
  }
  if (answer.find("size limit exceeded") != std::string_view::npos) return fail(Error(ErrTooLarge));
  if (answer.empty()) return fail("no answer from clamd");
  return fail("clamd: " + std::string(answer));
}

}  // namespace pelmora::antivirus
