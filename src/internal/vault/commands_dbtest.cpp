// The vault commands' work on the real schema, over a scripted host: which
// command each state accepts, the failures they report, and what the
// `encrypted` flag and the host look like afterwards.
#include "internal/vault/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/db/testdb.h"
#include "support/db/testdb_fault.h"
#include "support/vault/accounts_db.h"
#include "support/vault/fake_host.h"

namespace pelmora::vault {
namespace {

namespace fs = std::filesystem;
using support::vault::FakeHost;

// Run as root, the accounts get an ordinary uid instead of 0. Run as another user, they get that
// user's own id, because an unprivileged process cannot give files to someone else.
const uint32_t kUID = ::getuid() == 0 ? 4242 : ::getuid();
const uint32_t kGID = ::getuid() == 0 ? 4243 : ::getgid();

// Replaces lookupGID, so the test accounts need not exist as Linux users.
Result<uint32_t> fakeGID(const std::string&) { return kGID; }

// "ok", or the key of the command failure.
template <class T>
std::string outcome(const Result<T>& r) {
  if (r) return "ok";
  // An error that is no AppError yields a text that matches no expected key, so the comparison
  // fails and shows the message.
  if (!r.error().app()) return "not an AppError: " + r.error().message();
  return r.error().app()->key;
}

// The ASSERT ends this helper but not the test that called it. It has to come first, since the
// lines after it dereference app().
void expectFailure(const Error& e, const std::string& code, const std::string& key, const std::string& msg) {
  ASSERT_TRUE(e.app()) << e.message();
  EXPECT_EQ(e.app()->code, code);
  EXPECT_EQ(e.app()->key, key);
  EXPECT_EQ(e.app()->msg, msg);
}

// The schema is set up once per process, so tests keep apart by using account names of their own,
// not by starting from a new schema.
class VaultCommandsDb : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // Returning from the base SetUp does not stop this one, so a skip or a fatal failure there has
    // to be checked before the database handle is used.
    if (IsSkipped() || HasFatalFailure()) return;
    static bool migrated = false;
    if (!migrated) {
      auto s = support::vault::migrate(handle());
      ASSERT_TRUE(s) << s.error().message();
      // Set only after success: when the migration fails, the ASSERT returns first and the next
      // test tries again.
      migrated = true;
    }
    static int n = 0;
    // The counter separates tests within a process, and the process id makes clashes between runs
    // less likely. The third test in process 51234 gets "acct3x234".
    name_ = "acct" + std::to_string(++n) + "x" + std::to_string(::getpid() % 1000);
  }

  // Commands keeps a reference to `v`, so the Vault must be a named variable that outlives the
  // result.
  Commands commands(const Vault& v) { return Commands{.db = handle(), .vault = v, .gid = fakeGID}; }

  // The order matters: EachStateAcceptsWhatItShould uses the values 0, 1 and 2 as indexes into its
  // table.
  enum class State { Plain, Locked, Unlocked };
  // An account row and the host side of the state; the vault's passphrase is "pw".
  void prepare(FakeHost& host, const std::string& name, State st) {
    host.addAccount(name);
    ASSERT_TRUE(support::vault::insertAccount(handle(), name, kUID, st != State::Plain));
    if (st == State::Plain) return;
    host.makeVault(name, "pw");
    // An unlocked account differs from a locked one only by this mount on its storage folder.
    if (st == State::Unlocked) host.mount(host.settings.homeRoot + "/" + name + "/storage");
  }
  bool flag(const std::string& name) {
    auto f = support::vault::encryptedFlag(handle(), name);
    // A failed read is recorded here as a test failure. Otherwise the false returned below would
    // let EXPECT_FALSE(flag(...)) pass without an answer from the database.
    EXPECT_TRUE(f) << (f ? "" : f.error().message());
    return f && *f;
  }

  std::string name_;
};

// Six commands in three states make 18 cases. Locking a locked account succeeds, whereas unlocking
// an unlocked one is refused.
TEST_F(VaultCommandsDb, EachStateAcceptsWhatItShould) {
  const std::vector<std::string> commandNames = {"enable", "unlock", "lock", "changePassphrase", "disable", "status"};
  // Per command: not encrypted, encrypted and locked, encrypted and unlocked.
  const std::map<std::string, std::array<std::string, 3>> want = {
      {"enable", {"ok", "vault_already_enabled", "vault_already_enabled"}},
      {"unlock", {"vault_not_enabled", "ok", "vault_already_unlocked"}},
      {"lock", {"vault_not_enabled", "ok", "ok"}},
      {"changePassphrase", {"vault_not_enabled", "ok", "ok"}},
      {"disable", {"vault_not_enabled", "ok", "ok"}},
      {"status", {"ok", "ok", "ok"}},
  };
  int i = 0;
  for (const std::string& command : commandNames) {
    for (State st : {State::Plain, State::Locked, State::Unlocked}) {
      // Each case gets its own account and host, so one command's effects cannot reach the next.
      // The counter runs across both loops: unlock, the second command, in state Unlocked is
      // number 1 * 3 + 2 and its name ends in "s5".
      const std::string name = name_ + "s" + std::to_string(i++);
      SCOPED_TRACE(command + " in state " + std::to_string(static_cast<int>(st)));
      FakeHost host;
      prepare(host, name, st);
      const Vault v = host.vault();
      const Commands c = commands(v);
      std::string got;
      if (command == "enable") got = outcome(c.enable(name));
      if (command == "unlock") got = outcome(c.unlock(name, "pw"));
      if (command == "lock") got = outcome(c.lock(name));
      if (command == "changePassphrase") got = outcome(c.changePassphrase(name, "pw"));
      if (command == "disable") got = outcome(c.disable(name, "pw"));
      if (command == "status") got = outcome(c.status(name));
      // A command name that none of the ifs above handles leaves `got` empty, which equals no
      // expected value and fails here.
      EXPECT_EQ(got, want.at(command)[static_cast<size_t>(st)]);
    }
  }
}

TEST_F(VaultCommandsDb, StatusReportsTheState) {
  struct Case {
    State st;
    VaultState want;
  };
  const Case cases[] = {
      // Not encrypted counts as unlocked: nothing stands between the account and its files.
      {State::Plain, {.encrypted = false, .unlocked = true, .available = true}},
      {State::Locked, {.encrypted = true, .unlocked = false, .available = true}},
      {State::Unlocked, {.encrypted = true, .unlocked = true, .available = true}},
  };
  int i = 0;
  for (const Case& c : cases) {
    FakeHost host;
    const std::string name = name_ + "t" + std::to_string(i++);
    prepare(host, name, c.st);
    // Status has to answer from the row and the mount alone. With systemd gone, `encrypted` and
    // `unlocked` must still be right, `available` must be false and no program may run.
    host.withoutSystemd();
    const Vault v = host.vault();
    auto r = commands(v).status(name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first.username, name);
    EXPECT_EQ(r->second.encrypted, c.want.encrypted);
    EXPECT_EQ(r->second.unlocked, c.want.unlocked);
    EXPECT_FALSE(r->second.available);
    EXPECT_TRUE(host.fake.calls().empty());
  }
}

TEST_F(VaultCommandsDb, EnableEncryptsAndHandsOutTheSecretsOnce) {
  FakeHost host;
  prepare(host, name_, State::Plain);
  const Vault v = host.vault();
  auto r = commands(v).enable(name_);
  ASSERT_TRUE(r) << r.error().message();
  const auto& [acct, secrets] = *r;
  EXPECT_EQ(acct.username, name_);
  EXPECT_GE(secrets.passphrase.size(), 23u);
  EXPECT_LE(secrets.passphrase.size(), 27u);
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char ch : secrets.passphrase) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << ch;
  // Unlike the passphrase, the recovery key is not generated by the command. Init returns it, and
  // with this host it is a fixed value.
  EXPECT_EQ(secrets.recoveryKey, FakeHost::kKey);
  EXPECT_TRUE(flag(name_));
  EXPECT_TRUE(v.Mounted(name_));
  EXPECT_TRUE(host.immutable(name_));
  // Enabling must not leave the passphrase in a file on the host.
  EXPECT_FALSE(fs::exists(v.passFile(name_)));
  // Made, sealed, started: in that order.
  std::vector<std::string> programs;
  // Keeps the program and its first argument, so {"chattr", "+i", path} becomes "chattr +i" and
  // paths that differ per run stay out of the comparison.
  for (const auto& a : host.fake.argvs()) programs.push_back(a[0] + " " + a[1]);
  EXPECT_EQ(programs, (std::vector<std::string>{"gocryptfs -init", "gocryptfs-xray -dumpmasterkey", "chattr +i",
                                                "systemctl reset-failed", "systemctl start"}));
  // The passphrase shown is the one that opens it.
  ASSERT_TRUE(commands(v).lock(name_));
  EXPECT_TRUE(commands(v).unlock(name_, secrets.passphrase));
}

TEST_F(VaultCommandsDb, EnableRefusesAStorageThatIsNotEmptyOrMissing) {
  FakeHost host;
  prepare(host, name_, State::Plain);
  const Vault v = host.vault();
  // The leading dot makes this a hidden entry, which emptyStorage must count like any other.
  fs::create_directory(v.storageDir(name_) + "/.pelmora-trash");
  auto r = commands(v).enable(name_);
  ASSERT_FALSE(r);
  expectFailure(r.error(), "conflict", "storage_not_empty", "the storage must be empty to be encrypted");

  // With the folder gone the answer changes from a conflict to a system error: a missing storage
  // is not an empty one.
  fs::remove_all(v.storageDir(name_));
  r = commands(v).enable(name_);
  ASSERT_FALSE(r);
  expectFailure(r.error(), "system_error", "storage_unavailable",
                "open " + v.storageDir(name_) + ": no such file or directory");
  // Both refusals come before Init, so no program ran.
  EXPECT_TRUE(host.fake.calls().empty());
  EXPECT_FALSE(flag(name_));
}

TEST_F(VaultCommandsDb, AnEnableThatCannotUnlockIsTakenBack) {
  FakeHost host;
  prepare(host, name_, State::Plain);
  // The start is the last step of enableVault. By then the vault is made and sealed and the flag
  // is set, so this failure tests the longest way back. The 3 is the exit status seen in the
  // message.
  host.failNextStart(name_, 3);
  const Vault v = host.vault();
  auto r = commands(v).enable(name_);
  ASSERT_FALSE(r);
  expectFailure(r.error(), "system_error", "vault_failed", "the vault service failed (exit status 3)");
  // No vault nobody knows the secrets of, no seal, no flag.
  EXPECT_FALSE(v.Exists(name_));
  EXPECT_FALSE(fs::exists(v.cipherDir(name_)));
  EXPECT_FALSE(host.immutable(name_));
  EXPECT_FALSE(v.Mounted(name_));
  EXPECT_FALSE(flag(name_));
  // Taking back removes the vault but keeps the storage folder, which the next enable has to be
  // able to list.
  EXPECT_TRUE(fs::is_directory(v.storageDir(name_)));
  // So the next enable works.
  EXPECT_TRUE(commands(v).enable(name_));
  EXPECT_TRUE(flag(name_));
}

TEST_F(VaultCommandsDb, AnEnableThatCannotSealIsTakenBack) {
  FakeHost host;
  prepare(host, name_, State::Plain);
  // Fails a single time, so the second enable below finds chattr working. The flag has not been
  // set at this point, and Discard alone has to clean up.
  host.fake.once({"chattr", "+i"}, runner::exited(1, "", "Operation not supported\n"));
  const Vault v = host.vault();
  auto r = commands(v).enable(name_);
  ASSERT_FALSE(r);
  expectFailure(r.error(), "system_error", "vault_failed", "chattr +i: exit status 1: Operation not supported");
  EXPECT_FALSE(fs::exists(v.cipherDir(name_)));
  EXPECT_FALSE(flag(name_));
  EXPECT_TRUE(commands(v).enable(name_));
}

TEST_F(VaultCommandsDb, WithoutSystemdNothingIsTouched) {
  FakeHost host;
  prepare(host, name_, State::Plain);
  const std::string locked = name_ + "l";
  // A second account is needed because enable wants a plain one, while the other commands would
  // answer vault_not_enabled for it before asking the host.
  prepare(host, locked, State::Locked);
  host.withoutSystemd();
  const Vault v = host.vault();
  const Commands c = commands(v);
  const std::string msg = "encrypted storage is not available on this server";
  expectFailure(c.enable(name_).error(), "system_error", "vault_unavailable", msg);
  expectFailure(c.unlock(locked, "pw").error(), "system_error", "vault_unavailable", msg);
  expectFailure(c.lock(locked).error(), "system_error", "vault_unavailable", msg);
  expectFailure(c.changePassphrase(locked, "pw").error(), "system_error", "vault_unavailable", msg);
  // This account still has its vault, so disable does not take the branch that merely clears the
  // flag.
  expectFailure(c.disable(locked, "pw").error(), "system_error", "vault_unavailable", msg);
  EXPECT_TRUE(host.fake.calls().empty());
  // Shows that lockFor did not call LockAccount, which would have needed this folder.
  EXPECT_FALSE(fs::exists(host.settings.runDir));
  EXPECT_FALSE(flag(name_));
  EXPECT_TRUE(flag(locked));
  EXPECT_TRUE(fs::is_empty(v.storageDir(name_)));
  EXPECT_FALSE(fs::exists(v.cipherDir(name_)));
}

TEST_F(VaultCommandsDb, AccountFailures) {
  FakeHost host;
  const Vault v = host.vault();
  // An empty name and an unknown one get the same answer; the message quotes the name even when it
  // is empty.
  for (const std::string& name : {std::string(""), std::string("nobody-here")}) {
    auto r = commands(v).status(name);
    ASSERT_FALSE(r);
    expectFailure(r.error(), "not_found", "account_not_found", "no account named \"" + name + "\"");
  }
  prepare(host, name_, State::Locked);
  Commands c = commands(v);
  // The row exists here, so the failure comes from the group lookup after it. Its text must arrive
  // unchanged under the command's own code and key.
  c.gid = [](const std::string& u) -> Result<uint32_t> { return fail("user: unknown user " + u); };
  auto r = c.unlock(name_, "pw");
  ASSERT_FALSE(r);
  expectFailure(r.error(), "system_error", "system_user_failed", "user: unknown user " + name_);
  // A name in other letters finds the row; the vault works on the name as stored.
  std::string upper = name_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto st = commands(v).unlock(upper, "pw");
  ASSERT_TRUE(st) << st.error().message();
  // "ACCT7X234" finds the row of "acct7x234". The stored spelling has to come back, because the
  // paths on the host are built from it.
  EXPECT_EQ(st->username, name_);
  EXPECT_TRUE(v.Mounted(name_));
}

// A failed statement once read as a missing account: every command answers
// it as a database failure and leaves the host alone.
TEST_F(VaultCommandsDb, AFailedLookUpIsADatabaseFailure) {
  FakeHost host;
  const Vault v = host.vault();
  prepare(host, name_, State::Locked);
  // Comes after prepare, which needs the table to insert the account.
  testdb::HiddenTable gone(handle(), "accounts");
  const Commands c = commands(v);
  // A success is turned into an error with a text of its own, so a command that wrongly succeeds
  // fails the check below. The parameter is generic because the commands return different result
  // types.
  auto failure = [](const auto& r) { return r ? Error("<success>") : r.error(); };
  const std::pair<const char*, Error> cases[] = {
      {"enable", failure(c.enable(name_))},
      {"unlock", failure(c.unlock(name_, "pw"))},
      {"lock", failure(c.lock(name_))},
      {"status", failure(c.status(name_))},
      {"changePassphrase", failure(c.changePassphrase(name_, "pw"))},
      {"disable", failure(c.disable(name_, "pw"))},
  };
  for (const auto& [what, err] : cases) testdb::ExpectQueryFailed(err, what);
  EXPECT_FALSE(v.Mounted(name_));
}

TEST_F(VaultCommandsDb, WrongPassphrasesChangeNothing) {
  FakeHost host;
  prepare(host, name_, State::Locked);
  const Vault v = host.vault();
  const Commands c = commands(v);
  expectFailure(c.unlock(name_, "nope").error(), "unauthorized", "wrong_passphrase", "wrong passphrase");
  expectFailure(c.changePassphrase(name_, "nope").error(), "unauthorized", "wrong_passphrase", "wrong passphrase");
  expectFailure(c.disable(name_, "nope").error(), "unauthorized", "wrong_passphrase", "wrong passphrase");
  EXPECT_TRUE(flag(name_));
  EXPECT_TRUE(v.Exists(name_));
  EXPECT_FALSE(v.Mounted(name_));
  // The old passphrase still opens the vault, so the refused changePassphrase did not replace it.
  EXPECT_TRUE(c.unlock(name_, "pw"));
}

TEST_F(VaultCommandsDb, ChangePassphraseGivesANewGeneratedOne) {
  FakeHost host;
  // Starts unlocked, which shows that the passphrase can be changed while the storage is mounted.
  prepare(host, name_, State::Unlocked);
  const Vault v = host.vault();
  auto r = commands(v).changePassphrase(name_, "pw");
  ASSERT_TRUE(r) << r.error().message();
  const std::string fresh = r->second;
  EXPECT_GE(fresh.size(), 23u);
  EXPECT_LE(fresh.size(), 27u);
  ASSERT_TRUE(commands(v).lock(name_));
  // The vault was locked just before, as unlock would otherwise report vault_already_unlocked.
  // This refused attempt leaves it locked for the next line.
  EXPECT_EQ(outcome(commands(v).unlock(name_, "pw")), "wrong_passphrase");
  EXPECT_TRUE(commands(v).unlock(name_, fresh));
}

TEST_F(VaultCommandsDb, DisableDecryptsAndClearsTheFlag) {
  FakeHost host;
  // Starts locked: disable needs no unlock beforehand.
  prepare(host, name_, State::Locked);
  host.putPlainFile(name_, "docs/a.txt", "alpha");
  const Vault v = host.vault();
  auto r = commands(v).disable(name_, "pw");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->encrypted);
  EXPECT_FALSE(flag(name_));
  EXPECT_FALSE(v.Exists(name_));
  // Read from the storage folder after the vault is gone, so the file must be back there under its
  // plain name and with its content.
  std::ifstream f(v.storageDir(name_) + "/docs/a.txt");
  std::string content;
  std::getline(f, content);
  EXPECT_EQ(content, "alpha");
  EXPECT_FALSE(host.immutable(name_));
}

TEST_F(VaultCommandsDb, DisableOfAFlagWithoutAVaultOnlyClearsTheFlag) {
  FakeHost host;
  prepare(host, name_, State::Plain);
  // Sets the flag in the database alone; the host has no vault, and neither the passphrase nor a
  // program is needed to clear it.
  ASSERT_TRUE(support::vault::setEncryptedFlag(handle(), name_, true));
  const Vault v = host.vault();
  auto r = commands(v).disable(name_, "anything");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(flag(name_));
  EXPECT_TRUE(host.fake.calls().empty());
  EXPECT_TRUE(fs::is_directory(v.storageDir(name_)));
  // Also where the host has no encrypted storage at all.
  ASSERT_TRUE(support::vault::setEncryptedFlag(handle(), name_, true));
  host.withoutSystemd();
  EXPECT_TRUE(commands(v).disable(name_, "anything"));
  EXPECT_FALSE(flag(name_));
}

TEST_F(VaultCommandsDb, TheAccountLockIsHeldWhileACommandWorks) {
  FakeHost host;
  prepare(host, name_, State::Locked);
  const Vault v = host.vault();
  const std::string lockFile = host.settings.runDir + "/" + name_ + ".lock";
  int tries = 0;
  bool heldDuringStart = false;
  // The handler runs in the middle of Unlock, when the service is about to be started, and looks
  // at the lock from there.
  host.fake.once({"systemctl", "reset-failed"}, runner::FakeRunner::Handler([&](const runner::Cmd&) {
                   // Opened without O_CREAT, so the file must already exist. flock ties a lock to
                   // the open file description, so this second open conflicts with the command's
                   // lock even within one process.
                   int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
                   ++tries;
                   // LOCK_NB is needed because the command holding the lock is waiting for this
                   // handler, and a blocking call would hang. EWOULDBLOCK tells a held lock from
                   // other failures.
                   heldDuringStart = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
                   if (fd >= 0) ::close(fd);
                   return Result<runner::Output>(runner::exited(0));
                 }));
  ASSERT_TRUE(commands(v).unlock(name_, "pw"));
  // Confirms that the probe ran, so a false result below means the lock was not held and not that
  // nobody looked.
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(heldDuringStart);
  // Released when the command is done.
  auto again = LockAccount(name_, host.settings.runDir);
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace pelmora::vault
