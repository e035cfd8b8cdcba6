/*
 * Checks the two functions that need no database: the expiry arithmetic up to its upper limit, and
 * the list of commands and actions a scope can name.
 */
#include "internal/api/commands.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/report_text.h"

namespace pelmora::api {
namespace {

using namespace std::chrono;
using testsupport::field;
using testsupport::outcome;

TEST(ExpiryAfterDays, CountedInCalendarDaysUpToTheLastDayOfTheYear9999) {
  // The 789 ms must be dropped, not rounded up: the expected texts all end in :56.
  const auto now = sys_days{2026y / December / 17} + 12h + 34min + 56s + 789ms;
  const std::string tooLarge =
      "validation_error/invalid_expires_in_days/--expires-in-days is too large: the expiry must fall before the year "
      "10000";
  // 2,912,092 days, the last count accepted from this date.
  const int64_t toLastDay = (sys_days{9999y / December / 31} - sys_days{2026y / December / 17}).count();
  struct {
    const char* name;
    int64_t days;
    std::string want;
  } cases[] = {
      {"no days", 0, "2026-12-17 12:34:56"},
      {"over a month and a year end", 15, "2027-01-01 12:34:56"},
      {"over a leap day", 438, "2028-02-28 12:34:56"},
      {"2,900,000 days: past where a nanosecond clock ends", 2'900'000, "9966-11-22 12:34:56"},
      {"the last day before the year 10000", toLastDay, "9999-12-31 12:34:56"},
      {"the next day", toLastDay + 1, tooLarge},
      {"3,000,000 days", 3'000'000, tooLarge},
      {"the largest count", std::numeric_limits<int64_t>::max(), tooLarge},
  };
  // The largest int64 must be refused by comparison, before any addition could overflow. Value and
  // refusal are compared through one text column.
  for (const auto& c : cases) {
    auto r = expiryAfterDays(now, c.days);
    EXPECT_EQ(r ? *r : outcome(r), c.want) << c.name;
  }
}

TEST(APITokenScopes, FiveCommandsByNameWithTheirActionsInListOrder) {
  const Report r = ScopesReport();
  // Fatal on purpose: the loop below indexes five items and must not run on fewer.
  ASSERT_EQ(r.items.size(), 5u);
  // Commands are sorted but actions are not: "create" stands before "access"-style sorting would
  // put "delete", in the order of the allow-list.
  const std::pair<const char*, const char*> want[] = {
      {"access", R"(["create","list","update","delete","resetPassword"])"},
      {"account", R"(["create","list","delete","resetPassword","setPackage","setEmail"])"},
      {"package", R"(["create","list","update","delete"])"},
      {"quota", R"(["usage"])"},
      {"sshKey", R"(["create","list","delete"])"},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(field(r, i, "command"), want[i].first);
    EXPECT_EQ(field(r, i, "actions"), want[i].second);
  }
  EXPECT_EQ(r.text, "");
}

}  // namespace
}  // namespace pelmora::api
