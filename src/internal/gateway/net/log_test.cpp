#include "internal/gateway/net/log.h"

#include <gtest/gtest.h>

namespace pelmora::gateway::net {
namespace {

using namespace std::chrono_literals;

TEST(ThrottledLine, OneLinePerIntervalCountingWhatItHeldBack) {
  ThrottledLine t(10s);
  const auto t0 = ThrottledLine::Clock::time_point{} + 1h;
  EXPECT_EQ(t.next("a", t0), "a");
  EXPECT_EQ(t.next("b", t0 + 1s), std::nullopt);
  EXPECT_EQ(t.next("c", t0 + 9999ms), std::nullopt);
  // The interval counts from the last written line, not the last event.
  EXPECT_EQ(t.next("d", t0 + 10s), "d (2 more since the last such line)");
  EXPECT_EQ(t.next("e", t0 + 15s), std::nullopt);
  EXPECT_EQ(t.next("f", t0 + 21s), "f (1 more since the last such line)");
  EXPECT_EQ(t.next("g", t0 + 40s), "g");
}

}  // namespace
}  // namespace pelmora::gateway::net
