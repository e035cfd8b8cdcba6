// The pool's growth rule, handed views of the pool and of its workers'
// scheduler states instead of real threads on a real machine.
#include "internal/net/worker_pool.h"

#include <gtest/gtest.h>

namespace pelmora::net {
namespace {

using namespace std::chrono_literals;

// Workers as the kernel would report them; counts how often it was asked.
struct FakeStates final : WorkerStates {
  size_t runningNow = 0;
  size_t cpuCount = 4;
  int asked = 0;
  size_t running() override {
    ++asked;
    return runningNow;
  }
  size_t cpus() override { return cpuCount; }
};

struct Case {
  const char* what;
  PoolView view;
  size_t running;
  PoolStep want;
  // Whether the rule had to read the workers' states (a procfs read per
  // worker in the daemon): only when the pool looks stuck.
  bool asks;
};

TEST(PoolGrowth, OneStepPerView) {
  const auto stuck = PoolStuckAfter + 1ms;
  const Case cases[] = {
      {"stopping", {.stopping = true, .waiting = 0, .sinceLastWait = 1s}, 0, PoolStep::Stop, false},
      {"a worker waits, nothing queued", {.waiting = 1, .sinceLastWait = 1s}, 0, PoolStep::Stop, false},
      {"a worker waits, the queue is fresh", {.waiting = 1, .queued = true}, 0, PoolStep::Watch, false},
      {"a worker waits, the queue is stale",
       {.waiting = 1, .queued = true, .queueStale = true},
       0,
       PoolStep::Kick,
       false},
      {"none waits, but one came back just now", {.waiting = 0, .sinceLastWait = 2ms}, 0, PoolStep::Watch, false},
      // Held by peers that do not move: one more worker.
      {"none waits, none came back, none runs", {.waiting = 0, .sinceLastWait = stuck}, 0, PoolStep::Grow, true},
      {"none waits, fewer running than CPUs", {.waiting = 0, .sinceLastWait = stuck}, 3, PoolStep::Grow, true},
      // Busy on every CPU: another thread would only contend for them.
      {"none waits, every CPU running", {.waiting = 0, .sinceLastWait = stuck}, 4, PoolStep::Watch, true},
      {"none waits, more running than CPUs", {.waiting = 0, .sinceLastWait = stuck}, 9, PoolStep::Watch, true},
  };
  for (const Case& c : cases) {
    FakeStates states;
    states.runningNow = c.running;
    EXPECT_EQ(NextPoolStep(c.view, states), c.want) << c.what;
    EXPECT_EQ(states.asked > 0, c.asks) << c.what;
  }
}

// A thread's name is whatever it set (or a peer's file name, for a
// process): parentheses and a state-like letter in it must not be taken for
// the state.
TEST(PoolGrowth, TaskStateFollowsTheLastParenthesis) {
  const std::pair<std::string_view, char> cases[] = {
      {"4242 (worker) R 1 4242 4242 0 -1", 'R'},
      {"4242 (worker) S 1 4242", 'S'},
      {"4242 (a) R (b) S 1 2", 'S'},
      {"4242 (x y) D 1", 'D'},
      {"4242 (worker)", '\0'},
      {"4242 (worker)R 1", '\0'},
      {"garbage", '\0'},
      {"", '\0'},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(TaskState(line), want) << line;
}

}  // namespace
}  // namespace pelmora::net
