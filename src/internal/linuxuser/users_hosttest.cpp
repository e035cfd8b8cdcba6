// Real Linux users, made and removed as root: useradd, chpasswd, smbpasswd,
// userdel and pkill as the host has them, and an sshd on a loopback port whose
// session EndSessions must end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runner/runner.h"
#include "internal/linuxuser/names.h"
#include "internal/linuxuser/users.h"
#include "support/clients/net.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace pelmora;
using pelmora::linuxuser::Users;
using pelmora::support::runProcess;

namespace {

#define REQUIRE_HOST(cond, why) PELMORA_REQUIRE(cond, why)

std::string randomHex(size_t n) {
  // Seeded once per process from random_device, so test processes running at once are unlikely to
  // draw the same names.
  static std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back(digits[rng() % 16]);
  return s;
}

// Ten characters with a letter first, such as "pt3f9a01bc": valid for validUsername, with room for
// a suffix like "-web".
std::string uniqueName() { return "pt" + randomHex(8); }

bool haveProgram(const std::string& name) { return runner::lookPath(name).has_value(); }

// The copy's string fields still point into getpwnam's static storage: read them before the next
// look-up. The uid and gid are plain values and stay good.
std::optional<struct passwd> userNamed(const std::string& name) {
  struct passwd* p = ::getpwnam(name.c_str());
  if (!p) return std::nullopt;
  return *p;
}

std::string gecosOf(const std::string& name) {
  auto p = userNamed(name);
  return p ? std::string(p->pw_gecos) : "<no user>";
}

// Reads the shadow database, which takes root. A set password starts with "$", a locked one with
// "!".
std::string shadowHash(const std::string& name) {
  struct spwd* s = ::getspnam(name.c_str());
  return s && s->sp_pwdp ? s->sp_pwdp : "<no entry>";
}

// gr_mem lists supplementary members only, so a user whose primary group this is need not appear.
// An unknown group gives an empty list.
std::vector<std::string> groupMembers(const std::string& group) {
  std::vector<std::string> out;
  struct group* g = ::getgrnam(group.c_str());
  if (g)
    for (char** m = g->gr_mem; m && *m; m++) out.emplace_back(*m);
  return out;
}

// A uid no user has, from a range the machine does not hand out by itself.
uint32_t freeUid() {
  static std::mt19937 rng{std::random_device{}()};
  for (;;) {
    // Draws from 61000 to 64899. The number must be free as a gid too, because useradd is asked to
    // make a group for each account.
    uint32_t uid = 61000 + rng() % 3900;
    if (!::getpwuid(uid) && !::getgrgid(uid)) return uid;
  }
}

// The group pelmora-users is the installer's. Tests in several processes may
// need it at once: whoever finds it missing makes it, and the last one out
// removes it only if a test made it. The count lives in a file under a lock.
class UsersGroupRef {
 public:
  static constexpr const char* kLock = "/tmp/pelmora-test-users-group.lock";
  static constexpr const char* kRefs = "/tmp/pelmora-test-users-group.refs";

  // Takes one reference, making the group if it is missing. On failure the count is unchanged and
  // why holds groupadd's error.
  bool acquire(std::string& why) {
    return locked([&](int& count, bool& created) {
      if (!::getgrnam("pelmora-users")) {
        auto r = runProcess("groupadd", {"--system", "pelmora-users"});
        // A failed groupadd matters only if the group is still missing; something outside this
        // lock may have made it in between.
        if (r.status != 0 && !::getgrnam("pelmora-users")) {
          why = "groupadd pelmora-users: " + r.err + r.startError;
          return false;
        }
        created = true;
      }
      count++;
      held_ = true;
      return true;
    });
  }
  // Drops the reference. TearDown runs even when SetUp stopped before acquire, so without held_
  // the count would lose a reference that belongs to another process.
  void release() {
    if (!held_) return;
    held_ = false;
    locked([&](int& count, bool& created) {
      if (--count <= 0) {
        count = 0;
        // An installer's group has created false and survives. With two tests and no group at
        // first, the file reads "1 1", "2 1", "1 1"; the last release then deletes the group.
        if (created) runProcess("groupdel", {"pelmora-users"});
        created = false;
      }
      return true;
    });
  }

 private:
  // Runs f on the stored count and flag while holding the file lock, then writes both back.
  // Returns what f returned, or false without calling it when the lock file cannot be opened.
  template <class F>
  bool locked(F f) {
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of the programs f starts. This
    // file is left in place afterwards; only the count file is unlinked.
    int fd = ::open(kLock, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::flock(fd, LOCK_EX);
    // A missing count file leaves both at 0: nobody holds the group and no test made it.
    int count = 0, created = 0;
    {
      std::ifstream in(kRefs);
      in >> count >> created;
    }
    bool c = created != 0;
    bool res = f(count, c);
    if (count == 0 && !c)
      ::unlink(kRefs);
    else
      std::ofstream(kRefs, std::ios::trunc) << count << " " << (c ? 1 : 0) << "\n";
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return res;
  }
  bool held_ = false;
};

// Each test gets its own homes root and a reference on the users group. Whatever a test makes is
// recorded in lists that TearDown works through, so a failed assertion leaves no users behind.
class LinuxUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_HOST(::geteuid() == 0, "these tests make Linux users and need root");
    for (const char* p : {"useradd", "userdel", "usermod", "chpasswd", "pkill", "groupadd", "groupdel"})
      REQUIRE_HOST(haveProgram(p), std::string("the host tool ") + p + " is missing");
    std::string why;
    ASSERT_TRUE(group_.acquire(why)) << why;
    ::chmod(homes.c_str(), 0755);
  }
  void TearDown() override {
    // Samba entries go while their Linux users still exist, the order DeleteAccess uses as well.
    for (const auto& login : smbLogins) runProcess("smbpasswd", {"-x", login});
    // Accesses first: they share the account's uid.
    for (auto it = logins.rbegin(); it != logins.rend(); ++it)
      if (userNamed(*it)) runProcess("userdel", {"--force", *it});
    if (!oldPath.empty()) ::setenv("PATH", oldPath.c_str(), 1);
    std::error_code ec;
    // The error code keeps remove_all from throwing, and its value is ignored: a folder that
    // survives three tries does not fail the test.
    for (const auto& d : cleanup)
      for (int i = 0; i < 3 && fs::exists(d); i++) fs::remove_all(d, ec);
    group_.release();
  }

  // A login that TearDown removes whatever happens.
  std::string newLogin(const std::string& name = uniqueName()) {
    // Recorded before the user is made, so a creation that fails half-way is covered. Name the
    // account before its accesses, since TearDown goes through the list backwards.
    logins.push_back(name);
    return name;
  }
  std::string scratch() {
    // mkdtemp needs the six trailing X and overwrites them in place, so tmpl holds the real path
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "pelmora-scratch-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    cleanup.push_back(tmpl);
    return tmpl;
  }
  // Puts a folder of stand-in programs first on PATH (the runner looks
  // programs up there at every call); TearDown restores PATH.
  void prependPath(const std::string& dir) {
    // A PATH already saved is kept, so TearDown brings back the one from before the first call. A
    // second call replaces the earlier folder instead of stacking on it.
    if (oldPath.empty()) oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  }
  static void script(const std::string& path, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }

  // Uses the host's real programs but a scratch homes root, so /home is never touched.
  Users users() { return Users(runner::system(), homes); }

  support::Scratch scratch_{"pelmora-homes"};
  // Initialised from scratch_, which must therefore stay declared above it.
  std::string homes = scratch_.root().string();
  std::vector<std::string> logins, smbLogins, cleanup;
  std::string oldPath;
  UsersGroupRef group_;
};

TEST_F(LinuxUsersTest, CreateMakesTheUserAndItsFoldersWhateverTheUmask) {
  Users u = users();
  std::string name = newLogin();
  uint32_t uid = freeUid();
  // Under 077, mkdir alone would turn the home's 0755 into 0700; only the fchmod in makeFolders
  // gives the mode checked below. The old mask returns before the first assertion, so a failure
  // cannot leave it set.
  mode_t old = ::umask(077);
  auto s = u.Create(name, uid, "Sup3r-Secret-pw");
  ::umask(old);
  ASSERT_TRUE(s) << s.error().message();

  auto pw = userNamed(name);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->pw_uid, uid);
  EXPECT_NE(pw->pw_gid, 0u);
  EXPECT_STREQ(pw->pw_gecos, "pelmora account");
  EXPECT_STREQ(pw->pw_shell, "/usr/local/bin/pelmora-shell");
  EXPECT_EQ(std::string(pw->pw_dir), homes + "/" + name);
  // useradd's --user-group gives the account a group of its own, named after it.
  struct group* own = ::getgrgid(pw->pw_gid);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(std::string(own->gr_name), name);
  auto members = groupMembers("pelmora-users");
  EXPECT_NE(std::find(members.begin(), members.end(), name), members.end());
  // rfind with position 0 tests for a prefix: a "$" hash shows that chpasswd replaced the locked
  // value useradd leaves.
  EXPECT_EQ(shadowHash(name).rfind("$", 0), 0u) << shadowHash(name);

  struct stat home {
  }, storage{};
  ASSERT_EQ(::lstat((homes + "/" + name).c_str(), &home), 0);
  ASSERT_EQ(::lstat((homes + "/" + name + "/storage").c_str(), &storage), 0);
  // The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(home.st_mode & 07777, 0755u);
  EXPECT_EQ(home.st_uid, 0u);
  EXPECT_EQ(home.st_gid, 0u);
  EXPECT_EQ(storage.st_mode & 07777, 0700u);
  EXPECT_EQ(storage.st_uid, uid);
  EXPECT_EQ(storage.st_gid, pw->pw_gid);

  // The home is taken now.
  auto again = u.Create(name, uid, "pw");
  // Create looks for the home before it calls useradd, so this error wins although the name and
  // uid are taken as well.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(linuxuser::ErrHomeExists));

  ASSERT_TRUE(u.Delete(name, true));
  EXPECT_FALSE(userNamed(name));
  // The group made along with the user has to go with it, or its gid would stay taken.
  EXPECT_EQ(::getgrnam(name.c_str()), nullptr);
  EXPECT_FALSE(fs::exists(homes + "/" + name));
}

// When useradd itself fails, Create returns without its undo step. Running the undo here would
// delete the user and the home that the first creation made.
TEST_F(LinuxUsersTest, UseraddFailureRemovesNothing) {
  Users u = users();
  std::string name = newLogin();
  ASSERT_TRUE(u.Create(name, freeUid(), "pw-one"));
  // Same name, another home root: the home is free but useradd refuses.
  std::string other = scratch();
  Users elsewhere(runner::system(), other);
  auto s = elsewhere.Create(name, freeUid(), "pw-two");
  ASSERT_FALSE(s);
  // Only the start is compared, because useradd's own error text follows it and differs between
  // hosts.
  EXPECT_EQ(s.error().message().rfind("useradd: exit status 9: ", 0), 0u) << s.error().message();
  EXPECT_TRUE(userNamed(name));
  EXPECT_TRUE(fs::is_directory(homes + "/" + name + "/storage"));
  EXPECT_FALSE(fs::exists(other + "/" + name));
  ASSERT_TRUE(u.Delete(name, true));
}

TEST_F(LinuxUsersTest, ChpasswdFailureUndoesUserAndHome) {
  std::string bin = scratch();
  // Reading standard input to the end lets the runner deliver the whole password line before the
  // script fails. The blanks around the text show that run trims stderr.
  script(bin + "/chpasswd", "cat >/dev/null\necho '  forced failure  ' >&2\nexit 3\n");
  prependPath(bin);
  Users u = users();
  std::string name = newLogin();
  auto s = u.Create(name, freeUid(), "pw");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "chpasswd: exit status 3: forced failure");
  EXPECT_FALSE(userNamed(name));
  // Create calls chpasswd before makeFolders, so homeMade is still false here: the undo removes
  // just the user, and no home may have appeared.
  EXPECT_FALSE(fs::exists(homes + "/" + name));
}

// One account is deleted without purge and must leave its file; the other is purged while its
// storage holds links to a folder outside the homes root.
TEST_F(LinuxUsersTest, DeleteKeepsOrPurgesTheHomeAndNeverFollowsLinks) {
  Users u = users();
  std::string outside = scratch();
  std::ofstream(outside + "/precious") << "keep me";
  fs::create_directories(outside + "/folder");

  std::string keep = newLogin();
  ASSERT_TRUE(u.Create(keep, freeUid(), "pw"));
  std::ofstream(homes + "/" + keep + "/storage/file") << "data";
  ASSERT_TRUE(u.Delete(keep, false));
  EXPECT_FALSE(userNamed(keep));
  EXPECT_TRUE(fs::exists(homes + "/" + keep + "/storage/file"));

  std::string purge = newLogin();
  uint32_t uid = freeUid();
  ASSERT_TRUE(u.Create(purge, uid, "pw"));
  std::string st = homes + "/" + purge + "/storage";
  fs::create_directories(st + "/a/b");
  std::ofstream(st + "/a/b/f") << "x";
  // Links sit at three depths, two to folders and one to a file. A removal that followed them
  // would delete things in outside.
  fs::create_directory_symlink(outside, st + "/a/out");
  fs::create_directory_symlink(outside + "/folder", st + "/a/b/folder");
  fs::create_symlink(outside + "/precious", st + "/p");
  ::lchown((st + "/a/out").c_str(), uid, uid);
  ASSERT_TRUE(u.Delete(purge, true));
  EXPECT_FALSE(fs::exists(homes + "/" + purge));
  EXPECT_TRUE(fs::is_directory(outside + "/folder"));
  std::ifstream in(outside + "/precious");
  std::string got;
  // Reading the text back shows that the file is neither deleted nor emptied.
  std::getline(in, got);
  EXPECT_EQ(got, "keep me");
}

// Takes an scp access through its whole life beside its account: creation, mode, lock, password
// and deletion. The account and its folder must come through untouched.
TEST_F(LinuxUsersTest, AccessUsersShareTheAccountsIds) {
  Users u = users();
  std::string name = newLogin();
  uint32_t uid = freeUid();
  ASSERT_TRUE(u.Create(name, uid, "pw"));
  auto acct = userNamed(name);
  ASSERT_TRUE(acct);
  std::string dir = homes + "/" + name + "/storage/web";
  fs::create_directories(dir);

  std::string login = newLogin(name + "-web");
  auto s = u.CreateAccess(login, uid, acct->pw_gid, dir, "scp", true, "Acc3ss-pw");
  ASSERT_TRUE(s) << s.error().message();
  auto pw = userNamed(login);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->pw_uid, uid);
  // The access gets the account's primary group, not a group of its own, so files written through
  // it carry the same owner and group.
  EXPECT_EQ(pw->pw_gid, acct->pw_gid);
  EXPECT_STREQ(pw->pw_gecos, "pelmora access proto=scp ro=1");
  EXPECT_STREQ(pw->pw_shell, "/usr/local/bin/pelmora-shell");
  EXPECT_EQ(std::string(pw->pw_dir), dir);
  EXPECT_EQ(shadowHash(login).rfind("$", 0), 0u);
  auto members = groupMembers("pelmora-users");
  EXPECT_NE(std::find(members.begin(), members.end(), login), members.end());

  ASSERT_TRUE(u.SetAccessMode(login, "scp", false));
  EXPECT_EQ(gecosOf(login), "pelmora access proto=scp ro=0");
  ASSERT_TRUE(u.LockAccess(login, "scp", true));
  // usermod --lock puts "!" in front of the stored hash and --unlock takes it away: "$..." becomes
  // "!$..." and then "$..." again.
  EXPECT_EQ(shadowHash(login).rfind("!", 0), 0u) << shadowHash(login);
  ASSERT_TRUE(u.LockAccess(login, "scp", false));
  EXPECT_EQ(shadowHash(login).rfind("$", 0), 0u) << shadowHash(login);
  std::string before = shadowHash(login);
  ASSERT_TRUE(u.SetAccessPassword(login, "scp", "another-pw"));
  EXPECT_NE(shadowHash(login), before);

  ASSERT_TRUE(u.DeleteAccess(login, "scp"));
  EXPECT_FALSE(userNamed(login));
  // Both users share one uid, so this shows that userdel went by name and spared the account.
  EXPECT_TRUE(userNamed(name));
  EXPECT_TRUE(fs::is_directory(dir));  // the folder is the account's
  ASSERT_TRUE(u.Delete(name, true));
}

TEST_F(LinuxUsersTest, SmbAccessLivesInSambasDatabase) {
  // The rest reads Samba's database through pdbedit, so a host where pdbedit is present but cannot
  // list entries is turned away here too.
  REQUIRE_HOST(haveProgram("smbpasswd") && haveProgram("pdbedit"), "Samba's smbpasswd and pdbedit are missing");
  auto probe = runProcess("pdbedit", {"-L"});
  REQUIRE_HOST(probe.status == 0, "pdbedit -L fails here: " + probe.err);
  // pdbedit -L prints a line per entry that starts with the login and a colon; matching the colon
  // too keeps a longer login from counting as this one.
  auto listed = [](const std::string& login) {
    auto r = runProcess("pdbedit", {"-L"});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(login + ":", 0) == 0) return true;
    return false;
  };
  // Returns the text between the brackets after "Account Flags:", for example "DU" and padding for
  // a disabled user, or an empty string when the heading is missing.
  auto flags = [](const std::string& login) {
    auto r = runProcess("pdbedit", {"-L", "-v", "-u", login});
    auto pos = r.out.find("Account Flags:");
    if (pos == std::string::npos) return std::string();
    auto open = r.out.find('[', pos), close = r.out.find(']', pos);
    return r.out.substr(open + 1, close - open - 1);
  };

  Users u = users();
  std::string name = newLogin();
  uint32_t uid = freeUid();
  ASSERT_TRUE(u.Create(name, uid, "pw"));
  auto acct = userNamed(name);
  ASSERT_TRUE(acct);
  std::string login = newLogin(name + "-smb");
  // Recorded apart from logins, because userdel does not remove the Samba entry.
  smbLogins.push_back(login);
  auto s = u.CreateAccess(login, uid, acct->pw_gid, homes + "/" + name + "/storage", "smb", false, "Smb-pw-1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(listed(login));
  auto pw = userNamed(login);
  ASSERT_TRUE(pw);
  EXPECT_STREQ(pw->pw_shell, "/usr/sbin/nologin");
  EXPECT_STREQ(pw->pw_gecos, "pelmora access proto=smb ro=0");
  // For smb the password goes to smbpasswd and chpasswd is never called, so the shadow field keeps
  // the value from useradd.
  EXPECT_NE(shadowHash(login).rfind("$", 0), 0u) << "the Linux password stays unset";

  ASSERT_TRUE(u.LockAccess(login, "smb", true));
  // smbpasswd -d sets the D flag and -e clears it; LockAccess leaves the Linux user alone for smb.
  EXPECT_NE(flags(login).find('D'), std::string::npos) << flags(login);
  ASSERT_TRUE(u.LockAccess(login, "smb", false));
  EXPECT_EQ(flags(login).find('D'), std::string::npos) << flags(login);
  ASSERT_TRUE(u.SetAccessPassword(login, "smb", "Smb-pw-2"));
  ASSERT_TRUE(u.SetAccessMode(login, "smb", true));
  EXPECT_EQ(gecosOf(login), "pelmora access proto=smb ro=1");

  ASSERT_TRUE(u.DeleteAccess(login, "smb"));
  EXPECT_FALSE(listed(login));
  EXPECT_FALSE(userNamed(login));

  // Unknown to Samba: the Linux user still goes.
  std::string bare = newLogin(name + "-bare");
  // Made directly with useradd, so smbpasswd -x finds no entry and fails; DeleteAccess ignores
  // that and goes on to userdel.
  ASSERT_EQ(runProcess("useradd", {"--non-unique", "--uid", std::to_string(uid), "--gid", std::to_string(acct->pw_gid),
                                   "--no-create-home", bare})
                .status,
            0);
  ASSERT_TRUE(u.DeleteAccess(bare, "smb"));
  EXPECT_FALSE(userNamed(bare));
  ASSERT_TRUE(u.Delete(name, true));
}

TEST_F(LinuxUsersTest, EndSessionsCallsPkillWithTheSessionPattern) {
  std::string bin = scratch();
  // The script writes each argument on its own line and exits 1, as pkill does when nothing
  // matched; EndSessions ignores that status.
  script(bin + "/pkill", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + bin + "/args\"\nexit 1\n");
  prependPath(bin);
  // validUsername would refuse the dot, but EndSessions does not check the login, so the escaping
  // in sessionPattern can be seen: "." comes out as "\.".
  users().EndSessions("pt-a.b");
  std::ifstream in(bin + "/args");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "-f\n^sshd: pt-a\\.b[ @]\n");
}

bool sessionRunning(const std::string& login) {
  // Uses the very pattern EndSessions gives to pkill, and pgrep exits 0 only on a match. The
  // "^sshd: " anchor keeps pgrep's own command line from matching.
  return runProcess("pgrep", {"-f", linuxuser::sessionPattern(login)}).status == 0;
}

// Starts an sshd on a loopback port, holds a session open from a second thread, then calls
// EndSessions and checks that the client ends well before its own timeout.
TEST_F(LinuxUsersTest, EndSessionsEndsARealSshSession) {
  for (const char* p : {"sshd", "ssh", "ssh-keygen", "pgrep"})
    REQUIRE_HOST(haveProgram(p) || fs::exists(std::string("/usr/sbin/") + p),
                 std::string("OpenSSH's ") + p + " is missing");
  fs::create_directories("/run/sshd");  // sshd's privilege-separation folder
  // mkdtemp makes the folder 0700, but sshd reads the authorized key with the user's rights. Hence
  // the folder is opened to 0755 and the key file to 0644.
  std::string t = scratch();
  ::chmod(t.c_str(), 0755);
  // One key pair identifies this sshd, the other logs the client in; the configuration below turns
  // password logins off.
  ASSERT_EQ(runProcess("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", t + "/hostkey"}).status, 0);
  ASSERT_EQ(runProcess("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", t + "/client"}).status, 0);

  Users u = users();
  std::string name = newLogin();
  ASSERT_TRUE(u.Create(name, freeUid(), "pw"));
  // The real login shell serves transfers only; a plain shell keeps the
  // session open for the test.
  ASSERT_EQ(runProcess("usermod", {"--shell", "/bin/sh", name}).status, 0);
  fs::create_directories(t + "/auth");
  // The file is named after the login because %u in AuthorizedKeysFile expands to the user name.
  fs::copy_file(t + "/client.pub", t + "/auth/" + name);
  ::chmod((t + "/auth/" + name).c_str(), 0644);

  int port = support::freePort();
  std::ofstream(t + "/sshd_config") << "Port " << port << "\n"
                                    << "ListenAddress 127.0.0.1\n"
                                    << "HostKey " << t << "/hostkey\n"
                                    << "PidFile " << t << "/sshd.pid\n"
                                    << "AuthorizedKeysFile " << t << "/auth/%u\n"
                                    << "StrictModes no\n"
                                    << "UsePAM yes\n"
                                    << "PasswordAuthentication no\n"
                                    << "KbdInteractiveAuthentication no\n"
                                    << "PermitRootLogin no\n"
                                    << "LogLevel VERBOSE\n";
  std::string sshd = runner::lookPath("sshd").value_or("/usr/sbin/sshd");
  // sshd -t only checks the configuration, so a mistake there shows up with sshd's own message
  // instead of as a missing pid file.
  auto check = runProcess(sshd, {"-t", "-f", t + "/sshd_config"});
  ASSERT_EQ(check.status, 0) << check.err;
  auto started = runProcess(sshd, {"-f", t + "/sshd_config", "-E", t + "/sshd.log"});
  ASSERT_EQ(started.status, 0) << started.err;
  pid_t sshdPid = 0;
  // sshd puts itself in the background, so its pid has to come from the file. 500 tries 10 ms
  // apart wait about five seconds, and an absent or empty file leaves sshdPid at 0.
  for (int i = 0; i < 500 && sshdPid == 0; i++) {
    std::ifstream pf(t + "/sshd.pid");
    pf >> sshdPid;
    if (sshdPid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(sshdPid, 0) << "sshd wrote no pid file";
  // sshd removes its pid file as it ends: wait for that, so the scratch
  // folder is not removed under its feet.
  struct StopSshd {
    pid_t pid;
    std::string pidFile;
    // Runs on every way out of the test body, failed assertions included, and before TearDown
    // removes the folder. The wait is limited to about five seconds.
    ~StopSshd() {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 500 && ::kill(pid, 0) == 0 && fs::exists(pidFile); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } stop{sshdPid, t + "/sshd.pid"};

  // The session thread writes client and ended; read them only after join, which makes its writes
  // visible here.
  support::ProcessResult client;
  std::chrono::steady_clock::time_point ended;
  std::thread session([&] {
    support::ProcessOptions opts;
    // Bounds the join below: if EndSessions has no effect, the client is stopped after a minute
    // and timedOut reports it.
    opts.timeout = std::chrono::seconds(60);
    client = runProcess("ssh",
                        {"-F", "/dev/null", "-i", t + "/client", "-p", std::to_string(port), "-o", "BatchMode=yes",
                         "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no", "-o",
                         "UserKnownHostsFile=/dev/null", name + "@127.0.0.1",
                         // Writes every second, so it ends on a broken pipe once
                         // its sshd is gone (a plain sleep would outlive it).
                         "while echo tick; do sleep 1; done"},
                        opts);
    ended = std::chrono::steady_clock::now();
  });
  bool up = false;
  // Waits up to about 20 seconds, 200 tries 100 ms apart, for the login to show up as a process.
  for (int i = 0; i < 200 && !up; i++) {
    up = sessionRunning(name);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    // The thread must be joined before FAIL returns, since destroying a joinable std::thread ends
    // the whole program. The join also makes client.err ready to print.
    session.join();
    std::ifstream log(t + "/sshd.log");
    std::stringstream ss;
    ss << log.rdbuf();
    FAIL() << "the session never started: " << client.err << "\nsshd log:\n" << ss.str();
  }
  // Taken before the call, so the limit below covers pkill's own run as well as the client
  // noticing the lost connection.
  auto killedAt = std::chrono::steady_clock::now();
  u.EndSessions(name);
  session.join();
  EXPECT_FALSE(client.timedOut) << "the session outlived EndSessions";
  EXPECT_LT(ended - killedAt, std::chrono::seconds(20));
  // The remote loop does not end by itself, so a zero status would mean the session closed
  // normally rather than being cut off.
  EXPECT_NE(client.status, 0);
  EXPECT_FALSE(sessionRunning(name));
  ASSERT_TRUE(u.Delete(name, true));
}

}  // namespace
