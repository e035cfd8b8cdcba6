/*
 * Drives the throttle with a hand-moved clock and a sink that collects lines, so interval edges
 * are exact and nothing sleeps. Two further tests use the real clock: one for racing threads, one
 * for the process-wide log.
 */
#include "core/text/throttled_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::text {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::chrono::steady_clock::time_point t{};
  std::vector<std::string> lines;
  // Both lambdas hold this, so the fixture must stay where it was built; moving t moves the log's
  // clock.
  ThrottledLog log{10s, [this](std::string_view l) { lines.emplace_back(l); }, [this] { return t; }};
};

TEST(ThrottledLog, OneLinePerIntervalPerKeyAndCountsWhatWasHeldBack) {
  Fixture f;
  EXPECT_TRUE(f.log.write("db", "db down 1"));
  f.t += 3s;
  EXPECT_FALSE(f.log.write("db", "db down 2"));
  // Another key has its own interval.
  EXPECT_TRUE(f.log.write("disk", "disk failing"));
  f.t += 6s;
  EXPECT_FALSE(f.log.write("db", "db down 3"));
  // The interval runs from the last line written, not from the last call.
  f.t += 1s;
  EXPECT_TRUE(f.log.write("db", "db down 4"));
  f.t += 10s;
  EXPECT_TRUE(f.log.write("db", "db down 5"));
  // The db calls fall at 0, 3, 9, 10 and 20 seconds. Those at 3 and 9 are held, 10 is exactly one
  // interval and passes, and the count then restarts, so 20 carries no suffix.
  EXPECT_EQ(f.lines, (std::vector<std::string>{"db down 1", "disk failing",
                                               "db down 4 (2 more like this not shown)", "db down 5"}));
}

// Many threads meeting one condition at once still write a single line.
TEST(ThrottledLog, ConcurrentWritersOfOneKeyWriteOnce) {
  // Atomic because the sink runs outside the log's lock.
  std::atomic<int> written{0};
  ThrottledLog log(1h, [&](std::string_view) { ++written; });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 100; ++j) log.write("k", "line");
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(written.load(), 1);
}

TEST(ThrottledLog, ProcessLogWritesToStandardError) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LogThrottled("throttled-log-test", "first"));
  EXPECT_FALSE(LogThrottled("throttled-log-test", "second"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" first\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("second"), std::string::npos) << err;
}

}  // namespace
}  // namespace pelmora::text
