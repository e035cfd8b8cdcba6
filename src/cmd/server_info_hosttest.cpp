// `server info` as the admin panel runs it: the built binary in private
// mount and network namespaces, with fixture files bound over the /proc
// files, /etc/os-release, the panel sites and the TLS folder, and its
// addresses on the namespace's own loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::cmd {
namespace {

namespace fs = std::filesystem;

// Binds each fixture over its host path, puts the addresses on lo, then
// runs the binary.
const char* script = R"(set -e
d=$1; shift
for f in loadavg meminfo stat; do mount --bind "$d/$f" /proc/$f; done
mount --bind "$d/os-release" /etc/os-release
mount --bind "$d/sites" /etc/nginx/sites-available
mount --bind "$d/tls" /tarnvale/pelmora/tls
ip link set lo up
ip addr add 169.254.10.20/16 dev lo
ip addr add fe80::5/64 dev lo
ip addr add 2001:db8::7/64 dev lo
exec "$@"
)";

// SetUp writes a full set of fixtures, a test changes the ones it is about, and info() then binds
// them over the host's files and runs the binary. Changes therefore have to be made before info()
// is called.
class ServerInfo : public ::testing::Test {
 protected:
  // Stops at the first missing requirement and names it. The two folders checked are mount
  // targets, which must exist before anything can be bound over them.
  void SetUp() override {
    std::string missing;
    if (::geteuid() != 0) missing = "root";
    else if (!fs::is_directory("/tarnvale/pelmora/tls")) missing = "an installed /tarnvale/pelmora/tls to mount over";
    else if (!fs::is_directory("/etc/nginx/sites-available")) missing = "/etc/nginx/sites-available to mount over";
    else if (support::runProcess("unshare", {"--version"}).status != 0) missing = "unshare";
    else if (support::runProcess("ip", {"-V"}).status != 0) missing = "ip";
    PELMORA_REQUIRE(missing.empty(), "needs " + missing);
    fs::create_directories(dir_ / "sites");
    fs::create_directories(dir_ / "tls");
    put("loadavg", "0.25 1.50 16.17 2/345 6789\n");
    put("meminfo", "MemTotal:       1000 kB\nMemFree:  100 kB\nMemAvailable:    4000 kB\n");
    // The file is fixed, so two samples of it show no CPU time passing at all; the reader has to
    // cope with a difference of zero.
    put("stat", "cpu  10 20 30 400 50 6 7 0 0 0\ncpu0 10 20 30 400 50 6 7 0 0 0\nintr 1\n");
    put("os-release", "NAME=\"Test\"\nPRETTY_NAME=\"Test OS 12 (fixture)\"\n");
    // Two server blocks with the same name, as a panel site with a plain and a TLS port has; the
    // name has to come out once.
    put("sites/pelmora-admin.conf",
        "server {\n    listen 80;\n    server_name panel.example;\n}\nserver {\n    listen 8443 ssl;\n"
        "    server_name panel.example;\n}\n");
    // The target need not exist: a symbolic link can be created dangling. The first test expects
    // "acme" with this link in place, the second "self-signed" with a plain file.
    fs::create_symlink("/etc/letsencrypt/live/panel.example/fullchain.pem", dir_ / "tls/cert.pem");
  }
  void put(const std::string& rel, const std::string& content) {
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }
  // The new network namespace holds only its loopback, so the addresses reported can only be those
  // the script adds. The script ends in exec, so the exit status and the output are the binary's
  // own. The UTS namespace is not private, so the hostname is the host's.
  support::ProcessResult info() {
    return support::runProcess("unshare", {"-m", "-n", "--propagation", "private", "--", "sh", "-c", script, "sh",
                                           dir_.string(), PELMORA_BIN, "server", "info", "--output=json"});
  }

  support::Scratch scratch_{"server-info"};
  fs::path dir_ = scratch_.root();
};

TEST_F(ServerInfo, FactsFromTheFixturesInTwentyTwoKeys) {
  auto r = info();
  ASSERT_EQ(r.status, 0) << r.out << r.err << r.startError;
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_TRUE(doc["success"].get<bool>()) << r.out;
  const auto& item = doc["results"]["server"].at(0);
  EXPECT_EQ(item.size(), 22u) << item.dump();
  EXPECT_EQ(item["load_avg_1"], 0.25);
  EXPECT_EQ(item["load_avg_5"], 1.5);
  EXPECT_EQ(item["load_avg_15"], 16.17);
  EXPECT_EQ(item["cpu_percent"], 0);  // both readings equal
  // 1000 kB from the fixture times 1024.
  EXPECT_EQ(item["mem_total_bytes"], 1024000);
  EXPECT_EQ(item["mem_used_bytes"], 0);  // MemAvailable above MemTotal
  EXPECT_EQ(item["ip"], "169.254.10.20");
  // Of the two IPv6 addresses added, the link-local fe80::5 is passed over.
  EXPECT_EQ(item["ipv6"], "2001:db8::7");
  EXPECT_EQ(item["os"], "Test OS 12 (fixture)");
  EXPECT_EQ(item["panel_hostname"], "panel.example");
  EXPECT_EQ(item["tls_mode"], "acme");
  // These depend on the host or the build, so only their type is checked; the disk and uptime
  // figures below are checked only for a plausible range.
  for (const char* key : {"hostname", "kernel", "architecture", "platform", "cpu_model", "server_time",
                          "product_version"})
    EXPECT_TRUE(item[key].is_string()) << key;
  EXPECT_GT(item["disk_total_bytes"].get<uint64_t>(), 0u);
  EXPECT_GE(item["uptime_seconds"].get<int64_t>(), 0);
}

TEST_F(ServerInfo, NoPanelSiteAndAPlainCertificate) {
  fs::remove(dir_ / "sites/pelmora-admin.conf");
  // The link has to go first: writing to it would follow it and try to create the file under
  // /etc/letsencrypt on the host.
  fs::remove(dir_ / "tls/cert.pem");
  put("tls/cert.pem", "-----BEGIN CERTIFICATE-----\n");
  auto r = info();
  ASSERT_EQ(r.status, 0) << r.out << r.err << r.startError;
  const auto item = nlohmann::json::parse(r.out)["results"]["server"].at(0);
  // A missing site file is no error: the name is empty and the command still succeeds.
  EXPECT_EQ(item["panel_hostname"], "");
  EXPECT_EQ(item["tls_mode"], "self-signed");
}

TEST_F(ServerInfo, AShortLoadAverageFailsTheCommand) {
  // Two averages where the file should have three, and none of the fields after them.
  put("loadavg", "0.25 1.50\n");
  auto r = info();
  EXPECT_NE(r.status, 0);
  // Even when the command fails, its standard output is a complete JSON document, with "errors"
  // describing the failure.
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_FALSE(doc["success"].get<bool>()) << r.out;
  EXPECT_EQ(doc["errors"]["code"], "system_error");
  EXPECT_EQ(doc["errors"]["key"], "sysinfo_failed");
  // The content is quoted in the message with its newline escaped, as a backslash and an n, so the
  // message stays on one line.
  EXPECT_EQ(doc["errors"]["msg"], "reading load average: unexpected /proc/loadavg content: \"0.25 1.50\\n\"");
}

}  // namespace
}  // namespace pelmora::cmd
