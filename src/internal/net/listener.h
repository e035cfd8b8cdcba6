// A listener (TCP, or a unix stream socket) of a daemon: one acceptor
// thread, a cap on how many connections it serves at once, and the graceful
// stop; the connections are served in one of two ways.
//
// Every protocol's listener is one of these; the protocol hands in what is
// done with a connection, and nothing else of the accept loop differs
// between them:
// - Listen: a thread per connection, which runs the protocol's handler
//   (serve) and ends with it. For protocols whose connections hold a thread
//   anyway (an FTP control connection with its data connections).
// - ListenParking: a pool of worker threads, and a connection holds one only
//   while it has work. Between its turns a connection waiting for its peer
//   (a kept-alive HTTP connection between requests) is parked in the
//   listener's epoll set with the deadline its session gave, and costs no
//   thread; when it becomes readable, the worker that wakes from epoll_wait
//   runs the session's next turn itself (no hand-off, no second wake-up),
//   parks the connection again or ends it, and goes back to waiting. A
//   parked connection whose deadline passes is closed.
//
//   A wake takes every connection that is readable then (up to a batch):
//   the worker serves the first and puts the others in the pool's ready
//   queue, which every worker takes from before it waits again; should the
//   worker that queued them be held by its turn while another waits with
//   nothing, the acceptor wakes that one for them (worker_pool.h). A socket
//   stays in the epoll set, edge-triggered, from its first park to its
//   close, so that parking it again costs no system call; the events it
//   raises while in a turn (a body or HTTP/2 frames coming in) are not
//   wake-ups, and the set looks at the socket again when it parks.
//
// Identities in the pool: one turn runs wholly on one worker, so the file
// work of a request (under RunAs) stays on the thread that switched. Workers
// are started only by root threads that never switch: the first ones by
// ListenParking's caller, the rest by the acceptor thread. A worker whose
// thread could not get back to root (ThreadRetired) ends after its turn and
// never takes another connection.
//
// Growing: the pool grows while its workers are held by connections that do
// not move, never merely because they are busy (worker_pool.h).
//
// Threads: every thread of the listener but the acceptor (connection
// threads, workers, and the HTTP/2 stream threads its connections start)
// holds a place in one ThreadBudget; a connection that would need a thread
// past it is closed, the pool stops growing, and a stream is refused.
//
// Limits: at most maxConnections connections (parked ones count) are served
// at once, and at most maxPerClient of them for one client; one past either
// is closed as soon as it is accepted (one past its client's share told
// refusalLine first, when there is one), and a throttled line says so.
//
// Stopping: the listening socket closes at once, parked connections and
// connections marked idle are closed, the others may finish within
// shutdownGrace (they see Conn::stopping and begin nothing new); whatever is
// still open then is cut, and Run waits a little longer (at most 5 s, even
// with no grace at all) for their threads to notice. Run then joins the
// threads of the connections that ended and the pool's workers, so that what
// they free last (a connection's TLS objects, OpenSSL's per-thread state) is
// freed before Run returns and never under the process's exit. The
// connections still there when Run returns are the stragglers
// (connections()); their threads are left running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/netutil/ip.h"
#include "internal/net/conn.h"
#include "internal/net/threads.h"

namespace pelmora::net {

struct ListenerSettings {
  // Begins the listener's log lines ("webdav: ...").
  std::string name = "net";
  std::chrono::milliseconds shutdownGrace = std::chrono::seconds(30);
  size_t maxConnections = 1024;
  // Connections at once from one client (netutil::ClientKey: an address, an
  // IPv6 one by its /64), so that one client cannot take every place; 0
  // counts none. Unix-socket connections are not counted.
  size_t maxPerClient = 0;
  // Peers that stand for many clients (trusted proxies; asked at each
  // accept, so a list read again meanwhile holds): their connections count
  // only towards maxConnections. Nothing: every peer is one client.
  std::function<bool(const netutil::IP&)> standsForMany{};
  // The listener's threads (connection threads or workers) and those its
  // connections start (HTTP/2 streams) together; nothing: a budget of the
  // listener's own of ThreadCapacity(maxConnections).
  std::shared_ptr<ThreadBudget> threads{};
  // Sent, as it stands, to a connection refused by maxPerClient before it is
  // closed (FTP's 421 line); nothing when empty.
  std::string refusalLine{};
  // The worker pool of ListenParking: the workers kept however quiet the
  // listener is, and how long a worker beyond those may wait for work
  // before it ends.
  size_t poolMinWorkers = 2;
  std::chrono::milliseconds poolIdleExit = std::chrono::seconds(30);
};

// The CPUs the process may run on (its affinity), at least 1.
size_t UsableCpus();

// Runs on the connection's own thread, which ends when it returns (the
// socket is closed then if it is still open). Exceptions are caught and
// logged.
using ConnHandler = std::function<void(Conn&)>;

// A connection's protocol state between its turns on the workers of a
// parking listener.
class Resumable {
 public:
  virtual ~Resumable() = default;
  // Runs on a worker thread when the connection is readable (the first time
  // once the peer has sent something after the accept). Serves what there is
  // and returns when the connection would wait for its peer with nothing
  // left unread, neither in the session's buffers nor in the connection's
  // (Conn::holdsUnread): the deadline until which it may stay parked. Nothing
  // once the connection has ended. Exceptions are caught and logged, and end
  // the connection.
  virtual std::optional<Conn::Clock::time_point> resume() = 0;
};

// What a parking listener makes of a connection it accepted: its session,
// and until when the peer may take to send its first bytes.
struct Opened {
  std::unique_ptr<Resumable> session;
  Conn::Clock::time_point firstBytesBy;
};
// Runs on the acceptor thread for each accepted connection: keep it to
// building the session (no waiting on the peer).
using SessionOpener = std::function<Opened(Conn&)>;

class Listener {
 public:
  // Binds address (":2078" for every address, IPv4 and IPv6 on one socket,
  // or every IPv4 address on a host without IPv6; "127.0.0.1:2302"; port 0
  // picks a free one) and listens. An absolute path ("/run/pelmora/x.sock")
  // is a unix stream socket made there, with the mode the umask gives; a
  // file already at the path fails the bind (removing a stale one is the
  // caller's choice). Closing the listener removes the socket file.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address, ListenerSettings settings,
                                                  ConnHandler serve);
  // The same address rules; the connections are served by the worker pool
  // (see the top of this file), their sessions made by open.
  static Result<std::unique_ptr<Listener>> ListenParking(std::string_view address, ListenerSettings settings,
                                                         SessionOpener open);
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
  // Connections parked now (ListenParking), and the pool's worker threads.
  size_t parked() const;
  size_t workers() const;
  // Wake-ups of a worker, so far, for a connection that was in the middle
  // of its turn (its peer sent more meanwhile): work done for nothing.
  uint64_t strayWakes() const;

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace pelmora::net
