// The TCP layer under every gateway connection: a beast::tcp_stream whose
// asynchronous operations are the stream's own, plus synchronous reads and
// writes that give up at a deadline.
//
// Responses are written synchronously: a large answer over TLS is a socket
// write per 16 KiB record, and going through the io_context for each one
// costs a reactor pass and a system call more per record. A synchronous call
// sends at once and only waits (poll, in slices so that a connection cut by
// the shutdown notices within a quarter of a second) when the client's
// window is full. The asynchronous operations stay for everything that waits
// on the client with the io_context's deadlines (request heads, bodies, the
// TLS handshake and close).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "internal/net/asio.h"

namespace pelmora::net {

class TimedTcp {
 public:
  using Clock = std::chrono::steady_clock;
  using executor_type = beast::tcp_stream::executor_type;
  using lowest_layer_type = beast::tcp_stream::socket_type;

  explicit TimedTcp(tcp::socket&& s) : s_(std::move(s)) {}

  executor_type get_executor() noexcept { return s_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return s_; }
  const beast::tcp_stream& next_layer() const noexcept { return s_; }
  lowest_layer_type& lowest_layer() noexcept { return s_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return s_.socket(); }

  // The limits of the synchronous calls from now on: they fail with
  // beast::error::timeout once deadline has passed without the call being
  // done, and with operation_aborted once *killed is set.
  void syncLimits(Clock::time_point deadline, const std::atomic<bool>* killed) {
    deadline_ = deadline;
    killed_ = killed;
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {
    return s_.async_read_some(b, std::forward<Handler>(h));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {
    return s_.async_write_some(b, std::forward<Handler>(h));
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    Gathered g(buffers);
    ec = {};
    if (g.empty()) return 0;
    return transfer(POLLOUT, ec, [&](int fd) { return ::sendmsg(fd, &g.msg, MSG_NOSIGNAL | MSG_DONTWAIT); });
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    Gathered g(buffers);
    ec = {};
    if (g.empty()) return 0;
    size_t got = transfer(POLLIN, ec, [&](int fd) { return ::recvmsg(fd, &g.msg, MSG_DONTWAIT); });
    if (!ec && got == 0) ec = asio::error::eof;
    return got;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return orThrow([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return orThrow([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }

  // Waits one poll slice at most for the socket to be ready for events;
  // false with ec set once cut (operation_aborted) or past the deadline
  // (beast::error::timeout). Callers try their call again after it returns
  // true, ready or not, so a cut shows within a slice.
  bool wait(short events, beast::error_code& ec) {
    if (killed_ && killed_->load()) {
      ec = asio::error::operation_aborted;
      return false;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      ec = beast::error::timeout;
      return false;
    }
    pollfd p{.fd = s_.socket().native_handle(), .events = events, .revents = 0};
    (void)::poll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kPollSlice)).count()));
    return true;
  }

 private:
  static constexpr auto kPollSlice = std::chrono::milliseconds(250);

  // The non-empty buffers of a sequence (the first 64 of them) as the
  // message of one sendmsg or recvmsg.
  struct Gathered {
    std::array<iovec, 64> iov;
    msghdr msg{};

    template <class Buffers>
    explicit Gathered(const Buffers& buffers) {
      size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < iov.size();
           ++it) {
        asio::const_buffer b(*it);
        if (b.size() != 0) iov[n++] = iovec{const_cast<void*>(b.data()), b.size()};
      }
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n;
    }
    Gathered(const Gathered&) = delete;
    bool empty() const { return msg.msg_iovlen == 0; }
  };

  template <class Call>
  static size_t orThrow(Call&& call) {
    beast::error_code ec;
    size_t n = call(ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class Op>
  size_t transfer(short events, beast::error_code& ec, Op&& op) {
    const int fd = s_.socket().native_handle();
    for (;;) {
      if (killed_ && killed_->load()) {
        ec = asio::error::operation_aborted;
        return 0;
      }
      ssize_t r = op(fd);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, asio::error::get_system_category());
        return 0;
      }
      if (!wait(events, ec)) return 0;
    }
  }

  beast::tcp_stream s_;
  Clock::time_point deadline_ = Clock::time_point::max();
  const std::atomic<bool>* killed_ = nullptr;
};

}  // namespace pelmora::net
