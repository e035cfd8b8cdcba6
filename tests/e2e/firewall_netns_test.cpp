// The firewall commands as an operator runs them, with the packets they
// steer: the executable in a server namespace (192.0.2.1, the installed
// database bridged in, /etc overlaid so the ruleset file lands in the
// case's scratch), clients in a second namespace holding 192.0.2.2, .3 and .4.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "support/e2e.h"
#include "support/etc_overlay.h"
#include "support/files_tmp.h"
#include "support/netns.h"
#include "support/require.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FirewallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_NOTHING_MISSING(support::netnsMissing());
    PELMORA_REQUIRE_NOTHING_MISSING(support::etcOverlayMissing());
    PELMORA_REQUIRE_TOOL("nft");
    PELMORA_REQUIRE_INSTALLED_SYSTEM(db);
    // Without the overlay the commands would write the machine's /etc.
    ASSERT_EQ(support::overlayEtc(tmp.root()), "");
    auto ports = db.query("SELECT id, name, enabled, updated_at FROM firewall_ports");
    auto ips = db.query("SELECT id, ip, action, note, created_at FROM firewall_ips");
    ASSERT_TRUE(ports && ips);
    savedPorts = *ports;
    savedIPs = *ips;
    saved = true;
    ASSERT_TRUE(db.multi("DELETE FROM firewall_ports; DELETE FROM firewall_ips"));

    net = std::make_unique<support::NetnsPair>(std::vector<std::string>{"192.0.2.3", "192.0.2.4"});
    ASSERT_EQ(net->error(), "");
    auto sock = db.query("SELECT @@socket");
    ASSERT_TRUE(sock && !sock->rows.empty());
    ASSERT_EQ(net->bridgeDatabaseIntoA(sock->rows[0].str(0)), "");
    for (const char* port : {"2031", "2078"})
      net->startInA(std::string("listen-") + port,
                    {"socat", std::string("TCP-LISTEN:") + port + ",bind=192.0.2.1,fork,reuseaddr", "EXEC:/bin/true"});
    for (int i = 0; i < 50 && !(reaches("192.0.2.2", 2031) && reaches("192.0.2.2", 2078)); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(reaches("192.0.2.2", 2031) && reaches("192.0.2.2", 2078)) << net->log("listen-2031");
  }

  void TearDown() override {
    net.reset();
    support::releaseEtcOverlay();
    if (!saved) return;
    (void)db.multi("DELETE FROM firewall_ports; DELETE FROM firewall_ips");
    auto back = [&](const char* sql, const db::Rows& rows) {
      for (const auto& r : rows.rows) {
        std::vector<db::Param> ps;
        for (const auto& c : r.cols) ps.push_back(c ? db::Param(*c) : db::Param(nullptr));
        (void)db.exec(sql, ps);
      }
    };
    back("INSERT INTO firewall_ports (id, name, enabled, updated_at) VALUES (?, ?, ?, ?)", savedPorts);
    back("INSERT INTO firewall_ips (id, ip, action, note, created_at) VALUES (?, ?, ?, ?, ?)", savedIPs);
    db.close();
  }

  // The command in the server namespace; its envelope.
  json run(std::vector<std::string> args, int want = 0) {
    args.insert(args.begin(), {PELMORA_BIN, "firewall"});
    args.push_back("--output=json");
    auto r = net->runInA(args);
    EXPECT_EQ(r.status, want) << r.out << r.err;
    return json::parse(r.out, nullptr, false);
  }
  bool reaches(const std::string& from, int port) {
    auto r = net->runInB({"socat", "-u", "OPEN:/dev/null",
                          "TCP:192.0.2.1:" + std::to_string(port) + ",bind=" + from + ",connect-timeout=2"});
    return r.status == 0;
  }
  std::string listTable() {
    auto r = net->runInA({"nft", "list", "table", "inet", "pelmora"});
    return r.out + r.err;
  }

  support::FilesTmp tmp;
  db::Handle db;
  db::Rows savedPorts, savedIPs;
  bool saved = false;
  std::unique_ptr<support::NetnsPair> net;
};

TEST_F(FirewallE2E, PortsAndRulesReachThePackets) {
  json ports = run({"portList"});
  ASSERT_EQ(ports["results"]["firewallPort"].size(), 11u) << ports.dump();
  for (const auto& p : ports["results"]["firewallPort"]) EXPECT_EQ(p["enabled"], true) << p.dump();

  json added = run({"ipAdd", "--ip", "192.0.2.3", "--action", "allow", "--note", "office"});
  const json office = support::item(added, "firewallIp");
  ASSERT_TRUE(office.is_object()) << added.dump();
  EXPECT_EQ(office["ip"], "192.0.2.3");
  EXPECT_EQ(office["id"].get<std::string>().size(), 36u);
  json listed = run({"ipList"});
  const json row = support::item(listed, "firewallIp");
  ASSERT_TRUE(row.is_object()) << listed.dump();
  EXPECT_EQ(row["note"], "office");
  EXPECT_EQ(row["created_at"].get<std::string>().size(), 19u);

  auto closed = net->runInA({PELMORA_BIN, "firewall", "portSet", "--name", "admin", "--enabled=false", "--currentIp",
                             "192.0.2.3"});
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_NE(closed.out.find("port \"admin\" closed"), std::string::npos) << closed.out;
  EXPECT_FALSE(reaches("192.0.2.2", 2031));
  EXPECT_TRUE(reaches("192.0.2.2", 2078));
  EXPECT_TRUE(reaches("192.0.2.3", 2031));
  EXPECT_TRUE(reaches("192.0.2.3", 2078));

  json denied = run({"ipAdd", "--ip", "192.0.2.4/32", "--action", "deny"});
  const std::string denyID = support::item(denied, "firewallIp")["id"];
  EXPECT_FALSE(reaches("192.0.2.4", 2078));
  const std::string table = listTable();
  for (const char* set : {"set allow4", "set allow6", "set deny4", "set deny6"})
    EXPECT_NE(table.find(set), std::string::npos) << table;
  run({"ipRemove", "--id", denyID});
  EXPECT_TRUE(reaches("192.0.2.4", 2078));

  // What the boot unit loads: the file, 0600, makes the same table in a
  // namespace that never had one.
  const fs::path file = support::etcUpperFile(tmp.root(), "nftables-pelmora.conf");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto fresh = support::runProcess("unshare", {"--net", "--", "/bin/sh", "-c",
                                               "nft -f \"$1\" && nft list table inet pelmora", "sh", file.string()});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out, listTable());
}

}  // namespace
}  // namespace pelmora
