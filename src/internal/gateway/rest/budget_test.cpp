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

// One token's requests took the whole budget and every other account's
// waited. An access holds at most its share; the rest stays for others.
TEST(Budget, OneAccessHoldsAtMostItsShare) {
  Budget b(1000, 20ms, 400);
  auto first = b.hold("hog");
  EXPECT_TRUE(first.growTo(300));
  auto second = b.hold("hog");
  EXPECT_FALSE(second.growTo(200)) << "past the share: waits, then refused";
  EXPECT_TRUE(second.growTo(100));
  EXPECT_EQ(b.inUse("hog"), 400u);
  auto other = b.hold("other");
  EXPECT_TRUE(other.growTo(400));
  EXPECT_EQ(b.inUse(), 800u);
  // One request alone gets its share, however much it asks for.
  Budget fresh(1000, 20ms, 400);
  auto big = fresh.hold("third");
  EXPECT_TRUE(big.growTo(5000));
  EXPECT_EQ(big.held(), 400u);
}

TEST(Budget, TheDaemonsShareFitsOneRequestAtItsLargest) {
  EXPECT_EQ(shareOf(JSONBudgetBytes), JSONRequestMost) << "a quarter (64 MiB) is less than one 48 MiB body needs";
  EXPECT_EQ(shareOf(1ull << 30), 256ull << 20);
  EXPECT_EQ(shareOf(1000), 1000u);
  Budget b(JSONBudgetBytes, 20ms);
  auto one = b.hold("a"), two = b.hold("a");
  EXPECT_TRUE(one.growTo(JSONRequestMost));
  EXPECT_FALSE(two.growTo(1));
  auto other = b.hold("b");
  EXPECT_TRUE(other.growTo(JSONBudgetBytes - JSONRequestMost));
}

}  // namespace
}  // namespace pelmora::gateway::rest
