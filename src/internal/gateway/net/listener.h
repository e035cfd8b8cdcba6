// A TCP listener of the gateway: one acceptor thread, one thread per
// connection, a cap on how many it serves at once, and the graceful stop.
//
// Every protocol's listener is one of these; the protocol hands in what a
// connection thread does with its connection (serve), and nothing else of
// the accept loop differs between them.
//
// Limits: at most maxConnections connections are served at once; one past
// that is closed as soon as it is accepted, and a throttled line says so.
//
// Stopping: the listening socket closes at once, connections marked idle
// are closed, the others may finish within shutdownGrace (they see
// Conn::stopping and begin nothing new); whatever is still open then is cut,
// and Run waits a little longer (at most 5 s) for their threads to notice.
// The connections still there when Run returns are the stragglers
// (connections()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/gateway/net/conn.h"

namespace pelmora::gateway::net {

struct ListenerSettings {
  // Begins the listener's log lines ("webdav: ...").
  std::string name = "net";
  std::chrono::milliseconds shutdownGrace = std::chrono::seconds(30);
  size_t maxConnections = 1024;
};

// Runs on the connection's own thread, which ends when it returns (the
// socket is closed then if it is still open). Exceptions are caught and
// logged.
using ConnHandler = std::function<void(Conn&)>;

class Listener {
 public:
  // Binds address (":2078" for every address, IPv4 and IPv6 on one socket,
  // or every IPv4 address on a host without IPv6; "127.0.0.1:2302"; port 0
  // picks a free one) and listens.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address, ListenerSettings settings,
                                                  ConnHandler serve);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const;

  // Accepts on the calling thread until stop is requested or Shutdown is
  // called, then stops gracefully and returns once every connection has
  // ended (or been cut). Nothing after an orderly stop; an accept failure
  // otherwise (passing failures such as a lack of descriptors are logged,
  // throttled, and retried).
  Status Run(std::stop_token stop = {});

  // Starts the graceful stop; callable from any thread, any number of times.
  void Shutdown();

  // Connections being served now.
  size_t connections() const;

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace pelmora::gateway::net
