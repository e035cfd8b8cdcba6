// One gateway connection: a socket with an io_context of its own, used only
// by the thread that serves it.
//
// Every wait on the peer is one asynchronous operation run to completion
// under a deadline (once): Asio's synchronous reads ignore socket time-outs
// and could wait for ever. Answers go out synchronously (writeAll, see
// TimedTcp), also under a deadline. The listener reaches a connection from
// other threads only by posting into its io_context (cutIfIdle, cut), so
// every socket call stays on the connection's thread.
//
// The stream starts as plain TCP and can turn into TLS (our own TlsStream)
// on the same socket at any point (startTLS): right after the accept for a
// TLS listener, or after some plain lines for a protocol that upgrades in
// the middle (a control connection's AUTH TLS). Code that reads and writes goes through
// visit or once and so works the same before and after.
//
// A connection accepted on a unix-socket listener rides in the same socket
// object: to every call the connection makes (reads, writes, poll, close)
// Asio's TCP socket is only its descriptor. What only TCP has is not asked
// of it: remote() says "unix", and the peer is known by its credentials
// (peerCredentials).
//
// Connections that are not accepted by a Listener (a data connection that
// is connected out, or accepted one at a time on a listening socket of its
// own) are made the same way: open an acceptor on the connection's
// io_context, or connect its socket, inside once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "internal/net/asio.h"
#include "internal/net/log.h"
#include "internal/net/timed_tcp.h"
#include "internal/net/tls_stream.h"

namespace pelmora::net {

// The process at the other end of a unix-socket connection, as the kernel
// recorded it when that process connected.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Clock = std::chrono::steady_clock;
  using TLSStream = TlsStream;

  // name begins the connection's log lines; stopping, when given, is the
  // flag of the listener the connection belongs to.
  explicit Conn(std::string name, std::shared_ptr<const std::atomic<bool>> stopping = nullptr);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::string& name() const { return name_; }
  asio::io_context& ioc() { return ioc_; }
  // The socket under the stream (TCP or TLS): accepted into, connected, and
  // closed through this.
  tcp::socket& socket() { return lowest().socket(); }

  // The peer as "host:port" with the host in canonical form (IPv4 dotted,
  // also for an IPv4 client on a dual-stack listener; IPv6 in brackets);
  // nothing when the socket has no peer (it went away already).
  // "unix" for a unix-socket connection.
  std::optional<std::string> remote();

  // The client the listener counts this connection for (netutil::ClientKey:
  // an address, an IPv6 one by its /64), set once when it is accepted;
  // empty on a unix socket and for a peer that stands for many.
  const std::string& client() const { return client_; }
  void setClient(std::string key) { client_ = std::move(key); }

  // Whether the socket is a unix-domain one.
  bool unixSocket();
  // The peer's credentials (SO_PEERCRED) on a unix-socket connection; a
  // failure on any other socket, or when the kernel does not give them.
  Result<PeerCredentials> peerCredentials();

  bool tls() const { return tls_.has_value(); }

  // Calls f with the stream spoken now: the TimedTcp, or the TLS stream over
  // it once startTLS has run.
  template <class F>
  decltype(auto) visit(F&& f) {
    if (tls_) return f(*tls_);
    return f(*plain_);
  }

  // Runs one asynchronous operation to completion under a deadline:
  // start(stream, done) begins it on the stream spoken now, with done as its
  // completion handler (error, bytes). The deadline is one timer for the
  // whole operation rather than the stream's per-step timer: a read of a
  // large body is many TLS records, each its own socket read, and re-arming
  // a timer for each costs a system call. Past the deadline the socket is
  // closed and the operation ends with beast::error::timeout; after cut, with
  // operation_aborted.
  template <class Start>
  beast::error_code once(Clock::time_point deadline, Start&& start, size_t* bytes = nullptr) {
    return onceRaw(
        deadline, [&](auto&& done) { visit([&](auto& stream) { start(stream, done); }); }, bytes);
  }

  // once, but past the deadline the operation is cancelled and the socket
  // stays open, for a caller that still has a last word for its peer (FTP's
  // 421 to a client that never logged in). Still beast::error::timeout.
  template <class Start>
  beast::error_code onceLeavingOpen(Clock::time_point deadline, Start&& start, size_t* bytes = nullptr) {
    return onceRaw(
        deadline, [&](auto&& done) { visit([&](auto& stream) { start(stream, done); }); }, bytes, true);
  }

  // once for the wait that fills a phase, such as a kept-alive connection's
  // wait for its next request: the same bound, but the timer is not
  // cancelled when the operation ends. It stays armed, and when it fires
  // while a later deadline is being waited for, it is armed again at that
  // one; with no wait running it just lapses. A connection that goes from
  // request to request re-arms its timer about once per idle limit instead of
  // twice per request (each arming is a system call). Any other operation
  // (once, startTLS, close) takes the timer over as before.
  template <class Start>
  beast::error_code onceKeepingTimer(Clock::time_point deadline, Start&& start, size_t* bytes = nullptr) {
    if (killed_) return asio::error::operation_aborted;
    quietIfAsked();
    lowest().expires_never();
    KeptWait wait{deadline};
    kept_ = &wait;
    if (!keptArmed_ || keptAt_ > deadline) armKept(deadline);
    beast::error_code result = asio::error::operation_aborted;
    size_t n = 0;
    bool done = false;
    visit([&](auto& stream) {
      start(stream, [&](const beast::error_code& ec, size_t transferred) {
        result = ec;
        n = transferred;
        done = true;
      });
    });
    ioc_.restart();
    try {
      // The timer keeps the io_context busy: run until the operation is done.
      while (!done && ioc_.run_one() > 0) {
      }
    } catch (const std::exception& e) {
      logLine(name_ + ": connection: " + e.what());
    }
    kept_ = nullptr;
    if (!done) result = asio::error::operation_aborted;
    if (wait.timedOut && result) result = beast::error::timeout;
    if (bytes) *bytes = n;
    return result;
  }

  // Turns the connection into TLS, as the server, and runs the handshake
  // under the deadline. The context must outlive the connection.
  beast::error_code startTLS(asio::ssl::context& ctx, Clock::time_point deadline);
  // The same, with prepare called on the connection's own SSL object before
  // the handshake (per-connection settings that the shared context must not
  // carry).
  beast::error_code startTLS(asio::ssl::context& ctx, Clock::time_point deadline,
                             const std::function<void(SSL*)>& prepare);

  // The TLS handshake as the server (the stream turns into TLS at the first
  // call) taken as far as the peer's bytes so far allow, without waiting
  // for more of them: waits is set when the handshake needs the peer's next
  // flight, and the caller calls again once the socket is readable (a
  // parked connection holds no thread meanwhile). Waiting for room to send
  // is bounded by deadline; past it, or once cut, the call fails like
  // sync's.
  beast::error_code stepTLS(asio::ssl::context& ctx, Clock::time_point deadline, bool& waits);

  // Writes every byte of the buffers synchronously; fails with
  // beast::error::timeout when a write makes no progress until the deadline,
  // and with operation_aborted once cut.
  template <class Buffers>
  beast::error_code writeAll(const Buffers& buffers, Clock::time_point deadline) {
    return sync(deadline, [&](auto& stream, beast::error_code& ec) { asio::write(stream, buffers, ec); });
  }

  // Runs f(stream, ec) on the stream spoken now with its synchronous calls
  // (TimedTcp) bounded by deadline: for reads that mostly find their bytes
  // waiting (the rest of a request head, a body streaming in), where an
  // operation through the io_context would arm and cancel a timer and make
  // a reactor pass for every TLS record. A call that has to wait does so in
  // poll slices, so a cut shows within a quarter of a second; it fails with
  // beast::error::timeout once the deadline has passed and with
  // operation_aborted once cut. Work posted meanwhile (cutIfIdle) runs at the
  // next once, which is what it is for: a connection reading a request is
  // not idle.
  template <class F>
  beast::error_code sync(Clock::time_point deadline, F&& f) {
    if (killed_) return asio::error::operation_aborted;
    quietIfAsked();
    timed().syncLimits(deadline, &killed_);
    beast::error_code ec;
    visit([&](auto& stream) { f(stream, ec); });
    return ec;
  }

  // Whether a read now would find bytes without waiting: decrypted ones the
  // TLS layer holds, or some on the socket.
  bool readable();

  // Ends the connection. graceful, after an answer that ends it: the TLS
  // close alert, then a moment for the peer to read the answer before the
  // socket closes (a close with unread data would reset the connection and
  // could lose the answer).
  void close(bool graceful);

  // Waiting for the peer to begin something new (a request, a command): a
  // stop closes such a connection at once.
  void setIdle(bool idle) { idle_ = idle; }
  // The listener is stopping: finish what is in flight, begin nothing new.
  bool stopping() const { return stopping_ && stopping_->load(); }
  // Past the stop's grace period: every further operation fails.
  bool killed() const { return killed_; }

  // From any thread: close the socket if the connection is idle (cutIfIdle)
  // or in any case, failing every operation from then on (cut).
  void cutIfIdle();
  void cut();
  // From any thread: other is cut along with this one, at
  // once if this one is cut already. For a connection made on this one's
  // behalf that no listener knows (an FTP data connection), so that the
  // stop's cut ends the work on it too.
  void cutAlong(const std::shared_ptr<Conn>& other);

  // For a parking listener (listener.cpp), which keeps the socket in its
  // epoll set while a turn runs: askQuiet, from any thread, has onQuiet's
  // function run on the connection's own thread at its next read or write
  // (the one thread that may close the socket, so the function can still
  // name it by its descriptor).
  void onQuiet(std::function<void()> f) { quiet_ = std::move(f); }
  void askQuiet() { quietAsked_.store(true, std::memory_order_release); }
  void dropQuiet() { quietAsked_.store(false, std::memory_order_relaxed); }
  // The same at once, from the connection's own thread: for a turn that
  // will read what the peer keeps sending (an HTTP/2 session, whose reads
  // run inside one operation; a request body streaming in).
  void quietNow() {
    if (quiet_) quiet_();
  }

  // Whether the TLS layer holds bytes from the socket that a read would
  // return without the socket becoming readable again: decrypted ones not
  // yet read, or records read from the socket and not yet decrypted. A
  // parking listener (listener.h) must not park a connection while this
  // holds: it would wait for bytes it has already received.
  bool holdsUnread();

 private:
  template <class Start>
  beast::error_code onceRaw(Clock::time_point deadline, Start&& start, size_t* bytes, bool leaveOpen = false) {
    if (killed_) return asio::error::operation_aborted;
    quietIfAsked();
    beast::tcp_stream& low = lowest();
    low.expires_never();
    // The timer may still wait for a kept deadline (onceKeepingTimer):
    // setting it below cancels that wait.
    ++keptGeneration_;
    keptArmed_ = false;
    beast::error_code result = asio::error::operation_aborted;
    size_t n = 0;
    bool done = false;
    bool timedOut = false;
    deadline_.expires_at(deadline);
    deadline_.async_wait([&](const beast::error_code& ec) {
      if (ec || done) return;
      timedOut = true;
      beast::error_code ignored;
      if (leaveOpen)
        low.socket().cancel(ignored);
      else
        low.socket().close(ignored);
    });
    start([&](const beast::error_code& ec, size_t transferred) {
      result = ec;
      n = transferred;
      done = true;
      deadline_.cancel();
    });
    ioc_.restart();
    try {
      ioc_.run();
    } catch (const std::exception& e) {
      logLine(name_ + ": connection: " + e.what());
      result = asio::error::operation_aborted;
    }
    if (!done) result = asio::error::operation_aborted;
    if (timedOut && result) result = beast::error::timeout;
    if (bytes) *bytes = n;
    return result;
  }

  // The wait of onceKeepingTimer running now.
  struct KeptWait {
    Clock::time_point deadline;
    bool timedOut = false;
  };
  void armKept(Clock::time_point at) {
    keptArmed_ = true;
    keptAt_ = at;
    const uint64_t generation = ++keptGeneration_;
    deadline_.expires_at(at);
    deadline_.async_wait([this, generation](const beast::error_code& ec) { keptFired(ec, generation); });
  }
  void keptFired(const beast::error_code& ec, uint64_t generation);

  void quietIfAsked() {
    if (quietAsked_.load(std::memory_order_relaxed) && quiet_) {
      quietAsked_.store(false, std::memory_order_relaxed);
      quiet_();
    }
  }

  TimedTcp& timed() { return *plain_; }
  beast::tcp_stream& lowest() { return timed().next_layer(); }
  void closeSocket();

  const std::string name_;
  const std::shared_ptr<const std::atomic<bool>> stopping_;
  std::string client_;
  asio::io_context ioc_{1};
  // The deadline of the operation running now (see once).
  asio::steady_timer deadline_{ioc_};
  // The timer's kept wait (see onceKeepingTimer): whether one is pending,
  // when it fires, and a count that tells a superseded wait's handler from
  // the live one.
  bool keptArmed_ = false;
  Clock::time_point keptAt_{};
  uint64_t keptGeneration_ = 0;
  KeptWait* kept_ = nullptr;
  std::atomic<bool> idle_{true};
  std::function<void()> quiet_;
  std::atomic<bool> quietAsked_{false};
  std::atomic<bool> killed_{false};
  // Cut along with this one (cutAlong); guarded by alongMu_.
  std::mutex alongMu_;
  std::vector<std::weak_ptr<Conn>> along_;
  // The socket's layer, and the TLS stream over it once startTLS has run.
  std::optional<TimedTcp> plain_;
  std::optional<TLSStream> tls_;
};

}  // namespace pelmora::net
