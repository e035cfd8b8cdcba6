/*
 * Covers scope texts from parsing to use: parseAPIScope on good and bad texts, scopeAllows on
 * ready lists of entries, and allowedAction on the allow-list itself. The parser's successes and
 * failures are each compared as one text, so order, duplicates and exact messages are checked
 * together.
 */
#include "internal/api/scope.h"

#include <gtest/gtest.h>

#include "support/report_text.h"

namespace pelmora::api {
namespace {

using testsupport::outcome;

// Brackets show where each entry begins and ends: a blank left untrimmed or two entries run
// together would change the text.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& e : v) out += "[" + e + "]";
  return out;
}

// White space is removed only around an entry: " account.list " is accepted, "account. list" is
// not, since its action then begins with a blank.
TEST(ParseAPIScope, EntriesTrimmedCheckedAndKeptInOrder) {
  const std::string required =
      "validation_error/scope_required/--scope is required: a token without an explicit scope is never created";
  auto unknown = [](const std::string& e) {
    return "validation_error/invalid_scope/unknown scope entry \"" + e + "\"";
  };
  struct {
    const char* name;
    std::string in;
    std::string want;  // joined entries, or the failure
  } cases[] = {
      {"one entry", "account.list", "[account.list]"},
      {"blanks and an empty entry", " account.list , ,package.*", "[account.list][package.*]"},
      {"tabs and line ends are blanks", "\taccess.create\r\n,quota.usage", "[access.create][quota.usage]"},
      {"duplicates kept", "account.list,account.list", "[account.list][account.list]"},
      {"every command's wildcard", "account.*,package.*,access.*,sshKey.*,quota.*",
       "[account.*][package.*][access.*][sshKey.*][quota.*]"},
      {"empty", "", required},
      {"only commas and blanks", " , ,, ", required},
      {"action off the list", "account.purge", unknown("account.purge")},
      {"action part with a dot", "account.create.x", unknown("account.create.x")},
      {"no dot", "account", unknown("account")},
      {"command off the list", "user.create", unknown("user.create")},
      {"token management is never a scope", "apiToken.create", unknown("apiToken.create")},
      {"empty action", "account.", unknown("account.")},
      {"case matters", "Account.list", unknown("Account.list")},
      {"inner blank", "account. list", unknown("account. list")},
      {"the first bad entry is named", "account.list, nope ,package.x", unknown("nope")},
  };
  for (const auto& c : cases) {
    // Parsing stops at the first bad entry: the last case holds two, nope and package.x, and only
    // nope is named.
    auto r = parseAPIScope(c.in);
    EXPECT_EQ(r ? joined(*r) : outcome(r), c.want) << c.name;
  }
}

TEST(ParseAPIScope, ScopeAllowsExactEntriesAndWildcardsOnly) {
  // The entries are given directly, without parseAPIScope, as scopeAllows does no checks of its
  // own.
  const std::vector<std::string> entries = {"account.*", "package.list"};
  EXPECT_TRUE(scopeAllows(entries, "account", "list"));
  EXPECT_TRUE(scopeAllows(entries, "account", "create"));
  EXPECT_TRUE(scopeAllows(entries, "package", "list"));
  EXPECT_FALSE(scopeAllows(entries, "package", "delete"));
  EXPECT_FALSE(scopeAllows(entries, "access", "list"));
  EXPECT_FALSE(scopeAllows({"package.*"}, "packag", "e.*")) << "command and action are not run together";
  EXPECT_FALSE(scopeAllows({}, "account", "list"));
}

TEST(APIAllowed, TheListAndNothingElse) {
  EXPECT_TRUE(allowedAction("account", "setEmail"));
  EXPECT_TRUE(allowedAction("access", "resetPassword"));
  EXPECT_TRUE(allowedAction("quota", "usage"));
  // The star belongs to the scope grammar and is not an action, so account with * is refused here
  // although account.* is a valid entry.
  for (auto [c, a] : {std::pair{"account", "purge"},
                      {"account", "*"},
                      {"user", "create"},
                      {"apiToken", "create"},
                      {"backup", "database"},
                      {"portal", "login"},
                      {"quota", "list"},
                      {"", ""}})
    EXPECT_FALSE(allowedAction(c, a)) << c << " " << a;
  std::size_t actions = 0;
  for (const auto& c : apiAllowed) actions += c.actions.size();
  // 6 + 4 + 5 + 3 + 1 for account, package, access, sshKey and quota; an action added to the list
  // fails here until the number is raised.
  EXPECT_EQ(actions, 19u);
}

}  // namespace
}  // namespace pelmora::api
