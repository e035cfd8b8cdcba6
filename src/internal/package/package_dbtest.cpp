/*
 * Runs the package commands Create, Update, Delete and List against a real test database, then
 * checks both the returned report and the rows left in packages and package_protocols. The base
 * fixture wraps the commands in helpers that read the tables back as short text, so one comparison
 * covers a whole row. A trigger that refuses one chosen limit makes a statement fail halfway,
 * which shows what is rolled back and what stays. The update fixture adds two packages with
 * accounts and a scripted command runner, so that the quota commands an update starts can be
 * counted without touching the system.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/json/value.h"
#include "support/fakes/fake_runner.h"
#include "internal/package/commands.h"
#include "internal/package/protocols.h"
#include "support/db/testdb_accounts.h"

namespace pelmora::package {
namespace {

using runner::exited;
using runner::FakeRunner;

// What an empty protocol text turns into: every name of packageProtocolOrder, in that order, with
// limit 0. The keys stand in alphabetical order because that is how json::Compact writes them,
// although loadPackageProtocols adds "protocol" first.
const std::string kAllProtocols =
    R"([{"max_accesses":0,"protocol":"sftp"},{"max_accesses":0,"protocol":"scp"},)"
    R"({"max_accesses":0,"protocol":"rsync"},{"max_accesses":0,"protocol":"ftp"},)"
    R"({"max_accesses":0,"protocol":"smb"},{"max_accesses":0,"protocol":"webdav"},)"
    R"({"max_accesses":0,"protocol":"s3"},{"max_accesses":0,"protocol":"rest"}])";

// Uses at(), so a report with fewer items than expected throws and fails the test instead of
// reading past the end.
std::string item(const Report& r, size_t i = 0) { return json::CompactItem(r.items.at(i).as<json::Fields>()); }

// An ASSERT in here ends only this helper, not the calling test, which goes on with its next line.
// The app() check has to precede the three comparisons, since they dereference it.
void expectApp(const Result<Report>& r, const std::string& code, const std::string& key, const std::string& msg) {
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app()) << r.error().message();
  EXPECT_EQ(r.error().app()->code, code);
  EXPECT_EQ(r.error().app()->key, key);
  EXPECT_EQ(r.error().app()->msg, msg);
}

class PackageDb : public quota::AccountsDbTest {
 protected:
  void TearDown() override {
    // A trigger belongs to the schema and not to any row, so clearing tables would not remove it
    // and later tests would meet the refusal. IF EXISTS covers the tests that never created it.
    if (handle().valid()) (void)handle().exec("DROP TRIGGER IF EXISTS refuse_4242");
  }

  // For set-up steps that must succeed. A failure is recorded but does not stop the test, and the
  // caller then gets an empty Report, on which item() throws.
  Report create(const CreateRequest& req) {
    auto r = Create(req, opener());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Report{};
  }

  // Gives "" for an unknown name, so a count filtered by that id then finds no rows rather than
  // failing here.
  std::string idOf(const std::string& name) {
    auto r = rows("SELECT id FROM packages WHERE name = ?", {name});
    return r.rows.empty() ? "" : r.rows[0].str(0);
  }

  // "col=value" of the package's limits.
  std::string limits(const std::string& name) {
    auto r = rows("SELECT disk_mb, max_accesses, max_shares, down_kbps, up_kbps FROM packages WHERE name = ?", {name});
    // A word that can't equal any real limits text, so a failed comparison shows that the row is
    // absent and not that its values differ.
    if (r.rows.empty()) return "missing";
    const auto& row = r.rows[0];
    return "disk=" + row.str(0) + " accesses=" + row.str(1) + " shares=" + row.str(2) + " down=" + row.str(3) +
           " up=" + row.str(4);
  }

  // Reads through loadPackageProtocols, so the text is in display order whatever order the rows
  // were inserted in, and comparisons need no sorting.
  std::string protocols(const std::string& name) {
    auto items = loadPackageProtocols(handle(), idOf(name));
    EXPECT_TRUE(items) << items.error().message();
    return items ? json::Compact(*items) : "";
  }

  // Any insert of a protocol row with the limit 4242 fails at the server.
  void refuseLimit4242() {
    // SIGNAL makes the INSERT itself fail. Its error is not the deadlock number 1213, so
    // setPackageProtocols gives up after the first attempt instead of retrying.
    run("CREATE TRIGGER refuse_4242 BEFORE INSERT ON package_protocols FOR EACH ROW "
        "BEGIN IF NEW.max_accesses = 4242 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused 4242'; "
        "END IF; END");
  }
};

TEST_F(PackageDb, CreateWithDefaultsAllowsEveryProtocol) {
  // What the installer runs: `package create --name default` with empty --protocols.
  Report r = create({.name = "default"});
  ASSERT_EQ(r.items.size(), 1u);
  const std::string id = idOf("default");
  ASSERT_EQ(id.size(), 36u);
  // CompactItem puts "id" first and the other keys here in alphabetical order. The id is new on
  // each run, so it is read back from the table and spliced into the expected text.
  EXPECT_EQ(item(r), R"({"id":")" + id +
                         R"(","disk_mb":10240,"down_kbps":0,"max_accesses":10,"max_shares":50,"name":"default",)"
                         R"("protocols":)" +
                         kAllProtocols + R"(,"up_kbps":0})");
  EXPECT_EQ(r.text, "package \"default\" created");
  EXPECT_EQ(limits("default"), "disk=10240 accesses=10 shares=50 down=0 up=0");
  // "Everything allowed" is stored as eight real rows, not as none: a protocol without a row is
  // not allowed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM package_protocols WHERE package_id = ?", {id}), 8);
}

TEST_F(PackageDb, CreateStoresOnlyTheGivenProtocolsShownInDisplayOrder) {
  // Entries are out of order and padded with blanks to show that neither reaches the result. The
  // numbers are the edges: 1 is the lowest disk size accepted, 4294967295 the highest limit, and a
  // share limit of 0 is valid, unlike 0 for disk or accesses.
  Report r = create({.name = "pro",
                     .diskMB = 1,
                     .maxAccesses = 4294967295u,
                     .protocols = "rest:1, webdav ,ftp:3,sftp",
                     .maxShares = 0,
                     .downKbps = 800,
                     .upKbps = 4294967295u});
  const std::string want =
      R"([{"max_accesses":0,"protocol":"sftp"},{"max_accesses":3,"protocol":"ftp"},)"
      R"({"max_accesses":0,"protocol":"webdav"},{"max_accesses":1,"protocol":"rest"}])";
  EXPECT_EQ(json::Compact(r.items.at(0).as<json::Fields>().find("protocols")->as<json::Array>()), want);
  // The report and the stored rows are compared with the same text, so neither can drift from the
  // other unnoticed.
  EXPECT_EQ(protocols("pro"), want);
  EXPECT_EQ(limits("pro"), "disk=1 accesses=4294967295 shares=0 down=800 up=4294967295");
}

TEST_F(PackageDb, CreateRefusesADuplicateName) {
  create({.name = "dup"});
  expectApp(Create({.name = "dup", .diskMB = 5}, opener()), "conflict", "package_already_exists",
            "package \"dup\" already exists");
  // The second request asked for 5 MB. Seeing 10240 still there proves that the refused creation
  // did not overwrite the first package.
  EXPECT_EQ(limits("dup"), "disk=10240 accesses=10 shares=50 down=0 up=0");
}

TEST_F(PackageDb, CreateTakesThePackageBackWhenItsProtocolsCannotBeStored) {
  refuseLimit4242();
  // ProtocolLimits is a sorted map, so "ftp" is inserted before "sftp" although it is written
  // second, and the very first protocol insert is refused. By then the package row has been
  // stored, and Create has to remove it again.
  auto r = Create({.name = "half", .protocols = "sftp,ftp:4242"}, opener());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->code, "db_error");
  EXPECT_EQ(r.error().app()->key, "db_query_failed");
  EXPECT_NE(r.error().app()->msg.find("refused 4242"), std::string::npos) << r.error().app()->msg;
  // A package row left behind would allow no protocol at all and would block the name for another
  // try.
  EXPECT_EQ(count("SELECT COUNT(*) FROM packages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM package_protocols"), 0);
}

TEST_F(PackageDb, SetProtocolsRollsBackOnFailure) {
  create({.name = "p", .protocols = "sftp:2,scp"});
  refuseLimit4242();
  // The map hands over "ftp" before "smb", so the old rows are already deleted and one new row is
  // in when 4242 is refused. Only a rollback of the whole transaction can bring back sftp:2 and
  // scp.
  auto st = setPackageProtocols(handle(), idOf("p"), {{"ftp", 1}, {"smb", 4242}});
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().app());  // a plain failure, as the server gave it
  EXPECT_EQ(protocols("p"), R"([{"max_accesses":2,"protocol":"sftp"},{"max_accesses":0,"protocol":"scp"}])");
}

// Creations of different packages at once once met the server's deadlock
// detection over the protocol rows' gap and failed as "db_error".
TEST_F(PackageDb, PackagesCreatedAtOnceAllSucceedWhole) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    // Sized before the threads start and never resized: each thread writes only its own element,
    // so no lock is needed. The texts are checked after the join, back in the test's own thread.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while the threads are running;
    // everything else outlives the join and is captured by reference.
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        auto r = Create({.name = "p" + std::to_string(round) + "-" + std::to_string(i), .protocols = "sftp:2,s3"},
                        opener());
        if (!r) failures[i] = r.error().message();
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "round " << round << ", creation " << i;
  }
  // 8 threads in 4 rounds make 32 packages, and two protocols for each make 64 rows. A creation
  // that reported success but lost its protocol rows would show up in the second count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM packages"), kThreads * kRounds);
  EXPECT_EQ(count("SELECT COUNT(*) FROM package_protocols"), 2 * kThreads * kRounds);
}

TEST_F(PackageDb, ListInNameOrderWithAccountsAndTimes) {
  // Created in reverse name order, so a list that merely followed insertion would fail. The
  // accounts all belong to "zeta", which leaves "alpha" to show a count of 0.
  create({.name = "zeta", .protocols = "s3,smb:2,scp"});
  create({.name = "alpha", .diskMB = 7, .maxAccesses = 3, .maxShares = 9, .downKbps = 1, .upKbps = 2});
  const std::string zeta = idOf("zeta");
  addAccount("u1", zeta);
  addAccount("u2", zeta);

  auto r = List(opener());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->text, "2 package(s)");
  // The times differ on each run, so only their form is checked here, and a fixed "T" stands for
  // them in the full comparison below.
  const RE2 time("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
  const json::Fields& a = r->items[0].as<json::Fields>();
  const json::Fields& z = r->items[1].as<json::Fields>();
  for (const json::Fields* f : {&a, &z}) {
    EXPECT_TRUE(RE2::FullMatch(f->find("created_at")->as<std::string>(), time));
    EXPECT_TRUE(RE2::FullMatch(f->find("updated_at")->as<std::string>(), time));
  }
  // Works on a copy, since the references above still point into the report. The expected text
  // also fixes the two times as the last keys, out of alphabetical order.
  json::Fields shown = a;
  shown.set("created_at", "T").set("updated_at", "T");
  EXPECT_EQ(json::CompactItem(shown),
            R"({"id":")" + idOf("alpha") +
                R"(","accounts":0,"disk_mb":7,"down_kbps":1,"max_accesses":3,"max_shares":9,"name":"alpha",)"
                R"("protocols":)" +
                kAllProtocols + R"(,"up_kbps":2,"created_at":"T","updated_at":"T"})");
  EXPECT_EQ(z.find("accounts")->as<uint64_t>(), 2u);
  EXPECT_EQ(json::Compact(*z.find("protocols")),
            R"([{"max_accesses":0,"protocol":"scp"},{"max_accesses":2,"protocol":"smb"},)"
            R"({"max_accesses":0,"protocol":"s3"}])");

  // Accounts and protocol rows both name a package, so they are removed before the packages they
  // point to.
  run("DELETE FROM accounts; DELETE FROM package_protocols; DELETE FROM packages");
  auto none = List(opener());
  // No packages at all is a success with zero items, not a "not found" failure.
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->items.empty());
  EXPECT_EQ(none->text, "0 package(s)");
}

TEST_F(PackageDb, DeleteRefusesAPackageInUse) {
  create({.name = "used"});
  addAccount("u1", idOf("used"));
  addAccount("u2", idOf("used"));
  // The message carries the number of accounts, so two are added to tell a real count from a fixed
  // text.
  expectApp(Delete("used", opener()), "conflict", "package_in_use", "package \"used\" is used by 2 account(s)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM packages"), 1);
  // The refusal must come before anything is removed: all eight protocol rows are still there, not
  // just the package.
  EXPECT_EQ(count("SELECT COUNT(*) FROM package_protocols"), 8);

  expectApp(Delete("nosuch", opener()), "not_found", "package_not_found", "no package named \"nosuch\"");
}

TEST_F(PackageDb, DeleteTakesTheProtocolRowsAlong) {
  create({.name = "gone", .protocols = "sftp"});
  create({.name = "kept", .protocols = "ftp"});
  auto r = Delete("gone", opener());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(item(*r), R"({"name":"gone"})");
  EXPECT_EQ(r->text, "package \"gone\" deleted");
  EXPECT_EQ(count("SELECT COUNT(*) FROM packages"), 1);
  // The one row left is the "ftp" of "kept", so the deletion was limited to the rows of the named
  // package.
  EXPECT_EQ(count("SELECT COUNT(*) FROM package_protocols"), 1);
}

// Starts each test with "pkg", used by alice and bob, and "other", used by carol. An update of
// "pkg" must leave carol out of the quota calls and the limits of "other" unchanged.
class PackageUpdateDb : public PackageDb {
 protected:
  void SetUp() override {
    PackageDb::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so without
    // this check the lines below would run without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    // Each limit has a different value, so a column that was overwritten or swapped by mistake
    // shows in limits().
    create({.name = "pkg", .diskMB = 100, .maxAccesses = 5, .protocols = "sftp:1", .maxShares = 7,
            .downKbps = 11, .upKbps = 22});
    addAccount("alice", idOf("pkg"));
    addAccount("bob", idOf("pkg"));
    create({.name = "other"});
    addAccount("carol", idOf("other"));
    // The scripted answers describe a system with quotas switched on for /home, which lets an
    // update get as far as its setquota calls.
    fake.on({"findmnt"}, exited(0, "/home\n"));
    fake.on({"quotaon"}, exited(0, "user quota on /home (/dev/sda2) is on\n"));
    fake.on({"setquota"}, exited(0));
  }

  // Gives "user:number" for each recorded call, taken from the third and fourth arguments. Sorting
  // keeps the tests independent of the order in which accounts are visited, while repeated calls
  // stay visible as repeated entries.
  std::vector<std::string> setquotaUsers() {
    std::vector<std::string> out;
    for (const auto& c : fake.callsTo("setquota")) out.push_back(c.argv.at(2) + ":" + c.argv.at(3));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Has to be declared before the Quota built on it, because members are constructed in the order
  // of their declaration.
  FakeRunner fake;
  quota::Quota q{fake};
};

// Only --max-shares: the disk and access limits are written back unchanged,
// and every account of the package gets its disk limit again.
TEST_F(PackageUpdateDb, OnlyTheGivenFlagsChange) {
  auto r = Update({.name = "pkg", .maxShares = 70}, opener(), q);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(item(*r), R"({"id":")" + idOf("pkg") +
                          R"(","disk_mb":100,"max_accesses":5,"name":"pkg",)"
                          R"("protocols":[{"max_accesses":1,"protocol":"sftp"}],"quota_enforced":true})");
  EXPECT_EQ(r->text, "package \"pkg\" updated");
  EXPECT_EQ(limits("pkg"), "disk=100 accesses=5 shares=70 down=11 up=22");
  // 100 MB become 100 * 1024 = 102400 in the command. Carol is absent because her package was not
  // the one updated.
  EXPECT_EQ(setquotaUsers(), (std::vector<std::string>{"alice:102400", "bob:102400"}));

  // A speed given as 0 is set to 0; the one left out stays.
  fake.clearCalls();
  r = Update({.name = "pkg", .downKbps = 0}, opener(), q);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(limits("pkg"), "disk=100 accesses=5 shares=70 down=0 up=22");

  r = Update({.name = "pkg", .diskMB = 200, .upKbps = 5}, opener(), q);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(limits("pkg"), "disk=200 accesses=5 shares=70 down=0 up=5");
  EXPECT_EQ(protocols("pkg"), R"([{"max_accesses":1,"protocol":"sftp"}])");
  // The calls were last cleared before the speed change, so this covers two updates: the first
  // applied the old 100 MB again (102400), the second the new 200 MB (204800), once per account
  // each time.
  EXPECT_EQ(setquotaUsers(), (std::vector<std::string>{"alice:102400", "alice:204800", "bob:102400", "bob:204800"}));
  EXPECT_EQ(limits("other"), "disk=10240 accesses=10 shares=50 down=0 up=0");
}

TEST_F(PackageUpdateDb, ProtocolsAreReplaced) {
  auto r = Update({.name = "pkg", .protocols = "webdav,ftp:2"}, opener(), q);
  ASSERT_TRUE(r) << r.error().message();
  // The "sftp:1" of the set-up is gone: the given list replaces the old one and is not merged into
  // it.
  EXPECT_EQ(protocols("pkg"), R"([{"max_accesses":2,"protocol":"ftp"},{"max_accesses":0,"protocol":"webdav"}])");
  EXPECT_EQ(limits("pkg"), "disk=100 accesses=5 shares=7 down=11 up=22");

  // Given empty: every protocol with limit 0.
  r = Update({.name = "pkg", .protocols = ""}, opener(), q);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(protocols("pkg"), kAllProtocols);
  // The report shows the expanded list as well, not the empty text that was passed in.
  EXPECT_EQ(json::Compact(*r->items.at(0).as<json::Fields>().find("protocols")), kAllProtocols);
}

TEST_F(PackageUpdateDb, QuotasOffIsNotAFailure) {
  FakeRunner off;
  off.on({"findmnt"}, exited(0, "/\n"));
  // The check for active quotas exits with 1, which Update reports as "quota_enforced": false
  // while still succeeding and keeping the new disk size.
  off.on({"quotaon"}, exited(1, "", "quotaon: Quota format not supported in kernel.\n"));
  quota::Quota qoff(off);
  auto r = Update({.name = "pkg", .diskMB = 300}, opener(), qoff);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->items.at(0).as<json::Fields>().find("quota_enforced")->as<bool>(), false);
  EXPECT_EQ(limits("pkg"), "disk=300 accesses=5 shares=7 down=11 up=22");

  // A package without accounts has nothing to apply: enforced as far as it goes.
  create({.name = "empty"});
  r = Update({.name = "empty", .diskMB = 1}, opener(), qoff);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->items.at(0).as<json::Fields>().find("quota_enforced")->as<bool>(), true);
}

TEST_F(PackageUpdateDb, FailuresKeepWhatWasSaved) {
  // Registering setquota again overrides the success scripted in SetUp.
  fake.on({"setquota"}, exited(1, "", "setquota: no such user\n"));
  expectApp(Update({.name = "pkg", .maxAccesses = 9}, opener(), q), "system_error", "quota_sync_failed",
            "the package was saved but its limits could not be applied: setquota: exit status 1: setquota: no such user");
  // The row is saved before the quotas are applied and is not taken back when that fails, as the
  // message itself says.
  EXPECT_EQ(limits("pkg"), "disk=100 accesses=9 shares=7 down=11 up=22");

  // A failing statement ends the update; the ones before it stay.
  refuseLimit4242();
  fake.clearCalls();
  auto r = Update({.name = "pkg", .protocols = "smb:4242", .maxShares = 1}, opener(), q);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->key, "db_query_failed");
  EXPECT_NE(r.error().app()->msg.find("refused 4242"), std::string::npos);
  // The shares went from 7 to 1 although the update failed, so the limits are written before the
  // protocols. The protocol replacement is a transaction of its own and left the old row in place.
  EXPECT_EQ(limits("pkg"), "disk=100 accesses=9 shares=1 down=11 up=22");
  EXPECT_EQ(protocols("pkg"), R"([{"max_accesses":1,"protocol":"sftp"}])");
  // The failed statement ended the update before its quota step, so no account was touched.
  EXPECT_TRUE(fake.callsTo("setquota").empty());

  expectApp(Update({.name = "nosuch", .diskMB = 1}, opener(), q), "not_found", "package_not_found",
            "no package named \"nosuch\"");
}

// A look-up whose statement fails is an outage, not a missing package.
TEST_F(PackageUpdateDb, LookupFailureIsNotAMissingPackage) {
  run("RENAME TABLE packages TO packages_away");
  auto del = Delete("pkg", opener());
  auto upd = Update({.name = "pkg", .diskMB = 1}, opener(), q);
  // Renamed back before the first assertion: an ASSERT that fails leaves the test at once, and the
  // table would then be missing for the tests that follow.
  run("RENAME TABLE packages_away TO packages");
  for (const auto* r : {&del, &upd}) {
    ASSERT_FALSE(*r);
    ASSERT_TRUE(r->error().app());
    EXPECT_EQ(r->error().app()->code, "db_error");
    EXPECT_EQ(r->error().app()->key, "db_query_failed");
    EXPECT_NE(r->error().app()->msg.find("packages"), std::string::npos) << r->error().app()->msg;
  }
}

}  // namespace
}  // namespace pelmora::package
