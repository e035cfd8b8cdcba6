#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "support/fakes/fake_runner.h"
#include "support/fakes/quota_fake_tools.h"
#include "internal/quota/quota.h"
#include "internal/quota/commands.h"
#include "support/db/testdb_accounts.h"

namespace pelmora::quota {
namespace {

using namespace std::chrono_literals;
using runner::exited;
using runner::FakeRunner;
using Argv = std::vector<std::string>;

// Ends in a newline so that records can be appended directly. It has seven columns, so a record
// needs seven fields; the comma that closes each well-formed record below stands for an empty
// BlockGrace.
const std::string kCsvHeader = "User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace\n";

// A server with quotas on /home, whose repquota prints `csv`.
void enforced(FakeRunner& fake, const std::string& csv = kCsvHeader) {
  // Answers are registered by program name alone, so they fit whatever arguments follow. A test
  // that cares about the arguments looks at the recorded calls.
  fake.on({"findmnt"}, exited(0, "/home\n"));
  fake.on({"quotaon"}, exited(0, "user quota on /home (/dev/sda2) is on\n"));
  fake.on({"quotasync"}, exited(0));
  fake.on({"repquota"}, exited(0, csv));
  fake.on({"setquota"}, exited(0));
}

// The same kernel as our build machines: no quota support.
void unavailable(FakeRunner& fake) {
  // The mount must not be empty, because quotaon is asked only once findmnt has named one; the
  // refusal then comes from quotaon.
  fake.on({"findmnt"}, exited(0, "/\n"));
  fake.on({"quotaon"}, exited(1, "", "quotaon: Quota format not supported in kernel.\n"));
}

// at() throws on a missing item, so a report that is too short fails the test instead of reading
// past the end.
std::string item(const Report& r, size_t i = 0) { return json::CompactItem(r.items.at(i).as<json::Fields>()); }

class QuotaDb : public AccountsDbTest {};

TEST_F(QuotaDb, SyncAppliesEachAccountOfAllOrOnePackage) {
  // Package limits are in MB, so 100 must reach setquota as 100 * 1024 = 102400 KB.
  const std::string small = addPackage("small", 100);
  const std::string big = addPackage("big", 10240);
  addAccount("alice", small);
  addAccount("bob", big);
  addAccount("carol", small);

  FakeRunner fake;
  enforced(fake);
  Quota q(fake);
  // An empty package name selects the accounts of all packages.
  SyncOutcome all = syncQuotas(handle(), "", q);
  ASSERT_TRUE(all.status) << all.status.error().message();
  EXPECT_EQ(all.applied, 3u);
  std::vector<Argv> set;
  for (const auto& c : fake.callsTo("setquota")) set.push_back(c.argv);
  // Sorted so that the test does not depend on the order in which accounts are visited.
  std::sort(set.begin(), set.end());
  EXPECT_EQ(set, (std::vector<Argv>{{"setquota", "-u", "alice", "102400", "102400", "0", "0", "/home"},
                                    {"setquota", "-u", "bob", "10485760", "10485760", "0", "0", "/home"},
                                    {"setquota", "-u", "carol", "102400", "102400", "0", "0", "/home"}}));

  // Drops the recorded calls only; the registered answers stay, which the next sync needs.
  fake.clearCalls();
  SyncOutcome one = syncQuotas(handle(), "big", q);
  ASSERT_TRUE(one.status);
  EXPECT_EQ(one.applied, 1u);
  ASSERT_EQ(fake.callsTo("setquota").size(), 1u);
  EXPECT_EQ(fake.callsTo("setquota")[0].argv[2], "bob");

  fake.clearCalls();
  SyncOutcome none = syncQuotas(handle(), "nosuch", q);
  ASSERT_TRUE(none.status);
  EXPECT_EQ(none.applied, 0u);
  // Not even findmnt ran: the quota status is asked for each account as its limit is applied, not
  // once at the start of a sync.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(QuotaDb, SyncStopsAtTheFirstFailure) {
  const std::string p = addPackage("p", 1);
  for (const char* u : {"u1", "u2", "u3"}) addAccount(u, p);

  FakeRunner fake;
  enforced(fake);
  // Whichever account comes second fails.
  fake.once({"setquota"}, exited(0));
  // One-time answers are used up in order before the standing one. A third setquota would succeed
  // again, so one applied limit and two calls show that the sync stopped at the failure.
  fake.once({"setquota"}, exited(1, "", "setquota: no such user\n"));
  Quota q(fake);
  SyncOutcome res = syncQuotas(handle(), "", q);
  ASSERT_FALSE(res.status);
  EXPECT_EQ(res.applied, 1u);
  EXPECT_EQ(res.status.error().message(), "setquota: exit status 1: setquota: no such user");
  EXPECT_EQ(fake.callsTo("setquota").size(), 2u);

  FakeRunner off;
  unavailable(off);
  Quota qoff(off);
  SyncOutcome offRes = syncQuotas(handle(), "", qoff);
  ASSERT_FALSE(offRes.status);
  // The sync hands the error on with its identity intact; SyncReport needs that to tell "quotas
  // are off" from a real failure.
  EXPECT_TRUE(offRes.status.error().is(ErrUnavailable));
  EXPECT_EQ(offRes.applied, 0u);
  EXPECT_EQ(off.callsTo("quotaon").size(), 1u);  // stopped at the first account
}

TEST_F(QuotaDb, SyncReport) {
  FakeRunner off;
  unavailable(off);
  Quota qoff(off);

  // No account: nothing to apply, whether or not quotas are on.
  auto empty = SyncReport(opener(), qoff);
  ASSERT_TRUE(empty) << empty.error().message();
  // "enforced" is true here although quotas are off: with no account no limit was tried, so
  // nothing reported them as unavailable.
  EXPECT_EQ(item(*empty), R"({"applied":0,"enforced":true})");
  EXPECT_EQ(empty->text, "0 limit(s) applied");

  addAccount("alice", addPackage("p", 5));
  // With one account the first attempt meets ErrUnavailable, which becomes a successful report
  // with enforced false, not an error.
  auto notOn = SyncReport(opener(), qoff);
  ASSERT_TRUE(notOn) << notOn.error().message();
  EXPECT_EQ(item(*notOn), R"({"applied":0,"enforced":false})");
  EXPECT_EQ(notOn->text, "disk quotas are not enabled on this server: nothing applied");

  FakeRunner on;
  enforced(on);
  Quota qon(on);
  auto applied = SyncReport(opener(), qon);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(item(*applied), R"({"applied":1,"enforced":true})");
  EXPECT_EQ(applied->text, "1 limit(s) applied");

  FakeRunner broken;
  enforced(broken);
  // Registered after enforced(), this answer takes the place of the successful one. Its text is on
  // standard output and still ends up in the error message.
  broken.on({"setquota"}, exited(2, "setquota: bad\n"));
  Quota qb(broken);
  auto failed = SyncReport(opener(), qb);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().app());
  EXPECT_EQ(failed.error().app()->code, "system_error");
  EXPECT_EQ(failed.error().app()->key, "quota_sync_failed");
  EXPECT_EQ(failed.error().app()->msg, "setquota: exit status 2: setquota: bad");
}

TEST_F(QuotaDb, UsageReport) {
  addAccount("zed", addPackage("p1", 100));
  // Added after zed but expected first: the report is ordered by username, not by creation.
  addAccount("amy", addPackage("p2", 10));

  FakeRunner off;
  unavailable(off);
  Quota qoff(off);
  auto r = UsageReport(opener(), qoff);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->items.size(), 2u);
  // With quotas off the report still succeeds and lists the limits; used_mb is null, which differs
  // from a measured 0.
  EXPECT_EQ(item(*r, 0), R"({"limit_mb":10,"used_mb":null,"username":"amy"})");
  EXPECT_EQ(item(*r, 1), R"({"limit_mb":100,"used_mb":null,"username":"zed"})");
  EXPECT_EQ(r->text, "2 account(s)");

  FakeRunner on;
  // 10239 KB is one short of 10 MB and is rounded down to 9. "other" has a record but no account,
  // so it is left out, while zed has an account but no record and keeps a null use.
  enforced(on, kCsvHeader + "amy,ok,ok,10239,10240,10240,\nother,ok,ok,5000,0,0,\n");
  Quota qon(on);
  r = UsageReport(opener(), qon);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(item(*r, 0), R"({"limit_mb":10,"used_mb":9,"username":"amy"})");
  EXPECT_EQ(item(*r, 1), R"({"limit_mb":100,"used_mb":null,"username":"zed"})");

  FakeRunner broken;
  // Two fields under a header of seven make the whole output unreadable; the record is not just
  // skipped.
  enforced(broken, kCsvHeader + "amy,1\n");
  Quota qb(broken);
  r = UsageReport(opener(), qb);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->code, "system_error");
  EXPECT_EQ(r.error().app()->key, "quota_read_failed");
  EXPECT_EQ(r.error().app()->msg, "unreadable repquota output");
}

// Provides one operator, four accounts limited to 10 MB and one on an unlimited package. The usage
// figures come from csv(), and check() runs at a time the test picks, so the repeat window can be
// crossed without waiting.
class QuotaCheckDb : public AccountsDbTest {
 protected:
  void SetUp() override {
    AccountsDbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // test the lines below would use a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // The admin notifications are addressed to this operator; the expected rows name it.
    addOperator("ops");
    const std::string tenMB = addPackage("ten", 10);
    for (const char* u : {"a7", "a8", "a10", "nouse"}) addAccount(u, tenMB);
    addAccount("zero", addPackage("unlimited", 0));
  }

  // KB in use per account; "nouse" has no line.
  static std::string csv(uint64_t a8KB = 8192, uint64_t a10KB = 10240) {
    // The limit columns are all 0 while the notifications show limit_mb 10, so the limit comes
    // from the package, not from repquota. The huge use of "zero" would be flagged if a limit of 0
    // were taken literally.
    return kCsvHeader + "a7,ok,ok,8191,0,0,\na8,ok,ok," + std::to_string(a8KB) + ",0,0,\na10,ok,ok," +
           std::to_string(a10KB) + ",0,0,\nzero,ok,ok,999999999,0,0,\n";
  }

  // Runner and Quota are new on each call, so what one check remembers of the one before can only
  // come from the database.
  Result<Report> check(const std::string& repquota, std::chrono::system_clock::time_point at) {
    FakeRunner fake;
    enforced(fake, repquota);
    Quota q(fake);
    return CheckReport(opener(), q, [at] { return at; });
  }

  // panel|username|type|severity|params|link of every notification, sorted.
  std::vector<std::string> notifications() {
    std::vector<std::string> out;
    // COALESCE turns a missing link into the text NULL, as user notifications have none. Sorting
    // by type first puts the my_ rows ahead of the admin ones.
    for (const auto& r : rows("SELECT panel, username, type, severity, params, COALESCE(link, 'NULL') "
                              "FROM notifications ORDER BY type, username, created_at")
                             .rows)
      out.push_back(r.str(0) + "|" + r.str(1) + "|" + r.str(2) + "|" + r.str(3) + "|" + r.str(4) + "|" + r.str(5));
    return out;
  }
};

// 8191 KB of 10 MB is 7 MB (under 80 %), 8192 KB is 8 MB (exactly 80 %),
// 10240 KB is the whole limit; an account on an unlimited package is not
// read at all, and one the tools do not know is checked but not flagged.
TEST_F(QuotaCheckDb, ThresholdsAndNotifications) {
  const auto t0 = std::chrono::system_clock::now();
  auto r = check(csv(), t0);
  ASSERT_TRUE(r) << r.error().message();
  // The four checked are a7, a8, a10 and nouse. Each flagged account raises two rows, one for its
  // user and one for the operator.
  EXPECT_EQ(item(*r), R"({"checked":4,"flagged":2})");
  EXPECT_EQ(r->text, "4 account(s) checked, 2 at or over the threshold");
  const std::vector<std::string> want = {
      R"(user|a10|my_quota_exceeded|danger|{"key":"quota-exceeded","limit_mb":10,"used_mb":10}|NULL)",
      R"(user|a8|my_quota_near|warning|{"key":"quota-near","limit_mb":10,"used_mb":8}|NULL)",
      R"(admin|ops|quota_exceeded|danger|{"key":"quota-exceeded:a10","limit_mb":10,"name":"a10","scope":"account","used_mb":10}|/accounts)",
      R"(admin|ops|quota_near|warning|{"key":"quota-near:a8","limit_mb":10,"name":"a8","scope":"account","used_mb":8}|/accounts)",
  };
  EXPECT_EQ(notifications(), want);

  // Within the window: the same accounts are flagged, nothing new is raised.
  r = check(csv(), t0 + 23h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(item(*r), R"({"checked":4,"flagged":2})");
  // "flagged" counts accounts at or over the threshold, whether or not a notification was raised,
  // so it stays 2 while the rows do not change.
  EXPECT_EQ(notifications(), want);

  // a8 moves from near to over: its other level is raised at once.
  r = check(csv(10240), t0 + 23h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(item(*r), R"({"checked":4,"flagged":2})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type IN ('quota_exceeded', 'my_quota_exceeded')"), 4);
  // The four earlier rows plus a8's two at the higher level make 6; a8's near rows are kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 6);

  // After the window every level still reached is raised again.
  r = check(csv(10240), t0 + 25h);
  ASSERT_TRUE(r) << r.error().message();
  // a8 and a10 each add two rows to the four present, giving 8. The near count stays at 2 because
  // an account over its limit raises the higher level only.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type IN ('quota_exceeded', 'my_quota_exceeded')"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type IN ('quota_near', 'my_quota_near')"), 2);
}

TEST_F(QuotaCheckDb, QueryFailureIsDbQueryFailed) {
  FakeRunner fake;
  // Usage must be readable here, or the check would end with quota_read_failed before it reached
  // the database.
  enforced(fake, csv());
  Quota q(fake);
  db::Settings s = settings();
  s.name += "_missing";  // connects to the server, but no such database
  auto r = CheckReport([s] { return db::OpenWith(s); }, q);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->code, "db_error");
  EXPECT_EQ(r.error().app()->key, "db_query_failed");
}

// The whole enforced path through the real system runner: stand-in tools
// first on PATH, the real schema and the real notification component.
TEST_F(QuotaCheckDb, SystemRunnerWithToolsOnPath) {
  FakeTools tools;
  ASSERT_TRUE(tools.ready());
  tools.repquota(csv());
  // Declared after tools, so it is destroyed first and PATH stops naming the tools before they go
  // away.
  ScopedPath path(tools.path());
  Quota q;

  auto sync = SyncReport(opener(), q);
  ASSERT_TRUE(sync) << sync.error().message();
  // A sync covers all five accounts, including the unlimited one, whose zeros tell setquota to set
  // no limit; the check below leaves that one out and counts 4.
  EXPECT_EQ(item(*sync), R"({"applied":5,"enforced":true})");
  const std::string calls = tools.calls();
  for (const char* line : {"setquota -u a7 10240 10240 0 0 /home\n", "setquota -u a10 10240 10240 0 0 /home\n",
                           "setquota -u zero 0 0 0 0 /home\n"})
    EXPECT_NE(calls.find(line), std::string::npos) << line << " in\n" << calls;

  auto checked = CheckReport(opener(), q);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(item(*checked), R"({"checked":4,"flagged":2})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE panel = 'admin'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE panel = 'user'"), 2);

  auto usage = UsageReport(opener(), q);
  ASSERT_TRUE(usage) << usage.error().message();
  // "a10" sorts before "a7" and "a8" because usernames are compared as text.
  EXPECT_EQ(item(*usage, 0), R"({"limit_mb":10,"used_mb":10,"username":"a10"})");
}

}  // namespace
}  // namespace pelmora::quota
