// The HTTP/1.1 server under every web listener of the gateway.
//
// The listener and its connections are the gateway's connection layer
// (internal/net/): one acceptor thread, a pool of worker threads, the cap per
// listener and the graceful stop. A kept-alive connection between requests
// is parked in the listener's epoll set and holds no thread; the worker that
// finds it readable reads the request and calls the handler itself, so the
// whole of one request, and the file work switched to the account's
// identity, stays on that one thread. The TLS handshake is served the same
// way, a flight per turn, parked in between. An HTTP/2 connection keeps the
// worker that finished its handshake until it ends (its streams run on the
// listener's pool of stream threads, see h2_session.h).
//
// Limits: the request head must arrive within the header time-out and fit in
// maxHeaderBytes (431 otherwise); a kept-alive connection may wait
// idleTimeout for its next request once one of its requests has
// authenticated, and the header time-out before that (net/authenticated.h); a single read or write that makes no
// progress for stallTimeout ends the connection (a long transfer that keeps
// moving is never cut). At most maxConnections connections per listener are
// served at once, at most maxPerClient of them for one client; a connection
// past either is closed as soon as it is accepted.
//
// Stopping: the listening socket closes at once, connections waiting for a
// request are closed, requests in flight may finish within shutdownGrace;
// whatever is still open then is cut.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "internal/gateway/http/asio.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/http/tls.h"
#include "internal/net/listener.h"

namespace pelmora::gateway::http {

struct Settings {
  // Begins the server's log lines ("webdav: ...").
  std::string name = "http";
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(15);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // Whether a connection that has carried no authenticated request yet
  // idles only headerTimeout (net/authenticated.h). Off behind nginx, whose
  // kept-alive connections carry the requests of every client.
  bool shortIdleUntilAuthenticated = true;
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(120);
  std::chrono::milliseconds shutdownGrace = std::chrono::seconds(30);
  size_t maxHeaderBytes = 65536;
  size_t maxConnections = 1024;
  // Connections at once from one client (an address, an IPv6 one by its
  // /64): well below the cap, so that one client cannot turn every other
  // away; 0 counts none.
  size_t maxPerClient = 64;
  // As net::ListenerSettings::standsForMany: peers (trusted proxies) not
  // counted per client.
  std::function<bool(const netutil::IP&)> standsForMany{};
  // HTTP/2 (see h2_session.h): requests at once on one connection, and
  // stream threads at once on the whole listener. 100 is what browsers and
  // Go's client expect; 1,024 threads match what the connection cap allows
  // HTTP/1.1, so a listener runs no more handlers over HTTP/2 than over
  // HTTP/1.1 at its busiest. They share the listener's thread budget with
  // its workers (net/threads.h), so the listener's threads stay near its
  // connection cap in all.
  size_t h2MaxStreams = 100;
  size_t h2MaxStreamThreads = 1024;
  // Of those stream threads, what one client (an address, an IPv6 one by
  // its /64) holds at once across its connections, an eighth, and what one
  // account holds across its addresses once its requests have
  // authenticated, a quarter: one tenant at its shares leaves the others
  // served. A client past its share has its new streams refused
  // (REFUSED_STREAM); an account past its share gets the protocol's busy
  // answer. 0 counts none.
  size_t h2StreamThreadsPerClient = 128;
  size_t h2StreamThreadsPerAccount = 256;
  // How often Serve's certificate reloader looks at the pair again.
  std::chrono::milliseconds certLookInterval = DefaultCertLookInterval;
};

class Server {
 public:
  // Binds address (":2078" for every address, IPv4 and IPv6 on one socket;
  // "127.0.0.1:2302"; port 0 picks a free one) and listens. With tls the
  // connections speak TLS with that context.
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, Handler handler, Settings settings,
                                                std::shared_ptr<asio::ssl::context> tls = nullptr);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return listener_->port(); }

  // Accepts and serves on the calling thread until stop is requested or
  // Shutdown is called, then stops gracefully and returns once every
  // connection has ended (or been cut). Nothing after an orderly stop; an
  // accept failure otherwise.
  Status Run(std::stop_token stop = {}) { return listener_->Run(stop); }

  // Starts the graceful stop; callable from any thread, any number of times.
  void Shutdown() { listener_->Shutdown(); }

  // Connections being served now.
  size_t connections() const { return listener_->connections(); }
  // The worker threads of the connection pool now (it grows under load and
  // shrinks again once workers wait without work).
  size_t workers() const { return listener_->workers(); }
  // As net::Listener::strayWakes.
  uint64_t strayWakes() const { return listener_->strayWakes(); }

 private:
  explicit Server(std::unique_ptr<net::Listener> l) : listener_(std::move(l)) {}
  std::unique_ptr<net::Listener> listener_;
};

// The certificate pair a TLS listener serves.
struct CertFiles {
  std::string certFile;
  std::string keyFile;
};

struct ServeOptions {
  Settings settings{};
  // TLS on this pair (TLS 1.2 at least, ALPN h2 then http/1.1), through a
  // CertReloader of the listener's own; plain TCP without.
  std::optional<CertFiles> tls{};
  // Told the bound port before the first connection is accepted.
  std::function<void(uint16_t port)> onListening{};
  // When set, the connections still open after the stop (cut, or busy away
  // from their socket) are added to it.
  std::atomic<size_t>* stragglers = nullptr;
};

// A listener on address, served until stop. The pair failing to load (an
// error marked ErrCertUnavailable) or the address failing to bind is
// returned at once, before anything listens or onListening is told.
Status Serve(std::stop_token stop, std::string_view address, Handler handler, ServeOptions options = {});

// Serve in plain HTTP/1.1, whatever options.tls says: the local listener
// behind nginx, which terminates TLS itself.
Status ServePlain(std::stop_token stop, std::string_view address, Handler handler, ServeOptions options = {});

// The most drain throws away.
inline constexpr uint64_t DrainLimit = 268435456;
// Gives the client 30 s more to send what is left of the body and throws
// away up to DrainLimit bytes of it, so that an answered request leaves the
// connection reusable. Errors are ignored.
void drain(ResponseWriter& w, Request& r);

}  // namespace pelmora::gateway::http
