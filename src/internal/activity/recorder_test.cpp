#include "internal/activity/recorder.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::activity {
namespace {

size_t threadsOfThisProcess() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// A service built without a recorder holds an absent one and calls it from
// every request thread: each call must be safe there (no queue, no writer
// behind it), start nothing, and leave the handle absent, copies included.
TEST(Recorder, AbsentRecorderIsSafeFromManyThreadsAndStartsNothing) {
  const size_t before = threadsOfThisProcess();
  ASSERT_GT(before, 0u);
  const Recorder none;
  EXPECT_FALSE(none);

  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([none, t] {
      // More than a real queue would hold, so a lazily made queue or writer
      // would have to show.
      for (size_t i = 0; i < QueueCapacity + 10; ++i) {
        none.Log(Event{.Account = "alice", .Source = "ftp", .Action = "login"});
        none.LogOnce("ftp|alice|192.0.2." + std::to_string(t), std::chrono::minutes(15), Event{.Account = "alice"});
      }
      none.Close();
      EXPECT_FALSE(none);
    });
  for (auto& c : callers) c.join();

  none.Close();
  const Recorder copy = none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(copy);
  EXPECT_EQ(threadsOfThisProcess(), before);
}

}  // namespace
}  // namespace pelmora::activity
