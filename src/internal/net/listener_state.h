// The state of one listener, shared by its accept loop (listener.cpp) and
// its worker pool (worker_pool.cpp); nothing outside the connection layer
// includes this.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/text/throttled_log.h"
#include "internal/net/listener.h"
#include "internal/net/threads.h"

namespace pelmora::net {

struct Pool;

// One line per this about refused connections or failing accepts, so a
// flood of connections does not become a flood of lines.
inline constexpr auto kRefusalLogEvery = std::chrono::seconds(10);

struct Listener::State {
  ListenerSettings settings;
  ConnHandler serve;
  SessionOpener open;
  std::unique_ptr<Pool> pool;
  asio::io_context acceptIoc{1};
  tcp::acceptor acceptor{acceptIoc};
  // The acceptor's look at the pool (see worker_pool.cpp, growIfStuck).
  asio::steady_timer poolLook{acceptIoc};
  uint16_t port = 0;
  // A unix-socket listener's path, and the socket file made there: closing
  // the listening socket removes that file (and no other one that took its
  // name meanwhile).
  std::string unixPath;
  dev_t unixDev = 0;
  ino_t unixIno = 0;
  std::atomic<bool> unixRemoved{false};
  // Shared with the connections, which read it as Conn::stopping.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex mu;
  std::condition_variable cv;
  // Each connection served with the client it counts for (ClientKey; empty
  // on a unix socket), and how many each client holds.
  std::unordered_map<std::shared_ptr<Conn>, std::string> conns;
  std::unordered_map<std::string, size_t> perClient;
  Threads threads;
  // Every thread of the listener but its acceptor holds a place here
  // (shared with HTTP/2's stream threads).
  std::shared_ptr<ThreadBudget> budget;

  text::ThrottledLog refusals{kRefusalLogEvery};

  // key is a fixed text naming the condition: the per-client refusals are
  // throttled apart from the others, so a flood from one client does not
  // hide that the listener as a whole is full.
  void throttledLog(const std::string& what, std::string_view key = "refused") {
    refusals.write(key, settings.name + ": " + what);
  }
};

// Removes a connection that has ended from the listener's counts.
void forget(const std::shared_ptr<Listener::State>& st, const std::shared_ptr<Conn>& c);

}  // namespace pelmora::net
