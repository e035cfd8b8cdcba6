#include "internal/net/listener.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/netutil/ip.h"
#include "internal/net/listener_state.h"
#include "internal/net/log.h"
#include "internal/net/threads.h"
#include "internal/net/worker_pool.h"

namespace pelmora::net {

namespace {

// How long the stop waits, after it has cut what outlived the grace, for
// those connections to end.
constexpr auto kCutWait = std::chrono::seconds(5);

bool transientAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

struct ParsedAddress {
  std::string host;  // "" for every address
  uint16_t port = 0;
  // An absolute path: a unix stream socket there (host and port unused).
  std::string unixPath;
};

// "host:port", "[v6]:port", ":port", or the absolute path of a unix socket.
Result<ParsedAddress> parseAddress(std::string_view address) {
  if (address.starts_with('/')) {
    if (address.size() >= sizeof(sockaddr_un::sun_path)) return fail("unix socket path too long");
    if (address.find('\0') != std::string_view::npos) return fail("invalid unix socket path");
    return ParsedAddress{.host = {}, .port = 0, .unixPath = std::string(address)};
  }
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return fail("missing port in address");
    port = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    // More than one colon without brackets is a bare IPv6 address.
    if (address.find(':') != colon) return fail("missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty()) return fail("missing port in address");
  if (port.size() > 5) return fail("invalid port " + std::string(port));
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port " + std::string(port));
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return fail("invalid port " + std::string(port));
  return ParsedAddress{.host = std::string(host), .port = static_cast<uint16_t>(v), .unixPath = {}};
}

}  // namespace

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

using State = Listener::State;

// Closes the listening socket (a unix one's file goes with it); from the
// acceptor's thread or once nothing accepts any more.
void closeAcceptor(State& st) {
  beast::error_code ec;
  st.acceptor.close(ec);
  if (st.unixPath.empty() || st.unixRemoved.exchange(true)) return;
  struct stat now {};
  if (::lstat(st.unixPath.c_str(), &now) == 0 && now.st_dev == st.unixDev && now.st_ino == st.unixIno)
    (void)::unlink(st.unixPath.c_str());
}

// Takes a connection out of the listener's counts. Called with its lock
// held.
void dropLocked(State& st, const std::shared_ptr<Conn>& c) {
  auto it = st.conns.find(c);
  if (it == st.conns.end()) return;
  if (!it->second.empty()) {
    auto n = st.perClient.find(it->second);
    if (n != st.perClient.end() && --n->second == 0) st.perClient.erase(n);
  }
  st.conns.erase(it);
}

}  // namespace

void forget(const std::shared_ptr<Listener::State>& st, const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lock(st->mu);
    dropLocked(*st, c);
  }
  st->cv.notify_all();
}

namespace {

void serveConn(std::shared_ptr<State> st, std::shared_ptr<Conn> c) {
  try {
    st->serve(*c);
  } catch (const std::exception& e) {
    logLine(st->settings.name + ": connection: " + e.what());
  } catch (...) {
    logLine(st->settings.name + ": connection: unknown failure");
  }
  beast::error_code ignored;
  c->socket().close(ignored);
  forget(st, c);
}

void requestStop(const std::shared_ptr<State>& st) {
  if (st->stopping->exchange(true)) return;
  if (st->pool) {
    // Every waiting worker wakes and ends; one busy with a connection ends
    // after its turn.
    const uint64_t one = 1;
    (void)!::write(st->pool->wakefd, &one, sizeof one);
  }
  // Weakly, as for connections: a post that Run never picks up must not
  // keep the state alive through its own io_context.
  asio::post(st->acceptIoc, [w = std::weak_ptr<State>(st)] {
    if (auto st = w.lock()) closeAcceptor(*st);
  });
}

void stopConnections(const std::shared_ptr<State>& st) {
  if (st->pool) closeParked(st);
  std::unique_lock lock(st->mu);
  for (const auto& [c, key] : st->conns) c->cutIfIdle();
  auto deadline = Clock::now() + st->settings.shutdownGrace;
  if (st->cv.wait_until(lock, deadline, [&] { return st->conns.empty(); })) return;

  const size_t cut = st->conns.size();
  for (const auto& [c, key] : st->conns) c->cut();
  logLine(st->settings.name + ": grace period over, closing " + std::to_string(cut) + " connection" +
          (cut == 1 ? "" : "s"));
  // A handler busy away from its socket (a long pause between writes, file
  // work) notices at its next operation; waiting for the last of them is
  // bounded so the daemon still ends. However short the grace (none for
  // FTP): a connection that is cut still gets its moment to end, or its
  // thread would run on while the process exits.
  if (!st->cv.wait_until(lock, Clock::now() + kCutWait, [&] { return st->conns.empty(); }))
    logLine(st->settings.name + ": " + std::to_string(st->conns.size()) +
            " connection(s) still busy after the grace period");
}

// The pool's waiting workers end at the stop's wake-up; a little time for
// them to do so, so that Run returns with the threads gone.
void awaitWorkers(const std::shared_ptr<State>& st) {
  if (!st->pool) return;
  std::unique_lock lock(st->mu);
  st->cv.wait_until(lock, Clock::now() + std::chrono::seconds(1), [&] { return st->pool->workers.load() == 0; });
}

// Joins the threads whose work is over (those of ended connections and
// workers are only unwinding by now) and detaches the stragglers'.
void joinThreads(const std::shared_ptr<State>& st) {
  const size_t left = st->threads.stop(Clock::now() + std::chrono::seconds(1));
  if (left > 0)
    logLine(st->settings.name + ": " + std::to_string(left) + " thread(s) still running at the end of the stop");
}

}  // namespace

namespace {

Status bindAndListen(State& st, std::string_view address);

std::shared_ptr<ThreadBudget> budgetOf(const ListenerSettings& s) {
  return s.threads ? s.threads : std::make_shared<ThreadBudget>(ThreadCapacity(s.maxConnections));
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address, ListenerSettings settings,
                                                   ConnHandler serve) {
  auto st = std::make_shared<State>();
  st->settings = std::move(settings);
  st->budget = budgetOf(st->settings);
  st->serve = std::move(serve);
  if (auto s = bindAndListen(*st, address); !s) return fail(s.error());
  return std::unique_ptr<Listener>(new Listener(std::move(st)));
}

Result<std::unique_ptr<Listener>> Listener::ListenParking(std::string_view address, ListenerSettings settings,
                                                          SessionOpener open) {
  auto st = std::make_shared<State>();
  st->settings = std::move(settings);
  st->budget = budgetOf(st->settings);
  st->open = std::move(open);
  if (auto s = makePool(*st); !s) return fail(wrap(s.error(), "listen tcp " + std::string(address)));
  if (auto s = bindAndListen(*st, address); !s) return fail(s.error());
  // The first workers wait from now on; the stop (or the destructor) ends
  // them.
  for (size_t i = 0; i < std::max<size_t>(1, st->settings.poolMinWorkers); ++i) {
    st->pool->workers.fetch_add(1);
    startWorker(st);
  }
  return std::unique_ptr<Listener>(new Listener(std::move(st)));
}

namespace {

// A unix stream socket at path, with the mode the process's umask gives
// it. A file already there is an error: the caller decides whether a stale
// one may go.
Status bindUnix(State& st, const std::string& path) {
  const std::string where = "listen unix " + path;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(where + ": socket: " + std::strerror(errno));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(where + ": bind: " + std::strerror(err));
  }
  struct stat made {};
  if (::listen(fd, SOMAXCONN) != 0 || ::lstat(path.c_str(), &made) != 0) {
    const int err = errno;
    ::close(fd);
    (void)::unlink(path.c_str());
    return fail(where + ": listen: " + std::strerror(err));
  }
  // The acceptor only hands the descriptor to accept (see conn.h).
  beast::error_code ec;
  st.acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    (void)::unlink(path.c_str());
    return fail(where + ": " + ec.message());
  }
  st.unixPath = path;
  st.unixDev = made.st_dev;
  st.unixIno = made.st_ino;
  return ok();
}

Status bindAndListen(State& stRef, std::string_view address) {
  State* st = &stRef;
  auto pa = parseAddress(address);
  if (pa && !pa->unixPath.empty()) return bindUnix(stRef, pa->unixPath);
  const std::string where = (address.starts_with('/') ? "listen unix " : "listen tcp ") + std::string(address);
  if (!pa) return fail(wrap(pa.error(), where));

  beast::error_code ec;
  tcp::endpoint ep;
  bool dualStack = false;
  if (pa->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), pa->port);
    dualStack = true;
  } else {
    auto addr = asio::ip::make_address(pa->host, ec);
    if (ec) return fail(where + ": invalid address " + pa->host);
    ep = tcp::endpoint(addr, pa->port);
  }
  st->acceptor.open(ep.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this host: every IPv4 address then.
    ep = tcp::endpoint(tcp::v4(), pa->port);
    dualStack = false;
    st->acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail(where + ": socket: " + ec.message());
  if (dualStack) st->acceptor.set_option(asio::ip::v6_only(false), ec);
  st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  st->acceptor.bind(ep, ec);
  if (ec) return fail(where + ": bind: " + ec.message());
  st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + ": listen: " + ec.message());
  st->port = st->acceptor.local_endpoint(ec).port();
  return ok();
}

}  // namespace

Listener::~Listener() {
  requestStop(st_);
  closeAcceptor(*st_);
}

uint16_t Listener::port() const { return st_->port; }

size_t Listener::connections() const {
  std::lock_guard lock(st_->mu);
  return st_->conns.size();
}

size_t Listener::parked() const {
  if (!st_->pool) return 0;
  std::lock_guard lock(st_->pool->mu);
  return st_->pool->parkedCount;
}

uint64_t Listener::strayWakes() const {
  if (!st_->pool) return 0;
  std::lock_guard lock(st_->pool->mu);
  return st_->pool->strayWakes;
}

size_t Listener::workers() const { return st_->pool ? st_->pool->workers.load() : 0; }

void Listener::Shutdown() { requestStop(st_); }

namespace {

// The client a connection counts for: its address, an IPv6 one by its /64;
// nothing on a unix socket, for a peer that stands for many, or once the
// peer has gone.
std::string clientOf(const ListenerSettings& s, Conn& c) {
  if (c.unixSocket()) return {};
  beast::error_code ec;
  auto ep = c.socket().remote_endpoint(ec);
  if (ec) return {};
  auto text = netutil::FromSockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
  auto ip = text ? netutil::ParseIP(*text) : std::nullopt;
  if (!ip || (s.standsForMany && s.standsForMany(*ip))) return {};
  return netutil::ClientKey(*ip);
}

// Counts a connection just accepted, or closes it at once when the listener
// or its client already holds as many as it may. The refusal line goes out
// without waiting: a socket this new has the whole send buffer free, and
// the acceptor never waits on a peer.
bool admit(State& st, const std::shared_ptr<Conn>& conn) {
  // Known to the connection whether or not it is counted here: the shares
  // its requests take later (HTTP/2 streams) are keyed by it too.
  conn->setClient(clientOf(st.settings, *conn));
  std::string client = st.settings.maxPerClient > 0 ? conn->client() : std::string();
  bool full = false;
  {
    std::lock_guard lock(st.mu);
    full = st.conns.size() >= st.settings.maxConnections;
    if (!full) {
      auto it = client.empty() ? st.perClient.end() : st.perClient.find(client);
      const bool shareTaken = it != st.perClient.end() && it->second >= st.settings.maxPerClient;
      if (!shareTaken) {
        if (!client.empty()) ++st.perClient[client];
        st.conns.emplace(conn, std::move(client));
        return true;
      }
    }
  }
  const std::string& line = st.settings.refusalLine;
  if (!full && !line.empty())
    (void)!::send(conn->socket().native_handle(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  beast::error_code ignored;
  conn->socket().close(ignored);
  if (full)
    st.throttledLog("too many connections (" + std::to_string(st.settings.maxConnections) + "): closed one at once");
  else
    st.throttledLog("too many connections from " + client + " (" + std::to_string(st.settings.maxPerClient) +
                        "): closed one at once",
                    "refused per client");
  return false;
}

}  // namespace

Status Listener::Run(std::stop_token stop) {
  auto st = st_;
  std::stop_callback onStop(stop, [st] { requestStop(st); });
  Status result = ok();
  while (!st->stopping->load()) {
    auto conn = std::make_shared<Conn>(st->settings.name, st->stopping);
    beast::error_code ec = asio::error::operation_aborted;
    bool accepted = false;
    st->acceptor.async_accept(conn->socket(), [&](const beast::error_code& e) {
      ec = e;
      accepted = true;
    });
    st->acceptIoc.restart();
    // The pool's looks (worker_pool.cpp, growIfStuck) run here between accepts.
    while (!accepted && st->acceptIoc.run_one() > 0) {
    }
    if (ec) {
      if (st->stopping->load()) break;
      if (transientAcceptError(ec)) {
        st->throttledLog("accept: " + ec.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      result = fail("accept tcp: " + ec.message());
      break;
    }
    if (!admit(*st, conn)) continue;
    {
      // Answers go out whole (a head with its body, TLS records gathered):
      // a small last segment must not wait for the peer's delayed ACK.
      beast::error_code ignored;
      conn->socket().set_option(tcp::no_delay(true), ignored);
    }
    if (st->pool) {
      // The peer's first bytes wake a worker: until then the connection
      // costs no thread.
      auto slot = std::make_shared<Slot>();
      slot->conn = conn;
      try {
        Opened o = st->open(*conn);
        slot->session = std::move(o.session);
        if (slot->session) {
          park(st, slot, o.firstBytesBy);
          continue;
        }
      } catch (const std::exception& e) {
        logLine(st->settings.name + ": connection: " + e.what());
      }
      finish(st, slot);
      continue;
    }
    std::string refused;
    if (!st->budget->take()) {
      refused = "no thread left for another connection (" + std::to_string(st->budget->capacity()) + ")";
    } else {
      try {
        st->threads.start([st, conn] {
          serveConn(st, conn);
          st->budget->give();
        });
        continue;
      } catch (const std::exception& e) {
        st->budget->give();
        refused = std::string("cannot start a connection thread: ") + e.what();
      }
    }
    {
      std::lock_guard lock(st->mu);
      dropLocked(*st, conn);
    }
    beast::error_code ignored;
    conn->socket().close(ignored);
    st->throttledLog(refused, "threads");
  }
  closeAcceptor(*st);
  stopConnections(st);
  awaitWorkers(st);
  joinThreads(st);
  return result;
}

}  // namespace pelmora::net
