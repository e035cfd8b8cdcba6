/*
 * Starts each task on its own thread and waits on a promise until that task listens or ends, which
 * gives the start-up order. Every started thread then puts one result in a shared queue, so the
 * first failure is the first to arrive, not the first in the table. The caller's stop and that
 * failure both act through one internal stop source.
 */
#include "internal/daemon/listeners.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace pelmora::daemon {

namespace {

// Where listener tasks report how they ended; never makes a task wait.
class Results {
 public:
  void put(std::optional<Error> e) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(e));
    }
    cv_.notify_one();
  }
  std::optional<Error> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    auto e = std::move(q_.front());
    q_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<Error>> q_;
};

}  // namespace

Status RunListeners(std::stop_token stop, const std::vector<ListenerTask>& tasks,
                    const std::function<void(const std::string& name, uint16_t port)>& onListening) {
  std::stop_source cancel;
  std::stop_callback onStop(stop, [&cancel] { cancel.request_stop(); });

  Results results;
  std::vector<std::thread> threads;
  for (const ListenerTask& t : tasks) {
    // The thread holds its own share, as set_value may still be returning when this loop iteration
    // drops its copy.
    auto gate = std::make_shared<std::promise<bool>>();
    auto listening = gate->get_future();
    threads.emplace_back([&, gate, &t = t] {
      bool told = false;
      OnListening heard = [&](uint16_t port) {
        if (told) return;
        if (onListening) onListening(t.name, port);
        told = true;
        gate->set_value(true);
      };
      Status st = t.serve(cancel.get_token(), heard);
      // Frees the starter when the task ended without listening; told prevents a second set_value,
      // which would throw.
      if (!told) gate->set_value(false);
      results.put(st ? std::nullopt : std::optional<Error>(st.error()));
    });
    if (!listening.get()) break;
  }

  std::optional<Error> first;
  for (size_t i = 0; i < threads.size(); ++i) {
    auto e = results.take();
    if (e && !first) {
      first = std::move(e);
      cancel.request_stop();
    }
  }
  for (std::thread& th : threads) th.join();
  if (first) return fail(std::move(*first));
  return ok();
}

}  // namespace pelmora::daemon
