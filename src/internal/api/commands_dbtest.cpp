/*
 * Runs the token commands against a test database and compares both their answers and the rows
 * they leave behind. The fixture empties api_tokens before each test and hands the commands a
 * fixed clock, so expiries can be compared as exact text. Refusals are checked by taking the whole
 * table as one string before and after the call. The tests also cover several threads creating one
 * name at once, and search the listing for tokens and digests that must not be there.
 */
#include "internal/api/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/secret/secret.h"
#include "support/report_text.h"
#include "support/db/testdb.h"

namespace pelmora::api {
namespace {

using namespace std::chrono;
using testsupport::field;
using testsupport::outcome;

// The time of day matters as well as the date: stored expiries keep 09:30:05, so two days later
// reads "2026-12-19 09:30:05".
const auto kCreateNow = sys_days{2026y / December / 17} + 9h + 30min + 5s;

// Gives each test an empty api_tokens table, the dependencies for the commands and a printable
// picture of the rows.
class APITokensDb : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // check the lines below would go on to use the handle.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    // Rows left by an earlier test would break the counts and raise name conflicts, so they go
    // first.
    auto r = handle().exec("DELETE FROM api_tokens");
    ASSERT_TRUE(r) << r.error().message();
  }

  // The opener makes a new connection at each call, so commands on different threads do not share
  // a handle. The random source is not set and stays the default one.
  static TokenDeps tokenDeps(system_clock::time_point now = kCreateNow) {
    return {.open = [] { return db::OpenWith(settings()); }, .now = [now] { return now; }};
  }

  // One string for the whole table, ordered by name so that two calls can be compared. A NULL
  // expiry reads "never" and a NULL last use "-"; id and created_at are left out.
  static std::string tokenRows() {
    std::string out;
    for (const auto& row : rows("SELECT name, token_hash, scope, COALESCE(expired_at, 'never'), "
                                "COALESCE(last_used_at, '-') FROM api_tokens ORDER BY name")
                               .rows)
      for (const auto& c : row.cols) out += c.value_or("NULL") + "|";
    return out;
  }
};

TEST_F(APITokensDb, CreateShowsTheTokenOnceAndStoresItsDigestAndTheCleanedScope) {
  // The blanks around the entries and the blank entry between the commas must vanish: what is
  // stored is "account.list,package.*".
  auto r = CreateReport(tokenDeps(), "billing", " account.list , ,package.*", 0);
  ASSERT_TRUE(r) << outcome(r);
  const std::string token = field(*r, 0, "token");
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of(secret::kAlphabet), std::string::npos) << token;
  EXPECT_EQ(field(*r, 0, "name"), "billing");
  EXPECT_EQ(field(*r, 0, "scope"), R"(["account.list","package.*"])");
  EXPECT_EQ(field(*r, 0, "id").size(), 36u);
  EXPECT_EQ(r->text, "API token \"billing\" created \u2014 token: " + token + " (shown once, store it now)");
  // Hashing the token from the answer must give the stored digest; this ties the one showing of
  // the token to what later look-ups compare.
  EXPECT_EQ(tokenRows(), "billing|" + secret::Hash(token) + "|account.list,package.*|never|-|");
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_tokens WHERE id = ?", {field(*r, 0, "id")}), 1);

  // The next token differs; its message quotes the name as %q does.
  auto other = CreateReport(tokenDeps(), "a \"b\"", "quota.usage", 0);
  ASSERT_TRUE(other) << outcome(other);
  EXPECT_NE(field(*other, 0, "token"), token);
  EXPECT_TRUE(other->text.starts_with("API token \"a \\\"b\\\"\" created")) << other->text;
}

TEST_F(APITokensDb, RefusalsStoreNothing) {
  // This row gives the conflict cases a name to collide with, and makes the comparison notice a
  // changed row as well as an added one.
  ASSERT_TRUE(CreateReport(tokenDeps(), "billing", "account.list", 0));
  const std::string before = tokenRows();
  // 2,912,092 days from the fixed date, the last count accepted; the case below adds one to it.
  const int64_t lastDay = (sys_days{9999y / December / 31} - floor<days>(kCreateNow)).count();
  struct {
    const char* name;
    std::string token, scope;
    int64_t days;
    // The expected texts have the form kind/code/message, as outcome renders a failure.
    std::string want;
  } cases[] = {
      {"empty name", "", "account.list", 0, "validation_error/name_required/--name is required"},
      {"empty scope", "x", "", 0,
       "validation_error/scope_required/--scope is required: a token without an explicit scope is never created"},
      {"unknown entry", "x", "account.purge", 0,
       "validation_error/invalid_scope/unknown scope entry \"account.purge\""},
      {"negative days", "x", "account.list", -1,
       "validation_error/invalid_expires_in_days/--expires-in-days must be positive"},
      {"past the year 9999", "x", "account.list", lastDay + 1,
       "validation_error/invalid_expires_in_days/--expires-in-days is too large: the expiry must fall before the "
       "year 10000"},
      {"3,000,000 days", "x", "account.list", 3'000'000,
       "validation_error/invalid_expires_in_days/--expires-in-days is too large: the expiry must fall before the "
       "year 10000"},
      {"the same name", "billing", "package.*", 0,
       "conflict/api_token_already_exists/an API token with this name already exists"},
      {"the same name in another case", "BILLING", "package.*", 0,
       "conflict/api_token_already_exists/an API token with this name already exists"},
  };
  // The rows are compared after each case, so a refusal that stored something is reported under
  // its own name. The "BILLING" case relies on the database comparing names without regard to
  // case.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(CreateReport(tokenDeps(), c.token, c.scope, c.days)), c.want) << c.name;
    EXPECT_EQ(tokenRows(), before) << c.name;
  }
  // The name is only checked for being empty: one longer than the column
  // fails the insert.
  auto longName = CreateReport(tokenDeps(), std::string(101, 'n'), "account.list", 0);
  EXPECT_TRUE(outcome(longName).starts_with("db_error/insert_failed/")) << outcome(longName);
  EXPECT_EQ(tokenRows(), before);
  // The name, scope and days are valid here, so the failing opener is reached; its message must
  // come through under the code "connection_failed".
  auto down = CreateReport({.open = [] { return Result<db::Handle>(std::unexpected(Error("no server"))); }}, "x",
                           "account.list", 0);
  EXPECT_EQ(outcome(down), "db_error/connection_failed/no server");
}

TEST_F(APITokensDb, ExpiryIsTheInjectedDayPlusTheCountUpToTheLastDayBeforeTheYear10000) {
  const int64_t lastDay = (sys_days{9999y / December / 31} - floor<days>(kCreateNow)).count();
  struct {
    const char* name;
    int64_t days;
    std::string stored;
  } cases[] = {
      {"never", 0, "never"},
      {"two days", 2, "2026-12-19 09:30:05"},
      {"2,900,000 days", 2'900'000, "9966-11-22 09:30:05"},
      {"the last day", lastDay, "9999-12-31 09:30:05"},
  };
  // The case name doubles as the token's name. The table is not emptied between cases, so these
  // names must differ.
  for (const auto& c : cases) {
    ASSERT_TRUE(CreateReport(tokenDeps(), c.name, "account.list", c.days)) << c.name;
    auto got = rows("SELECT COALESCE(expired_at, 'never') FROM api_tokens WHERE name = ?", {std::string(c.name)});
    ASSERT_EQ(got.rows.size(), 1u) << c.name;
    EXPECT_EQ(got.rows[0].str(0), c.stored) << c.name;
  }
}

TEST_F(APITokensDb, OneOfSeveralCreatesWithTheSameNameWins) {
  // One create must win and the other five must get the conflict. A racer that fails in another
  // way raises neither counter, so the sums below would show it.
  constexpr int kRacers = 6;
  std::atomic<int> made{0}, conflicts{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i)
    racers.emplace_back([&] {
      auto r = CreateReport(tokenDeps(), "billing", "account.*", 0);
      if (r)
        ++made;
      else if (outcome(r).starts_with("conflict/api_token_already_exists/"))
        ++conflicts;
    });
  // The counters are read after all threads have ended, when no racer can still change them.
  for (auto& t : racers) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(conflicts.load(), kRacers - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_tokens"), 1);
}

TEST_F(APITokensDb, DeleteRevokesOnceThenAnswersNotFound) {
  ASSERT_TRUE(CreateReport(tokenDeps(), "billing", "account.list", 0));
  // A second row shows that the deletion is limited to the given name.
  ASSERT_TRUE(CreateReport(tokenDeps(), "other", "account.list", 0));
  auto r = DeleteReport(tokenDeps(), "billing");
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(field(*r, 0, "name"), "billing");
  EXPECT_EQ(r->text, "API token \"billing\" revoked");
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_tokens WHERE name = 'billing'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_tokens WHERE name = 'other'"), 1);
  EXPECT_EQ(outcome(DeleteReport(tokenDeps(), "billing")), "not_found/api_token_not_found/no API token with that name");
  // DeleteReport has no check for an empty name; it simply matches no row, since CreateReport
  // refuses to store one.
  EXPECT_EQ(outcome(DeleteReport(tokenDeps(), "")), "not_found/api_token_not_found/no API token with that name");
}

TEST_F(APITokensDb, ListShowsNamesScopesAndTimesButNeverTheTokenOrItsDigest) {
  auto empty = ListReport(tokenDeps());
  ASSERT_TRUE(empty) << outcome(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->text, "");

  // Created in the reverse of name order, so a listing in order of insertion would fail the checks
  // below.
  auto b = CreateReport(tokenDeps(), "billing", "account.list,package.*", 2);
  auto a = CreateReport(tokenDeps(), "audit", "quota.usage", 0);
  ASSERT_TRUE(a && b);
  // Same creation second for both: the name orders them; an older one
  // comes first whatever its name.
  ASSERT_TRUE(handle().exec("UPDATE api_tokens SET created_at = '2026-12-01 10:00:00'"));
  // Made after the UPDATE without a WHERE, which would otherwise have given it the same creation
  // time. Its name sorts last but its date is older, so it must come first.
  ASSERT_TRUE(CreateReport(tokenDeps(), "zz-old", "sshKey.*", 0));
  ASSERT_TRUE(
      handle().exec("UPDATE api_tokens SET created_at = '2026-11-01 10:00:00', "
                    "last_used_at = '2026-11-02 11:00:00' WHERE name = 'zz-old'"));

  auto r = ListReport(tokenDeps());
  ASSERT_TRUE(r) << outcome(r);
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(field(*r, 0, "name"), "zz-old");
  EXPECT_EQ(field(*r, 0, "last_used_at"), "2026-11-02 11:00:00");
  EXPECT_EQ(field(*r, 0, "created_at"), "2026-11-01 10:00:00");
  EXPECT_EQ(field(*r, 1, "name"), "audit");
  // Without an expiry the item holds a JSON null, which field renders as "null".
  EXPECT_EQ(field(*r, 1, "expired_at"), "null");
  EXPECT_EQ(field(*r, 1, "last_used_at"), "null");
  EXPECT_EQ(field(*r, 2, "name"), "billing");
  EXPECT_EQ(field(*r, 2, "scope"), R"(["account.list","package.*"])");
  EXPECT_EQ(field(*r, 2, "expired_at"), "2026-12-19 09:30:05");
  EXPECT_EQ(field(*r, 2, "id"), field(*b, 0, "id"));
  EXPECT_EQ(r->text, "zz-old\tsshKey.*\naudit\tquota.usage\nbilling\taccount.list,package.*");
  // The whole item is searched as text, so a token or digest would be found under whatever key it
  // appeared. Only the two tokens whose answers were kept can be looked for.
  for (const auto& item : r->items) {
    const std::string all = json::Compact(item);
    for (const auto* made : {&*a, &*b}) {
      EXPECT_EQ(all.find(field(*made, 0, "token")), std::string::npos);
      EXPECT_EQ(all.find(secret::Hash(field(*made, 0, "token"))), std::string::npos);
    }
    EXPECT_EQ(item.as<json::Fields>().find("token"), nullptr);
  }
}

}  // namespace
}  // namespace pelmora::api
