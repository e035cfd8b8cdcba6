/*
 * Exercises Users, which turns account requests into runs of useradd, chpasswd, smbpasswd,
 * usermod, userdel and pkill, along with the helpers that build its names, comments and patterns.
 * A test scripts a failure on FakeRunner with once(), calls a Users method, then compares the
 * recorded argument lists, their order and the standard input. Folders are real and sit under a
 * scratch root, and Create looks its user up in the host's own database, so one test expects
 * different results for root and for other users. Recorded calls pile up within a test, hence the
 * clearCalls() between steps.
 */
#include "internal/linuxuser/users.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/linuxuser/names.h"
#include "support/fakes/fake_runner.h"
#include "support/require.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace pelmora;
using pelmora::linuxuser::Users;
using pelmora::runner::exited;
using pelmora::runner::FakeRunner;
using Argv = std::vector<std::string>;

namespace {

class UsersTest : public ::testing::Test {
 protected:
  // Calls that no test has scripted succeed, so each test needs to script just the failure it is
  // about.
  void SetUp() override { fake.otherwise(exited(0)); }
  // Every program call but pkill, which EndSessions makes all over the place.
  std::vector<Argv> calls(bool withPkill = true) const {
    std::vector<Argv> out;
    for (auto& a : fake.argvs())
      if (withPkill || a.at(0) != "pkill") out.push_back(a);
    return out;
  }
  // Must stay declared before homes, whose initializer reads scratch_.root(): members are
  // initialized in declaration order.
  support::Scratch scratch_{"pelmora-homes"};
  std::string homes = scratch_.root().string();
  FakeRunner fake;
};

TEST(Names, UsernameRule) {
  // "abc" here and "ab" below pin the shortest length, three. The last name of each list pins the
  // longest: the bad one is the good one with one more digit.
  for (const char* good : {"abc", "a12", "a_b-c", "alice", "a2222222222222222222222222222222"})
    EXPECT_TRUE(linuxuser::validUsername(good)) << good;
  for (const char* bad : {"", "ab", "1abc", "-abc", "_abc", "Abc", "a.b", "a b", "ab:c", "a\nbc", "ünï",
                          "a22222222222222222222222222222222"})
    EXPECT_FALSE(linuxuser::validUsername(bad)) << bad;
}

TEST(Names, Comments) {
  EXPECT_EQ(linuxuser::AccountComment, "pelmora account");
  EXPECT_EQ(linuxuser::accessComment("scp", true), "pelmora access proto=scp ro=1");
  EXPECT_EQ(linuxuser::accessComment("sftp", false), "pelmora access proto=sftp ro=0");
}

// The login ends up inside a regular expression, so its dot and plus must match literally. The
// closing [ @] keeps a login from matching a longer one: the pattern for "alice" does not hit
// "sshd: alice-web@pts/0".
TEST(Names, SessionPatternEscapesTheLogin) {
  EXPECT_EQ(linuxuser::sessionPattern("alice-web"), "^sshd: alice-web[ @]");
  EXPECT_EQ(linuxuser::sessionPattern("a.b+c"), "^sshd: a\\.b\\+c[ @]");
}

TEST_F(UsersTest, RunFailureNamesProgramCauseAndTrimmedStderr) {
  Users u(fake, homes);
  // The message takes its detail from stderr, with the outer spaces and newline trimmed. The
  // stdout text is scripted to show that it stays out.
  fake.once({"usermod"}, exited(6, "ignored stdout", "  usermod: user 'x' does not exist\n"));
  auto s = u.run("", "usermod", {"--lock", "x"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "usermod: exit status 6: usermod: user 'x' does not exist");

  fake.missing("nosuchprog");
  auto m = u.run("", "nosuchprog", {});
  ASSERT_FALSE(m);
  // A program that never started has no stderr, so the message ends in a bare colon and space.
  EXPECT_EQ(m.error().message(), "nosuchprog: exec: \"nosuchprog\": executable file not found in $PATH: ");

  fake.clearCalls();
  ASSERT_TRUE(u.run("in\n", "chpasswd", {}));
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].argv, (Argv{"chpasswd"}));
  EXPECT_EQ(fake.calls()[0].stdinData, "in\n");
}

TEST_F(UsersTest, CreateRefusesATakenHomeAndRunsNothing) {
  Users u(fake, homes);
  fs::create_directory(homes + "/emptydir");
  std::ofstream(homes + "/afile") << "x";
  // A dangling link is the tricky case: fs::exists() follows links and reports it as absent, so
  // Create has to look at the entry itself to refuse it.
  fs::create_symlink(homes + "/missing", homes + "/dangling");
  for (const char* name : {"emptydir", "afile", "dangling"}) {
    auto s = u.Create(name, 5000, "pw");
    ASSERT_FALSE(s) << name;
    EXPECT_TRUE(s.error().is(linuxuser::ErrHomeExists)) << name;
    EXPECT_EQ(s.error().message(), "the home directory already exists: the files of a deleted account are kept");
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(fs::is_symlink(homes + "/dangling"));
}

TEST_F(UsersTest, CreateRefusesBadInputBeforeAnyProgram) {
  Users u(fake, homes);
  EXPECT_FALSE(u.Create("Bad.Name", 5000, "pw"));
  // Passed on, "-o" would be read by useradd as an option rather than as a name.
  EXPECT_FALSE(u.Create("-o", 5000, "pw"));
  // Uid 0 is root's, so Create must refuse it.
  EXPECT_FALSE(u.Create("ptgood", 0, "pw"));
  // chpasswd reads one name:password pair per line, so the first value would become "ptgood:a"
  // followed by "ptevil:x", setting a second account's password. The explicit length 3 keeps the
  // NUL in the last string; a plain literal would end at "a".
  for (const std::string& pw : std::vector<std::string>{"a\nptevil:x", "a\rb", std::string("a\0b", 3)}) {
    auto s = u.Create("ptgood", 5000, pw);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "the password must not contain a line break or a NUL character");
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(fs::exists(homes + "/ptgood"));
}

TEST_F(UsersTest, CreateRunsUseraddWithExactlyTheseArguments) {
  Users u(fake, homes);
  // Failing the very first program stops Create there, so the full call list, pkill included, must
  // be this single useradd.
  fake.once({"useradd"}, exited(9, "", "useradd: user 'ptname' already exists\n"));
  auto s = u.Create("ptname", 5001, "secret");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "useradd: exit status 9: useradd: user 'ptname' already exists");
  // A failing useradd is not undone: the name may belong to someone else.
  EXPECT_EQ(calls(), (std::vector<Argv>{{"useradd", "--no-create-home", "--home-dir", homes + "/ptname", "--shell",
                                         "/usr/local/bin/pelmora-shell", "--uid", "5001", "--user-group", "--groups",
                                         "pelmora-users", "--comment", "pelmora account", "ptname"}}));
  EXPECT_FALSE(fs::exists(homes + "/ptname"));
}

// From chpasswd on, the account is Create's own, so a failure has to take it away again. The
// expected order is useradd, chpasswd, userdel, and no home folder may be left.
TEST_F(UsersTest, CreateUndoesItselfWhenChpasswdFails) {
  Users u(fake, homes);
  fake.once({"chpasswd"}, exited(1, "", "chpasswd: (user ptname) pam_chauthtok() failed\n"));
  auto s = u.Create("ptname", 5001, "secret");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "chpasswd: exit status 1: chpasswd: (user ptname) pam_chauthtok() failed");
  auto c = calls(false);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0][0], "useradd");
  EXPECT_EQ(c[1], (Argv{"chpasswd"}));
  EXPECT_EQ(c[2], (Argv{"userdel", "--force", "ptname"}));
  auto pw = fake.callsTo("chpasswd");
  ASSERT_EQ(pw.size(), 1u);
  EXPECT_EQ(pw[0].stdinData, "ptname:secret\n");
  // Argument lists can be seen in the system's process list, so the password may travel on
  // standard input and nowhere in argv.
  for (const auto& call : fake.calls())
    for (const auto& arg : call.argv) EXPECT_EQ(arg.find("secret"), std::string::npos);
  EXPECT_FALSE(fs::exists(homes + "/ptname"));
}

TEST_F(UsersTest, CreateFailsAndUndoesWhenTheUserCannotBeLookedUp) {
  Users u(fake, homes);
  // The fake useradd made nobody, so the look-up finds no such user: that
  // must fail the step rather than hand the storage to group 0.
  auto s = u.Create("ptnosuchuser", 5002, "pw");
  // Needs a host without a user of this name. Only the name is looked for in the message, since
  // the rest of the wording is not pinned here.
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("ptnosuchuser"), std::string::npos) << s.error().message();
  EXPECT_EQ(calls(false).back(), (Argv{"userdel", "--force", "ptnosuchuser"}));
  EXPECT_FALSE(fs::exists(homes + "/ptnosuchuser"));
}

// "nobody" stands in for the user useradd would have made: it is in the user
// database with a group of its own (not 0).
TEST_F(UsersTest, CreateMakesTheFoldersWhateverTheUmaskOrUndoesThem) {
  struct passwd* nobody = ::getpwnam("nobody");
  PELMORA_REQUIRE(nobody && nobody->pw_gid != 0, "no user nobody with a group of its own here");
  // Copied out at once because getpwnam returns static storage that a later look-up, such as the
  // one in Create, may overwrite.
  gid_t gid = nobody->pw_gid;
  Users u(fake, homes);
  // Under this umask a plain mkdir with 0755 gives 0755 & ~077 = 0700, so the 0755 expected below
  // shows that the mode does not depend on it. The umask belongs to the whole process and is put
  // back before any assertion can leave the test.
  mode_t old = ::umask(077);
  auto s = u.Create("nobody", 5005, "pw");
  ::umask(old);
  if (::geteuid() != 0) {
    // Giving the storage away needs root: that late failure undoes it all.
    ASSERT_FALSE(s);
    // rfind(..., 0) == 0 means "starts with"; the system's reason after the colon is left open.
    EXPECT_EQ(s.error().message().rfind("chown " + homes + "/nobody/storage: ", 0), 0u) << s.error().message();
    EXPECT_FALSE(fs::exists(homes + "/nobody"));
    EXPECT_EQ(calls(false).back(), (Argv{"userdel", "--force", "nobody"}));
    return;
  }
  ASSERT_TRUE(s) << s.error().message();
  struct stat home {
  }, storage{};
  ASSERT_EQ(::lstat((homes + "/nobody").c_str(), &home), 0);
  ASSERT_EQ(::lstat((homes + "/nobody/storage").c_str(), &storage), 0);
  // The home stays with the running user, and just the storage is handed over. Its owner is the
  // 5005 given to Create, not nobody's own uid, while its group comes from the look-up.
  EXPECT_EQ(home.st_mode & 07777, 0755u);
  EXPECT_EQ(home.st_uid, ::geteuid());
  EXPECT_EQ(storage.st_mode & 07777, 0700u);
  EXPECT_EQ(storage.st_uid, 5005u);
  EXPECT_EQ(storage.st_gid, gid);
  EXPECT_EQ(calls(false).size(), 2u);  // useradd, chpasswd; nothing undone
}

TEST_F(UsersTest, CreateNeverRemovesAHomeItDidNotMake) {
  PELMORA_REQUIRE(::getpwnam("nobody") != nullptr, "no user nobody here");
  Users u(fake, homes);
  // The home appears between the first look and the folder step.
  fake.once({"useradd"}, FakeRunner::Handler([this](const runner::Cmd&) -> Result<runner::Output> {
              fs::create_directories(homes + "/nobody/storage/theirs");
              return exited(0);
            }));
  auto s = u.Create("nobody", 5005, "pw");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + homes + "/nobody: file exists");
  EXPECT_EQ(calls(false).back(), (Argv{"userdel", "--force", "nobody"}));
  EXPECT_TRUE(fs::exists(homes + "/nobody/storage/theirs"));
}

TEST_F(UsersTest, DeleteEndsSessionsRemovesTheUserAndWithPurgeTheHome) {
  Users u(fake, homes);
  // Sits beside homes, not inside it, so the test removes it by hand further down.
  std::string outside = homes + "-outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/keep") << "k";
  fs::create_directories(homes + "/ptdel/storage/a/b");
  std::ofstream(homes + "/ptdel/storage/a/b/f") << "x";
  // Purging has to unlink this link, not empty the folder behind it; the keep file checked later
  // proves it.
  fs::create_directory_symlink(outside, homes + "/ptdel/storage/a/out");
  // From storage/a/b, three steps up is homes/ptdel itself, so a removal that followed this link
  // would walk in a circle.
  fs::create_directory_symlink("../../..", homes + "/ptdel/storage/a/b/up");

  // Without purge the sessions end first, then the user goes, and the files stay.
  ASSERT_TRUE(u.Delete("ptdel", false));
  EXPECT_EQ(calls(), (std::vector<Argv>{{"pkill", "-f", "^sshd: ptdel[ @]"}, {"userdel", "--force", "ptdel"}}));
  EXPECT_TRUE(fs::exists(homes + "/ptdel/storage/a/b/f"));

  // The home goes before the user, so a userdel that fails leaves only the
  // user for the next run; a removal that fails leaves the user too (it
  // once ran userdel first, and every retry then failed on the missing user).
  fake.once({"userdel"}, exited(8, "", "userdel: user ptdel is currently used by process 1\n"));
  auto failed = u.Delete("ptdel", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "userdel: exit status 8: userdel: user ptdel is currently used by process 1");
  EXPECT_FALSE(fs::exists(homes + "/ptdel"));
  // The purge above already removed the home although userdel failed, so it is built again for the
  // next case.
  fs::create_directories(homes + "/ptdel/storage/a/b");
  std::ofstream(homes + "/ptdel/storage/a/b/f") << "x";
  fs::create_directory_symlink(outside, homes + "/ptdel/storage/a/out");

  // A user already gone (the rest of a deletion that failed half-way) is
  // told apart, so the account's deletion can go on; the home went first.
  fake.once({"userdel"}, exited(6, "", "userdel: user 'ptdel' does not exist\n"));
  auto goneAlready = u.Delete("ptdel", true);
  ASSERT_FALSE(goneAlready);
  // Exit status 6 from userdel is what turns into ErrNoSuchUser; the status 8 above stayed an
  // ordinary failure.
  EXPECT_TRUE(goneAlready.error().is(linuxuser::ErrNoSuchUser));
  EXPECT_FALSE(fs::exists(homes + "/ptdel"));
  fake.once({"userdel"}, exited(6, "", "userdel: user 'ptdel-ssh' does not exist\n"));
  // Deleting an access maps status 6 to the same error, so callers can treat both kinds of account
  // alike.
  auto accessGone = u.DeleteAccess("ptdel-ssh", "sftp");
  ASSERT_FALSE(accessGone);
  EXPECT_TRUE(accessGone.error().is(linuxuser::ErrNoSuchUser));
  EXPECT_FALSE(fs::exists(homes + "/ptdel"));
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  EXPECT_TRUE(fs::exists(homes));
  fs::remove_all(outside);

  // With purge and no home there: nothing to remove, no failure.
  EXPECT_TRUE(u.Delete("ptdel", true));
  // A home that is a link is not followed.
  fs::create_directories(homes + "-target/keep");
  // Here the home itself is the link, not an entry within it. The target and its content must
  // survive.
  fs::create_directory_symlink(homes + "-target", homes + "/ptlink");
  EXPECT_TRUE(u.Delete("ptlink", true));
  EXPECT_TRUE(fs::exists(homes + "-target/keep"));
  fs::remove_all(homes + "-target");
}

TEST_F(UsersTest, EndSessionsIgnoresPkillFailure) {
  Users u(fake, homes);
  // pkill exits with 1 when no process matched, which is the normal case for a user with no open
  // session.
  fake.once({"pkill"}, exited(1));
  u.EndSessions("ptnobody");
  EXPECT_EQ(calls(), (std::vector<Argv>{{"pkill", "-f", "^sshd: ptnobody[ @]"}}));
}

TEST_F(UsersTest, CreateAccessArguments) {
  Users u(fake, homes);
  struct Case {
    std::string protocol;
    bool readOnly;
    std::string shell, comment;
  } cases[] = {
      {"sftp", false, "/usr/local/bin/pelmora-shell", "pelmora access proto=sftp ro=0"},
      {"scp", true, "/usr/local/bin/pelmora-shell", "pelmora access proto=scp ro=1"},
      {"rsync", false, "/usr/local/bin/pelmora-shell", "pelmora access proto=rsync ro=0"},
      {"smb", true, "/usr/sbin/nologin", "pelmora access proto=smb ro=1"},
  };
  // smb differs from the others twice: it gets a nologin shell, and its password goes to smbpasswd
  // instead of chpasswd.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    fake.clearCalls();
    ASSERT_TRUE(u.CreateAccess("ptacc-x", 5003, 6003, "/home/ptacc/storage/x", c.protocol, c.readOnly, "s3cret"));
    auto all = calls();
    ASSERT_EQ(all.size(), 2u);
    // --non-unique lets useradd accept a uid that another account already holds.
    EXPECT_EQ(all[0], (Argv{"useradd", "--non-unique", "--uid", "5003", "--gid", "6003", "--no-create-home",
                            "--home-dir", "/home/ptacc/storage/x", "--shell", c.shell, "--groups", "pelmora-users",
                            "--comment", c.comment, "ptacc-x"}));
    auto second = fake.calls()[1];
    if (c.protocol == "smb") {
      EXPECT_EQ(second.argv, (Argv{"smbpasswd", "-a", "-s", "ptacc-x"}));
      // smbpasswd -s reads the new password and then its confirmation from standard input, hence
      // the same line twice.
      EXPECT_EQ(second.stdinData, "s3cret\ns3cret\n");
    } else {
      EXPECT_EQ(second.argv, (Argv{"chpasswd"}));
      EXPECT_EQ(second.stdinData, "ptacc-x:s3cret\n");
    }
  }
  // The three refusals are an unknown protocol, group 0 and a password with a line break.
  EXPECT_FALSE(u.CreateAccess("ptacc-x", 5003, 6003, "/d", "ftp", false, "pw"));
  EXPECT_FALSE(u.CreateAccess("ptacc-x", 5003, 0, "/d", "sftp", false, "pw"));
  EXPECT_FALSE(u.CreateAccess("ptacc-x", 5003, 6003, "/d", "smb", false, "pw\nother"));
}

TEST_F(UsersTest, CreateAccessRemovesTheUserWhenThePasswordFails) {
  Users u(fake, homes);
  fake.once({"smbpasswd", "-a"}, exited(1, "", "Failed to add entry for user ptacc-s.\n"));
  // The undo's own smbpasswd -x fails as well. userdel must still run, and the caller must still
  // get the first error, the one from -a.
  fake.once({"smbpasswd", "-x"}, exited(1, "", "Failed to find entry for user ptacc-s.\n"));
  auto s = u.CreateAccess("ptacc-s", 5003, 6003, "/d", "smb", false, "pw");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "smbpasswd: exit status 1: Failed to add entry for user ptacc-s.");
  EXPECT_EQ(calls(false)[1], (Argv{"smbpasswd", "-a", "-s", "ptacc-s"}));
  EXPECT_EQ(calls(false)[2], (Argv{"smbpasswd", "-x", "ptacc-s"}));
  EXPECT_EQ(calls(false)[3], (Argv{"userdel", "--force", "ptacc-s"}));

  fake.clearCalls();
  fake.once({"chpasswd"}, exited(1, "", "bad"));
  auto t = u.CreateAccess("ptacc-t", 5003, 6003, "/d", "sftp", false, "pw");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "chpasswd: exit status 1: bad");
  // With sftp the undo ends sessions before userdel. calls()[0] stands on both sides, so the
  // useradd arguments are not compared here; CreateAccessArguments does that.
  EXPECT_EQ(calls(),
            (std::vector<Argv>{
                calls()[0], {"chpasswd"}, {"pkill", "-f", "^sshd: ptacc-t[ @]"}, {"userdel", "--force", "ptacc-t"}}));
}

TEST_F(UsersTest, ModeLockAndDeleteOfAccesses) {
  Users u(fake, homes);
  // The mode lives in the account comment, so changing it means rewriting the whole comment.
  // Sessions are ended before that.
  ASSERT_TRUE(u.SetAccessMode("ptacc-m", "smb", true));
  EXPECT_EQ(calls(), (std::vector<Argv>{{"pkill", "-f", "^sshd: ptacc-m[ @]"},
                                        {"usermod", "--comment", "pelmora access proto=smb ro=1", "ptacc-m"}}));
  fake.clearCalls();
  // For smb, locking maps to smbpasswd -d and unlocking to -e, and neither one calls pkill.
  ASSERT_TRUE(u.LockAccess("ptacc-m", "smb", true));
  ASSERT_TRUE(u.LockAccess("ptacc-m", "smb", false));
  EXPECT_EQ(calls(), (std::vector<Argv>{{"smbpasswd", "-d", "ptacc-m"}, {"smbpasswd", "-e", "ptacc-m"}}));
  fake.clearCalls();
  // Locking ends the sessions before usermod; unlocking has none to end, so a single pkill is
  // expected for the pair.
  ASSERT_TRUE(u.LockAccess("ptacc-m", "sftp", true));
  ASSERT_TRUE(u.LockAccess("ptacc-m", "sftp", false));
  EXPECT_EQ(calls(), (std::vector<Argv>{{"pkill", "-f", "^sshd: ptacc-m[ @]"},
                                        {"usermod", "--lock", "ptacc-m"},
                                        {"usermod", "--unlock", "ptacc-m"}}));
  fake.clearCalls();
  // A missing Samba entry must not stop the deletion: userdel still follows and the call succeeds.
  fake.once({"smbpasswd", "-x"}, exited(1, "", "Failed to find entry"));
  ASSERT_TRUE(u.DeleteAccess("ptacc-m", "smb"));
  // Other protocols skip smbpasswd and end the sessions instead.
  ASSERT_TRUE(u.DeleteAccess("ptacc-m", "rsync"));
  EXPECT_EQ(calls(), (std::vector<Argv>{{"smbpasswd", "-x", "ptacc-m"},
                                        {"userdel", "--force", "ptacc-m"},
                                        {"pkill", "-f", "^sshd: ptacc-m[ @]"},
                                        {"userdel", "--force", "ptacc-m"}}));
  fake.once({"userdel"}, exited(6, "", "userdel: user 'ptacc-m' does not exist"));
  auto d = u.DeleteAccess("ptacc-m", "scp");
  ASSERT_FALSE(d);
  // The error keeps the program's full text even for status 6, the case told apart as
  // ErrNoSuchUser.
  EXPECT_EQ(d.error().message(), "userdel: exit status 6: userdel: user 'ptacc-m' does not exist");
}

TEST_F(UsersTest, PasswordsReachProgramsOnlyOnStandardInput) {
  Users u(fake, homes);
  ASSERT_TRUE(u.SetAccessPassword("ptacc-p", "sftp", "Pw1"));
  ASSERT_TRUE(u.SetAccessPassword("ptacc-p", "smb", "Pw2"));
  ASSERT_TRUE(u.chpasswd("ptacc-p", "Pw3"));
  auto c = fake.calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].stdinData, "ptacc-p:Pw1\n");
  EXPECT_EQ(c[1].stdinData, "Pw2\nPw2\n");
  EXPECT_EQ(c[2].stdinData, "ptacc-p:Pw3\n");
  for (const auto& call : c)
    for (const auto& arg : call.argv) EXPECT_EQ(arg.find("Pw"), std::string::npos);
  fake.clearCalls();
  // Each refusal must come before any program starts, which the empty call list at the end
  // confirms.
  EXPECT_FALSE(u.SetAccessPassword("ptacc-p", "sftp", "x\nroot:y"));
  EXPECT_FALSE(u.SetAccessPassword("ptacc-p", "smb", "x\ny"));
  EXPECT_FALSE(u.chpasswd("ptacc-p", "x\r"));
  // A colon in the name would shift the split: chpasswd would read "root:x:y" as the password
  // "x:y" for root.
  EXPECT_FALSE(u.chpasswd("root:x", "y"));
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
