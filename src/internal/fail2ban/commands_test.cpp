/*
 * Runs the ipban commands against a scripted runner, so that no real fail2ban is needed, and
 * checks the items, the text and the exact failure of each. Every test scripts the answers to
 * fail2ban-client commands, calls a command with a Host pointing at that runner, and compares the
 * result or the recorded calls. The order of refusals is tested too, by showing that nothing had
 * been run or opened at that point. The list test also fixes the clock and the time zone, because
 * its output depends on both. For ConfigureCommand the tests go as far as opening the database,
 * with an opener that fails on purpose.
 */
#include "internal/fail2ban/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json/value.h"
#include "support/fakes/fake_runner.h"

namespace pelmora::fail2ban {
namespace {

using runner::exited;
using runner::FakeRunner;

// The order of the two names matters: sshd comes first in the items the tests expect.
const char* kStatus = "Status\n|- Number of jail:\t2\n`- Jail list:\tsshd, pelmora-gateway\n";

// The asserts guard the lines after them, since error() needs a failed result and app() may be
// null. A failed ASSERT leaves only this helper, so the calling test goes on with its next case.
void expectFailure(const Result<Report>& r, const char* code, const char* key, const std::string& msg,
                   const std::string& what) {
  ASSERT_FALSE(r) << what;
  ASSERT_TRUE(r.error().app()) << what << ": " << r.error().message();
  EXPECT_EQ(r.error().app()->code, code) << what;
  EXPECT_EQ(r.error().app()->key, key) << what;
  EXPECT_EQ(r.error().app()->msg, msg) << what;
}

// One compact object per line, in report order. The keys come out sorted by name, not in the order
// the commands set them, so expected strings must list "bantime_seconds" before "jail".
std::string itemsJSON(const Report& r) {
  std::string s;
  for (const auto& item : r.items) s += json::Compact(item) + "\n";
  return s;
}

TEST(IpbanCovers, OnlyAUsableRequesterInsideTheTarget) {
  struct Case {
    const char* target;
    const char* requester;
    bool want;
  };
  const Case cases[] = {
      {"192.0.2.0/24", "192.0.2.77", true},
      {"192.0.2.0/24", "::ffff:192.0.2.77", true},
      {"192.0.2.0/24", "192.0.3.1", false},
      {"192.0.2.0/24", "", false},
      {"192.0.2.0/24", "not an address", false},
      {"192.0.2.0/24", "192.0.2.0/24", false},  // a block is no requester
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7/32", "::ffff:192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"2001:db8::/64", "2001:db8::9", true},
      {"2001:db8::/64", "2001:db8:0:1::9", false},
      {"2001:db8::/64", "192.0.2.7", false},
      {"not a target", "192.0.2.7", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ipbanCovers(c.target, c.requester), c.want) << c.target << " / " << c.requester;
}

TEST(BanCommand, RefusalsInTheirOrder) {
  FakeRunner fake;
  fake.on({"fail2ban-client", "status"}, exited(0, kStatus));
  fake.on({"fail2ban-client", "set"}, exited(0, "1\n"));
  const Host host{.run = &fake};
  const std::string loopback = "the loopback address cannot be banned";
  // Every block holding 127.0.0.1 or ::1 is refused, IPv6 blocks too.
  for (const char* ip : {"127.0.0.0/8", "0.0.0.0/0", "127.0.0.1", "127.0.0.1/32", "::1", "::/0", "::/96", "::/127",
                         "::ffff:127.0.0.1", "::ffff:0.0.0.0/96", "::ffff:127.0.0.0/104"})
    expectFailure(BanCommand({.ip = ip, .jail = "sshd"}, host), "validation_error", "invalid_ip", loopback, ip);
  // The leading space shows that the input is not trimmed, and example.org that host names are not
  // resolved.
  for (const char* ip : {"", "192.0.2.300", "192.0.2.0/33", "example.org", " 192.0.2.1"})
    expectFailure(BanCommand({.ip = ip, .jail = "sshd"}, host), "validation_error", "invalid_ip",
                  "\"" + std::string(ip) + "\" is not a valid IP address or CIDR block", ip);
  EXPECT_TRUE(fake.calls().empty()) << "nothing reached fail2ban before the address was sound";

  // The jail is required before fail2ban is asked anything.
  expectFailure(BanCommand({.ip = "192.0.2.1"}, host), "validation_error", "jail_required",
                "--jail is required (see `ipban list`)", "no jail");
  EXPECT_TRUE(fake.calls().empty());
  // The address is fine and a jail is named, so this is the first case here that makes the command
  // ask fail2ban.
  expectFailure(BanCommand({.ip = "192.0.2.1", .jail = "nope"}, host), "not_found", "jail_not_found",
                "\"nope\" is not a known fail2ban jail", "unknown jail");
  for (const char* current : {"192.0.2.77", "::ffff:192.0.2.77"})
    expectFailure(BanCommand({.ip = "192.0.2.0/24", .jail = "pelmora-gateway", .currentIp = current}, host),
                  "permission_denied", "would_lock_out", "this ban would cut off your own address", current);
  // None of the refusals so far, the lock-out included, may have sent a ban.
  EXPECT_TRUE(fake.callsTo(std::vector<std::string>{"fail2ban-client", "set"}).empty());

  // The same block as in the lock-out cases, now with a requester that is empty, unreadable or
  // outside it. None of these may stop the ban.
  for (const char* current : {"", "not an address", "198.51.100.1"}) {
    auto r = BanCommand({.ip = "192.0.2.0/24", .jail = "pelmora-gateway", .currentIp = current}, host);
    ASSERT_TRUE(r) << current << ": " << r.error().message();
  }
  // A /32 is a single address, and its canonical form has no suffix. The item, the text and the
  // command sent must all show 10.1.2.3.
  auto r = BanCommand({.ip = "10.1.2.3/32", .jail = "sshd"}, host);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(itemsJSON(*r), "{\"ip\":\"10.1.2.3\",\"jail\":\"sshd\"}\n");
  EXPECT_EQ(r->text, "10.1.2.3 banned in jail \"sshd\"");
  // Earlier bans in this test were recorded too, so only the last "set" call belongs to this one.
  EXPECT_EQ(fake.callsTo(std::vector<std::string>{"fail2ban-client", "set"}).back().argv,
            (std::vector<std::string>{"fail2ban-client", "set", "sshd", "banip", "10.1.2.3"}));
  // Not the loopback rule's: only blocks holding 127.0.0.1 or ::1.
  for (const char* ip : {"127.0.0.2", "::2", "2001:db8::/32", "::ffff:192.0.2.0/120"})
    EXPECT_TRUE(BanCommand({.ip = ip, .jail = "sshd"}, host)) << ip;

  // A stopped fail2ban: no jail is known.
  FakeRunner down;
  // Matches every fail2ban-client command, so the status query behind the jail check fails as
  // well.
  down.on({"fail2ban-client"}, exited(255, "", "ERROR   Failed to access socket path\n"));
  expectFailure(BanCommand({.ip = "192.0.2.1"}, {.run = &down}), "validation_error", "jail_required",
                "--jail is required (see `ipban list`)", "stopped, no jail");
  // A jail that cannot be looked up counts as unknown, so the failure is "not_found" and not a
  // system error.
  expectFailure(BanCommand({.ip = "192.0.2.1", .jail = "sshd"}, {.run = &down}), "not_found", "jail_not_found",
                "\"sshd\" is not a known fail2ban jail", "stopped");

  FakeRunner refusing;
  // Status still works here, so the jail check passes and the failure can only come from the ban
  // itself.
  refusing.on({"fail2ban-client", "status"}, exited(0, kStatus));
  refusing.on({"fail2ban-client", "set"}, exited(255, "", "boom\n"));
  expectFailure(BanCommand({.ip = "192.0.2.1", .jail = "sshd"}, {.run = &refusing}), "system_error", "ban_failed",
                "exit status 255: boom\n", "ban refused");
}

TEST(UnbanCommand, CanonicalFormEverywhere) {
  FakeRunner fake;
  fake.on({"fail2ban-client", "unban"}, exited(0, "1\n"));
  // Upper case and a written-out zero group must both be gone from the item, the text and the
  // command, which use 2001:db8::1.
  auto r = UnbanCommand("2001:DB8::0:1", {.run = &fake});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(itemsJSON(*r), "{\"ip\":\"2001:db8::1\"}\n");
  EXPECT_EQ(r->text, "2001:db8::1 unbanned");
  EXPECT_EQ(fake.calls().back().argv, (std::vector<std::string>{"fail2ban-client", "unban", "2001:db8::1"}));
  expectFailure(UnbanCommand("nope", {.run = &fake}), "validation_error", "invalid_ip",
                "\"nope\" is not a valid IP address or CIDR block", "invalid");
  FakeRunner down;
  // The message is passed as the second argument here and as the third in the refused ban above.
  // It has to reach the operator either way.
  down.on({"fail2ban-client"}, exited(255, "no socket\n"));
  expectFailure(UnbanCommand("192.0.2.1", {.run = &down}), "system_error", "unban_failed",
                "exit status 255: no socket\n", "stopped");
}

// Runs a test with New York as the local time zone, since the expected ban ends carry its offset.
// TZ belongs to the whole process, so the old setting is put back afterwards, and tzset makes the
// C library take up each change.
class NewYorkTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the text, because the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
  }
  void TearDown() override {
    // A variable that was not set is removed again instead of being left empty, since an empty TZ
    // has a meaning of its own.
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // Empty when TZ was not set before the test.
  std::optional<std::string> old_;
};

using ListCommandTest = NewYorkTime;

TEST_F(ListCommandTest, EveryJailWithItsBansAndWhatIsLeft) {
  FakeRunner fake;
  fake.on({"fail2ban-client", "status"}, exited(0, kStatus));
  // Four kinds of line: a ban still running, a permanent one (-1 as its length), one that has
  // already ended, and a bare address without times. The bare one must come out as not permanent
  // and without an end.
  fake.on({"fail2ban-client", "get", "sshd", "banip", "--with-time"},
          exited(0,
                 "192.0.2.9 \t2026-12-17 09:00:00 + 3600 = 2026-12-17 10:00:00\n"
                 "192.0.2.10 \t2026-12-17 09:00:00 + -1 = 9999-12-31 23:59:59\n"
                 "192.0.2.11 \t2026-12-17 08:00:00 + 600 = 2026-12-17 08:10:00\n"
                 "198.51.100.4\n"));
  // An answer with nothing but a line break means no bans, and must give an empty array, not a
  // failure.
  fake.on({"fail2ban-client", "get", "pelmora-gateway", "banip", "--with-time"}, exited(0, "\n"));
  // 09:30:00.9 in New York (UTC-5): half an hour and a bit before the first end.
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + std::chrono::hours(14) +
                   std::chrono::minutes(30) + std::chrono::milliseconds(900);
  // A fixed clock makes remaining_seconds exact. From 09:30:00.9 to 10:00:00 there are 1799.1
  // seconds, shown as 1799, and the ban that ended at 08:10 shows 0.
  const Host host{.run = &fake, .now = [now] { return now; }};
  auto r = ListCommand("", host);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "2 jail(s)");
  EXPECT_EQ(itemsJSON(*r),
            "{\"banned_ips\":[{\"ip\":\"192.0.2.9\",\"permanent\":false,\"remaining_seconds\":1799,"
            "\"unban_at\":\"2026-12-17T10:00:00-05:00\"},"
            "{\"ip\":\"192.0.2.10\",\"permanent\":true},"
            "{\"ip\":\"192.0.2.11\",\"permanent\":false,\"remaining_seconds\":0,"
            "\"unban_at\":\"2026-12-17T08:10:00-05:00\"},"
            "{\"ip\":\"198.51.100.4\",\"permanent\":false}],\"jail\":\"sshd\"}\n"
            "{\"banned_ips\":[],\"jail\":\"pelmora-gateway\"}\n");

  // A named jail limits the report to that jail, and the count in the text follows.
  auto one = ListCommand("pelmora-gateway", host);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->text, "1 jail(s)");
  expectFailure(ListCommand("Sshd", host), "not_found", "jail_not_found", "\"Sshd\" is not a known fail2ban jail",
                "case matters");

  // The jail list is readable but reading the bans fails, so the whole command must fail and not
  // return the jails it could read.
  FakeRunner broken;
  broken.on({"fail2ban-client", "status"}, exited(0, kStatus));
  broken.on({"fail2ban-client", "get"}, exited(1, "", "jail gone\n"));
  expectFailure(ListCommand("", {.run = &broken}), "system_error", "banned_ips_query_failed",
                "exit status 1: jail gone\n", "a jail that fails");
  // The command exits with 0 but prints no jail list. That must be an error, since an empty report
  // would look like a host without jails.
  FakeRunner garbled;
  garbled.on({"fail2ban-client", "status"}, exited(0, "Status\n"));
  expectFailure(ListCommand("", {.run = &garbled}), "system_error", "jails_query_failed",
                "could not find \"Jail list:\" in fail2ban-client status output", "no jail list");
  // The thresholds command finds its jails the same way, so it must fail in the same words.
  expectFailure(ThresholdsCommand("", {.run = &garbled}), "system_error", "jails_query_failed",
                "could not find \"Jail list:\" in fail2ban-client status output", "no jail list");
}

TEST(ThresholdsCommand, EachJailsLiveValues) {
  FakeRunner fake;
  fake.on({"fail2ban-client", "status"}, exited(0, kStatus));
  for (const char* jail : {"sshd", "pelmora-gateway"}) {
    fake.on({"fail2ban-client", "get", jail, "maxretry"}, exited(0, "8\n"));
    fake.on({"fail2ban-client", "get", jail, "findtime"}, exited(0, "300\n"));
    fake.on({"fail2ban-client", "get", jail, "bantime"}, exited(0, "3600\n"));
  }
  // Replaces the answer set in the loop for this one command. A bantime of -1 must be passed on
  // unchanged, although ConfigureCommand would refuse it as input.
  fake.on({"fail2ban-client", "get", "sshd", "bantime"}, exited(0, "-1\n"));
  auto r = ThresholdsCommand("", {.run = &fake});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "2 jail(s)");
  EXPECT_EQ(itemsJSON(*r),
            "{\"bantime_seconds\":-1,\"findtime_seconds\":300,\"jail\":\"sshd\",\"maxretry\":8}\n"
            "{\"bantime_seconds\":3600,\"findtime_seconds\":300,\"jail\":\"pelmora-gateway\",\"maxretry\":8}\n");
  // Output that is no number must be reported with the raw text quoted, line break included, and
  // not read as 0.
  fake.on({"fail2ban-client", "get", "pelmora-gateway", "findtime"}, exited(0, "later\n"));
  expectFailure(ThresholdsCommand("pelmora-gateway", {.run = &fake}), "system_error", "thresholds_query_failed",
                "unexpected findtime value for jail \"pelmora-gateway\": \"later\\n\"", "garbled value");
}

TEST(ConfigureCommand, FlagsAreCheckedBeforeTheDatabase) {
  FakeRunner fake;
  fake.on({"fail2ban-client", "status"}, exited(0, kStatus));
  int opened = 0;
  // Counts its calls and then fails, so the test can tell whether a request got as far as the
  // database without needing one.
  const db::Opener open = [&]() -> Result<db::Handle> {
    opened++;
    return fail("no database here");
  };
  const Host host{.run = &fake};
  struct Case {
    ConfigureRequest req;
    const char* code;
    const char* key;
    std::string msg;
  };
  // The cases follow the order of the checks in the command: jail, reset against thresholds,
  // nothing given, then bounds. Values just outside a limit, 0, 1001 and 31536001, must be
  // refused. The last case has a valid maxretry of 1000, so the check has to move on and name
  // findtime.
  const Case cases[] = {
      {{.maxretry = 3}, "validation_error", "jail_required", "--jail is required (see `ipban thresholds`)"},
      {{.jail = "nope", .maxretry = 3}, "not_found", "jail_not_found", "\"nope\" is not a known fail2ban jail"},
      {{.jail = "sshd", .bantime = 60, .reset = true}, "validation_error", "reset_exclusive",
       "--reset cannot be combined with the thresholds"},
      // given, even as 0, counts as given
      {{.jail = "sshd", .maxretry = 0, .reset = true}, "validation_error", "reset_exclusive",
       "--reset cannot be combined with the thresholds"},
      {{.jail = "sshd"}, "validation_error", "no_change",
       "give at least one of --maxretry, --findtime, --bantime, or --reset"},
      {{.jail = "sshd", .maxretry = 0}, "validation_error", "invalid_value", "--maxretry must be between 1 and 1000"},
      {{.jail = "sshd", .maxretry = 1001}, "validation_error", "invalid_value",
       "--maxretry must be between 1 and 1000"},
      {{.jail = "sshd", .findtime = -5}, "validation_error", "invalid_value",
       "--findtime must be between 1 and 31536000"},
      {{.jail = "sshd", .bantime = 31536001}, "validation_error", "invalid_value",
       "--bantime must be between 1 and 31536000"},
      {{.jail = "sshd", .maxretry = 1000, .findtime = 0}, "validation_error", "invalid_value",
       "--findtime must be between 1 and 31536000"},
  };
  for (const Case& c : cases)
    expectFailure(ConfigureCommand(c.req, open, host), c.code, c.key, c.msg, c.msg);
  // Every refusal above must have come before the opener was called.
  EXPECT_EQ(opened, 0);
  // In bounds, the database comes next.
  for (const ConfigureRequest& req : {ConfigureRequest{.jail = "sshd", .maxretry = 1000},
                                      ConfigureRequest{.jail = "sshd", .maxretry = 1, .bantime = 31536000},
                                      ConfigureRequest{.jail = "sshd", .reset = true}})
    expectFailure(ConfigureCommand(req, open, host), "db_error", "db_connect_failed", "no database here", "bounds");
  // One opening for each of the three valid requests. With maxretry at 1 and 1000 and bantime at
  // 31536000, this also proves that the limits themselves are allowed.
  EXPECT_EQ(opened, 3);
}

}  // namespace
}  // namespace pelmora::fail2ban
