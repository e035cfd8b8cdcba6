// The HTTP/2 side of a TLS connection that chose "h2" by ALPN: libnghttp2
// does the framing, HPACK and flow control; this session turns its streams
// into the same Request and ResponseWriter the HTTP/1.1 loop hands to a
// handler, so no handler knows which of the two carried its request.
//
// Threads. The session itself belongs to the connection's thread, which
// feeds it the bytes read (receive) and sends what it produces (produce),
// and never switches identity. Each request's handler runs on a thread of
// the listener's StreamThreads, taken for that stream alone: it starts the
// task as root and does the stream's file work there under RunAs, as over
// HTTP/1.1, and goes back to the pool after it unless it was retired. A
// stream thread never touches the nghttp2 session: what it needs done there
// goes through the post hook to the connection's thread.
//
// Bounded hand-over, so no peer can make the daemon buffer without limit:
// - Request DATA waits in the stream's queue. WINDOW_UPDATE is not sent
//   automatically: a stream's window reopens only as its handler reads, so
//   a stream holds at most H2StreamWindow unread bytes, and a connection at
//   most H2ConnectionWindow across its streams.
// - Answer bytes wait in a ring of H2AnswerQueue per stream (no larger than
//   a declared body); the handler's write blocks until half of it is free
//   (the stream is reset when the peer takes no byte for the stall limit),
//   so the bytes cross over in large pieces, and the frame source defers
//   while it is empty and is resumed by the next write. DATA frames are cut
//   from the ring straight into what produce gives (no copy into nghttp2's
//   frame buffer), and a file sent with writeFile is read straight into the
//   ring (no copy from a buffer of the handler's): a download's bytes are
//   copied once between the file and TLS.
// - At most Settings::h2MaxStreams requests run at once on a connection
//   (also SETTINGS_MAX_CONCURRENT_STREAMS) and at most
//   Settings::h2MaxStreamThreads stream threads on the whole listener, which
//   share the listener's thread budget with its workers (net/threads.h); of
//   those, one client (the connection's net::Conn::client) holds at most
//   Settings::h2StreamThreadsPerClient across its connections, counted when
//   the stream is accepted, before a thread starts for it. A stream past any
//   of these is refused with REFUSED_STREAM at once, which clients retry.
//   Not a stream within the client's SETTINGS_MAX_CONCURRENT_STREAMS (or
//   its share) that finds the slots taken by tasks of streams already closed
//   on its connection (an answer ends with its last byte, before its task
//   has wound down, and the client opens the next at once): it waits for
//   one of those tasks, at most the stall limit, since only load would have
//   refused it.
//   A thread still busy with a stream the peer reset counts until it ends,
//   so opening and resetting streams quickly cannot pile up threads; the
//   reset rate itself is limited by nghttp2 (GOAWAY past a burst of
//   H2ResetBurst, refilled at H2ResetRate a second).
// - Once its request has authenticated, an account holds at most
//   Settings::h2StreamThreadsPerAccount of the listener's stream threads
//   across its addresses (net/account_share.h): past that the protocol
//   answers busy.
// - Request headers past Settings::maxHeaderBytes (name, value and 32 bytes
//   per field, as SETTINGS_MAX_HEADER_LIST_SIZE counts them) get 431.
//
// Requests: "Host" is set from ":authority"; target, path and rawQuery come
// from ":path"; version is 20; contentLength is the content-length field, 0
// when the HEADERS ended the stream, else -1. Expect: 100-continue gets the
// interim 100 at the first body read, unless the answer has begun.
//
// Answers: header names go out in lower case, without the fields HTTP/2
// forbids (Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding,
// Upgrade); HEAD, 1xx, 204 and 304 send no DATA; a small answer complete
// when its handler ends gets a content-length; bytes past a declared
// Content-Length are refused, the last byte of it ends the stream (as an
// HTTP/1.1 answer is complete then, whatever its handler does after), and
// a body short of it resets the stream. When
// the answer is finished before its request body was read whole, the rest
// of the body is thrown away as it comes (its window reopens at once), and
// past H2DiscardAfterAnswer the stream is reset with NO_ERROR, which tells
// the client to stop. Not at once: curl 7.88 fails a stream reset right
// after its answer even with NO_ERROR (error 92), losing the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "internal/gateway/http/message.h"
#include "internal/net/threads.h"

namespace pelmora::gateway::http {

struct Settings;

// SETTINGS_INITIAL_WINDOW_SIZE: the request bytes one stream may send ahead
// of its handler. 1 MiB keeps one upload at full speed over a path of about
// 50 ms at 20 MB/s, while a connection of 100 stuck streams still holds no
// more than the connection window below.
inline constexpr uint32_t H2StreamWindow = 1u << 20;
// The connection's receive window: the request bytes of all its streams
// together that may wait unread.
inline constexpr uint32_t H2ConnectionWindow = 4u << 20;
// Answer bytes a handler may write ahead of the peer (per stream); the
// writer's own 16 KiB buffer (OutBuffer) comes on top. Half of it (128 KiB)
// crosses from the stream's thread per wake-up, as much as one write to the
// peer takes.
inline constexpr size_t H2AnswerQueue = 256u * 1024;
// Request bytes thrown away after the answer before the stream is reset.
inline constexpr uint64_t H2DiscardAfterAnswer = 8u << 20;
// nghttp2's limit on RST_STREAM frames from the peer (a token bucket).
inline constexpr uint64_t H2ResetBurst = 200;
inline constexpr uint64_t H2ResetRate = 33;

// The most tasks of StreamThreads one client runs at once, and the most
// requests of one account among them (0: no share).
struct StreamShares {
  size_t perClient = 0;
  size_t perAccount = 0;
};

// The stream threads of one listener, shared by its connections: a bounded
// pool, so a stream costs a thread start only when no idle thread waits.
//
// Identities: a task (one stream's handler, its file work under RunAs)
// runs wholly on one thread. Threads are started only by run's caller, the
// connection's thread, which is root and never switches; a thread whose
// identity could not be restored after its task (ThreadRetired) ends then
// and never takes another. An idle thread ends after idleExit without work.
//
// Shares: a task is run for a client (a ClientKey, or "" for none), which
// holds at most perClient tasks at once; a task's request takes its
// account's place in accounts() once it has authenticated (the task runs
// in a net::AccountShareScope of them).

class StreamThreads {
 public:
  // Each thread also holds a place in budget, when there is one (the
  // listener's, see net/threads.h), leaving ThreadsKeptForWorkers free.
  explicit StreamThreads(size_t max, std::chrono::milliseconds idleExit = std::chrono::seconds(30),
                         std::shared_ptr<net::ThreadBudget> budget = nullptr, StreamShares shares = {});
  // Idle threads end; waits a little for them.
  ~StreamThreads();
  StreamThreads(const StreamThreads&) = delete;
  StreamThreads& operator=(const StreamThreads&) = delete;

  // Runs work on an idle thread, or on one started now, when fewer than max
  // tasks run, and then done on the same thread, once the task no longer
  // counts (inUse); false when at the limit, client holds its share (then
  // atShare is set, when given), the budget has no place for a new thread,
  // or no thread could be started (neither runs then).
  bool run(std::function<void()> work, std::function<void()> done = {}, const std::string& client = {},
           bool* atShare = nullptr);
  // Tasks running now (a task counts until it has returned), and threads
  // alive, busy or idle.
  size_t inUse() const;
  size_t threads() const;
  // The accounts' places, which the tasks' requests take.
  net::SharesByKey& accounts();

  struct Task {
    std::function<void()> work, done;
    std::string client;
  };
  struct State;

 private:
  std::shared_ptr<State> st_;
};

struct H2Config {
  Handler handler;
  // The limits (header size, stall limit, streams).
  const Settings* settings = nullptr;
  StreamThreads* threads = nullptr;
  // The peer, as Request::remoteAddr gives it, and the client it counts
  // for (net::Conn::client).
  std::string remote;
  std::string client;
  // Runs work later on the connection's thread; called from stream threads
  // and from the connection's thread itself. Work posted after the session
  // is gone does nothing.
  std::function<void(std::function<void()>)> post;
};

class H2Session {
 public:
  // A server session with our SETTINGS queued. Fails only when nghttp2
  // cannot allocate.
  static Result<std::shared_ptr<H2Session>> make(H2Config config);
  // Ends every stream (their handlers' reads and writes fail) and waits for
  // the stream threads.
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Every call below is for the connection's thread.

  // Bytes from the peer. An error means the connection must end once what
  // produce gives has gone out (nghttp2 has queued the GOAWAY when it can).
  Status receive(std::span<const uint8_t> data);
  // Appends the frames ready to go to out, until out holds about limit bytes
  // or nothing is ready. An error: end the connection now.
  Status produce(std::string& out, size_t limit);
  // Whether the session still wants to read or has something to write; when
  // both are false the connection is done.
  bool wantRead() const;
  bool wantWrite() const;
  // Requests being handled or answered now.
  size_t activeStreams() const;
  // Streams known at all (also those whose headers are still arriving).
  size_t openStreams() const;
  // Whether a request of this connection has authenticated (see
  // net/authenticated.h); callable from any thread.
  bool authenticated() const;
  // GOAWAY: no new streams; those in flight go on.
  void goAway();
  bool goingAway() const;
  // The peer is gone: every stream ends, and the stream threads are joined.
  void abandon();

  struct Impl;

 private:
  explicit H2Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelmora::gateway::http
