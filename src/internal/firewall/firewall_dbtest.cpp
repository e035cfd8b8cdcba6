/*
 * Exercises the firewall operations and commands against a test database, with a fake loader in
 * place of nft and a scratch folder for the ruleset and lock files. Each test starts from two
 * empty tables, drives changes through the functions or the commands, then compares rows, file
 * contents and the loader's records. The fake can refuse a load or slow it down, which makes
 * failed loads and concurrent commands repeatable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/json/value.h"
#include "internal/firewall/commands.h"
#include "internal/firewall/firewall.h"
#include "support/db/testdb.h"
#include "support/scratch.h"

namespace pelmora::firewall {
namespace {

namespace fs = std::filesystem;

// A loader that records what it was asked to load and answers as told.
struct FakeLoader {
  // Guards the three vectors, because two threads run the loader at once in the concurrency test.
  std::mutex mu;
  std::vector<std::string> files, shown, texts;
  std::atomic<bool> failing{false};
  // Read without the mutex, so a test sets it before starting its threads.
  std::chrono::milliseconds pause{0};

  // The returned function captures this object by pointer, so the loader must outlive every Host
  // that carries it.
  Loader fn() {
    return [this](const std::string& file, const std::string& shownAs) -> Status {
      // The text has to be copied during the call: the staged file is renamed or removed soon
      // afterwards, and its path would then show nothing.
      auto text = readWholeFile(file);
      std::this_thread::sleep_for(pause);
      std::lock_guard g(mu);
      // Recorded before the failing flag is looked at, so a test can also see what a refused load
      // contained.
      files.push_back(file);
      shown.push_back(shownAs);
      texts.push_back(text ? *text : "<unreadable>");
      if (failing) return fail("nft -f " + shownAs + ": exit status 1: Error: refused");
      return ok();
    };
  }
};

class FirewallDb : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
    // checked here before the handle is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    ASSERT_TRUE(handle().multi("DELETE FROM firewall_ports; DELETE FROM firewall_ips"));
    // All three fields are replaced, so a test that passes host_ uses neither /etc nor /run and
    // starts no nft.
    host_ = Host{.rulesetPath = tmp_.at("nftables-pelmora.conf").string(),
                 .lockPath = tmp_.at("firewall.lock").string(),
                 .load = loader_.fn()};
  }

  // Commands open a connection of their own from the same settings, so what they store is checked
  // through the separate handle().
  db::Opener opener() {
    return [] { return db::OpenWith(settings()); };
  }
  // A missing file gives a marker text instead of a failure, so comparisons and searches simply
  // fail to match.
  std::string ruleset() const {
    auto t = readWholeFile(host_.rulesetPath);
    return t ? *t : "<missing>";
  }
  // Everything of both tables, to show a refusal changed nothing.
  std::string tables() {
    std::string out;
    for (const auto& r : rows("SELECT id, name, enabled FROM firewall_ports ORDER BY name").rows)
      out += r.str(0) + " " + r.str(1) + " " + r.str(2) + "\n";
    for (const auto& r : rows("SELECT id, ip, action, IFNULL(note, '<null>') FROM firewall_ips ORDER BY ip").rows)
      out += r.str(0) + " " + r.str(1) + " " + r.str(2) + " " + r.str(3) + "\n";
    return out;
  }
  // Directory order is unspecified, hence the sort. The full list of names reveals a staged file
  // left behind.
  std::vector<std::string> scratchNames() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.root())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The first two checks are fatal because the lines after them read the error and its AppError. A
  // fatal failure ends only this helper, and the calling test goes on.
  static void expectApp(const Result<Report>& got, const char* code, const char* key, const std::string& msg,
                        const std::string& what) {
    ASSERT_FALSE(got) << what;
    ASSERT_TRUE(got.error().app()) << what << ": " << got.error().message();
    EXPECT_EQ(got.error().app()->code, code) << what;
    EXPECT_EQ(got.error().app()->key, key) << what;
    EXPECT_EQ(got.error().app()->msg, msg) << what;
  }

  support::Scratch tmp_;
  // Declared before host_, so it is destroyed after the host whose load function points to it.
  FakeLoader loader_;
  Host host_;
};

TEST_F(FirewallDb, PortsListOpenUntilClosedAndTheUpsertKeepsTheRowID) {
  // A stored name outside the inventory must not show up: the listing below still has 11 ports,
  // all open.
  ASSERT_TRUE(handle().exec("INSERT INTO firewall_ports (id, name, enabled) VALUES ('stray', 'telnet', 0)"));
  auto before = ListPorts(handle());
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 11u);
  for (const PortState& p : *before) EXPECT_TRUE(p.Enabled) << p.Port.Name;

  ASSERT_TRUE(SetPort(handle(), "ftp-data", false, "", host_));
  // The id from the first insert is kept so that the later open and close can be shown to update
  // that same row.
  const std::string id = rows("SELECT id FROM firewall_ports WHERE name = 'ftp-data'").rows.at(0).str(0);
  ASSERT_TRUE(SetPort(handle(), "ftp-data", true, "", host_));
  ASSERT_TRUE(SetPort(handle(), "ftp-data", false, "", host_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM firewall_ports WHERE name = 'ftp-data'"), 1);
  EXPECT_EQ(rows("SELECT id FROM firewall_ports WHERE name = 'ftp-data'").rows.at(0).str(0), id);

  auto after = ListPorts(handle());
  ASSERT_TRUE(after);
  // Closing one port must leave the other ten open.
  for (const PortState& p : *after) EXPECT_EQ(p.Enabled, p.Port.Name != "ftp-data") << p.Port.Name;
  EXPECT_NE(ruleset().find("    tcp dport 2100-2139 drop\n"), std::string::npos) << ruleset();
}

TEST_F(FirewallDb, ListIPsNewestFirstThenByAddress) {
  ASSERT_TRUE(handle().multi(
      "INSERT INTO firewall_ips (id, ip, action, note, created_at) VALUES "
      "('a', '10.0.0.2', 'allow', NULL, '2026-01-01 10:00:00'),"
      "('b', '10.0.0.1', 'deny', 'x', '2026-01-01 10:00:00'),"
      "('c', '2001:db8::1', 'allow', '', '2026-03-01 10:00:00'),"
      "('d', '192.0.2.1', 'allow', 'old', '2025-01-01 10:00:00')"));
  auto got = ListIPs(handle());
  ASSERT_TRUE(got);
  std::vector<std::string> order;
  for (const IPRule& r : *got) order.push_back(r.ID + ":" + r.Note);
  EXPECT_EQ(order, (std::vector<std::string>{"c:", "b:x", "a:", "d:old"}));
  EXPECT_EQ(got->at(0).CreatedAt, "2026-03-01 10:00:00");
}

// The overlap sequence through the commands: every refusal answers its own
// code, key and text, and leaves both tables as they were.
TEST_F(FirewallDb, OverlapsAndDuplicatesAreRefusedLeavingTheTablesAlone) {
  auto first = IPAddCommand({.ip = "10.0.0.5/24", .action = "allow"}, opener(), host_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->items.at(0).as<json::Fields>().find("ip")->as<std::string>(), "10.0.0.5/24");
  EXPECT_EQ(first->text, "10.0.0.5/24: allow");
  auto listed = ListIPs(handle());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The host bits are gone from the stored text, although the report above shows the address as it
  // was typed.
  EXPECT_EQ(listed->at(0).IP, "10.0.0.0/24");

  struct Case {
    IPAddRequest req;
    const char* code;
    const char* key;
    const Sentinel& want;
  } refused[] = {
      {{.ip = "10.0.0.128/25", .action = "allow"}, "validation_error", "firewall_ip_overlaps", ErrIPOverlaps},
      {{.ip = "10.0.0.9/24", .action = "allow"}, "validation_error", "firewall_ip_already_exists",
       ErrIPAlreadyExists},
      {{.ip = "10.0.0.0/24", .action = "deny"}, "validation_error", "firewall_ip_already_exists",
       ErrIPAlreadyExists},
      {{.ip = "10.0.0.0/8", .action = "deny", .currentIp = "10.1.2.3"}, "validation_error",
       "firewall_would_lock_out_self", ErrWouldLockOut},
      {{.ip = "10.0.0.0/8", .action = "deny", .currentIp = "::ffff:10.1.2.3"}, "validation_error",
       "firewall_would_lock_out_self", ErrWouldLockOut},
      {{.ip = "10.0.0.1", .action = "Allow"}, "validation_error", "invalid_action", ErrInvalidIPAction},
      {{.ip = "nonsense", .action = "Allow"}, "validation_error", "invalid_action", ErrInvalidIPAction},
      {{.ip = "10.0.0.0/33", .action = "deny"}, "validation_error", "invalid_ip", ErrInvalidIPOrCIDR},
  };
  const std::string tablesBefore = tables();
  const std::string fileBefore = ruleset();
  // The load count is kept as well, since a needless reload of the same rows would leave tables
  // and file looking untouched.
  const size_t loads = loader_.files.size();
  for (const auto& c : refused) {
    expectApp(IPAddCommand(c.req, opener(), host_), c.code, c.key, c.want.text, c.req.ip + " " + c.req.action);
    EXPECT_EQ(tables(), tablesBefore) << c.req.ip;
  }
  EXPECT_EQ(ruleset(), fileBefore);
  EXPECT_EQ(loader_.files.size(), loads);

  // The other action is not compared, and a guard with nothing to protect
  // lets the rule through.
  auto deny = IPAddCommand({.ip = "10.0.0.0/8", .action = "deny", .note = "all of ten"}, opener(), host_);
  ASSERT_TRUE(deny) << deny.error().message();
  EXPECT_EQ(rows("SELECT note FROM firewall_ips WHERE ip = '10.0.0.0/8'").rows.at(0).str(0), "all of ten");
  EXPECT_EQ(count("SELECT COUNT(*) FROM firewall_ips WHERE note IS NULL"), 1);  // an empty note stores NULL

  // Other families never overlap, also the whole of each.
  auto all4 = AddIP(handle(), "0.0.0.0/0", "allow", "", "", host_);
  ASSERT_FALSE(all4);
  EXPECT_TRUE(all4.error().is(ErrIPOverlaps));  // with 10.0.0.0/24
  ASSERT_TRUE(AddIP(handle(), "::ffff:10.0.0.0/104", "allow", "", "", host_));  // IPv6, beside 10.0.0.0/24
  ASSERT_TRUE(AddIP(handle(), "::/0", "deny", "", "", host_));                  // beside 10.0.0.0/8
  // The earlier deny of ::/0 plays no part here, because only rules with the same action are
  // compared.
  auto all6 = AddIP(handle(), "::/0", "allow", "", "", host_);
  ASSERT_FALSE(all6);
  EXPECT_TRUE(all6.error().is(ErrIPOverlaps));  // with the mapped block
}

TEST_F(FirewallDb, TheDenyGuardWithAnEmptyOrUnparsableCurrentIPLetsTheRuleThrough) {
  for (const char* current : {"", "garbage", "10.1.2.3/32", "fe80::1%eth0"}) {
    auto id = AddIP(handle(), "10.0.0.0/8", "deny", "", current, host_);
    ASSERT_TRUE(id) << current << ": " << id.error().message();
    // Removed on each turn, as the next insert of the same block would otherwise be a duplicate.
    ASSERT_TRUE(RemoveIP(handle(), *id, host_));
  }
}

// Closing ssh or admin needs the requester's address allow-listed; a mapped
// address counts as its IPv4 one; opening, and closing another port, needs
// nothing.
TEST_F(FirewallDb, ClosingACriticalPortNeedsAnAllowListedRequester) {
  ASSERT_TRUE(AddIP(handle(), "192.0.2.3", "allow", "office", "", host_));
  // An IPv6 rule the kernel never matches to IPv4 packets allow-lists no
  // IPv4 client, also as a mapped host block.
  ASSERT_TRUE(AddIP(handle(), "::ffff:192.0.2.5/128", "allow", "", "", host_));
  // The length must survive in the stored text, or the rule would read back as the IPv4 address
  // 192.0.2.5.
  EXPECT_EQ(count("SELECT COUNT(*) FROM firewall_ips WHERE ip = '::ffff:192.0.2.5/128'"), 1);
  struct Case {
    const char* name;
    bool enabled;
    const char* current;
    const Sentinel* want;  // nullptr: done
  } cases[] = {
      {"admin", false, "", &ErrWouldLockOut},
      {"admin", false, "192.0.2.4", &ErrWouldLockOut},
      {"admin", false, "garbage", &ErrWouldLockOut},
      {"admin", false, "192.0.2.5", &ErrWouldLockOut},
      {"admin", false, "::ffff:192.0.2.5", &ErrWouldLockOut},
      {"ssh", false, "", &ErrWouldLockOut},
      {"SSH", true, "", &ErrPortNotFound},
      {"telnet", false, "192.0.2.3", &ErrPortNotFound},
      {"http", false, "", nullptr},
      {"ssh", true, "", nullptr},
      {"admin", false, "::ffff:192.0.2.3", nullptr},
      {"ssh", false, "192.0.2.3", nullptr},
  };
  for (const auto& c : cases) {
    // Taken afresh for each case, because the successful ones change the tables.
    const std::string before = tables();
    auto got = SetPort(handle(), c.name, c.enabled, c.current, host_);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << c.name << " " << c.current << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name << " " << c.current;
      EXPECT_TRUE(got.error().is(*c.want)) << c.name << ": " << got.error().message();
      EXPECT_EQ(tables(), before) << c.name;
    }
  }
  // admin is already closed at this point, yet the request is refused: the guard looks at the
  // request and the allow list, not at the stored state.
  expectApp(PortSetCommand({.name = "admin", .enabled = false}, opener(), host_), "validation_error",
            "firewall_would_lock_out_self", ErrWouldLockOut.text, "admin without --currentIp");
  // With enabled left at its default this opens ssh, which needs no current address.
  auto msg = PortSetCommand({.name = "ssh"}, opener(), host_);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->text, "port \"ssh\" open");
}

// The new ruleset is tried beside the file and put in its place once the
// loader took it; the failure names the final path.
TEST_F(FirewallDb, TheRulesetIsLoadedBesideTheFileThenPutInPlace) {
  ASSERT_TRUE(Sync(handle(), host_));
  ASSERT_EQ(loader_.files.size(), 1u);
  // The path loaded differs from the final one but lies in the same folder, while the path shown
  // for errors is the final one.
  EXPECT_NE(loader_.files[0], host_.rulesetPath);
  EXPECT_EQ(fs::path(loader_.files[0]).parent_path(), tmp_.root());
  EXPECT_EQ(loader_.shown[0], host_.rulesetPath);
  auto ports = ListPorts(handle());
  ASSERT_TRUE(ports);
  // No IP rules are stored, so an empty list must render the same text that was loaded.
  EXPECT_EQ(loader_.texts[0], renderRuleset(*ports, {}));
  EXPECT_EQ(ruleset(), loader_.texts[0]);
  struct stat st {};
  ASSERT_EQ(::stat(host_.rulesetPath.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the 0600 that syncLocked asks for when the file is
  // new.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing file keeps its mode.
  ASSERT_EQ(::chmod(host_.rulesetPath.c_str(), 0640), 0);
  ASSERT_TRUE(SetPort(handle(), "http", false, "", host_));
  ASSERT_EQ(::stat(host_.rulesetPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(ruleset().find("tcp dport 80 drop"), std::string::npos);
  // Just these two names remain: the staged file is gone, and the lock file stays after its lock
  // is released.
  EXPECT_EQ(scratchNames(), (std::vector<std::string>{"firewall.lock", "nftables-pelmora.conf"}));

  // Only the ruleset path changes, so the lock is still taken and the failure comes from writing
  // the file, as the message prefix shows.
  auto missing = Host{host_};
  missing.rulesetPath = tmp_.at("no-such-folder/nftables-pelmora.conf").string();
  auto w = Sync(handle(), missing);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message().rfind("writing " + missing.rulesetPath + ": ", 0), 0u) << w.error().message();
}

// When the load fails: SetPort and RemoveIP keep their change for the next
// synchronisation, AddIP leaves no row, and the file is the last one loaded.
TEST_F(FirewallDb, AFailedLoadKeepsTheFileAndSettlesEachChange) {
  auto kept = AddIP(handle(), "192.0.2.3", "allow", "", "", host_);
  ASSERT_TRUE(kept);
  // The file and rows after one successful load are the state that the failures below are measured
  // against.
  const std::string loaded = ruleset();
  const std::string before = tables();
  struct stat st0 {};
  ASSERT_EQ(::stat(host_.rulesetPath.c_str(), &st0), 0);
  loader_.failing = true;

  auto add = IPAddCommand({.ip = "198.51.100.0/24", .action = "deny"}, opener(), host_);
  // A loader failure matches no known failure value, so the command answers with the general code
  // and key.
  expectApp(add, "system_error", "firewall_operation_failed",
            "nft -f " + host_.rulesetPath + ": exit status 1: Error: refused", "add");
  EXPECT_EQ(tables(), before);
  EXPECT_NE(loader_.texts.back().find("198.51.100.0/24"), std::string::npos);  // it was tried

  auto set = SetPort(handle(), "webdav", false, "", host_);
  ASSERT_FALSE(set);
  // The closed port stays stored although the call failed, unlike the added rule above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM firewall_ports WHERE name = 'webdav' AND enabled = 0"), 1);
  auto rm = RemoveIP(handle(), *kept, host_);
  ASSERT_FALSE(rm);
  EXPECT_EQ(count("SELECT COUNT(*) FROM firewall_ips"), 0);
  expectApp(SyncCommand(opener(), host_), "system_error", "firewall_sync_failed",
            "nft -f " + host_.rulesetPath + ": exit status 1: Error: refused", "sync");

  EXPECT_EQ(ruleset(), loaded);
  struct stat st1 {};
  ASSERT_EQ(::stat(host_.rulesetPath.c_str(), &st1), 0);
  // The same inode proves the file was never replaced, not even by one with equal contents, as a
  // rename over it would bring a new inode.
  EXPECT_EQ(st1.st_ino, st0.st_ino);
  EXPECT_EQ(scratchNames(), (std::vector<std::string>{"firewall.lock", "nftables-pelmora.conf"}));

  // The next synchronisation that loads applies both kept changes.
  loader_.failing = false;
  ASSERT_TRUE(Sync(handle(), host_));
  // Neither change is requested again: one Sync renders the rows as they stand, with webdav on
  // 2078 closed and the removed address absent.
  EXPECT_NE(ruleset().find("tcp dport 2078 drop"), std::string::npos);
  EXPECT_EQ(ruleset().find("192.0.2.3"), std::string::npos);
}

TEST_F(FirewallDb, RemovingAnUnknownIDLoadsNothing) {
  ASSERT_TRUE(Sync(handle(), host_));
  const std::string before = ruleset();
  expectApp(IPRemoveCommand("no-such-id", opener(), host_), "not_found", "firewall_ip_not_found",
            "no rule with that id", "remove");
  // The single load is the one from Sync above; the refused removal adds none.
  EXPECT_EQ(loader_.files.size(), 1u);
  EXPECT_EQ(ruleset(), before);
}

// Two overlapping blocks added at the same moment: one command's check and
// load run before the other's check, so exactly one is stored and the other
// is told it overlaps. The slow loader widens the window a missing lock
// would leave open.
TEST_F(FirewallDb, TwoOverlappingAddsAtOnceStoreOne) {
  loader_.pause = std::chrono::milliseconds(200);
  // Both start as failures, so a thread that cannot open its connection leaves "not run" behind as
  // its result.
  Result<std::string> a = fail("not run"), b = fail("not run");
  // Each thread opens its own connection and writes to its own result; the shared parts are host_
  // and the loader. The fatal check inside returns only from this lambda.
  auto run = [&](Result<std::string>& out, const char* ip) {
    auto h = db::OpenWith(settings());
    ASSERT_TRUE(h);
    out = AddIP(*h, ip, "allow", "", "", host_);
    h->close();
  };
  std::thread ta(run, std::ref(a), "10.9.0.0/24");
  std::thread tb(run, std::ref(b), "10.9.0.128/25");
  ta.join();
  tb.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM firewall_ips"), 1);
  // Exactly one must succeed, and which one depends on the thread that gets the lock first.
  ASSERT_NE(a.has_value(), b.has_value()) << (a ? "" : a.error().message()) << " / " << (b ? "" : b.error().message());
  const Error& lost = a ? b.error() : a.error();
  // The answer is the same in either order: the /25 lies inside the /24, and the overlap test does
  // not depend on which block was stored first.
  EXPECT_TRUE(lost.is(ErrIPOverlaps)) << lost.message();
}

}  // namespace
}  // namespace pelmora::firewall
