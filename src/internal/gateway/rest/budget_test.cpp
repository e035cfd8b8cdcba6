// The memory budget of JSON bodies: what one request takes, what waits, and
// that a wait ends.
#include "internal/gateway/rest/budget.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace pelmora::gateway::rest {
namespace {

using namespace std::chrono_literals;

TEST(Budget, HoldsUpToTheTotalAndGivesBackOnEnd) {
  Budget b(1000, 20ms);
  {
    auto h = b.hold();
    EXPECT_TRUE(h.growTo(600));
    EXPECT_EQ(b.inUse(), 600u);
    auto other = b.hold();
    EXPECT_FALSE(other.growTo(500)) << "past the total: waits, then refused";
    EXPECT_TRUE(other.growTo(400));
    EXPECT_EQ(b.inUse(), 1000u);
    h.shrinkTo(100);
    EXPECT_EQ(b.inUse(), 500u);
  }
  EXPECT_EQ(b.inUse(), 0u);
  // One request alone always gets in, however much it asks for.
  auto big = b.hold();
  EXPECT_TRUE(big.growTo(5000));
  EXPECT_EQ(big.held(), 1000u);
}

TEST(Budget, AWaitingRequestGetsInWhenAnotherEnds) {
  Budget b(1000, 10s);
  auto first = std::make_unique<Budget::Hold>(b.hold());
  ASSERT_TRUE(first->growTo(900));
  auto waiting = std::async(std::launch::async, [&] {
    auto h = b.hold();
    return h.growTo(500);
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  first.reset();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(b.inUse(), 0u);
}

}  // namespace
}  // namespace pelmora::gateway::rest
