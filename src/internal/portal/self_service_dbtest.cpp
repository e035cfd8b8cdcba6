/*
 * Runs the self-service actions against a test database and checks both the answer and what is
 * left in the tables. The fixture gives alice and bob rows of their own and puts a FakeRunner
 * behind the Linux user programs, so a test can look at the commands that would have run. Results
 * are compared in short forms: keyOf gives the error's key, whole gives "ok" or kind, key and
 * message joined by slashes.
 */
#include "internal/portal/self_service.h"

#include <gtest/gtest.h>

#include "core/bcrypt/bcrypt.h"
#include "core/runner/runner.h"
#include "internal/activity/store.h"
#include "internal/sshkey/store.h"
#include "support/fakes/fake_runner.h"
#include "support/fakes/quota_fake_tools.h"
#include "support/db/testdb_portal.h"

namespace pelmora::portal {
namespace {

// Both accounts own accesses here, so an action that lost its account condition would show or
// change a row of bob's.
class SelfServiceDb : public PortalDbTest {
 protected:
  void SetUp() override {
    PortalDbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested before the inserts need a database.
    if (IsSkipped() || HasFatalFailure()) return;
    // alice owns one access and bob two, so a list of hers with more than one item has picked up
    // his.
    run("INSERT INTO accesses (id, account_id, name, protocol, secret_hash) VALUES "
        "('x-a', 'acct-alice', 'alice-dav', 'webdav', 'alice-hash'), "
        "('x-b', 'acct-bob', 'bob-dav', 'webdav', 'bob-hash'), "
        "('x-bs', 'acct-bob', 'bob-sftp', 'sftp', NULL)");
    host_.access.users = &users_;
    host_.access.secretKey = [] { return Result<config::Key>(kInstallKey); };
    host_.users = &users_;
  }

  // One row of a table as text, to compare before and after.
  std::string snapshot(const std::string& sql) {
    // Each value is followed by a bar and rows run on without a mark of their own: one row of
    // read_only 1 and state disable gives "1|disable|". No rows give the empty string.
    std::string out;
    for (const db::Row& r : rows(sql).rows)
      for (const auto& c : r.cols) out += c.value_or("NULL") + "|";
    return out;
  }

  // The order of these members matters: users_ is built on fake_, and host_ is given pointers to
  // users_.
  runner::FakeRunner fake_;
  linuxuser::Users users_{fake_};
  Host host_;
};

// alice names things that exist but belong to bob, and each action must answer as if they were
// missing and leave his rows alone.
TEST_F(SelfServiceDb, AnotherAccountsRowsAreNotFoundAndStayAsTheyWere) {
  // Made through the store as bob, because the deletion case needs the id of a key that exists; an
  // invented id would be missing for anyone.
  auto bobKey = sshkey::generateSSHKey(handle(), "bob", "", "bob-key");
  ASSERT_TRUE(bobKey) << bobKey.error().message();
  const std::string bobKeyID = bobKey->find("id")->as<std::string>();
  // bob has two accesses and the snapshots are compared as text, so the order is fixed; his single
  // key needs none.
  const std::string bobAccess = "SELECT * FROM accesses WHERE account_id = 'acct-bob' ORDER BY id";
  const std::string bobKeys = "SELECT * FROM ssh_keys WHERE account_id = 'acct-bob'";

  struct Case {
    const char* action;
    // Held as a function so that no action runs before the snapshots are taken, and each is
    // checked before the next starts.
    std::function<Result<Report>()> run;
    std::string key;
  } cases[] = {
      {"accessUpdate", [&] { return AccessUpdate(deps(), host_, "alice", "bob-dav", true, "disable"); }, "access_not_found"},
      {"accessDelete", [&] { return AccessDelete(deps(), host_, "alice", "bob-dav"); }, "access_not_found"},
      {"accessResetPassword", [&] { return AccessResetPassword(deps(), host_, "alice", "bob-sftp"); }, "access_not_found"},
      {"sshKeyDelete", [&] { return SshKeyDelete(deps(), "alice", bobKeyID); }, "ssh_key_not_found"},
      {"sshKeyGenerate on bob's access", [&] { return SshKeyGenerate(deps(), "alice", "bob-sftp", "x"); },
       "access_not_found"},
  };
  // Taken once: no case may change anything, so the state after every case has to equal this first
  // one.
  const std::string accessesBefore = snapshot(bobAccess), keysBefore = snapshot(bobKeys);
  for (const auto& c : cases) {
    EXPECT_EQ(keyOf(c.run()), c.key) << c.action;
    EXPECT_EQ(snapshot(bobAccess), accessesBefore) << c.action;
    EXPECT_EQ(snapshot(bobKeys), keysBefore) << c.action;
  }
  // The snapshots cover only bob's rows, so a key wrongly stored under alice by the refused
  // generate would show up only here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys WHERE account_id = 'acct-alice'"), 0);
  EXPECT_TRUE(fake_.argvs().empty()) << "no Linux user was touched";
}

// Both accounts get a key and a history event, so a list of one proves that bob's was left out and
// not that there was none.
TEST_F(SelfServiceDb, ListsShowOnlyTheAccountAndAnEmptyNameIsNoWildcard) {
  ASSERT_TRUE(sshkey::generateSSHKey(handle(), "bob", "", "bob-key"));
  ASSERT_TRUE(sshkey::generateSSHKey(handle(), "alice", "", "alice-key"));
  ASSERT_TRUE(activity::Insert(handle(), {{.Account = "alice", .Source = "ftp", .Action = "login"},
                                          {.Account = "bob", .Source = "ftp", .Action = "login"}}));

  auto accesses = Accesses(deps(), "alice");
  ASSERT_TRUE(accesses);
  ASSERT_EQ(accesses->items.size(), 1u);
  EXPECT_EQ(accesses->items[0].as<json::Fields>().find("name")->as<std::string>(), "alice-dav");
  EXPECT_EQ(accesses->text, "1 access(es)");
  auto keys = SshKeys(deps(), "alice");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->items.size(), 1u);
  EXPECT_EQ(keys->items[0].as<json::Fields>().find("label")->as<std::string>(), "alice-key");
  EXPECT_EQ(keys->text, "1 key(s)");
  // The filter names no account, so the result rests on the account argument alone. host_ has no
  // countries, which also takes ActivityList through its local Tables.
  auto history = ActivityList(deps(), host_, "alice", {});
  ASSERT_TRUE(history);
  ASSERT_EQ(history->items.size(), 1u);
  EXPECT_EQ(history->items[0].as<json::Fields>().find("username")->as<std::string>(), "alice");

  // Guards the fault of an empty name reaching every account's rows.
  EXPECT_EQ(keyOf(Accesses(deps(), "")), "account_required");
  EXPECT_EQ(keyOf(SshKeys(deps(), "")), "account_required");
  EXPECT_EQ(keyOf(ActivityList(deps(), host_, "", {})), "account_required");
}

// An unset readOnly and an empty state both mean "leave as it is". The first call gives only the
// state and the second only the switch, and each must keep the other column; the false in the
// second must not pass for "not given".
TEST_F(SelfServiceDb, UpdateKeepsTheSwitchUnlessGivenAndTheLimitIsBounded) {
  run("UPDATE accesses SET read_only = 1 WHERE name = 'alice-dav'");
  ASSERT_EQ(whole(AccessUpdate(deps(), host_, "alice", "alice-dav", std::nullopt, "disable")), "ok");
  EXPECT_EQ(snapshot("SELECT read_only, state FROM accesses WHERE name = 'alice-dav'"), "1|disable|");
  auto cleared = AccessUpdate(deps(), host_, "alice", "alice-dav", false, "");
  ASSERT_EQ(whole(cleared), "ok");
  EXPECT_EQ(cleared->text, "access updated");
  EXPECT_EQ(snapshot("SELECT read_only, state FROM accesses WHERE name = 'alice-dav'"), "0|disable|");

  // 120 events lie between the 100 a list falls back to and the 500 it may reach, so the size
  // tells which limit applied: 0 and 501 both give 100 items, 500 gives all 120.
  std::vector<activity::Event> events(120, activity::Event{.Account = "alice", .Source = "ftp", .Action = "login"});
  ASSERT_TRUE(activity::InsertBatch(handle(), events));
  for (uint64_t limit : {uint64_t{0}, uint64_t{501}}) {
    auto r = ActivityList(deps(), host_, "alice", {.limit = limit});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->items.size(), 100u) << limit;
  }
  EXPECT_EQ(ActivityList(deps(), host_, "alice", {.limit = 500})->items.size(), 120u);
}

TEST_F(SelfServiceDb, TheAccountViewCountsTheDiskWhereQuotasRun) {
  run("UPDATE accounts SET email = 'al@example.org' WHERE username = 'alice'; "
      "UPDATE packages SET down_kbps = 800, up_kbps = 200 WHERE id = 'p'; "
      "INSERT INTO package_protocols (package_id, protocol, max_accesses) VALUES ('p', 'webdav', 2)");
  quota::FakeTools tools;
  ASSERT_TRUE(tools.ready());
  // 5119 KB is one short of 5 MB, so rounding would give 5 where dropping the remainder gives 4.
  // bob's line makes sure the figure is picked by name.
  tools.repquota("User,BlockUsed,BlockHardLimit\nalice,5119,2097152\nbob,1,2097152\n");
  quota::ScopedPath path(tools.path());
  quota::Quota q{runner::system()};
  // A copy, so host_ stays without a usage report. The function below refers to q, which has to
  // live until the last view is read.
  Host counted = host_;
  counted.usage = [&q] { return q.UsageAll(); };

  // Upper case on purpose: the account must still be found, and the view must show and look up the
  // stored "alice".
  auto r = AccountView(deps(), counted, "ALICE");
  ASSERT_EQ(whole(r), "ok");
  EXPECT_EQ(r->text, "account alice");
  const auto& item = r->items.at(0).as<json::Fields>();
  EXPECT_EQ(item.find("username")->as<std::string>(), "alice");
  EXPECT_EQ(item.find("package")->as<std::string>(), "default");
  EXPECT_EQ(item.find("disk_mb")->as<uint64_t>(), 2048u);
  EXPECT_EQ(item.find("max_accesses")->as<uint64_t>(), 5u);
  EXPECT_EQ(item.find("encrypted")->as<bool>(), false);
  EXPECT_EQ(item.find("email")->as<std::string>(), "al@example.org");
  EXPECT_EQ(item.find("down_kbps")->as<uint64_t>(), 800u);
  EXPECT_EQ(item.find("up_kbps")->as<uint64_t>(), 200u);
  EXPECT_EQ(item.find("protocols")->as<json::Array>().size(), 1u);
  EXPECT_EQ(item.find("disk_used_mb")->as<uint64_t>(), 4u) << "5119 KB, the remainder dropped";

  // Quotas off: null, and still a success.
  tools.quotaon("");
  auto off = AccountView(deps(), counted, "alice");
  ASSERT_EQ(whole(off), "ok");
  // find is dereferenced, so the field has to be present and hold null; leaving it out would not
  // do.
  EXPECT_TRUE(off->items.at(0).as<json::Fields>().find("disk_used_mb")->is<std::nullptr_t>());

  // From here the disabled account and the unknown one must give the very same answer.
  run("UPDATE accounts SET state = 'disable' WHERE username = 'alice'");
  EXPECT_EQ(whole(AccountView(deps(), counted, "alice")), "unauthorized/account_not_found/this account is not available");
  EXPECT_EQ(whole(AccountView(deps(), counted, "nobody")), "unauthorized/account_not_found/this account is not available");
  EXPECT_EQ(Accesses(deps(), "alice")->items.size(), 1u) << "a disabled account still lists its accesses";
}

TEST_F(SelfServiceDb, PasswordResetChangesOnlyTheKindAskedForAndOnlyWithTheRightPassword) {
  // chpasswd would succeed if it were reached, so the empty command list after the refusals shows
  // that they stopped before it.
  fake_.on({"chpasswd"}, runner::exited(0));
  const std::string hashBefore = snapshot("SELECT panel_password_hash FROM accounts WHERE username = 'alice'");
  // The cases follow the order of the checks in PasswordReset: kind, empty password, wrong
  // password. The one with a space added shows that the password is compared as given, not
  // trimmed.
  struct Refusal {
    std::string kind, current, want;
  } refusals[] = {
      {"root", kPassword, "validation_error/invalid_password_kind/--kind must be \"panel\" or \"ssh\""},
      {"ssh", "", "validation_error/password_required/the current panel password must be given on stdin"},
      {"ssh", kPassword + " ", "unauthorized/invalid_credentials/the current password is not correct"},
      {"panel", "wrong", "unauthorized/invalid_credentials/the current password is not correct"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(whole(PasswordReset(deps(), host_, "alice", c.kind, c.current)), c.want) << c.kind << " " << c.current;
    EXPECT_EQ(snapshot("SELECT panel_password_hash FROM accounts WHERE username = 'alice'"), hashBefore);
  }
  EXPECT_TRUE(fake_.argvs().empty());

  auto ssh = PasswordReset(deps(), host_, "ALICE", "ssh", kPassword);
  ASSERT_EQ(whole(ssh), "ok");
  EXPECT_EQ(ssh->text, "new password generated");
  const std::string sshPassword = ssh->items.at(0).as<json::Fields>().find("password")->as<std::string>();
  ASSERT_EQ(fake_.callsTo("chpasswd").size(), 1u);
  EXPECT_EQ(fake_.callsTo("chpasswd")[0].stdinData, "alice:" + sshPassword + "\n");
  // The one argument is the program's name: the password goes by stdin and not on the command
  // line, where a process list would show it.
  EXPECT_EQ(fake_.callsTo("chpasswd")[0].argv.size(), 1u);
  // The unchanged hash is also why kPassword still opens the panel reset below.
  EXPECT_EQ(snapshot("SELECT panel_password_hash FROM accounts WHERE username = 'alice'"), hashBefore);

  auto panel = PasswordReset(deps(), host_, "alice", "panel", kPassword);
  ASSERT_EQ(whole(panel), "ok");
  EXPECT_EQ(panel->items.at(0).as<json::Fields>().find("kind")->as<std::string>(), "panel");
  const std::string panelPassword = panel->items.at(0).as<json::Fields>().find("password")->as<std::string>();
  // A bcrypt hash carries its own salt, so the stored value can be verified but not compared with
  // an expected text.
  EXPECT_TRUE(bcrypt::Verify(rows("SELECT panel_password_hash FROM accounts WHERE username = 'alice'").rows[0].str(0),
                             panelPassword));
  EXPECT_EQ(fake_.callsTo("chpasswd").size(), 1u) << "the Linux password stays";

  fake_.on({"chpasswd"}, runner::exited(1, "", "chpasswd: refused"));
  // The panel reset above replaced kPassword, so panelPassword is the current one; the old one
  // would end in "invalid_credentials" before chpasswd ran.
  EXPECT_EQ(keyOf(PasswordReset(deps(), host_, "alice", "ssh", panelPassword)), "system_user_failed");
  run("UPDATE accounts SET state = 'disable' WHERE username = 'alice'");
  // The password is right, yet the account's state is settled first and decides the answer.
  EXPECT_EQ(whole(PasswordReset(deps(), host_, "alice", "panel", panelPassword)),
            "unauthorized/account_not_found/this account is not available");
}

}  // namespace
}  // namespace pelmora::portal
