// The threads of a listener, joined when they end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace pelmora::net {

// The threads one listener may have at once, whatever starts them: its
// connection threads or its pool's workers, and the HTTP/2 stream threads
// of its connections. One count for all of them, so that a flood of
// streams on a few connections cannot take the daemon past about the
// listener's connection cap in threads, as separate caps per kind (each
// near that cap) would let it.
class ThreadBudget {
 public:
  explicit ThreadBudget(size_t capacity) : capacity_(capacity) {}
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  // Takes a place for a thread about to start, when at least leave places
  // stay free after it (a kind that must not take the last places, which
  // the listener keeps for the workers that serve new clients).
  bool take(size_t leave = 0) {
    if (leave >= capacity_) return false;
    size_t n = used_.load();
    // n + 1 + leave <= capacity_, written so that no sum can wrap.
    while (n < capacity_ - leave)
      if (used_.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  // The thread of a place taken has ended (or never started).
  void give() { used_.fetch_sub(1); }

  size_t used() const { return used_.load(); }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::atomic<size_t> used_{0};
};

// a + b, or the largest size_t when that would wrap: a limit raised by a
// margin stays a limit, and "no limit" (SIZE_MAX) stays none.
inline constexpr size_t SaturatingAdd(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// The threads of a listener that allows maxConnections connections: one
// for each, and a few more for the pool's own (a worker woken while the
// others finish their turns) and a stream's handler.
inline constexpr size_t ThreadCapacity(size_t maxConnections) { return SaturatingAdd(maxConnections, 64); }
// The last places of a budget, which only the pool's workers may take: a
// flood of streams leaves the listener threads to serve its other clients.
inline constexpr size_t ThreadsKeptForWorkers = 16;

// Places of one budget held per key (a client, an account), at most share
// for each, so that one of them cannot take the budget whole. A share of 0,
// and an empty key, count nothing: every take succeeds. Each take that
// succeeded is given back once.
class SharesByKey {
 public:
  explicit SharesByKey(size_t share) : share_(share) {}
  SharesByKey(const SharesByKey&) = delete;
  SharesByKey& operator=(const SharesByKey&) = delete;

  bool take(const std::string& key) {
    if (share_ == 0 || key.empty()) return true;
    std::lock_guard lock(mu_);
    auto it = held_.find(key);
    if (it == held_.end()) {
      held_.emplace(key, 1);
      return true;
    }
    if (it->second >= share_) return false;
    ++it->second;
    return true;
  }
  void give(const std::string& key) {
    if (share_ == 0 || key.empty()) return;
    std::lock_guard lock(mu_);
    auto it = held_.find(key);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }
  size_t held(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = held_.find(key);
    return it == held_.end() ? 0 : it->second;
  }
  size_t share() const { return share_; }

 private:
  const size_t share_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, size_t> held_;
};

// The threads a listener starts (a thread per connection, the pool's
// workers, HTTP/2's stream threads). Each is joined once its work is over,
// by the next one to end or by the stop, never left detached while it may
// still run: what a thread frees last as it ends (its connection with the
// TLS objects, OpenSSL's per-thread state at the thread's exit) must be gone
// before the listener's Run returns, or the process may exit (and OpenSSL
// clean up) under it. Only threads still busy when the stop stops waiting
// are detached: the stragglers.
//
// A thread's function must keep the set alive until it returns (it holds
// the state the set belongs to).
struct Threads {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::thread> running;
  // The last thread to end, not joined yet: the next one to end joins it.
  std::thread ended;
  uint64_t next = 0;

  // Runs f on a new thread of the set; throws as std::thread does.
  template <class F>
  void start(F&& f) {
    std::lock_guard lock(mu);
    const uint64_t id = next++;
    // In the table before the thread can reach finished, which waits for mu.
    auto it = running.emplace(id, std::thread()).first;
    try {
      it->second = std::thread([this, id, f = std::forward<F>(f)]() mutable {
        f();
        finished(id);
      });
    } catch (...) {
      running.erase(it);
      throw;
    }
  }

  // The end of a thread's work (its function still holds what it captured,
  // and the set with it).
  void finished(uint64_t id) {
    std::thread before;
    {
      std::lock_guard lock(mu);
      auto it = running.find(id);
      // Detached by the stop: nobody joins it.
      if (it == running.end()) return;
      before = std::exchange(ended, std::move(it->second));
      running.erase(it);
    }
    cv.notify_all();
    // It has ended its work already: only its unwinding is left.
    if (before.joinable()) before.join();
  }

  // Waits until deadline for every thread to end, joins them and detaches
  // the ones still running; how many were detached.
  size_t stop(std::chrono::steady_clock::time_point deadline) {
    std::thread last;
    size_t left = 0;
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, deadline, [&] { return running.empty(); });
      for (auto& [id, t] : running) t.detach();
      left = running.size();
      running.clear();
      last = std::move(ended);
    }
    if (last.joinable()) last.join();
    return left;
  }

  ~Threads() {
    // Every thread holds the listener's state, and so the set, until it has
    // passed finished: only the last one to end can be left here, and the
    // set may die in its unwinding, on that very thread.
    if (ended.joinable()) {
      if (ended.get_id() == std::this_thread::get_id())
        ended.detach();
      else
        ended.join();
    }
    for (auto& [id, t] : running) t.detach();
  }
};

}  // namespace pelmora::net
