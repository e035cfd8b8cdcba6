/*
 * Drives the listener runner with fake listeners that open no sockets: each records its start,
 * then fails at once, fails after reporting its port, or polls for a stop. The tests compare the
 * order of starts and reports, the error returned and the number of clean stops. Together they
 * cover a failure at start-up, a failure while running and a stop from outside.
 */
#include "internal/daemon/listeners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace pelmora::daemon {
namespace {

using namespace std::chrono_literals;

// What a fake listener does: listen (on its port) or fail at once, then run
// until the stop or fail after listening.
enum class Then { Serve, FailAtStart, FailLater };

// The vectors are filled from the listener threads, so mu guards them while a run lasts. The tests
// read them without the lock only once RunListeners has returned and its threads are joined. A
// Table must outlive the run, as its tasks keep a pointer to it.
struct Table {
  std::mutex mu;
  std::vector<std::string> started, heard;
  std::atomic<int> stoppedCleanly{0};

  ListenerTask task(std::string name, Then then, uint16_t port) {
    return {.name = name, .serve = [this, name, then, port](std::stop_token stop, const OnListening& listening) -> Status {
              {
                std::lock_guard lock(mu);
                started.push_back(name);
              }
              if (then == Then::FailAtStart) return fail(name + ": bind: address in use");
              listening(port);
              if (then == Then::FailLater) return fail(name + ": accept: broken");
              while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
              stoppedCleanly++;
              return ok();
            }};
  }
  auto onListening() {
    return [this](const std::string& name, uint16_t port) {
      std::lock_guard lock(mu);
      heard.push_back(name + ":" + std::to_string(port));
    };
  }
};

TEST(DaemonListeners, AFailureAtStartEndsTheDaemonBeforeTheListenersAfterIt) {
  Table t;
  // The empty stop token can never be triggered, so only b's failure can end this run.
  Status st = RunListeners({}, {t.task("a", Then::Serve, 1), t.task("b", Then::FailAtStart, 2), t.task("c", Then::Serve, 3)},
                           t.onListening());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "b: bind: address in use");
  EXPECT_EQ(t.started, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.heard, (std::vector<std::string>{"a:1"}));
  EXPECT_EQ(t.stoppedCleanly.load(), 1);  // a, stopped by b's failure
}

TEST(DaemonListeners, TheFirstFailureOfARunningListenerStopsTheOthers) {
  Table t;
  // c starts last and reports its port before failing, so all three are heard and the other two
  // are left to stop cleanly.
  Status st = RunListeners({}, {t.task("a", Then::Serve, 1), t.task("b", Then::Serve, 2), t.task("c", Then::FailLater, 3)},
                           t.onListening());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "c: accept: broken");
  EXPECT_EQ(t.heard, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(t.stoppedCleanly.load(), 2);
}

TEST(DaemonListeners, AStopEndsEveryListenerCleanly) {
  Table t;
  std::stop_source stop;
  std::thread stopper([&] {
    // Waits for both listeners, but gives up after 400 rounds of 5 ms, about 2 seconds, and stops
    // anyway, so a listener that never reports fails the checks below.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(t.mu);
        if (t.heard.size() == 2) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    stop.request_stop();
  });
  Status st = RunListeners(stop.get_token(), {t.task("a", Then::Serve, 1), t.task("b", Then::Serve, 2)}, t.onListening());
  stopper.join();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(t.heard, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(t.stoppedCleanly.load(), 2);
}

}  // namespace
}  // namespace pelmora::daemon
