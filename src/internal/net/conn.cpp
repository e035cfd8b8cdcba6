#include "internal/net/conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/netutil/ip.h"

namespace pelmora::net {

namespace {

// How long a closing connection waits for the peer to see the answer
// before the socket goes away.
constexpr auto kLinger = std::chrono::milliseconds(500);

}  // namespace

Conn::Conn(std::string name, std::shared_ptr<const std::atomic<bool>> stopping)
    : name_(std::move(name)), stopping_(std::move(stopping)) {
  plain_.emplace(tcp::socket(ioc_));
}

bool Conn::unixSocket() {
  int domain = 0;
  socklen_t len = sizeof(domain);
  return ::getsockopt(socket().native_handle(), SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

Result<PeerCredentials> Conn::peerCredentials() {
  if (!socket().is_open()) return fail("peer credentials: the connection is closed");
  if (!unixSocket()) return fail("peer credentials: not a unix-socket connection");
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket().native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return fail(std::string("peer credentials: ") + std::strerror(errno));
  return PeerCredentials{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid};
}

std::optional<std::string> Conn::remote() {
  if (unixSocket()) return "unix";
  beast::error_code ec;
  auto ep = socket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  auto host = netutil::FromSockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
  std::string h = host ? *host : ep.address().to_string();
  std::string port = std::to_string(ep.port());
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + port;
  return h + ":" + port;
}

beast::error_code Conn::startTLS(asio::ssl::context& ctx, Clock::time_point deadline) {
  return startTLS(ctx, deadline, {});
}

beast::error_code Conn::startTLS(asio::ssl::context& ctx, Clock::time_point deadline,
                                 const std::function<void(SSL*)>& prepare) {
  if (tls_) return asio::error::already_connected;
  // The TLS stream speaks over the TCP layer as it is: the socket, and
  // whatever the peer sent that nobody has read yet, stay where they are.
  tls_.emplace(*plain_, ctx);
  if (!tls_->valid()) return asio::error::no_memory;
  if (prepare) prepare(tls_->native_handle());
  return onceRaw(
      deadline,
      [&](auto&& done) {
        tls_->async_handshake(asio::ssl::stream_base::server,
                              [done](const beast::error_code& e) mutable { done(e, 0); });
      },
      nullptr);
}

beast::error_code Conn::stepTLS(asio::ssl::context& ctx, Clock::time_point deadline, bool& waits) {
  waits = false;
  if (killed_) return asio::error::operation_aborted;
  if (Clock::now() >= deadline) return beast::error::timeout;
  if (!tls_) {
    tls_.emplace(*plain_, ctx);
    if (!tls_->valid()) return asio::error::no_memory;
  }
  timed().syncLimits(deadline, &killed_);
  beast::error_code ec;
  while (true) {
    bool wantWrite = false;
    if (tls_->handshakeNow(wantWrite, ec)) return ec;
    if (!wantWrite) {
      waits = true;
      return {};
    }
    if (!timed().wait(POLLOUT, ec)) return ec;
  }
}

void Conn::close(bool graceful) {
  beast::error_code ec;
  beast::tcp_stream& low = lowest();
  if (graceful && !killed_) {
    if (tls_) {
      (void)onceRaw(
          Clock::now() + kLinger,
          [&](auto&& done) { tls_->async_shutdown([done](const beast::error_code& e) mutable { done(e, 0); }); },
          nullptr);
    }
    low.socket().shutdown(tcp::socket::shutdown_send, ec);
    auto until = Clock::now() + kLinger;
    std::array<char, 4096> scratch;
    while (!killed_ && Clock::now() < until) {
      auto e = onceRaw(
          until, [&](auto&& done) { low.async_read_some(asio::buffer(scratch), done); }, nullptr);
      if (e) break;
    }
  }
  low.socket().close(ec);
}

void Conn::keptFired(const beast::error_code& ec, uint64_t generation) {
  if (generation != keptGeneration_) return;
  keptArmed_ = false;
  if (ec || !kept_) return;
  if (Clock::now() < kept_->deadline) return armKept(kept_->deadline);
  kept_->timedOut = true;
  beast::error_code ignored;
  lowest().socket().close(ignored);
}

bool Conn::readable() {
  if (tls_ && tls_->pending()) return true;
  pollfd p{.fd = socket().native_handle(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool Conn::holdsUnread() {
  if (!tls_) return false;
  // OpenSSL reads ahead into a buffer of its own: what it holds, decrypted
  // or still a record, is gone from the socket.
  return SSL_has_pending(tls_->native_handle()) == 1;
}

void Conn::closeSocket() {
  beast::error_code ec;
  socket().close(ec);
}

// The posted work holds the connection weakly: work that never runs (its
// thread already ended) must not keep the connection, and with it its own
// io_context, alive in a cycle.
void Conn::cutIfIdle() {
  asio::post(ioc_, [w = weak_from_this()] {
    if (auto c = w.lock(); c && c->idle_) c->closeSocket();
  });
}

void Conn::cut() {
  killed_ = true;
  asio::post(ioc_, [w = weak_from_this()] {
    if (auto c = w.lock()) c->closeSocket();
  });
  std::vector<std::weak_ptr<Conn>> along;
  {
    std::lock_guard lock(alongMu_);
    along.swap(along_);
  }
  for (const auto& w : along)
    if (auto c = w.lock()) c->cut();
}

void Conn::cutAlong(const std::shared_ptr<Conn>& other) {
  {
    std::lock_guard lock(alongMu_);
    // cut sets the flag before it takes the list: either it finds other
    // there, or other is cut here.
    if (!killed_) {
      std::erase_if(along_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
      along_.push_back(other);
      return;
    }
  }
  other->cut();
}

}  // namespace pelmora::net
