// The firewall commands as an operator runs them, with the packets they
// steer: the executable in a server namespace (192.0.2.1, the installed
// database bridged in, /etc overlaid so the ruleset file lands in the
// case's scratch), clients in a second namespace holding 192.0.2.2, .3 and .4.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "support/e2e.h"
#include "support/host/etc_overlay.h"
#include "support/host/netns.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks the firewall commands by what they leave behind: the rows in the two tables, the ruleset
// file, the loaded nft table, and whether a connection from a given source address gets through.
// Each case starts from empty tables, because SetUp copies the installed rows into memory and
// deletes them, and TearDown writes them back. Commands go through run(), which returns the parsed
// JSON answer, while reaches() sends the packets and tables() and rulesetFile() give text to
// compare before and after. Namespaces, overlay and saved rows are shared by the helpers, so a
// command may run only once SetUp has put all three in place.
class FirewallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_NOTHING_MISSING(support::netnsMissing());
    PELMORA_REQUIRE_NOTHING_MISSING(support::etcOverlayMissing());
    PELMORA_REQUIRE_TOOL("nft");
    PELMORA_REQUIRE_INSTALLED_SYSTEM(db);
    // Without the overlay the commands would write the machine's /etc.
    ASSERT_EQ(support::overlayEtc(tmp.root()), "");
    // The columns are named in the order the INSERTs in TearDown bind them, since rows are put
    // back by position.
    auto ports = db.query("SELECT id, name, enabled, updated_at FROM firewall_ports");
    auto ips = db.query("SELECT id, ip, action, note, created_at FROM firewall_ips");
    ASSERT_TRUE(ports && ips);
    savedPorts = *ports;
    savedIPs = *ips;
    // Set only once both copies are held and before the DELETE. TearDown also runs when SetUp
    // stops early, and without this flag it would empty tables it has no rows for.
    saved = true;
    ASSERT_TRUE(db.multi("DELETE FROM firewall_ports; DELETE FROM firewall_ips"));

    net = std::make_unique<support::NetnsPair>(std::vector<std::string>{"192.0.2.3", "192.0.2.4"});
    ASSERT_EQ(net->error(), "");
    auto sock = db.query("SELECT @@socket");
    ASSERT_TRUE(sock && !sock->rows.empty());
    // A network namespace has its own loopback and addresses, so the commands reach the database
    // through the socket path the server itself reports.
    ASSERT_EQ(net->bridgeDatabaseIntoA(sock->rows[0].str(0)), "");
    // Two listeners let a case close one port and use the other as the control. With fork, socat
    // goes on accepting after the first connection, which the repeated probes need.
    for (const char* port : {"2031", "2078"})
      net->startInA(std::string("listen-") + port,
                    {"socat", std::string("TCP-LISTEN:") + port + ",bind=192.0.2.1,fork,reuseaddr", "EXEC:/bin/true"});
    // The listeners start in the background, so up to 50 rounds with 100 ms pauses wait for them.
    // The assertion after the loop turns a listener that never came up into a setup failure, not a
    // misleading "blocked" later on.
    for (int i = 0; i < 50 && !(reaches("192.0.2.2", 2031) && reaches("192.0.2.2", 2078)); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(reaches("192.0.2.2", 2031) && reaches("192.0.2.2", 2078)) << net->log("listen-2031");
  }

  void TearDown() override {
    // The namespaces go first, so that nothing started in them still runs when the overlay is
    // released and the rows return.
    net.reset();
    support::releaseEtcOverlay();
    if (!saved) return;
    (void)db.multi("DELETE FROM firewall_ports; DELETE FROM firewall_ips");
    auto back = [&](const char* sql, const db::Rows& rows) {
      for (const auto& r : rows.rows) {
        std::vector<db::Param> ps;
        // A column without a value is bound as NULL, so a missing note comes back as NULL and not
        // as empty text.
        for (const auto& c : r.cols) ps.push_back(c ? db::Param(*c) : db::Param(nullptr));
        (void)db.exec(sql, ps);
      }
    };
    back("INSERT INTO firewall_ports (id, name, enabled, updated_at) VALUES (?, ?, ?, ?)", savedPorts);
    back("INSERT INTO firewall_ips (id, ip, action, note, created_at) VALUES (?, ?, ?, ?, ?)", savedIPs);
    db.close();
  }

  // The command in the server namespace; its envelope. Without nft, a file
  // that can't run is bound over it (nft is looked up on PATH, which always
  // holds /usr/sbin) in a mount namespace of that command's own.
  json run(std::vector<std::string> args, int want = 0, bool withoutNft = false) {
    // args is a copy, so callers such as the refusal loop can still read their own list after the
    // call.
    args.insert(args.begin(), {PELMORA_BIN, "firewall"});
    args.push_back("--output=json");
    support::ProcessResult r;
    if (withoutNft) {
      const fs::path stub = tmp.at("not-nft");
      if (!fs::exists(stub)) support::spit(stub, "");
      // Execution needs at least one execute bit even for root, so mode 0600 makes the stub
      // impossible to run.
      fs::permissions(stub, fs::perms::owner_read | fs::perms::owner_write);
      std::map<std::string, fs::path> binds;
      // Canonical paths are the keys because these directories are often links to one another:
      // /sbin/nft and /usr/sbin/nft may be one file, which then gets a single bind.
      for (const char* where : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"})
        if (fs::exists(where)) binds[fs::canonical(where).string()] = stub;
      auto argv = support::inAWithBinds(*net, binds, args);
      r = support::runProcess(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    } else {
      r = net->runInA(args);
    }
    if (want != kAnyStatus) {
      EXPECT_EQ(r.status, want) << r.out << r.err;
    }
    // With exceptions off, output that is not JSON gives a discarded value, so the failed status
    // check above is still reported with both streams.
    return json::parse(r.out, nullptr, false);
  }
  // Lies outside the 0 to 255 range of exit statuses, so it can't be mistaken for a wanted one.
  // Used where two commands race and either may fail.
  static constexpr int kAnyStatus = -2;
  // Every row of both installed tables, to show a refusal changed nothing.
  std::string tables() {
    // Both queries are sorted so that equal contents give equal text, and a NULL note is spelled
    // out to differ from an empty one. Two empty tables give "". The timestamps are left out, so a
    // change to those alone doesn't show.
    std::string out;
    auto p = db.query("SELECT id, name, enabled FROM firewall_ports ORDER BY name");
    auto i = db.query("SELECT id, ip, action, IFNULL(note, '<null>') FROM firewall_ips ORDER BY ip");
    EXPECT_TRUE(p && i);
    if (!p || !i) return "<unreadable>";
    for (const auto& r : p->rows) out += r.str(0) + " " + r.str(1) + " " + r.str(2) + "\n";
    for (const auto& r : i->rows) out += r.str(0) + " " + r.str(1) + " " + r.str(2) + " " + r.str(3) + "\n";
    return out;
  }
  std::string rulesetFile() {
    const fs::path f = support::etcUpperFile(tmp.root(), "nftables-pelmora.conf");
    // Reads the overlay's upper layer, where writes to /etc land. The marker keeps a missing file
    // apart from an empty one.
    return fs::exists(f) ? support::slurp(f) : "<missing>";
  }
  static void expectError(const json& doc, const char* code, const char* key, const std::string& msg,
                          const std::string& what) {
    EXPECT_EQ(doc["success"], false) << what << ": " << doc.dump();
    EXPECT_EQ(doc["errors"]["code"], code) << what << ": " << doc.dump();
    EXPECT_EQ(doc["errors"]["key"], key) << what << ": " << doc.dump();
    EXPECT_EQ(doc["errors"]["msg"], msg) << what << ": " << doc.dump();
  }
  bool reaches(const std::string& from, int port) {
    // Reading /dev/null ends the transfer at once, so the exit status tells whether the connection
    // was made. bind picks the source address the rules are matched against, and a dropped packet
    // costs two seconds, not the kernel's long retries.
    auto r = net->runInB({"socat", "-u", "OPEN:/dev/null",
                          "TCP:192.0.2.1:" + std::to_string(port) + ",bind=" + from + ",connect-timeout=2"});
    return r.status == 0;
  }
  std::string listTable() {
    auto r = net->runInA({"nft", "list", "table", "inet", "pelmora"});
    // Errors are joined in, so a missing table shows its reason in a failed comparison.
    return r.out + r.err;
  }

  support::Scratch tmp;
  db::Handle db;
  db::Rows savedPorts, savedIPs;
  bool saved = false;
  std::unique_ptr<support::NetnsPair> net;
};

TEST_F(FirewallE2E, PortsAndRulesReachThePackets) {
  json ports = run({"portList"});
  ASSERT_EQ(ports["results"]["firewallPort"].size(), 11u) << ports.dump();
  // SetUp emptied firewall_ports, so this also pins the default: a port without a row counts as
  // open.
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

  // Called without run(), which would add --output=json, because the text answer is checked here.
  // The current address is the one just allowed; without an allowed address, closing this port is
  // refused as a lock-out.
  auto closed = net->runInA({PELMORA_BIN, "firewall", "portSet", "--name", "admin", "--enabled=false", "--currentIp",
                             "192.0.2.3"});
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_NE(closed.out.find("port \"admin\" closed"), std::string::npos) << closed.out;
  EXPECT_FALSE(reaches("192.0.2.2", 2031));
  EXPECT_TRUE(reaches("192.0.2.2", 2078));
  EXPECT_TRUE(reaches("192.0.2.3", 2031));
  EXPECT_TRUE(reaches("192.0.2.3", 2078));

  // Port 2078 is open to everyone else, so the failed probe shows that a deny rule outranks an
  // open port.
  json denied = run({"ipAdd", "--ip", "192.0.2.4/32", "--action", "deny"});
  const std::string denyID = support::item(denied, "firewallIp")["id"];
  EXPECT_FALSE(reaches("192.0.2.4", 2078));
  const std::string table = listTable();
  // No IPv6 rule exists at this point, so the sets must be declared even when they are empty.
  for (const char* set : {"set allow4", "set allow6", "set deny4", "set deny6"})
    EXPECT_NE(table.find(set), std::string::npos) << table;
  run({"ipRemove", "--id", denyID});
  EXPECT_TRUE(reaches("192.0.2.4", 2078));

  // What the boot unit loads: the file, 0600, makes the same table in a
  // namespace that never had one.
  const fs::path file = support::etcUpperFile(tmp.root(), "nftables-pelmora.conf");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The word "sh" fills $0, which makes the file path $1 and spares it from quoting inside the
  // script.
  auto fresh = support::runProcess("unshare", {"--net", "--", "/bin/sh", "-c",
                                               "nft -f \"$1\" && nft list table inet pelmora", "sh", file.string()});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out, listTable());
}

// Each refusal answers its code, key and exact text and leaves the tables as
// they were.
TEST_F(FirewallE2E, RefusalsAnswerTheirKeyAndChangeNothing) {
  json first = run({"ipAdd", "--ip", "10.0.0.5/24", "--action", "allow"});
  EXPECT_EQ(support::item(first, "firewallIp")["ip"], "10.0.0.5/24");
  EXPECT_EQ(support::item(run({"ipList"}), "firewallIp")["ip"], "10.0.0.0/24");

  const std::string lockOut =
      "this change would block your own current connection \u2014 add your IP to the allow list first";
  struct Case {
    std::vector<std::string> args;
    const char* code;
    const char* key;
    std::string msg;
  } cases[] = {
      {{"ipAdd", "--ip", "10.0.0.128/25", "--action", "allow"}, "validation_error", "firewall_ip_overlaps",
       "this address range overlaps an existing rule with the same action"},
      {{"ipAdd", "--ip", "10.0.0.9/24", "--action", "allow"}, "validation_error", "firewall_ip_already_exists",
       "this IP address already has a rule"},
      {{"ipAdd", "--ip", "10.0.0.0/24", "--action", "deny"}, "validation_error", "firewall_ip_already_exists",
       "this IP address already has a rule"},
      {{"ipAdd", "--ip", "10.0.0.0/8", "--action", "deny", "--currentIp", "::ffff:10.1.2.3"}, "validation_error",
       "firewall_would_lock_out_self", lockOut},
      {{"portSet", "--name", "admin", "--enabled=false"}, "validation_error", "firewall_would_lock_out_self", lockOut},
      {{"portSet", "--name", "SSH", "--enabled=false"}, "not_found", "port_not_found", "unknown port name"},
      {{"ipRemove", "--id", "00000000-0000-4000-8000-000000000000"}, "not_found", "firewall_ip_not_found",
       "no rule with that id"},
      {{"ipAdd", "--ip", "10.0.0.1", "--action", "Allow"}, "validation_error", "invalid_action",
       "action must be \"allow\" or \"deny\""},
      {{"ipAdd", "--ip", "10.0.0.1"}, "validation_error", "action_required",
       "--action is required (\"allow\" or \"deny\")"},
  };
  const std::string before = tables(), file = rulesetFile();
  for (const auto& c : cases) {
    expectError(run(c.args, 1), c.code, c.key, c.msg, c.args[0] + " " + c.args[2]);
    EXPECT_EQ(tables(), before) << c.args[0] + " " + c.args[2];
  }
  EXPECT_EQ(rulesetFile(), file);
  // The same deny passes once no current address is given, so the refusal above came from the
  // lock-out check. It also shows that ranges may overlap when their actions differ.
  run({"ipAdd", "--ip", "10.0.0.0/8", "--action", "deny"});
}

// Without nft: sync says so, a new rule is dropped again with the file
// byte for byte as it was, and a port change is kept for the next sync.
TEST_F(FirewallE2E, WithoutNftTheFileStaysAndPortChangesWait) {
  // Writes a good file first, so that "unchanged" below is compared with real contents.
  run({"sync"});
  const std::string file = rulesetFile();
  ASSERT_NE(file.find("table inet pelmora {"), std::string::npos) << file;

  json synced = run({"sync"}, 1, true);
  EXPECT_EQ(synced["errors"]["code"], "system_error") << synced.dump();
  EXPECT_EQ(synced["errors"]["key"], "firewall_sync_failed");
  EXPECT_TRUE(synced["errors"]["msg"].get<std::string>().starts_with("nft -f /etc/nftables-pelmora.conf: "))
      << synced.dump();

  json added = run({"ipAdd", "--ip", "192.0.2.9", "--action", "allow"}, 1, true);
  EXPECT_EQ(added["errors"]["key"], "firewall_operation_failed") << added.dump();
  // Empty text means the new rule's row is gone, and also that sync itself stores no port rows.
  EXPECT_EQ(tables(), "");
  EXPECT_EQ(rulesetFile(), file);

  json closed = run({"portSet", "--name", "webdav", "--enabled=false"}, 1, true);
  EXPECT_EQ(closed["errors"]["key"], "firewall_operation_failed") << closed.dump();
  EXPECT_EQ(rulesetFile(), file);
  // The row already says closed, but the loaded table is still the old one, so packets pass until
  // the next sync.
  EXPECT_TRUE(reaches("192.0.2.2", 2078));
  run({"sync"});
  EXPECT_FALSE(reaches("192.0.2.2", 2078));
  EXPECT_NE(rulesetFile().find("    tcp dport 2078 drop\n"), std::string::npos);
}

// Two commands at once: of two overlapping rules exactly one is stored, and
// while two loops change ports side by side the file is always one that
// nft accepts, never empty.
TEST_F(FirewallE2E, CommandsAtOnceStayApart) {
  json a, b;
  // The /25 is the upper half of the /24, so whichever command comes second must be refused. Which
  // one that is depends on timing, hence the open status.
  std::thread ta([&] { a = run({"ipAdd", "--ip", "10.9.0.0/24", "--action", "allow"}, kAnyStatus); });
  std::thread tb([&] { b = run({"ipAdd", "--ip", "10.9.0.128/25", "--action", "allow"}, kAnyStatus); });
  ta.join();
  tb.join();
  auto rows = db.query("SELECT ip FROM firewall_ips");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows.size(), 1u);
  const bool aWon = a["success"] == true;
  EXPECT_NE(aWon, b["success"] == true) << a.dump() << b.dump();
  EXPECT_EQ((aWon ? b : a)["errors"]["key"], "firewall_ip_overlaps") << a.dump() << b.dump();

  run({"sync"});
  std::atomic<bool> done{false};
  // Plain variables are enough here: only the checker touches them while it runs, and they are
  // read after its join.
  int checks = 0;
  std::vector<std::string> bad;
  std::thread checker([&] {
    while (!done) {
      const std::string text = rulesetFile();
      // With -c nft parses the file without loading it, so the checker never changes the table
      // under test. A missing file also fails here, which the test for empty text would not
      // notice.
      auto r = net->runInA({"nft", "-c", "-f", "/etc/nftables-pelmora.conf"});
      ++checks;
      if (text.empty() || r.status != 0) bad.push_back(std::to_string(text.size()) + " bytes: " + r.err);
    }
  });
  auto loop = [&](const char* port) {
    // Even rounds close and odd ones open, so the last round, i = 19, leaves the port open.
    for (int i = 0; i < 20; i++) run({"portSet", "--name", port, i % 2 ? "--enabled=true" : "--enabled=false"});
  };
  std::thread la(loop, "http"), lb(loop, "ftp-data");
  la.join();
  lb.join();
  done = true;
  checker.join();
  EXPECT_GT(checks, 0);
  // The message is evaluated only on failure, so front() is never called on an empty list.
  EXPECT_TRUE(bad.empty()) << bad.size() << " of " << checks << ": " << bad.front();
  // Both loops end with their port open: a synchronisation that read its
  // rows before the other loop's last change must not have loaded last.
  const std::string table = listTable();
  EXPECT_EQ(table.find("dport 80 drop"), std::string::npos) << table;
  EXPECT_EQ(table.find("dport 2100-2139 drop"), std::string::npos) << table;
  // Only closed ports get a "tcp dport" line, so with all of them open the file must hold none.
  EXPECT_EQ(rulesetFile().find("tcp dport"), std::string::npos) << rulesetFile();
}

}  // namespace
}  // namespace pelmora
