#include "internal/gateway/ftp/passive.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "core/file.h"
#include "internal/gateway/http/message.h"
#include "internal/net/conn.h"

namespace pelmora::gateway::ftp {

namespace {

using Clock = std::chrono::steady_clock;
using net::asio::ip::tcp;
namespace asio = net::asio;
namespace beast = net::beast;

std::error_code ioError() { return std::make_error_code(std::errc::io_error); }

// One count down, the entry gone at 0.
void giveBack(std::unordered_map<std::string, size_t>& m, const std::string& key) {
  auto it = m.find(key);
  if (it != m.end() && --it->second == 0) m.erase(it);
}

}  // namespace

PassiveShares::Place& PassiveShares::Place::operator=(Place&& o) noexcept {
  if (this == &o) return *this;
  release();
  of_ = std::move(o.of_);
  client_ = std::move(o.client_);
  account_ = std::move(o.account_);
  o.of_.reset();
  return *this;
}

void PassiveShares::Place::release() {
  if (!of_) return;
  {
    std::lock_guard lock(of_->mu_);
    giveBack(of_->clients_, client_);
    giveBack(of_->accounts_, account_);
  }
  of_.reset();
}

std::optional<PassiveShares::Place> PassiveShares::take(const std::shared_ptr<PassiveShares>& s,
                                                        const std::string& client, const std::string& account) {
  std::lock_guard lock(s->mu_);
  size_t& byClient = s->clients_[client];
  size_t& byAccount = s->accounts_[account];
  if (s->share_ > 0 && (byClient >= s->share_ || byAccount >= s->share_)) {
    if (byClient == 0) s->clients_.erase(client);
    if (byAccount == 0) s->accounts_.erase(account);
    return std::nullopt;
  }
  ++byClient;
  ++byAccount;
  Place p;
  p.of_ = s;
  p.client_ = client;
  p.account_ = account;
  return p;
}

void Passive::close() {
  std::lock_guard lock(mu);
  closeLocked();
}

void Passive::closeLocked() {
  if (closed) return;
  beast::error_code ec;
  if (acceptor) acceptor->close(ec);
  closed = true;
  place.release();
}

bool Passive::open() {
  std::lock_guard lock(mu);
  return !closed;
}

std::shared_ptr<net::Conn> Passive::release() {
  std::lock_guard lock(mu);
  closeLocked();
  acceptor.reset();
  return std::move(conn);
}

FTP::Sweeper::Sweeper(std::chrono::milliseconds idle)
    : tick_(std::clamp<std::chrono::milliseconds>(idle / 3, std::chrono::milliseconds(10), std::chrono::seconds(1))),
      thread_([this](std::stop_token st) { run(st); }) {}

FTP::Sweeper::~Sweeper() {
  thread_.request_stop();
  cv_.notify_all();
}

void FTP::Sweeper::add(const std::shared_ptr<Passive>& p) {
  std::lock_guard lock(mu_);
  slots_.push_back(p);
}

void FTP::Sweeper::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    cv_.wait_for(lock, st, tick_, [] { return false; });
    const auto now = Clock::now();
    std::erase_if(slots_, [&](const std::weak_ptr<Passive>& w) {
      auto p = w.lock();
      if (!p) return true;
      std::lock_guard pl(p->mu);
      if (!p->taken && !p->closed && now >= p->expires) p->closeLocked();
      return p->taken || p->closed;
    });
  }
}

std::shared_ptr<Passive> openPassive(net::Conn& control, const asio::ip::address& addr, uint16_t from, uint16_t to,
                                     std::chrono::milliseconds idle) {
  auto p = std::make_shared<Passive>();
  p->conn = std::make_shared<net::Conn>("ftp");
  // The stop's cut of this session ends its transfer as well.
  control.cutAlong(p->conn);
  p->acceptor.emplace(p->conn->ioc());
  const bool any = from == 0 && to == 0;
  const uint32_t n = any ? 1 : uint32_t(to) - uint32_t(from) + 1;
  thread_local std::mt19937 rng{std::random_device{}()};
  const uint32_t start = std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t port = any ? 0 : static_cast<uint16_t>(from + (start + i) % n);
    tcp::endpoint ep(addr, port);
    beast::error_code ec;
    tcp::acceptor& acc = *p->acceptor;
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) p->port = acc.local_endpoint(ec).port();
    if (!ec) {
      p->expires = Clock::now() + idle;
      return p;
    }
    beast::error_code ignored;
    acc.close(ignored);
  }
  return nullptr;
}

Result<std::shared_ptr<net::Conn>> acceptData(const std::shared_ptr<Passive>& p, const std::string& host,
                                              asio::ssl::context& tls, const Timeouts& t) {
  {
    std::lock_guard lock(p->mu);
    if (p->closed) return fail("no passive connection");
    p->taken = true;
  }
  struct Closer {
    Passive& p;
    ~Closer() { p.close(); }
  } closer{*p};

  tcp::acceptor& acc = *p->acceptor;
  tcp::socket& sock = p->conn->socket();
  const auto deadline = Clock::now() + t.dataAccept;
  beast::error_code ec;
  acc.non_blocking(true, ec);
  for (;;) {
    if (p->conn->killed()) return fail("accept: cut");
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("accept: timed out");
    pollfd pfd{.fd = acc.native_handle(), .events = POLLIN, .revents = 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 250)));
    if (r < 0 && errno != EINTR) return fail(std::string("accept: ") + errnoText(errno));
    if (r <= 0) continue;
    acc.accept(sock, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) return fail("accept: " + ec.message());
    auto remote = p->conn->remote();
    if (remote && http::hostOf(*remote) == host) break;
    // Someone else found the port: only the client itself may connect.
    beast::error_code ignored;
    sock.close(ignored);
  }
  std::shared_ptr<net::Conn> d = p->release();
  sock.set_option(tcp::no_delay(true), ec);
  // No session tickets on a data connection: clients resume the control
  // connection's session, and a ticket an uploading client never reads
  // would make its close a reset that can cut off the end of the upload.
  auto noTickets = [](SSL* ssl) { SSL_set_num_tickets(ssl, 0); };
  if (auto hs = d->startTLS(tls, Clock::now() + t.handshake, noTickets); hs) {
    // The socket moved into the TLS stream: sock names the plain stream's,
    // which is gone.
    beast::error_code ignored;
    d->socket().close(ignored);
    return fail("data connection handshake: " + hs.message());
  }
  return d;
}

Sink dataSink(net::Conn& d, std::chrono::milliseconds stall) {
  return [&d, stall](std::span<const char> data) -> IoResult {
    auto ec = d.writeAll(asio::buffer(data.data(), data.size()), Clock::now() + stall);
    if (ec) return {0, ioError()};
    return {data.size(), {}};
  };
}

// Reads synchronously, as the answers are written: a large upload is many
// TLS records, and a trip through the io_context with a timer for each costs
// more than the record. A read that waits longer than the stall limit fails,
// and so does one the stop cuts.
Source dataSource(net::Conn& d, std::chrono::milliseconds stall) {
  return [&d, stall](std::span<char> buf) -> IoResult {
    size_t got = 0;
    beast::error_code ec = d.sync(Clock::now() + stall, [&](auto& s, beast::error_code& e) {
      got = s.read_some(asio::buffer(buf.data(), buf.size()), e);
    });
    // Data connections are always TLS (PROT P is required), so an upload
    // ends with the client's close_notify. A close without one is a cut
    // like a reset: the peer went away (or someone forged its FIN) in the
    // middle, and what arrived must not pass for the whole file.
    if (ec && ec != asio::error::eof) return {got, ioError()};
    return {got, {}};
  };
}

}  // namespace pelmora::gateway::ftp
