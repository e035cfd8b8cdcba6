// The share commands as the tree wires them, up to the point where they
// would open the database: only refusals that come before it run here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/command.h"
#include "support/command_refusal.h"

namespace pelmora::cmd {
namespace {

// Each action runs twice, once without `--account` and once with it empty, and both must give the
// same refusal.
TEST(PortalShare, EveryActionNeedsTheAccount) {
  for (const char* action : {"shareList", "shareCreate", "shareUpdate", "shareDelete"}) {
    for (std::vector<std::string> args : {std::vector<std::string>{"portal", action},
                                          std::vector<std::string>{"portal", action, "--account="}}) {
      // Update and delete get an id so that the account is the only thing left out. List and
      // create have it taken off again, because an id is not among the flags this test means to
      // give them.
      args.push_back("--id=some-id");
      if (std::string(action) == "shareList" || std::string(action) == "shareCreate") args.pop_back();
      const Error e = support::runUntilRefused(args);
      // Not every error carries an app part, so this must stop the test before the fields are read
      // through it.
      ASSERT_TRUE(e.app()) << action << ": " << e.message();
      EXPECT_EQ(e.app()->code, "validation_error") << action;
      EXPECT_EQ(e.app()->key, "account_required") << action;
      EXPECT_EQ(e.app()->msg, "--account is required") << action;
    }
  }
}

// Every case names an account or a link, so the refusal has to come from the expiry flags.
// `2026-13-01T00:00:00Z` has the right shape but a month 13, so checking the pattern alone would
// not catch it. Both command groups are covered, as they must answer alike.
TEST(PortalShare, FlagsAreReadBeforeTheDatabase) {
  struct Case {
    std::vector<std::string> args;
    std::string key, msg;
  } cases[] = {
      {{"portal", "shareCreate", "--account=alice", "--expires-in-hours=87601"}, "invalid_share_expiry",
       "the expiry is too far away"},
      {{"portal", "shareUpdate", "--account=alice", "--id=x", "--expires-at=soon"}, "invalid_share_expiry",
       "--expires-at must be RFC 3339"},
      {{"share", "create", "--account=alice", "--expires-at=2026-13-01T00:00:00Z"}, "invalid_share_expiry",
       "--expires-at must be RFC 3339"},
      {{"share", "update", "--id=x", "--expires-in-hours=100000"}, "invalid_share_expiry",
       "the expiry is too far away"},
  };
  for (const auto& c : cases) {
    const Error e = support::runUntilRefused(c.args);
    ASSERT_TRUE(e.app()) << e.message();
    EXPECT_EQ(e.app()->key, c.key) << c.args[1];
    EXPECT_EQ(e.app()->msg, c.msg) << c.args[1];
  }
}

}  // namespace
}  // namespace pelmora::cmd
