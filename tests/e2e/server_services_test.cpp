// `server services|packages|aptUpdate|reboot` through the built binary:
// the real dpkg-query, apt-cache and apt-get (APT's folders behind tmpfs in
// a mount namespace of the case's own), and stand-ins for systemctl and
// systemd-run, which cannot operate on this machine and must never reboot
// it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/clock/standins.h"
#include "support/process.h"
#include "support/require.h"

namespace pelmora::server_services_e2e {
namespace {

using nlohmann::json;
using support::ProcessOptions;
using support::ProcessResult;

using support::clock::envelope;

// Only newlines and spaces go; tabs and carriage returns stay. The empty check comes first in both
// loops, so text made of blanks alone ends as "" instead of calling back() or front() on an empty
// string.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.erase(0, 1);
  return s;
}

// systemd answers on this machine only when it was booted with it.
bool systemdBooted() { return std::filesystem::exists("/run/systemd/system"); }

// What apt itself says the candidate of one package is ("" for none).
std::string aptCandidate(const std::string& name) {
  ProcessResult r = support::runProcess("apt-cache", {"policy", name});
  EXPECT_EQ(r.status, 0) << r.err;
  // A package apt has never heard of prints no policy block, so a missing "Candidate:" counts as
  // no candidate, not as a failure.
  const size_t at = r.out.find("Candidate:");
  if (at == std::string::npos) return "";
  // "Candidate:" is 10 characters long, so the cut starts right after the colon and runs to the
  // end of that line: "  Candidate: 1.2-3" gives " 1.2-3", trimmed to "1.2-3". Without a newline
  // the length becomes huge and substr stops at the end of the text.
  std::string c = trimmed(r.out.substr(at + 10, r.out.find('\n', at) - at - 10));
  return c == "(none)" ? "" : c;
}

// Builds the expected answer from dpkg-query and apt-cache alone, then holds both output forms of
// `server packages` against it.
TEST(ServerPackagesE2E, MatchesDpkgAndApt) {
  PELMORA_REQUIRE_TOOL("dpkg-query");
  PELMORA_REQUIRE_TOOL("apt-cache");
  // The order counts: names grows pattern by pattern and is compared as a sequence with what the
  // binary reports, so moving an entry here can fail the test. dpkg-query expands the globs
  // itself.
  const std::vector<std::string> patterns = {
      "nginx", "php[0-9]*-fpm", "mariadb-server", "openssh-server", "samba",          "quota",
      "gocryptfs", "fuse3",     "fail2ban",       "nftables",       "rsync",          "clamav-daemon",
      "libmodsecurity3*", "openssl", "libc6",     "systemd",        "curl"};
  // dpkg's own listing: installed names, architecture dropped, each once.
  std::vector<std::string> names;
  // The set only tells repeats; the order is kept by the vector.
  std::set<std::string> seen;
  for (const auto& p : patterns) {
    // The exit status is left unchecked because dpkg-query fails for a pattern that matches no
    // package, which is normal here: the loop below then reads nothing.
    ProcessResult r = support::runProcess("dpkg-query", {"-W", "-f=${db:Status-Abbrev} ${binary:Package}\n", p});
    std::istringstream in(r.out);
    std::string status, name;
    // Reading by whitespace absorbs the padding after the status: "ii  libc6:amd64" gives "ii" and
    // "libc6:amd64". A name without a colon passes the cut below whole.
    while (in >> status >> name) {
      name = name.substr(0, name.find(':'));
      // "ii" means wanted and installed; a removed package whose configuration is left ("rc") is
      // dropped. The insert fails for a name already seen, such as a second architecture or a
      // package matched by two patterns.
      if (status == "ii" && seen.insert(name).second) names.push_back(name);
    }
  }
  // Guards the comparison itself: if dpkg-query gave nothing, an empty report would otherwise
  // match an empty expectation.
  ASSERT_TRUE(seen.count("libc6")) << "libc6 is installed on every Debian";

  json doc = envelope({"server", "packages"});
  ASSERT_TRUE(doc.value("success", false)) << doc.dump();
  const json& list = doc["results"]["packages"];
  std::vector<std::string> reported;
  std::string text;
  for (const auto& p : list) {
    const std::string name = p["name"];
    reported.push_back(name);
    // The format has no newline, so the output is the bare version and can be compared without
    // trimming.
    ProcessResult v = support::runProcess("dpkg-query", {"-W", "-f=${Version}", name});
    EXPECT_EQ(p["installed"], v.out) << name;
    const std::string candidate = aptCandidate(name);
    EXPECT_EQ(p["candidate"], candidate) << name;
    // Any difference from the installed version counts, without ordering the two; a package with
    // no candidate is not upgradable.
    const bool upgradable = !candidate.empty() && candidate != v.out;
    EXPECT_EQ(p["upgradable"], upgradable) << name;
    if (!text.empty()) text += "\n";
    // The plain form is one line a package: name, tab, version, then " -> " and the candidate only
    // when upgradable, as in "curl", tab, "8.1 -> 8.2".
    text += name + "\t" + v.out + (upgradable ? " -> " + candidate : "");
  }
  // The loop checks only what was reported; this finds missing, extra or reordered packages.
  EXPECT_EQ(reported, names);
  EXPECT_EQ(support::runPelmora({"server", "packages"}).out, text + "\n");
}

TEST(ServerServicesE2E, OnlyTheUnitsSystemdKnows) {
  // This machine's own systemctl cannot answer: nothing is listed.
  if (!systemdBooted()) {
    EXPECT_EQ(envelope({"server", "services"})["results"]["service"], json::array());
  }

  support::clock::StandIns tools{{"systemctl"}};
  tools.write("units",
              "nginx loaded active\n"
              "pelmora-gateway loaded failed\n"
              "mariadb loaded inactive\n"
              "ssh loaded activating\n");
  json doc = envelope({"server", "services"}, tools.options());
  // The whole array is compared, so order and labels count too. Only the state "active" makes
  // active true: "activating" is still false.
  EXPECT_EQ(doc["results"]["service"],
            json::parse(R"js([
              {"name": "nginx", "label": "Nginx", "active": true, "state": "active"},
              {"name": "pelmora-gateway", "label": "Gateway (WebDAV, S3, FTPS)", "active": false, "state": "failed"},
              {"name": "mariadb", "label": "MariaDB", "active": false, "state": "inactive"},
              {"name": "ssh", "label": "SSH (SFTP, SCP, rsync)", "active": false, "state": "activating"}
            ])js"));
  // The plain form prints just an empty line even with four services found; the list is in the
  // JSON alone.
  EXPECT_EQ(support::runPelmora({"server", "services"}, tools.options()).out, "\n");
}

TEST(ServerRebootE2E, ScheduledThroughACollectedTransientUnit) {
  support::clock::StandIns tools{{"systemd-run"}};
  json doc = envelope({"server", "reboot"}, tools.options());
  EXPECT_EQ(doc["results"]["server"], json::parse(R"([{"rebooting_in_seconds": 5}])"));
  // The log has one argument a line and a blank line after the call. It is read before the second
  // run below, so it must hold exactly one call. --collect lets systemd unload the unit even after
  // a failure, which frees the fixed name for another use.
  EXPECT_EQ(tools.read("systemd-run.calls"),
            "--unit=pelmora-reboot\n--on-active=5s\n--collect\nsystemctl\nreboot\n\n");
  EXPECT_EQ(support::runPelmora({"server", "reboot"}, tools.options()).out, "the server reboots in 5 seconds\n");
}

// Only where systemd-run cannot operate: anywhere else the real one would
// schedule the reboot.
TEST(ServerRebootE2E, AFailingSystemdRunIsReportedWithItsOutput) {
  PELMORA_REQUIRE_TOOL("systemd-run");
  // Must stay ahead of the direct call below, which has the reboot's real arguments.
  if (systemdBooted()) GTEST_SKIP() << "systemd runs this machine: the real systemd-run would reboot it";
  // The same arguments the binary passes, so that the tool's complaint can serve as the expected
  // message.
  ProcessResult own = support::runProcess("systemd-run", {"--unit=pelmora-reboot", "--on-active=5s", "--collect",
                                                          "systemctl", "reboot"});
  ASSERT_NE(own.status, 0);
  json doc = envelope({"server", "reboot"});
  EXPECT_EQ(doc["errors"]["code"], "system_error");
  EXPECT_EQ(doc["errors"]["key"], "reboot_failed");
  EXPECT_EQ(doc["errors"]["msg"], trimmed(own.out + own.err));
}

// apt-get for real, its lists and cache on tmpfs (tests/support/clock/apt-ns).
ProcessResult inAptNamespace(const std::vector<std::string>& pelmoraArgs, bool holdLock) {
  std::vector<std::string> args;
  // Options for the wrapper go before "--"; what follows is the command it runs.
  if (holdLock) args.push_back("--hold-lists-lock");
  args.push_back("--");
  args.push_back(PELMORA_BIN);
  args.insert(args.end(), pelmoraArgs.begin(), pelmoraArgs.end());
  return support::runProcess(std::string(PELMORA_SOURCE_DIR) + "/tests/support/clock/apt-ns", args);
}

TEST(ServerAptUpdateE2E, RefreshesOrReportsAptsOwnFailure) {
  PELMORA_REQUIRE_ROOT();
  PELMORA_REQUIRE_TOOL("apt-get");
  PELMORA_REQUIRE_TOOL("unshare");
  ProcessResult done = inAptNamespace({"server", "aptUpdate", "--output=json"}, false);
  // With exceptions off, output that is not JSON does not throw here, so the status check below
  // still prints what the command said.
  json ok = json::parse(done.out, nullptr, false);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(ok["results"]["server"], json::parse("[{}]")) << done.out << done.err;
  EXPECT_EQ(inAptNamespace({"server", "aptUpdate"}, false).out, "APT package index refreshed\n");

  // The lists lock is held by another process this time, so apt-get itself fails. Its status 100
  // appears only inside the message; the binary exits with 1.
  ProcessResult locked = inAptNamespace({"server", "aptUpdate", "--output=json"}, true);
  json refused = json::parse(locked.out, nullptr, false);
  EXPECT_EQ(locked.status, 1) << locked.out << locked.err;
  EXPECT_EQ(refused["errors"]["code"], "system_error") << locked.out;
  EXPECT_EQ(refused["errors"]["key"], "apt_update_failed");
  const std::string msg = refused["errors"].value("msg", "");
  EXPECT_TRUE(msg.starts_with("apt-get update: exit status 100: ")) << msg;
  // Matched in pieces because the process number that follows differs in each run.
  EXPECT_NE(msg.find("E: Could not get lock /var/lib/apt/lists/lock. It is held by process "), std::string::npos)
      << msg;
  EXPECT_NE(msg.find("E: Unable to lock directory /var/lib/apt/lists/"), std::string::npos) << msg;
}

}  // namespace
}  // namespace pelmora::server_services_e2e
