// The HTTP/1.1 server under every web listener of the gateway.
//
// One acceptor thread per listener and one thread per connection. A
// connection thread owns a small io_context and runs one socket operation at
// a time under a deadline (synchronous socket reads would ignore time-outs
// and could wait for ever), and it calls the handler itself: the file work of
// a request, switched to the account's identity, stays on that one thread.
//
// Limits: the request head must arrive within the header time-out and fit in
// maxHeaderBytes; a kept-alive connection may wait idleTimeout for its next
// request; a single read or write that makes no progress for stallTimeout
// ends the connection (a long transfer that keeps moving is never cut). At
// most maxConnections connections per listener are served at once; a
// connection past that is closed as soon as it is accepted.
//
// Stopping: the listening socket closes at once, connections waiting for a
// request are closed, requests in flight may finish within shutdownGrace;
// whatever is still open then is cut.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "internal/gateway/http/asio.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/http/tls.h"

namespace pelmora::gateway::http {

struct Settings {
  // Begins the server's log lines ("webdav: ...").
  std::string name = "http";
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(15);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(120);
  std::chrono::milliseconds shutdownGrace = std::chrono::seconds(30);
  size_t maxHeaderBytes = 65536;
  size_t maxConnections = 1024;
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
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;

  // Accepts and serves on the calling thread until stop is requested or
  // Shutdown is called, then stops gracefully and returns once every
  // connection has ended (or been cut). Nothing after an orderly stop; an
  // accept failure otherwise.
  Status Run(std::stop_token stop = {});

  // Starts the graceful stop; callable from any thread, any number of times.
  void Shutdown();

  // Connections being served now.
  size_t connections() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// An HTTPS listener on the certificate pair (with its own CertReloader)
// until stop: TLS 1.2 at least, ALPN http/1.1. The pair failing to load, or
// the address failing to bind, is returned at once.
Status Serve(std::stop_token stop, std::string_view address, const std::string& certFile,
             const std::string& keyFile, Handler handler, Settings settings = {});
// The same over plain TCP.
Status ServePlain(std::stop_token stop, std::string_view address, Handler handler, Settings settings = {});

// The most drain throws away.
inline constexpr uint64_t DrainLimit = 268435456;
// Gives the client 30 s more to send what is left of the body and throws
// away up to DrainLimit bytes of it, so that an answered request leaves the
// connection reusable. Errors are ignored.
void drain(ResponseWriter& w, Request& r);

// SIGTERM and SIGINT as a stop request. Make it on the main thread before
// any other thread starts: it blocks the two signals there (threads started
// afterwards inherit that) and waits for them on a thread of its own. The
// destructor ends that thread and restores the signal mask.
class SignalStop {
 public:
  SignalStop();
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  std::stop_token token() const { return src_.get_token(); }
  // Which signal arrived (0 while none).
  int signal() const { return sig_.load(); }

 private:
  std::stop_source src_;
  sigset_t old_{};
  std::atomic<bool> done_{false};
  std::atomic<int> sig_{0};
  std::thread waiter_;
};

// Raises the soft limit of open files to the hard one (a connection costs
// a few descriptors). Failure is not fatal and is ignored.
void raiseOpenFileLimit();

}  // namespace pelmora::gateway::http
