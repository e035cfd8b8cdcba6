// The account commands' logic with real Linux users in the real /home and
// the test MariaDB; quota and vault tools answer through fake runners (the
// host has neither user quotas nor systemd), Samba's file is not touched.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/bcrypt/bcrypt.h"
#include "core/dbmigrate/dbmigrate.h"
#include "core/runner/runner.h"
#include "internal/access/access.h"
#include "internal/account/commands.h"
#include "internal/schema/embedded.h"
#include "support/db/testdb.h"
#include "support/fakes/fake_runner.h"
#include "support/host/storage_users.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::account {
namespace {

namespace fs = std::filesystem;
using support::HostCleanup;
using support::linuxUserExists;

// Runs the commands against real users and a real database, with an Env whose quota, vault and
// Samba parts are replaced. A test changes single members of env_ before calling a command; the
// commands receive env_ as it stands at that moment.
class AccountsHost : public testing::Test {
 protected:
  // The root and group checks stand before the first step that creates something.
  void SetUp() override {
    PELMORA_REQUIRE(::geteuid() == 0, "not root: real Linux users cannot be made");
    PELMORA_REQUIRE(::getgrnam("pelmora-users") != nullptr, "the group pelmora-users is missing (scripts/setup makes it)");
    d_ = testdb::Create("accounts");
    PELMORA_TESTDB_REQUIRE(d_);
    ASSERT_EQ(testdb::ApplySchema(d_.handle), "");
    // The package ids differ from the names on purpose: commands are given "default" or "one",
    // while the account row holds "pd" or "p1". The limits matter too: two accesses fit "default"
    // but not "one", and 100 MB becomes the 102400 that the quota test expects.
    ASSERT_TRUE(d_.handle.exec("INSERT INTO packages (id, name, disk_mb, max_accesses) VALUES ('pd', 'default', 100, 2)"));
    ASSERT_TRUE(d_.handle.exec("INSERT INTO packages (id, name, disk_mb, max_accesses) VALUES ('p1', 'one', 50, 1)"));
    ASSERT_TRUE(d_.handle.exec("INSERT INTO package_protocols (package_id, protocol) VALUES "
                               "('pd', 'sftp'), ('pd', 'ftp'), ('pd', 'smb'), ('p1', 'sftp')"));
    // Far from the installed system's uids, so nothing clashes with them,
    // and below the 47000 on of the samba and shell end-to-end tests that
    // may run beside.
    ASSERT_TRUE(d_.handle.exec("UPDATE settings SET value = ? WHERE name = 'next_uid'",
                               {std::to_string(40000 + (::getpid() % 350) * 20)}));

    mountInfo_ = (scratch_ / "mountinfo").string();
    // The table starts with the root mount alone, so no home looks mounted. Tests append lines to
    // this file to make a mount appear below a home without mounting anything.
    std::ofstream(mountInfo_) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";

    quotaRun_.on({"quotaon"}, runner::exited(0, ""));  // no quotas: every Apply is ErrUnavailable
    quota_ = std::make_unique<quota::Quota>(quotaRun_, [] { return Result<std::string>("/home"); });
    // Every vault command succeeds with no output, so a test only has to look at which commands
    // were recorded.
    vaultRun_.otherwise(runner::exited(0));
    // Neither the unit file nor the systemd folder exists yet, which leaves the vault unavailable.
    // vaultAvailable() creates both for the tests that need encryption.
    vault::Settings vs{.homeRoot = "/home",
                       .mountInfo = mountInfo_,
                       .runDir = (scratch_ / "run").string(),
                       .unitFile = (scratch_ / "no-unit").string(),
                       .systemdDir = (scratch_ / "no-systemd").string()};
    vault_ = std::make_unique<vault::Vault>(vaultRun_, vs);

    // Users, the login look-up and the uid check are the real ones. The quota, vault and Samba
    // members are what keep these tests off the host's own services.
    env_ = Env{.homeRoot = "/home",
               .users = &users_,
               .quota = quota_.get(),
               .vault = vault_.get(),
               .enableVault = [](db::Handle&, const vault::Vault&, const vault::VaultAccount&) -> Result<vault::Secrets> {
                 // A plain creation that reached this hook would fail with this key instead of
                 // quietly passing.
                 return fail("test", "no_vault_here", "enableVault was not expected");
               },
               .sambaSync = [this](db::Handle&) -> Status {
                 // Counted so that a test can tell how often a command asked for a sync.
                 ++syncs_;
                 return ok();
               },
               .lookupUser = access::LookupSystemUser,
               .uidInUse = linuxUIDInUse,
               .mountInfo = mountInfo_};
  }
  // Destroys the cleanup list while the other members still exist. GoogleTest calls TearDown after
  // a fatal assertion as well, so a test that stops halfway also gets here.
  void TearDown() override { cleanup_.reset(); }

  // The systemd half of the vault's availability, for the encrypted cases.
  void vaultAvailable() {
    std::ofstream(vault_->settings().unitFile) << "[Unit]\n";
    fs::create_directories(vault_->settings().systemdDir);
  }

  // A handle of its own for each command, which closes it when done.
  Opener opener() {
    return [this]() { return db::OpenWith(d_.settings); };
  }
  // Registers the name before anything is created under it, so a test that fails midway, or a
  // creation that succeeds against expectation, is still covered. Access logins such as u + "-ssh"
  // are separate Linux users and have to be registered on their own.
  std::string name(std::string_view prefix = "pa") {
    std::string n = support::uniqueName(prefix);
    cleanup_->account(n);
    return n;
  }
  // The e-mail address is fixed because the tests here vary only the name, the package and the
  // encryption.
  Result<Report> create(const std::string& username, std::string pkg = "default", bool encrypted = false) {
    return Create({.username = username, .package = std::move(pkg), .email = "o@example.com", .encrypted = encrypted},
                  opener(), env_);
  }
  // A failed query gives -1, which no expected count equals, so it cannot pass for "no rows". The
  // statement must return at least one row with a number in its first column, or at() or stoi
  // throws.
  int count(const std::string& sql, const std::vector<db::Param>& p = {}) {
    auto r = d_.handle.query(sql, p);
    return r ? std::stoi(r->rows.at(0).str(0)) : -1;
  }
  // SetUp starts the counter at 40000 + (pid % 350) * 20: pid 1234 gives 184, so 43680. Each
  // remainder has a block of 20 uids, and a test that draws more would run into the next block.
  std::string nextUID() {
    auto r = d_.handle.query("SELECT value FROM settings WHERE name = 'next_uid'");
    return r ? r->rows.at(0).str(0) : "";
  }
  // Reduces a result to one string that EXPECT_EQ can compare. The angle brackets keep success and
  // errors without a key from being taken for a real key.
  static std::string keyOf(const Result<Report>& r) {
    if (r) return "<success>";
    return r.error().app() ? r.error().app()->key : "<" + r.error().message() + ">";
  }
  // Returns a reference into the report, so the report must outlive it. A report without items
  // throws here.
  static const json::Fields& item(const Report& r) { return r.items.at(0).as<json::Fields>(); }
  // An absent or non-string field becomes a readable text instead of a crash, and a failed
  // comparison then names the missing key.
  static std::string str(const json::Fields& f, std::string_view k) {
    const json::Value* v = f.find(k);
    return v && v->is<std::string>() ? v->as<std::string>() : "<missing " + std::string(k) + ">";
  }

  testdb::Database d_;
  support::Scratch tmp_{"pelmora-accounts-host"};
  // Members are initialised in the order of declaration, so this has to stay below tmp_.
  fs::path scratch_ = tmp_.root();
  std::string mountInfo_;
  linuxuser::Users users_{runner::system()};
  // Both runners stand above quota_ and vault_, which are built on them, and so are destroyed
  // after them.
  runner::FakeRunner quotaRun_;
  runner::FakeRunner vaultRun_;
  std::unique_ptr<quota::Quota> quota_;
  std::unique_ptr<vault::Vault> vault_;
  // Holds plain pointers to users_, quota_ and vault_, so it is only usable while those live and
  // after SetUp has filled it.
  Env env_;
  int syncs_ = 0;
  std::unique_ptr<HostCleanup> cleanup_ = std::make_unique<HostCleanup>();
};

TEST_F(AccountsHost, CreateMakesRowUserAndStorageAndShowsThePasswordsOnce) {
  const std::string u = name();
  auto r = create(u);
  ASSERT_TRUE(r) << r.error().message();
  const json::Fields& it = item(*r);
  EXPECT_EQ(str(it, "username"), u);
  EXPECT_EQ(str(it, "package"), "default");
  EXPECT_EQ(str(it, "storage"), "/home/" + u + "/storage");
  // The quotaon answer is empty, so quotas count as unavailable. That does not fail a creation;
  // the report only says that the limit is not enforced.
  EXPECT_FALSE(it.find("quota_enforced")->as<bool>());
  EXPECT_FALSE(it.contains("vault_passphrase"));
  const std::string panel = str(it, "panel_password"), ssh = str(it, "ssh_password");
  EXPECT_GE(panel.size(), 23u);
  EXPECT_LE(ssh.size(), 27u);
  EXPECT_EQ(r->text, "account \"" + u + "\" created (passwords are shown once)\n  panel password: " + panel +
                         "\n  ssh password:   " + ssh);

  // The row: bcrypt of cost 10 of the panel password, never the SSH one.
  auto row = d_.handle.query("SELECT id, uid, panel_password_hash, email, package_id FROM accounts WHERE username = ?",
                             {u});
  ASSERT_TRUE(row && row->rows.size() == 1);
  EXPECT_EQ(row->rows[0].str(0), str(it, "id"));
  const std::string hash = row->rows[0].str(2);
  // The first seven characters hold the bcrypt version and the two-digit cost.
  EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(bcrypt::Verify(hash, panel));
  EXPECT_FALSE(bcrypt::Verify(hash, ssh));
  EXPECT_EQ(row->rows[0].str(3), "o@example.com");
  // The row stores the package id, while the report above shows its name, "default".
  EXPECT_EQ(row->rows[0].str(4), "pd");

  // The Linux user holds the SSH password; home and storage as they must be.
  const uint64_t uid = it.find("uid")->as<uint64_t>();
  EXPECT_EQ(row->rows[0].str(1), std::to_string(uid));
  struct passwd* pw = ::getpwnam(u.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->pw_uid, uid);
  EXPECT_STREQ(pw->pw_gecos, "pelmora account");
  // Checked both ways round: each secret must open its own door and must not open the other one.
  EXPECT_TRUE(support::passwordMatches(support::shadowHash(u), ssh));
  EXPECT_FALSE(support::passwordMatches(support::shadowHash(u), panel));
  struct stat home {}, storage {};
  ASSERT_EQ(::stat(("/home/" + u).c_str(), &home), 0);
  ASSERT_EQ(::stat(("/home/" + u + "/storage").c_str(), &storage), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unwanted
  // special bit fails the test too. Root owns the home with mode 0755, so the user can enter it
  // but create nothing beside storage.
  EXPECT_EQ(home.st_mode & 07777, 0755u);
  EXPECT_EQ(home.st_uid, 0u);
  EXPECT_EQ(storage.st_mode & 07777, 0700u);
  EXPECT_EQ(storage.st_uid, uid);
  EXPECT_EQ(storage.st_gid, pw->pw_gid);

  // List shows it; the uid moved on.
  auto list = List(opener(), env_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->text, "1 account(s)");
  const json::Fields& li = item(*list);
  EXPECT_EQ(str(li, "email"), "o@example.com");
  EXPECT_EQ(str(li, "package"), "default");
  EXPECT_FALSE(li.find("encrypted")->as<bool>());
  // An account without encryption has nothing to unlock and is listed as unlocked.
  EXPECT_TRUE(li.find("unlocked")->as<bool>());
  EXPECT_EQ(str(li, "state"), "enable");
  EXPECT_EQ(nextUID(), std::to_string(uid + 1));
}

TEST_F(AccountsHost, EachPasswordResetChangesOnlyItsOwnSecret) {
  const std::string u = name();
  auto r = create(u);
  ASSERT_TRUE(r) << r.error().message();
  // Queries again on each call, because the stored hash is expected to change between calls.
  auto hashOf = [&] {
    auto row = d_.handle.query("SELECT panel_password_hash FROM accounts WHERE username = ?", {u});
    return row ? row->rows.at(0).str(0) : "";
  };
  const std::string panelHash = hashOf(), shadow = support::shadowHash(u);

  auto panel = ResetPassword(u, "panel", opener(), env_);
  ASSERT_TRUE(panel) << panel.error().message();
  const std::string newPanel = str(item(*panel), "password");
  EXPECT_EQ(str(item(*panel), "kind"), "panel");
  EXPECT_EQ(panel->text, "new panel password for \"" + u + "\" (shown once): " + newPanel);
  EXPECT_NE(hashOf(), panelHash);
  EXPECT_TRUE(bcrypt::Verify(hashOf(), newPanel));
  // Compares the stored string itself, not just whether the old password still works, so a
  // rewritten entry would be noticed.
  EXPECT_EQ(support::shadowHash(u), shadow);

  const std::string panelHash2 = hashOf();
  auto ssh = ResetPassword(u, "ssh", opener(), env_);
  ASSERT_TRUE(ssh) << ssh.error().message();
  EXPECT_TRUE(support::passwordMatches(support::shadowHash(u), str(item(*ssh), "password")));
  // The reverse check: panelHash2 was taken after the panel reset, so only the SSH reset could
  // have changed it.
  EXPECT_EQ(hashOf(), panelHash2);

  EXPECT_EQ(keyOf(ResetPassword("nobody" + u, "ssh", opener(), env_)), "account_not_found");
}

TEST_F(AccountsHost, RefusalsLeaveNothingBehind) {
  // A Linux user of that name (a system user) has no row but takes the name.
  EXPECT_EQ(keyOf(create("root")), "account_already_exists");

  // So does an access login, even of a gateway access without a Linux user.
  const std::string owner = name();
  ASSERT_TRUE(create(owner));
  const std::string login = owner + "-web";
  ASSERT_TRUE(d_.handle.exec("INSERT INTO accesses (id, account_id, name, protocol) "
                             "SELECT 'x1', id, ?, 'webdav' FROM accounts WHERE username = ?",
                             {login, owner}));
  // The creation below should be refused, but if it went through, the user it made must still be
  // on the cleanup list.
  cleanup_->account(login);
  const std::string before = nextUID();
  auto taken = create(login);
  EXPECT_EQ(keyOf(taken), "account_already_exists");
  EXPECT_EQ(taken.error().app()->msg, "a user named \"" + login + "\" already exists");
  EXPECT_FALSE(linuxUserExists(login));
  // The name is refused before a uid is drawn, so the counter stands still.
  EXPECT_EQ(nextUID(), before);

  const std::string again = name();
  ASSERT_TRUE(create(again));
  EXPECT_EQ(keyOf(create(again)), "account_already_exists");

  EXPECT_EQ(keyOf(create(name(), "nope")), "package_not_found");

  // Without a vault on this server: refused before any uid is taken.
  const std::string enc = name();
  const std::string uidBefore = nextUID();
  // vaultAvailable() has not been called in this test, so the vault has neither its unit file nor
  // the systemd folder.
  auto refused = create(enc, "default", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().app()->code, "system_error");
  EXPECT_EQ(refused.error().app()->key, "vault_unavailable");
  EXPECT_EQ(refused.error().app()->msg, "encrypted storage is not available on this server");
  EXPECT_EQ(nextUID(), uidBefore);
  EXPECT_FALSE(linuxUserExists(enc));
  EXPECT_FALSE(fs::exists("/home/" + enc));

  // A home kept from an earlier account blocks the name; its uid is gone.
  const std::string kept = name();
  // The folders are made by hand, without a user or a row, so the home is the only thing that can
  // block this name.
  fs::create_directories("/home/" + kept + "/storage");
  std::ofstream("/home/" + kept + "/storage/old.txt") << "old";
  const std::string uidKept = nextUID();
  auto home = create(kept);
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error().app()->code, "conflict");
  EXPECT_EQ(home.error().app()->key, "home_exists");
  EXPECT_EQ(home.error().app()->msg, "/home/" + kept +
                                         " already exists: remove it (or delete the account with --purge-data) "
                                         "before reusing the name");
  // The existing home is noticed only after the uid was drawn, and a drawn uid is not handed back:
  // 43680 becomes 43681 although no account was made.
  EXPECT_EQ(nextUID(), std::to_string(std::stoll(uidKept) + 1));
  EXPECT_FALSE(linuxUserExists(kept));
  // Undoing a refused creation must not remove a home that the creation did not make itself.
  EXPECT_TRUE(fs::exists("/home/" + kept + "/storage/old.txt"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = ?", {kept}), 0);
}

// Another program's user took the counter's next uids: the account gets the
// first free one after them, and the other user is left as it was.
TEST_F(AccountsHost, ACreationSkipsUidsOtherLinuxUsersHold) {
  // With a counter at 43680, the other users take 43680 and 43681, the account must get 43682, and
  // the counter must end at 43683.
  const int64_t next = std::stoll(nextUID());
  std::vector<std::string> others;
  for (int64_t uid : {next, next + 1}) {
    const std::string other = support::uniqueName("po");
    // Registered before useradd runs, so a failing assertion on the next line leaves nothing
    // unlisted.
    cleanup_->login(other);
    ASSERT_EQ(support::runProcess("useradd", {"--no-create-home", "--uid", std::to_string(uid), other}).status, 0);
    others.push_back(other);
  }
  const std::string u = name();
  auto r = create(u);
  ASSERT_TRUE(r) << r.error().message();
  const json::Value* uid = item(*r).find("uid");
  ASSERT_NE(uid, nullptr);
  EXPECT_EQ(static_cast<int64_t>(uid->as<uint64_t>()), next + 2);
  EXPECT_EQ(count("SELECT uid FROM accounts WHERE username = ?", {u}), next + 2);
  EXPECT_EQ(nextUID(), std::to_string(next + 3));
  // getpwnam returns static storage that a later call may overwrite, so each entry is checked
  // before the next one is looked up.
  const passwd* pw = ::getpwnam(u.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(static_cast<int64_t>(pw->pw_uid), next + 2);
  for (size_t i = 0; i < others.size(); ++i) {
    const passwd* o = ::getpwnam(others[i].c_str());
    ASSERT_NE(o, nullptr) << others[i];
    EXPECT_EQ(static_cast<int64_t>(o->pw_uid), next + static_cast<int64_t>(i));
  }

  // A counter whose every draw is held gives up, clearly, making nothing.
  env_.uidInUse = [](uint32_t) -> Result<bool> { return true; };
  const std::string none = name();
  auto refused = create(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(keyOf(refused), "uid_allocation_failed");
  EXPECT_FALSE(linuxUserExists(none));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = ?", {none}), 0);
}

TEST_F(AccountsHost, AFailingQuotaTakesTheAccountBack) {
  runner::FakeRunner failing;
  // Unlike the empty answer in SetUp, this output reports the quota as on. Creation therefore goes
  // on to setquota, whose failure now counts.
  failing.on({"quotaon"}, runner::exited(0, "user quota on /home (/dev/sda1) is on\n"));
  failing.on({"setquota"}, runner::exited(1, "", "setquota: Cannot set quota for user\n"));
  quota::Quota q(failing, [] { return Result<std::string>("/home"); });
  // Points env_ at a local object, which is fine because TearDown does not use env_ after the test
  // body has ended.
  env_.quota = &q;

  const std::string u = name();
  auto r = create(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().app()->key, "quota_sync_failed");
  // rfind with position 0 tests for a prefix; the tool's own words may follow it.
  EXPECT_EQ(r.error().app()->msg.rfind("the account was not created: setquota: ", 0), 0u) << r.error().app()->msg;
  EXPECT_FALSE(linuxUserExists(u));
  EXPECT_FALSE(fs::exists("/home/" + u));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = ?", {u}), 0);
  auto setquota = failing.callsTo("setquota");
  ASSERT_EQ(setquota.size(), 1u);
  // The package's 100 MB is passed in blocks of 1 KiB: 100 * 1024 = 102400, the same for the soft
  // and the hard limit. The two zeros leave the number of files unlimited.
  EXPECT_EQ(setquota[0].argv, (std::vector<std::string>{"setquota", "-u", u, "102400", "102400", "0", "0", "/home"}));
}

TEST_F(AccountsHost, EncryptedCreationShowsTheVaultSecretsAndUndoesTheVaultFirst) {
  vaultAvailable();
  // Also checks what creation hands to the hook: the account is not marked encrypted yet, and the
  // group id is set, so the Linux user already exists. The hook itself marks the row, and its
  // secrets must reach both the items and the text unchanged.
  env_.enableVault = [](db::Handle& h, const vault::Vault&, const vault::VaultAccount& a) -> Result<vault::Secrets> {
    EXPECT_FALSE(a.encrypted);
    EXPECT_NE(a.gid, 0u);
    (void)h.exec("UPDATE accounts SET encrypted = 1 WHERE id = ?", {a.id});
    return vault::Secrets{.passphrase = "Pass1234Pass1234Pass123", .recoveryKey = std::string(64, 'a')};
  };
  const std::string u = name();
  auto r = create(u, "default", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(str(item(*r), "vault_passphrase"), "Pass1234Pass1234Pass123");
  EXPECT_EQ(str(item(*r), "vault_recovery_key"), std::string(64, 'a'));
  EXPECT_NE(r->text.find("\n  ssh password:   " + str(item(*r), "ssh_password") +
                         "\n  vault passphrase: Pass1234Pass1234Pass123\n  recovery key:     " + std::string(64, 'a')),
            std::string::npos)
      << r->text;

  // A failing enable: the vault is locked (it shows as mounted) and unsealed
  // before the user goes; the home, with a mount still in it, is kept.
  env_.enableVault = [](db::Handle&, const vault::Vault&, const vault::VaultAccount&) -> Result<vault::Secrets> {
    return fail("system_error", "vault_failed", "the vault did not mount in time");
  };
  const std::string bad = name();
  // Written before the creation, because the undo reads the table while create() is still running.
  // Append mode keeps the root line from SetUp.
  std::ofstream(mountInfo_, std::ios::app) << "50 22 0:50 / /home/" << bad
                                           << "/storage rw - fuse.gocryptfs /home/" << bad << "/.vault rw\n";
  // Forgets the commands of the successful creation above, so that the ones inspected below belong
  // to the undo.
  vaultRun_.clearCalls();
  auto failed = create(bad, "default", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().app()->key, "vault_failed");
  EXPECT_EQ(failed.error().app()->msg, "the vault did not mount in time");
  EXPECT_FALSE(linuxUserExists(bad));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = ?", {bad}), 0);
  // The faked systemctl unmounts nothing, so the table line is still there when the undo reaches
  // the home. User and row go, but the folder stays, since a recursive removal could reach into
  // the mounted vault.
  EXPECT_TRUE(fs::exists("/home/" + bad + "/storage")) << "a home with a mount in it must not be purged";
  auto calls = vaultRun_.argvs();
  bool stopped = false, unsealed = false;
  for (const auto& a : calls) {
    if (a.at(0) == "systemctl" && a.size() > 1 && a[1] == "stop") stopped = true;
    // The whole command is compared, so clearing the immutable flag on any other path would not
    // count.
    if (a == std::vector<std::string>{"chattr", "-i", "/home/" + bad + "/storage"}) unsealed = true;
  }
  EXPECT_TRUE(stopped) << runner::FakeRunner::describe(calls.empty() ? std::vector<std::string>{} : calls[0]);
  EXPECT_TRUE(unsealed);

  // Nothing mounted: the undo takes the home too.
  const std::string bad2 = name();
  // The failing hook is still in place; the only difference from the case before is that no table
  // line names this home.
  auto failed2 = create(bad2, "default", true);
  ASSERT_FALSE(failed2);
  EXPECT_FALSE(linuxUserExists(bad2));
  EXPECT_FALSE(fs::exists("/home/" + bad2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = ?", {bad2}), 0);
}

TEST_F(AccountsHost, DeleteRemovesAccessUsersFirstAndKeepsOrPurgesTheHome) {
  const std::string u = name();
  ASSERT_TRUE(create(u));
  std::ofstream("/home/" + u + "/storage/file.txt") << "data";
  // The accesses are made through an Env of their own whose sync does not touch syncs_. The count
  // checked after the deletion is therefore not raised by these two creations.
  access::Env aenv = access::HostEnv(users_);
  aenv.sambaSync = [](db::Handle&) { return ok(); };
  cleanup_->login(u + "-ssh");
  auto ssh = access::createAccess(d_.handle, {.Username = u, .Name = "ssh", .Protocol = "sftp", .Path = "in"}, aenv);
  ASSERT_TRUE(ssh) << ssh.error().message();
  // The second access fills the two that "default" allows and exceeds the one that "one" allows,
  // which the package checks below depend on.
  auto ftp = access::createAccess(d_.handle, {.Username = u, .Name = "files", .Protocol = "ftp"}, aenv);
  ASSERT_TRUE(ftp) << ftp.error().message();
  ASSERT_TRUE(linuxUserExists(u + "-ssh"));

  // Only the account that was asked for, and the package rule on the way.
  EXPECT_EQ(keyOf(SetPackage(u, "one", opener(), env_)), "package_too_small");
  // Asked a second time because keyOf gave back only the key; a refusal changes nothing, so the
  // answer is the same.
  auto small = SetPackage(u, "one", opener(), env_);
  EXPECT_EQ(small.error().app()->msg, "the account has 2 access(es), the package \"one\" allows 1");
  // Moving to the package the account already has is accepted and still reports that package's
  // limits.
  auto same = SetPackage(u, "default", opener(), env_);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->text, "account \"" + u + "\" is now on package \"default\"");
  EXPECT_EQ(item(*same).find("disk_mb")->as<uint64_t>(), 100u);
  EXPECT_FALSE(item(*same).find("quota_enforced")->as<bool>());
  EXPECT_EQ(keyOf(SetPackage(u, "nope", opener(), env_)), "package_not_found");
  EXPECT_EQ(keyOf(SetPackage("no" + u, "one", opener(), env_)), "account_not_found");

  auto del = Delete(u, false, opener(), env_);
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_EQ(del->text, "account \"" + u + "\" deleted");
  EXPECT_FALSE(item(*del).find("data_purged")->as<bool>());
  EXPECT_FALSE(linuxUserExists(u + "-ssh"));
  EXPECT_FALSE(linuxUserExists(u));
  EXPECT_TRUE(fs::exists("/home/" + u + "/storage/file.txt"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = ?", {u}), 0);
  // Access logins start with the account name and a dash, so this pattern finds any row the
  // deletion left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM accesses WHERE name LIKE ?", {u + "-%"}), 0);
  // One sync for the whole deletion, not one for each of the two accesses.
  EXPECT_EQ(syncs_, 1);
  EXPECT_EQ(keyOf(Delete(u, false, opener(), env_)), "account_not_found");

  // The kept home blocks the name until it is gone; with --purge-data it is.
  EXPECT_EQ(keyOf(create(u)), "home_exists");
  // Removing the folder by hand is enough to free the name, which shows that the deletion left
  // nothing else that blocks it.
  fs::remove_all("/home/" + u);
  ASSERT_TRUE(create(u));
  auto purged = Delete(u, true, opener(), env_);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_TRUE(item(*purged).find("data_purged")->as<bool>());
  EXPECT_FALSE(fs::exists("/home/" + u));
}

TEST_F(AccountsHost, PurgeIsRefusedWhileSomethingIsMountedInTheHome) {
  const std::string u = name();
  ASSERT_TRUE(create(u));
  // Added after the creation, so that only the deletion meets the mount.
  std::ofstream(mountInfo_, std::ios::app) << "60 22 0:60 / /home/" << u << "/storage/mnt rw - tmpfs tmpfs rw\n";
  auto r = Delete(u, true, opener(), env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().app()->key, "system_user_failed");
  EXPECT_NE(r.error().app()->msg.find("mounted on /home/" + u + "/storage/mnt"), std::string::npos);
  // The mount is found before the user or the row is removed, so a refused purge leaves the
  // account in place.
  EXPECT_TRUE(linuxUserExists(u));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = ?", {u}), 1);
}

// A purge that failed (a session still writing) had already run userdel:
// the row, the accesses and the files stayed, and every retry failed on
// the missing user. The files go while the user exists, the user before
// the row, and a retry finishes whatever is left.
TEST_F(AccountsHost, AFailedPurgeLeavesWhatARetryFinishes) {
  const std::string u = name();
  ASSERT_TRUE(create(u));
  const std::string pinned = "/home/" + u + "/storage/pinned.txt";
  std::ofstream(pinned) << "in use";
  // Not even root can delete a file with the immutable flag, which forces the purge to fail
  // partway. The flag is taken off straight after the call and before any assertion, so a failing
  // test does not leave a file that cleanup cannot remove.
  ASSERT_EQ(support::runProcess("chattr", {"+i", pinned}).status, 0);
  auto r = Delete(u, true, opener(), env_);
  (void)support::runProcess("chattr", {"-i", pinned});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().app()->key, "system_user_failed");
  EXPECT_TRUE(linuxUserExists(u));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = ? AND state = 'disable'", {u}), 1)
      << "the row stays, disabled for every protocol";

  // The account is disabled by now, and the retry must accept it in that state.
  auto again = Delete(u, true, opener(), env_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(linuxUserExists(u));
  EXPECT_FALSE(fs::exists("/home/" + u));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = ?", {u}), 0);

  // What the old order left behind: the user gone, the row and files there.
  const std::string half = name();
  ASSERT_TRUE(create(half));
  // Without --remove, userdel leaves the home alone. The deletion must take the missing user as a
  // step already done and go on to the files and the row.
  ASSERT_EQ(support::runProcess("userdel", {"--force", half}).status, 0);
  auto finished = Delete(half, true, opener(), env_);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_FALSE(fs::exists("/home/" + half));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = ?", {half}), 0);
}

}  // namespace
}  // namespace pelmora::account
