#include "internal/fail2ban/fail2ban.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/fakes/fake_runner.h"

namespace pelmora::fail2ban {
namespace {

using runner::exited;
using runner::FakeRunner;
using Strings = std::vector<std::string>;

// The process's zone for one test: the unban times are read in local time.
class ZoneForTest {
 public:
  explicit ZoneForTest(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneForTest() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

TEST(JailList, ReadsTheJailListLine) {
  const std::string head = "Status\n|- Number of jail:\t2\n";
  struct Case {
    const char* name;
    std::string status;
    Strings want;
  };
  const Case cases[] = {
      {"two names after a tab", head + "`- Jail list:\tsshd, pelmora-admin-login\n", {"sshd", "pelmora-admin-login"}},
      {"nothing after the label", head + "`- Jail list:\n", {}},
      {"only blanks after it", "`- Jail list:\t  \n", {}},
      {"no line feed at the end", "`- Jail list:\tsshd", {"sshd"}},
      {"the first such line counts", "Jail list: a,b\nJail list: c\n", {"a", "b"}},
      {"pieces keep their order, not trimmed to nothing", "Jail list: recidive ,  sshd,pelmora-smb",
       {"recidive", "sshd", "pelmora-smb"}},
  };
  for (const Case& c : cases) {
    auto got = parseJailList(c.status);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto none = parseJailList("Status\n|- Number of jail:\t0\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not find \"Jail list:\" in fail2ban-client status output");
}

TEST(BannedIPs, ReadsEachLineOfTheTimedLayout) {
  ZoneForTest zone("Europe/Paris");  // +01:00 in December
  struct Case {
    const char* name;
    std::string line;
    std::string ip;
    bool permanent;
    std::optional<std::chrono::system_clock::time_point> unbanAt;
  };
  const Case cases[] = {
      {"600 seconds, read in local time", "192.0.2.9 \t2026-12-17 10:00:00 + 600 = 2026-12-17 10:10:00", "192.0.2.9",
       false, utc(2026, 12, 17, 9, 10, 0)},
      {"-1 never ends", "192.0.2.10 \t2026-12-17 10:00:00 + -1 = 9999-12-31 23:59:59", "192.0.2.10", true,
       std::nullopt},
      {"a block", "192.0.2.0/24 \t2026-12-17 10:00:00 + 3600 = 2026-12-17 11:00:00", "192.0.2.0/24", false,
       utc(2026, 12, 17, 10, 0, 0)},
      {"an IPv6 block", "2001:db8::/64 \t2026-07-01 10:00:00 + 3600 = 2026-07-01 11:00:00", "2001:db8::/64", false,
       utc(2026, 7, 1, 9, 0, 0)},  // summer time: +02:00
      {"a bare address", "  198.51.100.7  ", "198.51.100.7", false, std::nullopt},
      {"an end that is no date", "192.0.2.11 \t2026-12-17 10:00:00 + 600 = 2026-13-40 99:00:00", "192.0.2.11", false,
       std::nullopt},
      {"an end past the month's last day", "192.0.2.12 \t2026-04-30 10:00:00 + 86400 = 2026-04-31 10:00:00",
       "192.0.2.12", false, std::nullopt},
      {"a ban length too large to read is not permanent",
       "192.0.2.13 \t2026-12-17 10:00:00 + -99999999999999999999 = 2026-12-17 10:10:00", "192.0.2.13", false,
       utc(2026, 12, 17, 9, 10, 0)},
  };
  for (const Case& c : cases) {
    auto got = parseBannedIPs(c.line + "\n");
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].IP, c.ip) << c.name;
    EXPECT_EQ(got[0].Permanent, c.permanent) << c.name;
    EXPECT_EQ(got[0].UnbanAt, c.unbanAt) << c.name;
  }
}

TEST(BannedIPs, SkipsBlankLinesAndKeepsTheOrder) {
  auto got = parseBannedIPs(
      "\n203.0.113.5 \t2026-12-17 10:00:00 + 600 = 2026-12-17 10:10:00\n   \n198.51.100.1\n\n\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].IP, "203.0.113.5");
  EXPECT_EQ(got[1].IP, "198.51.100.1");
  EXPECT_TRUE(parseBannedIPs("").empty());
  EXPECT_TRUE(parseBannedIPs("\n\n").empty());
}

TEST(GetInt, ADecimalIntegerOrTheQuotedAnswer) {
  struct Case {
    std::string out;
    std::optional<long long> want;
  };
  const Case cases[] = {{"5\n", 5},   {"  -1 \n", -1}, {"+600", 600}, {"3600", 3600},
                        {"word\n", {}}, {"", {}},       {"5 6", {}},   {"+-5", {}},
                        {"1.5", {}},   {"99999999999999999999", {}}};
  for (const Case& c : cases) {
    auto got = parseOption(c.out, "sshd", "maxretry");
    if (c.want) {
      ASSERT_TRUE(got) << c.out << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.out;
    } else {
      EXPECT_FALSE(got) << c.out;
    }
  }
  auto word = parseOption("word\n", "sshd", "maxretry");
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().message(), "unexpected maxretry value for jail \"sshd\": \"word\\n\"");
}

TEST(Client, RunsTheCommandsAndCarriesFailures) {
  FakeRunner fake;
  fake.on({"fail2ban-client", "status"}, exited(0, "Status\n`- Jail list:\tsshd, pelmora-gateway\n"));
  fake.on({"fail2ban-client", "get", "sshd", "maxretry"}, exited(0, "5\n"));
  fake.on({"fail2ban-client", "get", "sshd", "findtime"}, exited(0, "600\n"));
  fake.on({"fail2ban-client", "get", "sshd", "bantime"}, exited(0, "-1\n"));
  fake.on({"fail2ban-client", "set"}, exited(0, "1\n"));
  fake.on({"fail2ban-client", "unban"}, exited(0, "1\n"));
  fake.on({"fail2ban-client", "reload"}, exited(0, "OK\n"));
  Client c(fake);

  EXPECT_TRUE(c.IsJail("pelmora-gateway"));
  EXPECT_FALSE(c.IsJail("Sshd"));
  auto t = c.GetThresholds("sshd");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->MaxRetry, 5);
  EXPECT_EQ(t->FindTime, 600);
  EXPECT_EQ(t->BanTime, -1);
  ASSERT_TRUE(c.BanIP("sshd", "192.0.2.0/24"));
  ASSERT_TRUE(c.UnbanIP("192.0.2.0/24"));
  ASSERT_TRUE(c.ApplyOverride("sshd"));
  fake.clearCalls();
  (void)c.BanIP("sshd", "192.0.2.1");
  (void)c.UnbanIP("192.0.2.1");
  (void)c.ApplyOverride("pelmora-gateway");
  (void)c.BannedIPs("sshd");
  EXPECT_EQ(fake.argvs(), (std::vector<Strings>{{"fail2ban-client", "set", "sshd", "banip", "192.0.2.1"},
                                                {"fail2ban-client", "unban", "192.0.2.1"},
                                                {"fail2ban-client", "reload", "--restart", "pelmora-gateway"},
                                                {"fail2ban-client", "get", "sshd", "banip", "--with-time"}}));
  for (const auto& call : fake.calls()) EXPECT_EQ(call.timeout.count(), 0) << "fail2ban-client runs without a limit";

  // A failing run: the exit, then the whole output as it came, both streams.
  FakeRunner down;
  down.on({"fail2ban-client"}, exited(255, "", "ERROR   Failed to access socket path: /x. Is fail2ban running?\n"));
  Client d(down);
  auto jails = d.Jails();
  ASSERT_FALSE(jails);
  EXPECT_EQ(jails.error().message(), "exit status 255: ERROR   Failed to access socket path: /x. Is fail2ban running?\n");
  EXPECT_FALSE(d.IsJail("sshd"));
  auto ban = d.BanIP("sshd", "192.0.2.1");
  ASSERT_FALSE(ban);
  EXPECT_EQ(ban.error().message(), jails.error().message());

  // GetThresholds stops at the first failure.
  FakeRunner half;
  half.on({"fail2ban-client", "get", "sshd", "maxretry"}, exited(0, "3\n"));
  half.on({"fail2ban-client", "get", "sshd", "findtime"}, exited(0, "soon\n"));
  Client h(half);
  auto ht = h.GetThresholds("sshd");
  ASSERT_FALSE(ht);
  EXPECT_EQ(ht.error().message(), "unexpected findtime value for jail \"sshd\": \"soon\\n\"");
  EXPECT_EQ(half.callsTo(std::vector<std::string>{"fail2ban-client", "get", "sshd", "bantime"}).size(), 0u);

  FakeRunner missing;
  missing.missing("fail2ban-client");
  auto notThere = Client(missing).UnbanIP("192.0.2.1");
  ASSERT_FALSE(notThere);
  EXPECT_EQ(notThere.error().message(), "exec: \"fail2ban-client\": executable file not found in $PATH: ");
}

TEST(OverridesText, OneSectionPerRowWithTheValuesSet) {
  const std::string head = "# managed by pelmora \u2014 do not edit by hand, see `pelmora ipban configure`\n";
  EXPECT_EQ(overridesText({}), head);
  EXPECT_EQ(overridesText({{.Jail = "sshd", .BanTime = 600}}), head + "\n[sshd]\nbantime = 600\n");
  EXPECT_EQ(overridesText({{.Jail = "pelmora-gateway", .MaxRetry = 3, .FindTime = 300, .BanTime = -1},
                           {.Jail = "sshd", .MaxRetry = 1000}}),
            head + "\n[pelmora-gateway]\nmaxretry = 3\nfindtime = 300\nbantime = -1\n\n[sshd]\nmaxretry = 1000\n");
  // A row whose every value went back to NULL still names its jail.
  EXPECT_EQ(overridesText({{.Jail = "recidive"}}), head + "\n[recidive]\n");
}

}  // namespace
}  // namespace pelmora::fail2ban
