// fail2ban and nginx reading the program's files for real, and the client
// and the ipban commands against a fail2ban server of the test's own: /etc
// overlaid, tmpfs over /var/log and the logs folder, and the server in a
// network namespace of its own, so the bans' nft sets are never the host's.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/json/value.h"
#include "core/text/go.h"
#include "internal/fail2ban/commands.h"
#include "internal/fail2ban/config.h"
#include "internal/fail2ban/fail2ban.h"
#include "support/db/testdb.h"
#include "support/host/etc_overlay.h"
#include "support/host/fail2ban_server.h"
#include "support/host/journal.h"
#include "support/host/netns.h"
#include "support/process.h"
#include "support/report_text.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::fail2ban {
namespace {

namespace fs = std::filesystem;
using testsupport::field;
using testsupport::outcome;

constexpr const char* kLogsDir = "/tarnvale/pelmora/logs";

// A tmpfs over the logs folder (in the private mount namespace the /etc
// overlay made), so the jails' logs are the test's own.
std::string privateLogs() {
  std::error_code ec;
  fs::create_directories(kLogsDir, ec);
  if (::mount("tmpfs", kLogsDir, "tmpfs", 0, "mode=0755") != 0)
    return std::string("mount tmpfs on the logs folder: ") + std::strerror(errno);
  return "";
}

void put(const std::string& path, const std::string& text) {
  auto done = replaceFile(path, text, {.newMode = 0644, .keepMode = false});
  ASSERT_TRUE(done) << done.error().message;
}

// The program's fail2ban files as the configuration step writes them, and
// the five logs its jails read.
void writeProgramFiles(const std::vector<std::string>& ignore) {
  put(std::string(JailsPath), renderJails(ignore));
  put(std::string(PanelFilterPath), panelFailedFilter());
  put(std::string(SmbFilterPath), smbFilter());
  put(std::string(AuthFilterPath), authFilter());
  put(std::string(NftablesActionPath), nftablesAction());
  // The machine's own overrides (if any) stay out of the test's jails.
  std::error_code ec;
  fs::remove(OverridesPath, ec);
  for (const char* log : {"admin-failed.log", "user-failed.log", "api-failed.log", "gateway-auth.log", "share-auth.log"})
    std::ofstream(fs::path(kLogsDir) / log);
}

// "Lines: 4 lines, 0 ignored, 3 matched, 1 missed" → 3; -1 when absent.
int matched(const support::ProcessResult& r) {
  const std::string out = r.out;
  const size_t at = out.find(" matched,");
  if (at == std::string::npos) return -1;
  size_t start = out.rfind(' ', at - 1);
  return std::stoi(out.substr(start + 1, at - start - 1));
}

class Fail2banFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_ROOT();
    PELMORA_REQUIRE_TOOL("fail2ban-client");
    PELMORA_REQUIRE_TOOL("fail2ban-regex");
    PELMORA_REQUIRE_NOTHING_MISSING(support::etcOverlayMissing());
    ASSERT_EQ(support::overlayEtc(tmp_.root()), "");
    ASSERT_EQ(privateLogs(), "");
  }
  void TearDown() override {
    f2b_.stop();
    (void)::umount2(kLogsDir, MNT_DETACH);
    support::releaseEtcOverlay();
  }

  support::ProcessResult regex(const std::string& source, const std::string& filter) {
    return support::runProcess("fail2ban-regex", {"--print-all-matched", source, filter});
  }

  support::Scratch tmp_;
  support::Fail2banServer f2b_;
};

TEST_F(Fail2banFiles, TheJailFileChecksWithEveryJail) {
  writeProgramFiles({"10.0.0.0/8", "192.0.2.1", "2001:db8::5"});
  ASSERT_EQ(f2b_.prepare(tmp_.at("f2b")), "");
  auto t = support::runProcess("fail2ban-client", {"-t"});
  EXPECT_EQ(t.status, 0) << t.out << t.err;
  // Without the program's auth filter both jails that use it fail the test.
  fs::remove(AuthFilterPath);
  auto missing = support::runProcess("fail2ban-client", {"-t"});
  EXPECT_NE(missing.status, 0) << missing.out << missing.err;
}

TEST_F(Fail2banFiles, TheAuthFilterReadsTheGatewaysLines) {
  const fs::path log = tmp_.at("gateway-auth.log");
  std::ofstream(log) << "2026-12-17T10:00:00Z auth_failed ip=192.0.2.7 reason=invalid_credentials\n"
                        "2026-12-17T11:00:01+01:00 auth_failed ip=2001:db8::7 reason=invalid_credentials\n"
                        "2026-12-17T04:30:02-05:30 auth_failed ip=198.51.100.7 reason=bad_password\n"
                        "2026-12-17T10:00:03Z auth_failed ip=not_an_address reason=invalid_credentials\n";
  put(std::string(AuthFilterPath), authFilter());
  auto r = regex(log.string(), std::string(AuthFilterPath));
  EXPECT_EQ(matched(r), 3) << r.out << r.err;
  for (const char* ip : {"192.0.2.7", "2001:db8::7", "198.51.100.7"}) EXPECT_NE(r.out.find(ip), std::string::npos) << ip;
}

TEST_F(Fail2banFiles, ThePanelFilterReadsNginxCombinedLines) {
  const fs::path log = tmp_.at("admin-failed.log");
  std::ofstream(log)
      << "192.0.2.8 - - [17/Dec/2026:10:00:00 +0100] \"POST /login HTTP/1.1\" 403 512 \"-\" \"curl/7.88.1\"\n"
         "2001:db8::8 - admin [17/Dec/2026:10:00:01 +0000] \"POST /login/totp HTTP/1.1\" 200 9 \"-\" \"x\"\n";
  put(std::string(PanelFilterPath), panelFailedFilter());
  auto r = regex(log.string(), std::string(PanelFilterPath));
  EXPECT_EQ(matched(r), 2) << r.out << r.err;
}

// One authentication record of Samba's JSON audit as smbd 4.17 writes it
// (auth_json_audit:3): the members in its order, every client string
// JSON-escaped, the workstation upper-cased by smbd.
std::string jsonAudit(const std::string& status, const std::string& remote, const std::string& domain,
                      const std::string& account, const std::string& workstation,
                      const std::string& type = "Authentication") {
  auto str = [](const std::string& v) { return nlohmann::json(v).dump(); };
  return "  {\"timestamp\": \"2026-12-17T10:00:00.123456+0000\", \"type\": \"" + type + "\", \"" + type +
         "\": {\"version\": {\"major\": 1, \"minor\": 2}, \"eventId\": 4625, \"logonId\": \"0\", \"logonType\": 3, "
         "\"status\": \"" +
         status + "\", \"localAddress\": \"ipv4:192.0.2.1:445\", \"remoteAddress\": \"" + remote +
         "\", \"serviceDescription\": \"SMB2\", \"authDescription\": null, \"clientDomain\": " + str(domain) +
         ", \"clientAccount\": " + str(account) + ", \"workstation\": " + str(workstation) +
         ", \"becameAccount\": null, \"becameDomain\": null, \"becameSid\": null, \"mappedAccount\": " + str(account) +
         ", \"mappedDomain\": " + str(domain) +
         ", \"netlogonComputer\": null, \"netlogonTrustAccount\": null, \"netlogonNegotiateFlags\": \"0x00000000\", "
         "\"netlogonSecureChannelType\": 0, \"netlogonTrustAccountSid\": null, \"passwordType\": \"NTLMv2\", "
         "\"duration\": 697}}";
}

// The text line smbd writes beside it (auth_audit:3), names unescaped.
std::string textAudit(const std::string& status, const std::string& remote, const std::string& domain,
                      const std::string& account, const std::string& workstation) {
  return "[2026/12/17 10:00:00.123456,  2]   Auth: [SMB2,(null)] user [" + domain + "]\\[" + account +
         "] at [Thu, 17 Dec 2026 10:00:00.123400 UTC] with [NTLMv2] status [" + status + "] workstation [" +
         workstation + "] remote host [" + remote + "] mapped to [" + domain + "]\\[" + account +
         "]. local host [ipv4:192.0.2.1:445] ";
}

// No name a client chose can supply the address, and a failed logon counts
// against the client whatever its names hold.
TEST_F(Fail2banFiles, TheSambaFilterTakesTheAddressNoClientWrote) {
  put(std::string(SmbFilterPath), smbFilter());
  const std::string real = "ipv4:192.0.2.9:51234";
  const std::string bad = "NT_STATUS_WRONG_PASSWORD";
  const std::string lure = "x remote host [ipv4:203.0.113.50:1";
  const std::string quoted = "a\", \"remoteAddress\": \"ipv4:203.0.113.52:1";
  std::string longName;
  while (longName.size() < 4000)
    longName += "] remote host [ipv4:203.0.113.54:1] \"remoteAddress\": \"ipv4:203.0.113.54:1\" ";
  struct Case {
    const char* what;
    std::string line;
    std::string banned;  // empty: the line counts against nobody
  };
  const std::vector<Case> cases = {
      {"a plain failed logon", jsonAudit(bad, real, "WORKGROUP", "nosuch", "WS"), "192.0.2.9"},
      {"each failure status", jsonAudit("NT_STATUS_ACCOUNT_LOCKED_OUT", real, "W", "u", "WS"), "192.0.2.9"},
      {"an IPv6 client", jsonAudit(bad, "ipv6:2001:db8::9:51234", "W", "u", "WS"), "2001:db8::9"},
      {"a user named like a remote host", jsonAudit(bad, real, "WORKGROUP", lure, "WS"), "192.0.2.9"},
      {"a domain holding ]", jsonAudit(bad, real, "X]Y", "u", "WS"), "192.0.2.9"},
      {"a domain holding [ and ]", jsonAudit(bad, real, "[X]]Y[", "[u]", "WS"), "192.0.2.9"},
      {"a workstation named like a remote host", jsonAudit(bad, real, "W", "u", "WS] REMOTE HOST [IPV4:203.0.113.51:1"),
       "192.0.2.9"},
      {"a user holding a remoteAddress member", jsonAudit(bad, real, "W", quoted, "WS"), "192.0.2.9"},
      {"a backslash before the forged member",
       jsonAudit(bad, real, "\", \"remoteAddress\": \"ipv4:203.0.113.53:1", "a\\", "WS\\"), "192.0.2.9"},
      {"a forged status and address in every name",
       jsonAudit(bad, real, "\", \"status\": \"NT_STATUS_OK", quoted, lure), "192.0.2.9"},
      {"names thousands of bytes long", jsonAudit(bad, real, longName, longName, longName), "192.0.2.9"},
      {"a logon that succeeded", jsonAudit("NT_STATUS_OK", real, "W", "alice", "WS"), ""},
      {"a success whose names forge a failure",
       jsonAudit("NT_STATUS_OK", real, "\", \"status\": \"" + bad + "\", \"remoteAddress\": \"ipv4:203.0.113.55:1",
                 quoted, lure),
       ""},
      {"an authorization record", jsonAudit(bad, real, "W", "u", "WS", "Authorization"), ""},
      {"the text line, plain", textAudit(bad, real, "WORKGROUP", "nosuch", "WS"), ""},
      {"the text line of a lure", textAudit(bad, real, "WORKGROUP", lure, "WS"), ""},
  };
  for (const Case& c : cases) {
    const fs::path log = tmp_.at("smb.log");
    std::ofstream(log) << c.line << "\n";
    auto r = support::runProcess("fail2ban-regex", {"-o", "ip", log.string(), std::string(SmbFilterPath)});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.banned.empty() ? "" : c.banned + "\n") << c.what << "\n" << c.line;
  }
}

TEST_F(Fail2banFiles, TheSambaFilterReadsTheJournalsAuditRecords) {
  support::PrivateJournal journal;
  const std::string why = journal.start();
  PELMORA_REQUIRE(why.empty(), "no private journal: " + why);
  const std::string failed = jsonAudit("NT_STATUS_NO_SUCH_USER", "ipv4:192.0.2.9:51234", "WORKGROUP", "nosuch", "WS");
  const std::string ok = jsonAudit("NT_STATUS_OK", "ipv4:192.0.2.10:51235", "WORKGROUP", "alice", "WS");
  ASSERT_EQ(support::PrivateJournal::log(0, {"-t", "smbd"}, failed + "\n" + ok + "\n"), "");
  put(std::string(SmbFilterPath), smbFilter());
  // The journal backend reads entries as "host smbd[pid]: message".
  bool seen = false;
  support::ProcessResult r;
  for (int i = 0; i < 50 && !seen; i++) {
    r = regex("systemd-journal", std::string(SmbFilterPath));
    seen = matched(r) == 1;
    if (!seen) ::usleep(100 * 1000);
  }
  // The failed logon alone: NT_STATUS_OK is no failure.
  EXPECT_TRUE(seen) << r.out << r.err;

  // The same filter without common.conf's prefix misses every journal line.
  std::string bare = smbFilter();
  bare.erase(bare.find("[INCLUDES]"), std::string("[INCLUDES]\nbefore = common.conf\n\n").size());
  bare.replace(bare.find("^%(__prefix_line)s"), std::string("^%(__prefix_line)s").size(), "^");
  put("/etc/fail2ban/filter.d/pelmora-smb-bare.conf", bare);
  auto without = regex("systemd-journal", "/etc/fail2ban/filter.d/pelmora-smb-bare.conf");
  EXPECT_EQ(matched(without), 0) << without.out << without.err;
}

TEST(NginxAuthConf, NginxAcceptsItWithAndWithoutProxies) {
  PELMORA_REQUIRE_ROOT();
  PELMORA_REQUIRE_TOOL("nginx");
  support::Scratch tmp;
  const std::vector<std::vector<std::string>> lists = {
      {}, parseTrustedProxies("10.0.0.0/8\n192.0.2.1 # office\n0.0.0.0/0\n2001:db8::/16\nword\n"),
      {"2001:db8::/32", "::ffff:10.0.0.0/104", "198.51.100.7"}};
  for (size_t i = 0; i < lists.size(); i++) {
    const fs::path dir = tmp.at("n" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "pelmora-auth.conf") << renderNginxAuthConf(lists[i]);
    std::ofstream(dir / "nginx.conf")
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log " << (dir / "error.log").string() << ";\n"
        << "events {}\n"
        << "http {\n"
        << "  include " << (dir / "pelmora-auth.conf").string() << ";\n"
        << "  server {\n"
        << "    listen 127.0.0.1:18931;\n"
        << "    access_log " << (dir / "access.log").string() << ";\n"
        << "    access_log " << (dir / "admin-failed.log").string() << " combined if=$pelmora_auth_failed;\n"
        << "  }\n"
        << "}\n";
    auto r = support::runProcess("nginx", {"-t", "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
    EXPECT_EQ(r.status, 0) << i << ": " << r.out << r.err;
  }
}

// The client and the commands against one running server with the
// program's jails.
class Fail2banServerHost : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PELMORA_REQUIRE_ROOT();
    PELMORA_REQUIRE_TOOL("fail2ban-client");
    PELMORA_REQUIRE_TOOL("nft");
    PELMORA_REQUIRE_NOTHING_MISSING(support::etcOverlayMissing());
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    ASSERT_TRUE(handle().exec("DELETE FROM ipban_overrides"));
    ASSERT_EQ(support::overlayEtc(tmp_.root()), "");
    ASSERT_EQ(privateLogs(), "");
    writeProgramFiles({});
    if (HasFatalFailure()) return;
    // The server (and so its nft actions) in a network namespace of its
    // own; the test keeps its own, which reaches the database.
    const std::string err = f2b_.start(tmp_.at("f2b"), {"unshare", "--net", "--"});
    ASSERT_EQ(err, "") << f2b_.log();
  }
  void TearDown() override {
    f2b_.stop();
    (void)::umount2(kLogsDir, MNT_DETACH);
    support::releaseEtcOverlay();
  }

  db::Opener opener() {
    return [] { return db::OpenWith(settings()); };
  }
  std::string nftSets() {
    auto r = support::runProcess("nsenter", {"-t", std::to_string(f2b_.pid()), "-n", "nft", "list", "ruleset"});
    return r.out + r.err;
  }
  // The addresses of the jail's list, "ip" of each item.
  std::vector<std::string> listed(const std::string& jail) {
    auto r = ListCommand(jail, host_);
    EXPECT_TRUE(r) << outcome(r);
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& a : r->items.at(0).as<json::Fields>().find("banned_ips")->as<json::Array>())
      out.push_back(a.as<json::Fields>().find("ip")->as<std::string>());
    return out;
  }

  support::Scratch tmp_;
  support::Fail2banServer f2b_;
  Host host_{};
};

TEST_F(Fail2banServerHost, EveryJailRunsAndIsKnown) {
  Client c;
  auto jails = c.Jails();
  ASSERT_TRUE(jails) << jails.error().message();
  for (const char* j : {"sshd", "pelmora-admin-login", "pelmora-user-login", "pelmora-api", "pelmora-gateway",
                        "pelmora-share", "pelmora-smb", "recidive"}) {
    EXPECT_NE(std::find(jails->begin(), jails->end(), j), jails->end()) << j << " in " << f2b_.log();
    EXPECT_TRUE(c.IsJail(j)) << j;
  }
  EXPECT_FALSE(c.IsJail("Pelmora-gateway"));
  auto t = ThresholdsCommand("pelmora-gateway", host_);
  ASSERT_TRUE(t) << outcome(t);
  EXPECT_EQ(field(*t, 0, "maxretry"), "8");
  EXPECT_EQ(field(*t, 0, "findtime_seconds"), "300");
  EXPECT_EQ(field(*t, 0, "bantime_seconds"), "3600");
}

TEST_F(Fail2banServerHost, BanListAndUnbanAnAddressAndBlocks) {
  for (const char* ip : {"192.0.2.7", "198.51.100.0/30", "2001:db8:0:0:1::/64"}) {
    auto r = BanCommand({.ip = ip, .jail = "pelmora-gateway", .currentIp = "203.0.113.1"}, host_);
    ASSERT_TRUE(r) << ip << ": " << outcome(r) << "\n" << f2b_.log();
  }
  auto before = std::chrono::system_clock::now();
  auto list = ListCommand("pelmora-gateway", host_);
  ASSERT_TRUE(list) << outcome(list);
  const auto& bans = list->items.at(0).as<json::Fields>().find("banned_ips")->as<json::Array>();
  ASSERT_EQ(bans.size(), 3u) << json::Compact(list->items.at(0));
  std::vector<std::string> ips;
  for (const auto& b : bans) {
    const auto& f = b.as<json::Fields>();
    ips.push_back(f.find("ip")->as<std::string>());
    EXPECT_FALSE(f.find("permanent")->as<bool>());
    const int64_t left = f.find("remaining_seconds")->as<int64_t>();
    EXPECT_GT(left, 3500) << json::Compact(b);
    EXPECT_LE(left, 3600) << json::Compact(b);
    auto at = text::parseRfc3339(f.find("unban_at")->as<std::string>());
    ASSERT_TRUE(at) << json::Compact(b);
    EXPECT_NEAR(std::chrono::duration<double>(*at - before).count(), 3600, 120) << json::Compact(b);
  }
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.7", "198.51.100.0/30", "2001:db8::/64"}));
  // The blocks stand in the program's interval sets.
  const std::string sets = nftSets();
  EXPECT_NE(sets.find("flags interval"), std::string::npos) << sets;
  EXPECT_NE(sets.find("198.51.100.0/30"), std::string::npos) << sets;
  EXPECT_NE(sets.find("2001:db8::/64"), std::string::npos) << sets;

  // An address inside a banned block merges into it; lifting that address
  // leaves the block banned.
  ASSERT_TRUE(BanCommand({.ip = "198.51.100.1", .jail = "pelmora-gateway"}, host_));
  ASSERT_TRUE(UnbanCommand("198.51.100.1", host_));
  EXPECT_NE(nftSets().find("198.51.100.0/30"), std::string::npos) << nftSets();

  for (const char* ip : {"192.0.2.7", "198.51.100.0/30", "2001:db8::/64"}) {
    auto r = UnbanCommand(ip, host_);
    ASSERT_TRUE(r) << ip << ": " << outcome(r);
  }
  EXPECT_TRUE(listed("pelmora-gateway").empty());
  EXPECT_EQ(nftSets().find("198.51.100.0/30"), std::string::npos) << nftSets();
}

TEST_F(Fail2banServerHost, ThresholdsAfterConfigureAndReset) {
  ASSERT_TRUE(BanCommand({.ip = "192.0.2.44", .jail = "pelmora-gateway"}, host_));
  auto first = ConfigureCommand({.jail = "pelmora-gateway", .maxretry = 3}, opener(), host_);
  ASSERT_TRUE(first) << outcome(first) << "\n" << f2b_.log();
  auto second = ConfigureCommand({.jail = "pelmora-gateway", .bantime = 600}, opener(), host_);
  ASSERT_TRUE(second) << outcome(second);
  EXPECT_EQ(second->text, "jail \"pelmora-gateway\": maxretry=3 findtime=300s bantime=600s");
  auto rows = this->rows("SELECT jail, IFNULL(maxretry, 'null'), IFNULL(findtime, 'null'), bantime FROM ipban_overrides");
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0].str(0) + " " + rows.rows[0].str(1) + " " + rows.rows[0].str(2) + " " + rows.rows[0].str(3),
            "pelmora-gateway 3 null 600");
  const std::string head = "# managed by pelmora \u2014 do not edit by hand, see `pelmora ipban configure`\n";
  auto file = readWholeFile(std::string(OverridesPath));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, head + "\n[pelmora-gateway]\nmaxretry = 3\nbantime = 600\n");
  struct stat st{};
  ASSERT_EQ(::stat(std::string(OverridesPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto live = ThresholdsCommand("pelmora-gateway", host_);
  ASSERT_TRUE(live);
  EXPECT_EQ(field(*live, 0, "maxretry") + "/" + field(*live, 0, "findtime_seconds") + "/" +
                field(*live, 0, "bantime_seconds"),
            "3/300/600");
  // The jail's restart kept its ban.
  EXPECT_EQ(listed("pelmora-gateway"), std::vector<std::string>{"192.0.2.44"});

  auto reset = ConfigureCommand({.jail = "pelmora-gateway", .reset = true}, opener(), host_);
  ASSERT_TRUE(reset) << outcome(reset);
  EXPECT_EQ(field(*reset, 0, "maxretry") + "/" + field(*reset, 0, "findtime_seconds") + "/" +
                field(*reset, 0, "bantime_seconds"),
            "8/300/3600");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ipban_overrides"), 0);
  EXPECT_EQ(readWholeFile(std::string(OverridesPath)).value_or("<unreadable>"), head);
  // A reset of a jail without a row is no failure.
  EXPECT_TRUE(ConfigureCommand({.jail = "sshd", .reset = true}, opener(), host_));
}

TEST_F(Fail2banServerHost, OnceStoppedNoJailIsKnown) {
  f2b_.stop();
  Client c;
  EXPECT_FALSE(c.IsJail("pelmora-gateway"));
  EXPECT_FALSE(c.IsJail("sshd"));
  EXPECT_EQ(outcome(BanCommand({.ip = "192.0.2.1", .jail = "sshd"}, host_)),
            "not_found/jail_not_found/\"sshd\" is not a known fail2ban jail");
  EXPECT_EQ(outcome(BanCommand({.ip = "192.0.2.1"}, host_)),
            "validation_error/jail_required/--jail is required (see `ipban list`)");
  auto list = ListCommand("", host_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().app()->key, "jails_query_failed");
  EXPECT_NE(list.error().message().find("exit status"), std::string::npos) << list.error().message();
}

// The chain from failed SMB logons to a ban with the real programs: smbd in
// a server namespace (192.0.2.1) writing its JSON audit to its log file, a
// fail2ban server of the test's own there with the program's jails, filter
// and action, and the guessing client in a second namespace (192.0.2.2),
// whose names point at other addresses. The program's jail reads the
// journal, which this machine lacks: here it reads smbd's log file.
class SmbBanHost : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_ROOT();
    for (const char* tool : {"smbd", "smbclient", "fail2ban-client", "nft"}) PELMORA_REQUIRE_TOOL(tool);
    PELMORA_REQUIRE_NOTHING_MISSING(support::etcOverlayMissing());
    PELMORA_REQUIRE_NOTHING_MISSING(support::netnsMissing());
    ASSERT_EQ(support::overlayEtc(tmp_.root()), "");
    ASSERT_EQ(privateLogs(), "");
    writeProgramFiles({});
    if (HasFatalFailure()) return;
    smb_ = tmp_.at("smb");
    for (const char* d : {"private", "lock", "state", "cache", "pid", "ncalrpc"}) fs::create_directories(smb_ / d);
    std::ofstream conf(smb_ / "smb.conf");
    conf << "[global]\n   interfaces = " << support::kAddrA << "\n   bind interfaces only = yes\n"
         << "   smb ports = 445\n   server role = standalone server\n   map to guest = never\n"
         << "   log file = " << (smb_ / "log.smbd").string() << "\n"
         << "   log level = 1 auth_audit:3 auth_json_audit:3\n   logging = file\n";
    for (const char* d : {"private", "lock", "state", "cache", "pid", "ncalrpc"}) {
      static const std::map<std::string, std::string> key = {{"private", "private dir"},   {"lock", "lock directory"},
                                                             {"state", "state directory"}, {"cache", "cache directory"},
                                                             {"pid", "pid directory"},     {"ncalrpc", "ncalrpc dir"}};
      conf << "   " << key.at(d) << " = " << (smb_ / d).string() << "\n";
    }
    conf.close();
    std::ofstream(smb_ / "client.conf") << "[global]\n";
    // The jail as installed, but on smbd's log file.
    put("/etc/fail2ban/jail.d/zz-smb-file.local",
        "[pelmora-smb]\nbackend = polling\nlogpath = " + (smb_ / "log.smbd").string() + "\n");

    net_ = std::make_unique<support::NetnsPair>();
    ASSERT_EQ(net_->error(), "");
    auto d = net_->runInA({"smbd", "-D", "-s", (smb_ / "smb.conf").string()});
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    smbdStarted_ = true;
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) {
      up = net_->runInB({"bash", "-c", std::string("echo >/dev/tcp/") + support::kAddrA + "/445"}).status == 0;
      if (!up) ::usleep(100 * 1000);
    }
    ASSERT_TRUE(up) << readWholeFile((smb_ / "log.smbd").string()).value_or("<no smbd log>");
    ASSERT_EQ(f2b_.start(tmp_.at("f2b"), {"ip", "netns", "exec", net_->nameA()}), "") << f2b_.log();
  }
  void TearDown() override {
    if (smbdStarted_) {
      const std::string pid = readWholeFile((smb_ / "pid" / "smbd.pid").string()).value_or("");
      if (const int p = std::atoi(pid.c_str()); p > 0) {
        ::kill(p, SIGTERM);
        for (int i = 0; i < 100 && ::kill(p, 0) == 0; i++) ::usleep(50 * 1000);
        if (::kill(p, 0) == 0) ::kill(p, SIGKILL);
      }
    }
    f2b_.stop();
    net_.reset();
    (void)::umount2(kLogsDir, MNT_DETACH);
    support::releaseEtcOverlay();
  }

  // One anonymous guess from the client: smbclient's exit status.
  int guess(const std::string& user, const std::string& domain, const std::string& workstation) {
    return net_
        ->runInB({"timeout", "10", "smbclient", "-s", (smb_ / "client.conf").string(), "-L",
                  std::string("//") + support::kAddrA, "-U", user, "--password=wrong", "-W", domain, "-n", workstation})
        .status;
  }
  std::string banned() { return f2b_.client({"get", "pelmora-smb", "banip"}).out; }

  support::Scratch tmp_;
  fs::path smb_;
  bool smbdStarted_ = false;
  support::Fail2banServer f2b_;
  std::unique_ptr<support::NetnsPair> net_;
};

TEST_F(SmbBanHost, EightGuessesBanTheGuesserNotTheAddressesInItsNames) {
  // Each a failed logon of its own, whatever the names hold.
  const std::vector<std::array<std::string, 3>> names = {
      {"x remote host [ipv4:203.0.113.50:1", "WORKGROUP", "WS"},
      {"nosuch", "X]Y", "WS"},
      {"nosuch", "WORKGROUP", "WS] remote host [ipv4:198.51.100.7:1"},
      {"a\", \"remoteAddress\": \"ipv4:203.0.113.50:1", "WORKGROUP", "WS"},
      {"x remote host [ipv4:203.0.113.50:1", "X]Y", "WS] remote host [ipv4:198.51.100.7:1"},
      {"]] [[", "[", "]"},
      {"x remote host [ipv4:203.0.113.50:1", "WORKGROUP", "WS"},
      {"nosuch", "X]Y", "WS"},
  };
  for (size_t i = 0; i < names.size(); i++) {
    if (i + 1 < names.size()) {
      ASSERT_EQ(banned().find(support::kAddrB), std::string::npos) << "banned after " << i;
    }
    EXPECT_NE(guess(names[i][0], names[i][1], names[i][2]), 0) << i;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (banned().find(support::kAddrB) == std::string::npos && std::chrono::steady_clock::now() < until)
    ::usleep(200 * 1000);
  const std::string list = banned();
  EXPECT_NE(list.find(support::kAddrB), std::string::npos)
      << list << "\n"
      << readWholeFile((smb_ / "log.smbd").string()).value_or("") << f2b_.log();
  EXPECT_EQ(list.find("203.0.113.50"), std::string::npos) << list;
  EXPECT_EQ(list.find("198.51.100.7"), std::string::npos) << list;
  // and the ban holds on the jail's port
  EXPECT_NE(net_->runInB({"bash", "-c", std::string("timeout 3 bash -c 'echo >/dev/tcp/") + support::kAddrA + "/445'"})
                .status,
            0)
      << "the banned client still reaches smbd";
}

}  // namespace
}  // namespace pelmora::fail2ban
