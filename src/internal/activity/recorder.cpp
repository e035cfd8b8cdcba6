#include "internal/activity/recorder.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text/throttled_log.h"

namespace pelmora::activity {

using std::chrono::steady_clock;
using std::chrono::system_clock;

struct Recorder::Impl {
  db::Handle db;
  RecorderOptions opts;

  std::mutex mu;
  std::condition_variable wake;
  std::deque<Event> queue;
  bool closed = false;

  std::mutex seenMu;
  std::unordered_map<std::string, system_clock::time_point> seen;

  std::mutex closeMu;
  std::thread writer;

  Impl(db::Handle h, RecorderOptions o) : db(std::move(h)), opts(std::move(o)) {}
  ~Impl() { close(); }

  system_clock::time_point now() const { return opts.clock ? opts.clock() : system_clock::now(); }

  // Queues e when there is room; returns whether the queue is empty now.
  bool offer(Event&& e) {
    std::lock_guard lk(mu);
    if (!closed && !e.Account.empty() && queue.size() < QueueCapacity) {
      queue.push_back(std::move(e));
      // Short of a full batch the writer waits for its tick anyway: waking it
      // for every event would cost each request a switch to that thread.
      if (queue.size() >= BatchSize) wake.notify_one();
    }
    return queue.empty();
  }

  void store(std::vector<Event>& batch) {
    if (batch.empty()) return;
    // A lost batch is the accepted cost of never waiting, but an operator
    // must learn that the history has a gap (and why).
    if (auto st = InsertBatch(db, batch, opts.clock); !st)
      text::LogThrottled("activity batch lost",
                         fmt::format("activity: {} event(s) not recorded: {}", batch.size(), st.error().message()));
    batch.clear();
  }

  void run() {
    std::vector<Event> batch;
    batch.reserve(BatchSize);
    auto nextTick = steady_clock::now() + opts.tick;
    for (;;) {
      std::unique_lock lk(mu);
      wake.wait_until(lk, nextTick, [&] { return queue.size() >= BatchSize || closed; });
      while (!queue.empty() && batch.size() < BatchSize) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      const bool done = closed && queue.empty();
      lk.unlock();

      if (batch.size() >= BatchSize) store(batch);
      if (done) break;
      if (const auto t = steady_clock::now(); t >= nextTick) {
        store(batch);
        nextTick += opts.tick;
        if (nextTick <= t) nextTick = t + opts.tick;
      }
    }
    store(batch);
  }

  void close() {
    std::lock_guard closing(closeMu);
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    wake.notify_one();
    if (writer.joinable()) writer.join();
  }
};

Recorder NewRecorder(db::Handle db, RecorderOptions opts) {
  Recorder r;
  r.impl_ = std::make_shared<Recorder::Impl>(std::move(db), std::move(opts));
  Recorder::Impl* impl = r.impl_.get();
  try {
    impl->writer = std::thread([impl] { impl->run(); });
  } catch (const std::system_error&) {
    return Recorder{};  // no writer thread: record nothing rather than fill a queue nobody empties
  }
  return r;
}

void Recorder::Log(Event e) const {
  if (!impl_) return;
  impl_->offer(std::move(e));
}

void Recorder::LogOnce(std::string_view key, std::chrono::nanoseconds window, Event e) const {
  if (!impl_) return;
  const auto now = impl_->now();
  {
    std::lock_guard lk(impl_->seenMu);
    auto it = impl_->seen.find(std::string(key));
    if (it != impl_->seen.end() && now - it->second < window) return;
    impl_->seen[std::string(key)] = now;
  }
  if (!impl_->offer(std::move(e))) return;
  // The writer has caught up: a good moment to forget old keys.
  std::lock_guard lk(impl_->seenMu);
  std::erase_if(impl_->seen, [&](const auto& entry) { return now - entry.second > KeyMemory; });
}

void Recorder::Close() const {
  if (impl_) impl_->close();
}

}  // namespace pelmora::activity
