/*
 * Runs one server thread that takes connections one after another: serve accepts, handle reads the
 * exchange and answers. Accepting and reading both wait in a poll that includes the wake pipe, so
 * the destructor can end the thread even in the middle of a read. The records of the last
 * connection are written by that thread and copied out by the getters, both under mu_.
 */
#include "support/fakes/clamd_fake.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace pelmora::support {

namespace {

// Reads exactly n bytes unless the peer goes or the wake pipe fires.
bool readFull(int fd, int wake, char* p, size_t n) {
  while (n > 0) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake byte is never read, so the pipe stays readable and serve's next poll returns too.
    if (fds[1].revents) return false;
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

FakeClamd::FakeClamd(std::string socketPath, FakeClamdOptions opts) : path_(std::move(socketPath)), opts_(std::move(opts)) {
  ::unlink(path_.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::pipe(wakeFd_) != 0)
    throw std::runtime_error("fake clamd: cannot listen on " + path_ + ": " + std::strerror(errno));
  // Started last, when the socket already listens and the wake pipe exists, since serve polls both
  // at once.
  thread_ = std::thread([this] { serve(); });
}

FakeClamd::~FakeClamd() {
  if (wakeFd_[1] >= 0) (void)!::write(wakeFd_[1], "x", 1);
  // The thread must be gone before the descriptors it polls are closed.
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]})
    if (fd >= 0) ::close(fd);
  ::unlink(path_.c_str());
}

std::string FakeClamd::command() const {
  std::lock_guard lk(mu_);
  return command_;
}
std::vector<uint32_t> FakeClamd::chunks() const {
  std::lock_guard lk(mu_);
  return chunks_;
}
std::string FakeClamd::payload() const {
  std::lock_guard lk(mu_);
  return payload_;
}

void FakeClamd::serve() {
  for (;;) {
    struct pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int nth = ++connections_;
    // Runs on the server thread before handle clears the records, so the getters still show the
    // previous connection.
    if (opts_.onConnection) opts_.onConnection(nth);
    handle(c);
    ::close(c);
  }
}

void FakeClamd::handle(int fd) {
  {
    std::lock_guard lk(mu_);
    command_.clear();
    chunks_.clear();
    payload_.clear();
  }
  char cmd[10];
  if (!readFull(fd, wakeFd_[0], cmd, sizeof cmd)) return;
  {
    std::lock_guard lk(mu_);
    command_.assign(cmd, sizeof cmd);
  }
  if (opts_.stall) {
    char sink[4096];
    while (readFull(fd, wakeFd_[0], sink, 1)) {
    }
    return;
  }
  int64_t got = 0;
  std::string buf;
  for (;;) {
    unsigned char len[4];
    if (!readFull(fd, wakeFd_[0], reinterpret_cast<char*>(len), 4)) return;
    // The length is big-endian: bytes 0, 0, 4, 0 give 4 << 8 = 1024.
    uint32_t n = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | uint32_t(len[3]);
    buf.resize(n);
    if (n > 0 && !readFull(fd, wakeFd_[0], buf.data(), n)) return;
    got += n;
    {
      std::lock_guard lk(mu_);
      chunks_.push_back(n);
      payload_ += buf;
    }
    // The limit is checked after whole chunks: with cutAfter 1000 and chunks of 600, the loop ends
    // at 1200.
    if (n == 0 || (opts_.cutAfter >= 0 && got >= opts_.cutAfter)) break;
  }
  std::string answer = opts_.answer;
  if (opts_.answerFor) {
    // answerFor is called with mu_ held, so it must not call command(), chunks() or payload(),
    // which lock it again.
    std::lock_guard lk(mu_);
    answer = opts_.answerFor(payload_);
  }
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

}  // namespace pelmora::support
