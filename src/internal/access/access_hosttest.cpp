// Accesses with real Linux users and Samba's real password database, for an
// account made in the real /home, against the test MariaDB. The shares file
// goes to a scratch folder (samba::Sync with its own settings).
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/dbmigrate/dbmigrate.h"
#include "core/runner/runner.h"
#include "internal/access/access.h"
#include "internal/linuxuser/users.h"
#include "internal/samba/samba.h"
#include "internal/schema/embedded.h"
#include "support/db/testdb.h"
#include "support/host/storage_users.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::access {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fixture: a fresh test database, a new Linux account with a matching
// accounts row, and a scratch shares file. Members are initialised in declaration order, so tmp_
// has to stay above scratch_, which is read from it.
class AccessHost : public testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE(::geteuid() == 0, "not root: real Linux users cannot be made");
    PELMORA_REQUIRE(::getgrnam("pelmora-users") != nullptr, "the group pelmora-users is missing (scripts/setup makes it)");
    PELMORA_REQUIRE(runner::lookPath("smbpasswd").has_value() && runner::lookPath("pdbedit").has_value(),
                    "smbpasswd or pdbedit is missing (Samba)");

    d_ = testdb::Create("accesshost");
    PELMORA_TESTDB_REQUIRE(d_);
    ASSERT_EQ(testdb::ApplySchema(d_.handle), "");
    ASSERT_TRUE(d_.handle.exec("INSERT INTO packages (id, name) VALUES ('p', 'p')"));
    ASSERT_TRUE(d_.handle.exec("INSERT INTO package_protocols (package_id, protocol) VALUES "
                               "('p', 'sftp'), ('p', 'scp'), ('p', 'rsync'), ('p', 'smb')"));

    // The account itself, as account create makes it.
    user_ = support::uniqueName("pb");
    // The name goes to the cleanup before the user is made, so an ASSERT that ends SetUp early
    // still leaves it on record; GoogleTest runs TearDown even then.
    cleanup_->account(user_);
    // The uid falls in 41000 to 41999: process 12345 gives 41000 + 345 = 41345. Tests run in one
    // process share the number, so the earlier account must be gone before the next SetUp.
    const uint32_t uid = 41000 + static_cast<uint32_t>(::getpid() % 1000);
    auto made = users_.Create(user_, uid, "Initial1234Initial1234");
    ASSERT_TRUE(made) << made.error().message();
    // The row carries the same uid as the Linux user just made, so the database and the host agree
    // on the account.
    ASSERT_TRUE(d_.handle.exec("INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) "
                               "VALUES ('acct', ?, 'p', ?, 'x')",
                               {user_, int64_t{uid}}));
    uid_ = uid;

    sambaSettings_.sharesPath = (scratch_ / "pelmora-shares.conf").string();
    // Reloading is replaced by a step that just succeeds, so the test writes its shares file
    // without asking a running Samba to read it.
    sambaSettings_.reload = [] { return ok(); };
    env_ = HostEnv(users_);
    // The lambda captures this and reads sambaSettings_ at each call, so env_ must not be used
    // beyond the fixture's life.
    env_.sambaSync = [this](db::Handle& h) { return samba::Sync(h, sambaSettings_); };
  }
  // Cleaning up here, not in the destructor, runs it while every other member still exists.
  void TearDown() override { cleanup_.reset(); }

  // Registers the login the access will get, the account name, "-" and the access name, before
  // creating it, so an operation that fails halfway is covered too.
  Result<json::Fields> create(const std::string& name, const std::string& protocol, const std::string& path = "",
                              bool ro = false) {
    cleanup_->login(user_ + "-" + name);
    return createAccess(d_.handle, {.Username = user_, .Name = name, .Protocol = protocol, .Path = path, .ReadOnly = ro},
                        env_);
  }
  // Reads the whole file anew on each call, so a check sees the latest sync. A file that cannot be
  // opened gives an empty string.
  std::string shares() const {
    std::ifstream in(sambaSettings_.sharesPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testdb::Database d_;
  support::Scratch tmp_{"pelmora-access-host"};
  fs::path scratch_ = tmp_.root();
  linuxuser::Users users_{runner::system()};
  samba::Settings sambaSettings_;
  Env env_;
  std::string user_;
  uint32_t uid_ = 0;
  std::unique_ptr<support::HostCleanup> cleanup_ = std::make_unique<support::HostCleanup>();
};

TEST_F(AccessHost, AnSftpAccessIsALinuxUserOfTheAccountOnItsFolder) {
  // The leading ".." parts must not climb out of the account: the home expected below is
  // storage/backup/daily.
  auto item = create("ssh", "sftp", "../../backup/daily", true);
  ASSERT_TRUE(item) << item.error().message();
  const std::string login = user_ + "-ssh";
  const std::string pw = item->find("password")->as<std::string>();
  struct passwd* p = ::getpwnam(login.c_str());
  ASSERT_NE(p, nullptr);
  struct passwd* owner = ::getpwnam(user_.c_str());
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(p->pw_uid, uid_);
  EXPECT_EQ(p->pw_gid, owner->pw_gid);
  EXPECT_EQ(support::userHome(login), "/home/" + user_ + "/storage/backup/daily");
  EXPECT_EQ(support::userComment(login), "pelmora access proto=sftp ro=1");
  EXPECT_TRUE(support::passwordMatches(support::shadowHash(login), pw));
  // Both levels are checked because the parent folder is created along the way as well. The mask
  // 07777 includes the setuid, setgid and sticky bits, so any of them set would also fail the
  // comparison.
  for (const char* rel : {"backup", "backup/daily"}) {
    struct stat st {};
    ASSERT_EQ(::stat(("/home/" + user_ + "/storage/" + rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid_) << rel;
    EXPECT_EQ(st.st_gid, owner->pw_gid) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << rel;
  }

  // Writable again, then disabled: the comment follows, the password locks.
  ASSERT_TRUE(updateAccess(d_.handle, login, Owner::Of(user_), false, "", env_));
  EXPECT_EQ(support::userComment(login), "pelmora access proto=sftp ro=0");
  // An absent read-only value changes just the state, where the call above did the reverse with an
  // empty state.
  ASSERT_TRUE(updateAccess(d_.handle, login, Owner::Any(), std::nullopt, "disable", env_));
  // A leading "!" in the shadow field marks a locked password, with the hash kept behind it.
  EXPECT_EQ(support::shadowHash(login).substr(0, 1), "!");
  // A new secret for a disabled access leaves it disabled (chpasswd alone
  // would unlock it).
  auto reset = resetAccessSecret(d_.handle, login, Owner::Of(user_), env_);
  ASSERT_TRUE(reset) << reset.error().message();
  const std::string pw2 = reset->find("password")->as<std::string>();
  EXPECT_EQ(support::shadowHash(login).substr(0, 1), "!");
  // Enabling shows which hash was kept behind the lock: the reset's password must match and the
  // first one must not.
  ASSERT_TRUE(updateAccess(d_.handle, login, Owner::Any(), std::nullopt, "enable", env_));
  EXPECT_TRUE(support::passwordMatches(support::shadowHash(login), pw2));
  EXPECT_FALSE(support::passwordMatches(support::shadowHash(login), pw));

  ASSERT_TRUE(deleteAccessNamed(d_.handle, login, Owner::Of(user_), env_));
  EXPECT_FALSE(support::linuxUserExists(login));
  // Deleting an access takes away the login but keeps the folder and the user's files.
  EXPECT_TRUE(fs::is_directory("/home/" + user_ + "/storage/backup/daily"));
}

TEST_F(AccessHost, AnSmbAccessLivesInSambaAndTheSharesFile) {
  auto item = create("win", "smb", "My Docs");
  ASSERT_TRUE(item) << item.error().message();
  const std::string login = user_ + "-win";
  EXPECT_TRUE(support::linuxUserExists(login));
  EXPECT_EQ(support::userComment(login), "pelmora access proto=smb ro=0");
  struct passwd* p = ::getpwnam(login.c_str());
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->pw_shell, "/usr/sbin/nologin");
  ASSERT_TRUE(support::sambaHasUser(login));
  // "D" among the Samba account flags means disabled.
  EXPECT_EQ(support::sambaFlags(login).find('D'), std::string::npos);
  // The section header and its path are matched as one string, so the path must directly follow
  // the header with this exact indentation.
  EXPECT_NE(shares().find("[" + login + "]\n   path = /home/" + user_ + "/storage/My Docs\n"), std::string::npos)
      << shares();

  // Read-only is set in the same call that disables. Its effect shows only after enabling, since a
  // disabled access has no section in the shares file.
  ASSERT_TRUE(updateAccess(d_.handle, login, Owner::Any(), true, "disable", env_));
  EXPECT_NE(support::sambaFlags(login).find('D'), std::string::npos) << support::sambaFlags(login);
  EXPECT_EQ(shares().find("[" + login + "]"), std::string::npos);
  ASSERT_TRUE(resetAccessSecret(d_.handle, login, Owner::Any(), env_));
  EXPECT_NE(support::sambaFlags(login).find('D'), std::string::npos) << "smbpasswd -a re-enabled it";
  ASSERT_TRUE(updateAccess(d_.handle, login, Owner::Any(), std::nullopt, "enable", env_));
  // The search is not tied to a section; this test makes a single access, so a match can only be
  // its own.
  EXPECT_NE(shares().find("   read only = yes"), std::string::npos);

  ASSERT_TRUE(deleteAccessNamed(d_.handle, login, Owner::Any(), env_));
  EXPECT_FALSE(support::sambaHasUser(login));
  EXPECT_FALSE(support::linuxUserExists(login));
  EXPECT_EQ(shares().find("[" + login + "]"), std::string::npos);
}

TEST_F(AccessHost, AFolderTheUserDatabaseCannotHoldIsRefusedBeforeAnythingIsMade) {
  // With rsync the narrower SMB character set does not apply, so these paths are refused by the
  // rule for protocols with a Linux user.
  for (const char* path : {"a:b", "line\nbreak"}) {
    auto r = create("bad", "rsync", path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().app()->key, "invalid_folder");
  }
  // Neither a login nor a folder may be left behind, which shows that the refusal comes before the
  // host is touched.
  EXPECT_FALSE(support::linuxUserExists(user_ + "-bad"));
  EXPECT_FALSE(fs::exists("/home/" + user_ + "/storage/a:b"));
}

}  // namespace
}  // namespace pelmora::access
