/*
 * Turns a listening address into a running accept loop with one detached thread per connection.
 * Listen prepares the acceptor, then Run accepts one connection at a time, enters it in conns and
 * starts serveConn, which takes it out again when the handler ends. A stop sets the shared
 * stopping flag and closes the acceptor, which frees Run from its pending accept and leads it to
 * stopConnections. That function waits on cv until conns is empty or time runs out. All of them
 * hold State through shared_ptr, so a late connection thread can outlive the Listener.
 */
#include "internal/gateway/net/listener.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "internal/gateway/net/log.h"

namespace pelmora::gateway::net {

namespace {

using Clock = std::chrono::steady_clock;

// One line per this about refused connections or failing accepts, so a
// flood of connections does not become a flood of lines.
constexpr auto kRefusalLogEvery = std::chrono::seconds(10);

// Decides whether Run pauses and retries after a failed accept; an error not listed here ends Run
// with a failure.
bool transientAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

struct ParsedAddress {
  std::string host;  // "" for every address
  uint16_t port = 0;
};

// "host:port", "[v6]:port" or ":port".
Result<ParsedAddress> parseAddress(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // For "[::1]:80" close is 4, so the host is the 3 characters "::1" and rest is ":80".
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
  // Five digits keep v at 99999 or below, so the sum cannot overflow before the range check.
  if (port.size() > 5) return fail("invalid port " + std::string(port));
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port " + std::string(port));
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return fail("invalid port " + std::string(port));
  return ParsedAddress{std::string(host), static_cast<uint16_t>(v)};
}

}  // namespace

struct Listener::State {
  ListenerSettings settings;
  ConnHandler serve;
  asio::io_context acceptIoc{1};
  // Declared after acceptIoc so that it is destroyed first; an acceptor must not outlive its
  // io_context.
  tcp::acceptor acceptor{acceptIoc};
  uint16_t port = 0;
  // Shared with the connections, which read it as Conn::stopping.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);

  // Guards conns, and is the mutex that waits on cv use.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Conn>> conns;

  text::ThrottledLog refusals{kRefusalLogEvery};

  void throttledLog(const std::string& what) { refusals.write("refused", settings.name + ": " + what); }
};

namespace {

using State = Listener::State;

void serveConn(std::shared_ptr<State> st, std::shared_ptr<Conn> c) {
  // An exception leaving a thread's function would terminate the whole process.
  try {
    st->serve(*c);
  } catch (const std::exception& e) {
    logLine(st->settings.name + ": connection: " + e.what());
  } catch (...) {
    logLine(st->settings.name + ": connection: unknown failure");
  }
  beast::error_code ignored;
  // Closed before the erase, so an empty conns means that every served socket is closed too.
  c->socket().close(ignored);
  {
    std::lock_guard lock(st->mu);
    st->conns.erase(c);
  }
  st->cv.notify_all();
}

void requestStop(const std::shared_ptr<State>& st) {
  // Only the first caller sees false here, so the close is posted once. It is posted rather than
  // done directly because an acceptor is not safe to use from two threads, and the thread in Run
  // may be using it.
  if (st->stopping->exchange(true)) return;
  // Weakly, as for connections: a post that Run never picks up must not
  // keep the state alive through its own io_context.
  asio::post(st->acceptIoc, [w = std::weak_ptr<State>(st)] {
    beast::error_code ec;
    if (auto st = w.lock()) st->acceptor.close(ec);
  });
}

void stopConnections(const std::shared_ptr<State>& st) {
  std::unique_lock lock(st->mu);
  for (const auto& c : st->conns) c->cutIfIdle();
  auto deadline = Clock::now() + st->settings.shutdownGrace;
  // The wait releases mu, which lets serveConn erase its entry. No grace is spent once the set is
  // empty.
  if (st->cv.wait_until(lock, deadline, [&] { return st->conns.empty(); })) return;

  const size_t cut = st->conns.size();
  for (const auto& c : st->conns) c->cut();
  logLine(st->settings.name + ": grace period over, closing " + std::to_string(cut) + " connection" +
          (cut == 1 ? "" : "s"));
  // A handler busy away from its socket (a long pause between writes)
  // notices at its next operation; waiting for the last of them is bounded
  // so the daemon still ends.
  auto extra = std::min<std::chrono::milliseconds>(st->settings.shutdownGrace, std::chrono::seconds(5));
  // A grace of 30 s gives at most 35 s in total, one of 2 s at most 4 s.
  if (!st->cv.wait_until(lock, Clock::now() + extra, [&] { return st->conns.empty(); }))
    logLine(st->settings.name + ": " + std::to_string(st->conns.size()) +
            " connection(s) still busy after the grace period");
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address, ListenerSettings settings,
                                                   ConnHandler serve) {
  auto st = std::make_shared<State>();
  st->settings = std::move(settings);
  st->serve = std::move(serve);
  const std::string where = "listen tcp " + std::string(address);
  auto pa = parseAddress(address);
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
  // Must be set before bind; otherwise the socket might take IPv6 connections only, depending on
  // the system's default.
  if (dualStack) st->acceptor.set_option(asio::ip::v6_only(false), ec);
  st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  st->acceptor.bind(ep, ec);
  if (ec) return fail(where + ": bind: " + ec.message());
  st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + ": listen: " + ec.message());
  // Read back from the socket because a requested port 0 is replaced by the one the system picked.
  st->port = st->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Listener>(new Listener(std::move(st)));
}

// Closes the acceptor directly as well, since the posted close runs only inside Run. Run must have
// returned by now, and connection threads are not waited for.
Listener::~Listener() {
  requestStop(st_);
  beast::error_code ec;
  st_->acceptor.close(ec);
}

uint16_t Listener::port() const { return st_->port; }

size_t Listener::connections() const {
  std::lock_guard lock(st_->mu);
  return st_->conns.size();
}

void Listener::Shutdown() { requestStop(st_); }

Status Listener::Run(std::stop_token stop) {
  auto st = st_;
  // Fires at once if stop was already requested; the loop is then skipped and the shutdown below
  // still runs.
  std::stop_callback onStop(stop, [st] { requestStop(st); });
  Status result = ok();
  while (!st->stopping->load()) {
    auto conn = std::make_shared<Conn>(st->settings.name, st->stopping);
    beast::error_code ec = asio::error::operation_aborted;
    // Capturing ec by reference is sound because run() below returns only after this handler has
    // run.
    st->acceptor.async_accept(conn->socket(), [&](const beast::error_code& e) { ec = e; });
    // Once run() has run out of work the context counts as stopped, and without a restart the next
    // run() would return immediately.
    st->acceptIoc.restart();
    st->acceptIoc.run();
    if (ec) {
      // Checked before the error is classified: the abort caused by closing the acceptor is an
      // orderly stop, not a failure.
      if (st->stopping->load()) break;
      if (transientAcceptError(ec)) {
        st->throttledLog("accept: " + ec.message());
        // A lack of descriptors would fail the next accept just as fast, so the pause keeps the
        // loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      result = fail("accept tcp: " + ec.message());
      break;
    }
    {
      std::lock_guard lock(st->mu);
      if (st->conns.size() >= st->settings.maxConnections) {
        beast::error_code ignored;
        conn->socket().close(ignored);
        st->throttledLog("too many connections (" + std::to_string(st->settings.maxConnections) +
                         "): closed one at once");
        continue;
      }
      // Entered before the thread starts. A quick handler could otherwise erase first, and the
      // late insert would leave an entry that holds a slot and delays the stop.
      st->conns.insert(conn);
    }
    try {
      std::thread([st, conn] { serveConn(st, conn); }).detach();
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(st->mu);
        // No serveConn will run for this connection, so its slot is given back here.
        st->conns.erase(conn);
      }
      beast::error_code ignored;
      conn->socket().close(ignored);
      st->throttledLog(std::string("cannot start a connection thread: ") + e.what());
    }
  }
  beast::error_code ignored;
  // The loop can end before a posted close has run, or on an accept failure that posted none.
  // Closing here keeps new clients out during the grace period.
  st->acceptor.close(ignored);
  stopConnections(st);
  return result;
}

}  // namespace pelmora::gateway::net
