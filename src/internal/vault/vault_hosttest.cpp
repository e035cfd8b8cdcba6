// The vault on the real gocryptfs, fuse and chattr, for a real Linux user,
// with the production paths (/home, /run/pelmora-vault, /proc/self/mountinfo).
// systemd comes from the stand-in of tests/support/vault in a private mount
// namespace; the component is used exactly as the commands use it.
#include "internal/vault/vault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/secret/secret.h"
#include "support/process.h"
#include "support/require.h"
#include "support/db/testdb.h"
#include "support/vault/host.h"

namespace pelmora::vault {
namespace {

namespace fs = std::filesystem;
using support::vault::TestAccount;

#define VAULT_HOST_REQUIRE(why) PELMORA_REQUIRE_NOTHING_MISSING(why)

std::string readWhole(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Can root make a file in the folder? The immutable attribute stops root too.
bool rootCanWrite(const std::string& dir) {
  const std::string p = dir + "/probe";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(p.c_str());
  return true;
}

bool emptyDir(const std::string& dir) { return fs::is_directory(dir) && fs::is_empty(dir); }

// Runs first, before anything in this process enters the stand-in's
// namespace: on a host without systemd nothing is available and nothing is
// touched.
TEST(VaultHostNoSystemd, EveryOperationThatAsksIsRefused) {
  VAULT_HOST_REQUIRE(support::vault::hostUnavailable());
  PELMORA_REQUIRE(!fs::exists("/run/systemd/system"), "systemd runs (or is faked) in this process");
  TestAccount acct;
  ASSERT_EQ(acct.error(), "");
  const Vault v;
  EXPECT_FALSE(v.Available());
  const std::string u = acct.name();
  EXPECT_TRUE(v.Init(u, acct.uid(), acct.gid(), "passphrase").error().is(ErrUnavailable));
  EXPECT_TRUE(v.Unlock(u, "passphrase").error().is(ErrUnavailable));
  EXPECT_TRUE(v.Lock(u, acct.uid()).error().is(ErrUnavailable));
  EXPECT_TRUE(v.ChangePassphrase(u, acct.uid(), acct.gid(), "a", "b").error().is(ErrUnavailable));
  EXPECT_TRUE(v.Disable(u, acct.uid(), acct.gid(), "passphrase").error().is(ErrUnavailable));
  EXPECT_TRUE(emptyDir(acct.storage()));
  EXPECT_TRUE(rootCanWrite(acct.storage()));
  EXPECT_FALSE(fs::exists(acct.home() + "/.vault"));
  EXPECT_FALSE(fs::exists("/run/pelmora-vault/" + u + ".pass"));
}

class VaultHost : public testing::Test {
 protected:
  void SetUp() override {
    VAULT_HOST_REQUIRE(support::vault::hostUnavailable());
    ASSERT_EQ(support::vault::enterFakeSystemd(), "");
    acct_ = std::make_unique<TestAccount>();
    ASSERT_EQ(acct_->error(), "");
  }
  void TearDown() override { acct_.reset(); }

  const TestAccount& acct() const { return *acct_; }
  std::string passFile() const { return "/run/pelmora-vault/" + acct().name() + ".pass"; }
  void expectFiles() const {
    EXPECT_EQ(readWhole(acct().storage() + "/report.txt"), "quarterly numbers\n");
    EXPECT_EQ(readWhole(acct().storage() + "/photos/cat.jpg"), "meow\n");
    EXPECT_EQ(readWhole(acct().storage() + "/.profile"), "hidden\n");
  }

  std::unique_ptr<TestAccount> acct_;
};

TEST_F(VaultHost, EncryptLockUnlockChangeAndDecrypt) {
  const Vault v;
  ASSERT_TRUE(v.Available());
  const std::string u = acct().name();
  const uint32_t uid = acct().uid(), gid = acct().gid();
  auto pass = secret::GeneratePassword();
  ASSERT_TRUE(pass);

  // Made, sealed, unlocked: the order the enabling uses.
  auto key = v.Init(u, uid, gid, *pass);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(v.Exists(u));
  struct stat st {};
  ASSERT_EQ(::stat(v.cipherDir(u).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, uid);
  ASSERT_EQ(::stat((v.cipherDir(u) + "/gocryptfs.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_FALSE(fs::exists(passFile()));

  ASSERT_TRUE(v.Seal(u));
  EXPECT_FALSE(rootCanWrite(acct().storage()));

  auto wrong = v.Unlock(u, *pass + "x");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(ErrWrongPassphrase)) << wrong.error().message();
  EXPECT_FALSE(v.Mounted(u));
  EXPECT_FALSE(fs::exists(passFile()));

  auto unlocked = v.Unlock(u, *pass);
  ASSERT_TRUE(unlocked) << unlocked.error().message();
  EXPECT_TRUE(v.Mounted(u));
  EXPECT_TRUE(support::vault::gocryptfsMountedOn(acct().storage()));
  EXPECT_FALSE(fs::exists(passFile()));
  ASSERT_EQ(::stat(acct().storage().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_TRUE(v.Unlock(u, *pass).error().is(ErrAlreadyUnlocked));

  // The account writes through the mount; the data lands encrypted.
  ASSERT_EQ(acct().writeAs("report.txt", "quarterly numbers\n"), "");
  ASSERT_EQ(support::runProcess("setpriv", {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                            "--clear-groups", "--", "mkdir", acct().storage() + "/photos"})
                .status,
            0);
  ASSERT_EQ(acct().writeAs("photos/cat.jpg", "meow\n"), "");
  ASSERT_EQ(acct().writeAs(".profile", "hidden\n"), "");
  ASSERT_EQ(::stat((acct().storage() + "/report.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_FALSE(fs::exists(v.cipherDir(u) + "/report.txt"));

  // Locked: an empty folder nothing can be written into.
  ASSERT_TRUE(v.Lock(u, uid));
  EXPECT_FALSE(v.Mounted(u));
  EXPECT_TRUE(emptyDir(acct().storage()));
  EXPECT_FALSE(rootCanWrite(acct().storage()));
  EXPECT_TRUE(v.Lock(u, uid));

  ASSERT_TRUE(v.Unlock(u, *pass));
  expectFiles();

  // A new passphrase while unlocked; the old one no longer opens it.
  auto fresh = secret::GeneratePassword();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(v.ChangePassphrase(u, uid, gid, *pass + "x", *fresh).error().is(ErrWrongPassphrase));
  ASSERT_TRUE(v.ChangePassphrase(u, uid, gid, *pass, *fresh));
  ASSERT_EQ(::stat((v.cipherDir(u) + "/gocryptfs.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  ASSERT_TRUE(v.Lock(u, uid));
  EXPECT_TRUE(v.Unlock(u, *pass).error().is(ErrWrongPassphrase));
  ASSERT_TRUE(v.Unlock(u, *fresh));
  expectFiles();
  ASSERT_TRUE(v.Lock(u, uid));

  // The recovery key opens the cipher folder by hand, without any passphrase.
  {
    char tmpl[] = "/tmp/pelmora-vault-recovery.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    auto r = support::runProcess("gocryptfs", {"-q", "-ro", "-masterkey=" + *key, v.cipherDir(u), dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readWhole(dir + "/report.txt"), "quarterly numbers\n");
    EXPECT_EQ(readWhole(dir + "/photos/cat.jpg"), "meow\n");
    support::runProcess("fusermount", {"-u", dir});
    ::rmdir(dir.c_str());
  }

  // Decrypted for good, from the locked vault.
  EXPECT_TRUE(v.Disable(u, uid, gid, *pass).error().is(ErrWrongPassphrase));
  EXPECT_TRUE(v.Exists(u));
  auto off = v.Disable(u, uid, gid, *fresh);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(v.Mounted(u));
  EXPECT_FALSE(v.Exists(u));
  EXPECT_FALSE(fs::exists(v.cipherDir(u)));
  EXPECT_FALSE(fs::exists(v.plainDir(u)));
  EXPECT_FALSE(fs::exists("/run/pelmora-vault/" + u + ".ro"));
  EXPECT_FALSE(fs::exists(passFile()));
  ASSERT_EQ(::lstat(acct().storage().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_TRUE(rootCanWrite(acct().storage()));
  expectFiles();
  ASSERT_EQ(::stat((acct().storage() + "/photos/cat.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
}

TEST_F(VaultHost, DisableOfAnUnlockedVaultCopiesWhileNobodyCanWrite) {
  const Vault v;
  const std::string u = acct().name();
  const uint32_t uid = acct().uid(), gid = acct().gid();
  ASSERT_TRUE(v.Init(u, uid, gid, "first-passphrase"));
  ASSERT_TRUE(v.Seal(u));
  ASSERT_TRUE(v.Unlock(u, "first-passphrase"));
  ASSERT_EQ(acct().writeAs("a.txt", "one\n"), "");

  // A wrong passphrase leaves it unlocked and untouched.
  EXPECT_TRUE(v.Disable(u, uid, gid, "other").error().is(ErrWrongPassphrase));
  EXPECT_TRUE(v.Mounted(u));

  // A stale copy from an interrupted earlier run does not survive.
  ASSERT_TRUE(fs::create_directory(v.plainDir(u)));
  std::ofstream(v.plainDir(u) + "/stale") << "old";

  ASSERT_TRUE(v.Disable(u, uid, gid, "first-passphrase"));
  EXPECT_FALSE(v.Mounted(u));
  EXPECT_EQ(readWhole(acct().storage() + "/a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(acct().storage() + "/stale"));
  EXPECT_FALSE(fs::exists(v.cipherDir(u)));
  EXPECT_TRUE(rootCanWrite(acct().storage()));
}

TEST_F(VaultHost, AUnitThatFailsIsReported) {
  const Vault v;
  const std::string u = acct().name();
  ASSERT_TRUE(v.Init(u, acct().uid(), acct().gid(), "passphrase"));
  fs::create_directories(support::vault::kFakeUnitState);
  std::ofstream(std::string(support::vault::kFakeUnitState) + "/" + u + ".fail-start") << "3";
  auto r = v.Unlock(u, "passphrase");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the vault service failed (exit status 3)");
  EXPECT_FALSE(fs::exists(passFile()));
  // The next start resets the failed unit and mounts.
  ASSERT_TRUE(v.Unlock(u, "passphrase"));
  EXPECT_TRUE(v.Mounted(u));
}

}  // namespace
}  // namespace pelmora::vault
