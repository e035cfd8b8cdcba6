// The vault commands' whole cycle on the real gocryptfs, fuse and chattr,
// for a real Linux user and its row in the real schema: what an operator's
// `vault ...` or the customer space's `portal vault...` does, with the
// stand-in systemd of tests/support/vault.
#include "internal/vault/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/require.h"
#include "support/db/testdb.h"
#include "support/vault/accounts_db.h"
#include "support/vault/host.h"

namespace pelmora::vault {
namespace {

namespace fs = std::filesystem;
using support::vault::TestAccount;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch in the tests below.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An error that is not an AppError gives its own message here, so a failed comparison prints the
// real cause.
std::string key(const Error& e) { return e.app() ? e.app()->key : "not an AppError: " + e.message(); }

// Tries to create a file, because the immutable flag does not show in a folder's mode bits. O_EXCL
// makes a leftover probe count as not writable.
bool writable(const std::string& dir) {
  const std::string p = dir + "/probe";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(p.c_str());
  return true;
}

// Gives each test its own Linux account with a matching database row; the schema is migrated once
// and shared by the tests of the process.
class VaultCommandsHost : public testdb::Suite {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_NOTHING_MISSING(support::vault::hostUnavailable());
    Suite::SetUp();
    // A skip or a fatal failure inside Suite::SetUp only returns from that function, so it has to
    // be checked here before the handle is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Set only after a successful migration, so a failed one is tried again by the next test.
    static bool migrated = false;
    if (!migrated) {
      auto s = support::vault::migrate(handle());
      ASSERT_TRUE(s) << s.error().message();
      migrated = true;
    }
    // These helpers return an empty string for success; any other text is the reason and is
    // printed by the assertion.
    ASSERT_EQ(support::vault::enterFakeSystemd(), "");
    acct_ = std::make_unique<TestAccount>();
    ASSERT_EQ(acct_->error(), "");
    // The row carries the name and uid of the account just created, so it can only be written
    // after it.
    ASSERT_TRUE(support::vault::insertAccount(handle(), acct_->name(), acct_->uid()));
  }
  void TearDown() override { acct_.reset(); }

  // A failed read is recorded as a test failure of its own, so it cannot pass unnoticed as a flag
  // that is off.
  bool flag() {
    auto f = support::vault::encryptedFlag(handle(), acct_->name());
    EXPECT_TRUE(f);
    return f && *f;
  }

  std::unique_ptr<TestAccount> acct_;
};

// One long test, since each step starts from the state the last one left. `pass` opens the vault
// until the change and `fresh` after it, and the two files written while it is open are followed
// into the final plain folder.
TEST_F(VaultCommandsHost, EnableLockUnlockChangeAndDisable) {
  const TestAccount& a = *acct_;
  const Vault v;
  const Commands c{.db = handle(), .vault = v};

  auto st = c.status(a.name());
  ASSERT_TRUE(st) << st.error().message();
  // Without a vault the storage counts as unlocked but not encrypted; the same pair is expected
  // again after the disable.
  EXPECT_FALSE(st->second.encrypted);
  EXPECT_TRUE(st->second.unlocked);
  EXPECT_TRUE(st->second.available);
  EXPECT_EQ(key(c.unlock(a.name(), "x").error()), "vault_not_enabled");

  // Enable: the two secrets, once; the storage is the account's mount.
  auto on = c.enable(a.name());
  ASSERT_TRUE(on) << on.error().message();
  const std::string pass = on->second.passphrase, recovery = on->second.recoveryKey;
  EXPECT_GE(pass.size(), 23u);
  EXPECT_LE(pass.size(), 27u);
  EXPECT_EQ(pass.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string::npos);
  // The same shape that findMasterKey accepts: 64 lowercase hexadecimal characters.
  EXPECT_EQ(recovery.size(), 64u);
  EXPECT_EQ(recovery.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(flag());
  EXPECT_TRUE(support::vault::gocryptfsMountedOn(a.storage()));
  struct stat sb {};
  // With the vault mounted, stat reports the root of the mounted file system and not the folder
  // beneath it, so this checks the owner the account sees.
  ASSERT_EQ(::stat(a.storage().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, a.uid());
  // The passphrase file must be gone once the unit has mounted the vault.
  EXPECT_FALSE(fs::exists("/run/pelmora-vault/" + a.name() + ".pass"));
  EXPECT_EQ(key(c.enable(a.name()).error()), "vault_already_enabled");

  ASSERT_EQ(a.writeAs("notes.txt", "kept\n"), "");
  ASSERT_EQ(a.writeAs(".hidden", "also kept\n"), "");
  EXPECT_EQ(key(c.unlock(a.name(), pass).error()), "vault_already_unlocked");

  // Lock: an immutable empty folder.
  ASSERT_TRUE(c.lock(a.name()));
  EXPECT_FALSE(support::vault::gocryptfsMountedOn(a.storage()));
  EXPECT_TRUE(fs::is_empty(a.storage()));
  // Both this process and the account itself must be refused; otherwise files could land in the
  // bare mount point and be hidden by the next unlock.
  EXPECT_FALSE(writable(a.storage()));
  EXPECT_NE(a.writeAs("sneaky.txt", "x"), "");
  st = c.status(a.name());
  EXPECT_TRUE(st->second.encrypted);
  EXPECT_FALSE(st->second.unlocked);
  // Locking a vault that is already locked succeeds.
  EXPECT_TRUE(c.lock(a.name()));

  auto wrong = c.unlock(a.name(), pass + "nope");
  ASSERT_FALSE(wrong);
  ASSERT_TRUE(wrong.error().app());
  EXPECT_EQ(wrong.error().app()->code, "unauthorized");
  EXPECT_EQ(wrong.error().app()->key, "wrong_passphrase");
  ASSERT_TRUE(c.unlock(a.name(), pass));
  EXPECT_EQ(readFile(a.storage() + "/notes.txt"), "kept\n");

  // A new passphrase: the old one fails, the new one opens.
  EXPECT_EQ(key(c.changePassphrase(a.name(), pass + "nope").error()), "wrong_passphrase");
  auto changed = c.changePassphrase(a.name(), pass);
  ASSERT_TRUE(changed) << changed.error().message();
  const std::string fresh = changed->second;
  EXPECT_NE(fresh, pass);
  // Locked first, because Unlock on an open vault reports that it is already unlocked before it
  // looks at the passphrase.
  ASSERT_TRUE(c.lock(a.name()));
  EXPECT_EQ(key(c.unlock(a.name(), pass).error()), "wrong_passphrase");
  ASSERT_TRUE(c.unlock(a.name(), fresh));
  EXPECT_EQ(readFile(a.storage() + "/.hidden"), "also kept\n");
  ASSERT_TRUE(c.lock(a.name()));

  // The recovery key still opens the cipher folder by hand.
  {
    char tmpl[] = "/tmp/pelmora-vault-recovery.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The key was handed out before the passphrase changed and must still work, since a change
    // leaves the master key as it was. The mount is read-only, so the cipher folder stays
    // untouched for the disable below.
    auto r = support::runProcess("gocryptfs", {"-q", "-ro", "-masterkey=" + recovery, v.cipherDir(a.name()), tmpl});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(std::string(tmpl) + "/notes.txt"), "kept\n");
    // The folder can only be removed once nothing is mounted on it.
    support::runProcess("fusermount", {"-u", tmpl});
    ::rmdir(tmpl);
  }

  // Disable from the locked state: a plain folder of the account's, every file in it.
  EXPECT_EQ(key(c.disable(a.name(), pass).error()), "wrong_passphrase");
  EXPECT_TRUE(flag());
  auto off = c.disable(a.name(), fresh);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(flag());
  EXPECT_FALSE(support::vault::gocryptfsMountedOn(a.storage()));
  EXPECT_FALSE(fs::exists(a.home() + "/.vault"));
  EXPECT_FALSE(fs::exists(a.storage() + ".plain"));
  // lstat, so that a symbolic link to a folder would not pass for the folder itself.
  ASSERT_EQ(::lstat(a.storage().c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
  EXPECT_EQ(sb.st_uid, a.uid());
  EXPECT_EQ(sb.st_gid, a.gid());
  EXPECT_EQ(readFile(a.storage() + "/notes.txt"), "kept\n");
  EXPECT_EQ(readFile(a.storage() + "/.hidden"), "also kept\n");
  // The account can write again, so the immutable flag did not survive the disable.
  EXPECT_EQ(a.writeAs("after.txt", "plain again\n"), "");
  EXPECT_EQ(key(c.disable(a.name(), fresh).error()), "vault_not_enabled");
  st = c.status(a.name());
  EXPECT_FALSE(st->second.encrypted);
  EXPECT_TRUE(st->second.unlocked);
}

TEST_F(VaultCommandsHost, AnEnableWhoseUnitFailsIsUndone) {
  const TestAccount& a = *acct_;
  const Vault v;
  const Commands c{.db = handle(), .vault = v};
  fs::create_directories(support::vault::kFakeUnitState);
  std::ofstream(std::string(support::vault::kFakeUnitState) + "/" + a.name() + ".fail-start") << "1";
  auto r = c.enable(a.name());
  ASSERT_FALSE(r);
  EXPECT_EQ(key(r.error()), "vault_failed");
  // Exit status 1 is not gocryptfs's status for a wrong password, so it must come out as a general
  // failure.
  EXPECT_EQ(r.error().message(), "the vault service failed (exit status 1)");
  EXPECT_FALSE(flag());
  EXPECT_FALSE(fs::exists(a.home() + "/.vault"));
  EXPECT_TRUE(writable(a.storage()));
  // Nothing stands in the way of the next try.
  ASSERT_TRUE(c.enable(a.name()));
  EXPECT_TRUE(flag());
}

}  // namespace
}  // namespace pelmora::vault
