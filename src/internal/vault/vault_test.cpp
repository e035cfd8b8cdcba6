// The vault component against scripted programs: the mount table parser,
// the order and arguments of every program it runs, and what each failure
// leaves behind, in a scratch folder of the test's own.
#include "internal/vault/vault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fakes/fake_runner.h"

namespace pelmora::vault {
namespace {

namespace fs = std::filesystem;
using runner::Cmd;
using runner::exited;
using runner::FakeRunner;
using runner::Output;
using Words = std::vector<std::string>;

// Sixty-four hex digits, the form in which Init must find a master key.
// InitFailuresLeaveNoCipherFolder spoils it by cutting one digit or adding an X, and neither
// result may pass as a key.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// ---- The mount table ----

TEST(MountInfo, ParsesLines) {
  // An empty want means the parser must turn the line down as a whole rather than return a
  // half-filled entry.
  struct Case {
    std::string line;
    std::optional<MountEntry> want;
  };
  const Case cases[] = {
      {"36 25 0:40 / /home/alice/storage rw,relatime shared:1 - fuse.gocryptfs /home/alice/.vault rw,user_id=0",
       MountEntry{"/home/alice/storage", "fuse.gocryptfs"}},
      // No optional fields.
      {"36 25 0:40 / /mnt rw - ext4 /dev/vda rw", MountEntry{"/mnt", "ext4"}},
      // Several optional fields, runs of blanks.
      {"36  25 0:40 /   /mnt rw shared:1 master:2 -   tmpfs  tmpfs rw", MountEntry{"/mnt", "tmpfs"}},
      // A space in the mount point as the kernel writes it.
      {"36 25 0:40 / /home/my\\040files rw - fuse.gocryptfs x rw", MountEntry{"/home/my files", "fuse.gocryptfs"}},
      // Without the separator, or with too few fields on either side.
      {"36 25 0:40 / /mnt rw ext4 /dev/vda rw", std::nullopt},
      {"36 25 0:40 /mnt - ext4 /dev/vda", std::nullopt},
      {"36 25 0:40 / /mnt rw - ", std::nullopt},
      {"", std::nullopt},
      {" - ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseMountInfo(c.line);
    // Both sides have to agree here, so past the continue below both optionals hold a value and
    // can be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->mountPoint, c.want->mountPoint);
    EXPECT_EQ(got->fsType, c.want->fsType);
  }
}

// An escape is a backslash and exactly three octal digits worth at most 255. "\134" is 64 + 24 + 4
// = 92, the backslash itself. "\1234" takes only its first three digits, 64 + 16 + 3 = 83, which
// is S, and leaves the 4 as text. What doesn't fit the form stays as it was written.
TEST(MountInfo, Unescapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a\\040b", "/a b"},
      {"\\011tab\\012", "\ttab\n"},
      {"\\134", "\\"},
      {"\\377", "\xff"},
      {"\\777", "\\777"},  // over 255: left as written
      {"\\400", "\\400"},
      {"\\04", "\\04"},  // too short
      {"a\\", "a\\"},
      {"\\08x", "\\08x"},  // 8 is no octal digit
      {"\\1234", "S4"},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unescapeMount(in), want) << in;
}

// The exit status is filled in only when Result names a failure. With success, an empty Result or
// none at all it stays empty, even beside ExecMainStatus=3. A failure without a number gives "?".
// A value runs from the first equals sign to the line end without the carriage return, so
// "activating=x" survives whole, and a line with no equals sign is skipped.
TEST(UnitShow, ReadsStateAndExitStatus) {
  struct Case {
    std::string out, active, status;
  };
  const Case cases[] = {
      {"ActiveState=failed\nResult=exit-code\nExecMainStatus=12\n", "failed", "12"},
      {"ActiveState=inactive\nResult=exit-code\nExecMainStatus=1\n", "inactive", "1"},
      {"ActiveState=active\nResult=success\nExecMainStatus=0\n", "active", ""},
      {"ActiveState=failed\nResult=signal\nExecMainStatus=\n", "failed", "?"},
      {"ActiveState=failed\nResult=timeout\n", "failed", "?"},
      {"ActiveState=inactive\nResult=\nExecMainStatus=3\n", "inactive", ""},
      {"ActiveState=inactive\nExecMainStatus=3\n", "inactive", ""},
      {"garbage\nActiveState=activating=x\r\n", "activating=x", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    UnitState st = parseUnitShow(c.out);
    EXPECT_EQ(st.active, c.active) << c.out;
    EXPECT_EQ(st.exitStatus, c.status) << c.out;
  }
}

// ---- A scratch host ----

std::string escapeMount(const std::string& p) {
  // Only blanks are escaped, which is enough for the scratch paths: "with space" becomes
  // "with\040space", and nothing else in them needs it.
  std::string out;
  for (char c : p) {
    if (c == ' ')
      out += "\\040";
    else
      out += c;
  }
  return out;
}

// The table line has no optional fields, so the separator follows the mount options directly.
// VaultTest::unmount finds a line by building it again with the same arguments, so the text must
// depend on nothing else.
std::string mountLine(const std::string& point, const std::string& type) {
  return "41 25 0:52 / " + escapeMount(point) + " rw,nosuid,nodev,relatime - " + type + " src rw,user_id=0";
}

// A file that cannot be opened reads as an empty string, so a test that has to tell missing from
// empty asks fs::exists as well.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the old content, and the stream closes on return, so the code under test sees the whole
// text at its next read.
void writeFile(const std::string& p, const std::string& content) {
  std::ofstream f(p, std::ios::trunc);
  f << content;
}

// Gives each test its own host: settings_ points every path into a scratch folder, fake_ answers
// for the programs, and the mount table is a plain text file. Nothing is really mounted. A
// scripted program "mounts" by editing that file through mount and unmount, and Vault then finds
// the change when it reads the table.
class VaultTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pelmora-vault-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // A blank in the path: the mount table escapes it.
    root_ = std::string(tmpl) + "/with space";
    fs::create_directories(root_ + "/home/alice/storage");
    fs::create_directories(root_ + "/systemd");
    writeFile(root_ + "/unit", "[Service]\n");
    writeFile(root_ + "/mountinfo", mountLine("/", "ext4") + "\n");
    settings_.homeRoot = root_ + "/home";
    settings_.mountInfo = root_ + "/mountinfo";
    // The run folder is deliberately left uncreated: tests check that it appears with owner-only
    // rights, or that a refused operation never made it.
    settings_.runDir = root_ + "/run";
    settings_.unitFile = root_ + "/unit";
    settings_.systemdDir = root_ + "/systemd";
    settings_.now = [this] { return clock_; };
    // Sleeping costs no real time. It moves clock_ on by the time asked for, so a timeout of
    // thirty seconds is reached at once, and sleeps_ counts the waits. The clock stands still
    // otherwise, so a loop that waited without calling this would never time out.
    settings_.sleep = [this](std::chrono::milliseconds d) {
      ++sleeps_;
      clock_ += d;
    };
    // pkill exits with 1 when no process matched. That is the usual state of an idle account, and
    // Lock has to carry on after it.
    fake_.on({"pkill"}, exited(1));
  }
  // root_ is the "with space" folder inside the one mkdtemp made, so its parent has to go to leave
  // nothing behind.
  void TearDown() override { fs::remove_all(fs::path(root_).parent_path()); }

  // Builds a new Vault on each call, so a test can change settings_ and call this again to get one
  // that follows the change. What has to last between two calls lives on disk or in fake_.
  Vault vault() { return Vault(fake_, settings_); }
  std::string storage() const { return root_ + "/home/alice/storage"; }
  std::string cipher() const { return root_ + "/home/alice/.vault"; }
  std::string passFile() const { return root_ + "/run/alice.pass"; }
  // The temporary stream closes at the end of the statement, so the new line is in the table
  // before the caller goes on.
  void mount(const std::string& point) {
    std::ofstream(root_ + "/mountinfo", std::ios::app) << mountLine(point, "fuse.gocryptfs") << "\n";
  }
  // Rewrites the table without the lines equal to this mount. A folder listed twice loses both
  // entries, and one that isn't listed changes nothing.
  void unmount(const std::string& point) {
    std::string keep;
    std::istringstream in(readFile(root_ + "/mountinfo"));
    for (std::string line; std::getline(in, line);)
      if (line != mountLine(point, "fuse.gocryptfs")) keep += line + "\n";
    writeFile(root_ + "/mountinfo", keep);
  }
  // The config file is what makes the folder count as a vault for Exists. Its content is a dummy,
  // as the programs that would read it are scripted.
  void makeVault() {
    fs::create_directories(cipher());
    writeFile(cipher() + "/gocryptfs.conf", "{}");
  }
  // Ids files are given to: any non-root pair when the test runs as root.
  static uint32_t uid() { return ::getuid() == 0 ? 4242 : ::getuid(); }
  static uint32_t gid() { return ::getuid() == 0 ? 4243 : ::getgid(); }

  std::string root_;
  Settings settings_;
  FakeRunner fake_;
  std::chrono::steady_clock::time_point clock_{};
  int sleeps_ = 0;
};

TEST_F(VaultTest, MountedMatchesOnlyAGocryptfsMountOnTheStorageFolder) {
  Vault v = vault();
  EXPECT_FALSE(v.Mounted("alice"));
  // Near misses, each wrong in one way: two lines that don't parse, a sibling folder that merely
  // starts with the storage path, the parent folder, and the right folder with two other file
  // system types.
  const std::string lines = std::string("garbage without separator\n") + "1 2 3 - short\n" +
                            mountLine(storage() + "-old", "fuse.gocryptfs") + "\n" +
                            mountLine(root_ + "/home/alice", "fuse.gocryptfs") + "\n" +
                            mountLine(storage(), "fuse.sshfs") + "\n" + mountLine(storage(), "ext4") + "\n";
  // v was built before this write, so the checks below also show that Mounted reads the table anew
  // on each call.
  writeFile(root_ + "/mountinfo", lines);
  EXPECT_FALSE(v.Mounted("alice"));
  // The last line without its line feed still counts; the type may carry a suffix.
  writeFile(root_ + "/mountinfo", lines + mountLine(storage(), "fuse.gocryptfs-reverse"));
  EXPECT_TRUE(v.Mounted("alice"));
  EXPECT_FALSE(v.Mounted("bob"));
  // A long table read in several chunks, the match at its very end.
  std::string many;
  // Each line is a little over 130 bytes, so the table comes to about 400 KB, far more than a
  // single small read would return.
  for (int i = 0; i < 3000; ++i) many += mountLine(root_ + "/home/u" + std::to_string(i) + "/storage", "fuse.gocryptfs") + "\n";
  writeFile(root_ + "/mountinfo", many + mountLine(storage(), "fuse.gocryptfs"));
  EXPECT_TRUE(v.Mounted("alice"));
  // Reading stops at an over-long line.
  writeFile(root_ + "/mountinfo", std::string(2 << 20, 'x') + "\n" + mountLine(storage(), "fuse.gocryptfs") + "\n");
  // The line of x is 2 << 20 bytes, or 2 MiB. The matching line behind it must go unseen, and the
  // answer is then "not mounted" rather than an error.
  EXPECT_FALSE(v.Mounted("alice"));
  settings_.mountInfo = root_ + "/missing";
  EXPECT_FALSE(vault().Mounted("alice"));
}

TEST_F(VaultTest, AvailableNeedsTheUnitAndSystemd) {
  EXPECT_TRUE(vault().Available());
  settings_.systemdDir = root_ + "/nope";
  EXPECT_FALSE(vault().Available());
  // Put back first, so that the missing unit file is the only reason left for the next refusal.
  settings_.systemdDir = root_ + "/systemd";
  settings_.unitFile = root_ + "/nope";
  EXPECT_FALSE(vault().Available());
}

TEST_F(VaultTest, WithoutSystemdEveryOperationRefusesAndTouchesNothing) {
  settings_.systemdDir = root_ + "/nope";
  makeVault();
  Vault v = vault();
  // Any program would succeed if it were run, so the empty call list below shows that the refusal
  // came before the first one.
  fake_.otherwise(exited(0));
  EXPECT_TRUE(v.Init("alice", uid(), gid(), "pw").error().is(ErrUnavailable));
  EXPECT_TRUE(v.Unlock("alice", "pw").error().is(ErrUnavailable));
  EXPECT_TRUE(v.Lock("alice", uid()).error().is(ErrUnavailable));
  EXPECT_TRUE(v.ChangePassphrase("alice", uid(), gid(), "pw", "new").error().is(ErrUnavailable));
  EXPECT_TRUE(v.Disable("alice", uid(), gid(), "pw").error().is(ErrUnavailable));
  EXPECT_EQ(v.Disable("alice", uid(), gid(), "pw").error().message(),
            "encrypted storage is not available on this server");
  EXPECT_TRUE(fake_.calls().empty());
  // No run folder means that no pass file was written on the way to the refusal either.
  EXPECT_FALSE(fs::exists(root_ + "/run"));
  // These do not ask.
  EXPECT_TRUE(v.Exists("alice"));
  EXPECT_TRUE(v.Seal("alice"));
  EXPECT_TRUE(v.Unseal("alice"));
}

TEST_F(VaultTest, NamesThatAreNoAccountNameAreRefused) {
  fake_.otherwise(exited(0));
  Vault v = vault();
  // The list covers an empty name, climbing out of the home root, an upper-case letter, a name
  // that is too short and a slash. The last one holds a NUL and needs its length given, since a
  // plain literal would end at "ali".
  for (const std::string& bad : Words{"", "../x", "Alice", "al", "a/b", "alice/../../etc", std::string("ali\0ce", 6)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(v.Exists(bad));
    EXPECT_FALSE(v.Mounted(bad));
    EXPECT_FALSE(v.Init(bad, uid(), gid(), "pw"));
    EXPECT_FALSE(v.Seal(bad));
    EXPECT_FALSE(v.Unseal(bad));
    EXPECT_FALSE(v.Unlock(bad, "pw"));
    EXPECT_FALSE(v.Lock(bad, uid()));
    EXPECT_FALSE(v.ChangePassphrase(bad, uid(), gid(), "a", "b"));
    EXPECT_FALSE(v.Disable(bad, uid(), gid(), "pw"));
    EXPECT_FALSE(v.Discard(bad));
    EXPECT_FALSE(LockAccount(bad, settings_.runDir));
  }
  // Programs were set to succeed, so the refusals come from the name check and not from a failed
  // run.
  EXPECT_TRUE(fake_.calls().empty());
}

// ---- Init ----

TEST_F(VaultTest, InitMakesTheVaultAndReturnsTheMasterKey) {
  // Filled in by the handler below, because Init deletes the pass file before it returns and there
  // is nothing left to look at afterwards.
  std::string passSeen;
  mode_t passMode = 0;
  fake_.on({"gocryptfs", "-init"}, FakeRunner::Handler([&](const Cmd& c) -> Result<Output> {
             passSeen = readFile(c.argv.at(4));
             struct stat st {};
             ::stat(c.argv.at(4).c_str(), &st);
             passMode = st.st_mode & 07777;
             // Plays the part of gocryptfs: argv[5] is the cipher folder, which Init must have
             // created by now. The subfolder is there so that the ownership check further down
             // covers more than the top folder and the config.
             writeFile(c.argv.at(5) + "/gocryptfs.conf", "{}");
             fs::create_directory(c.argv.at(5) + "/sub");
             return exited(0);
           }));
  // The key sits among other lines with blanks around it, so Init has to pick out and trim the one
  // line that is a key.
  fake_.on({"gocryptfs-xray"}, exited(0, "Password:\nDecrypting master key\n  " + kKey + "  \n", ""));

  auto key = vault().Init("alice", uid(), gid(), "s3cret");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, kKey);
  EXPECT_EQ(passSeen, "s3cret\n");
  EXPECT_EQ(passMode, 0600u);
  EXPECT_FALSE(fs::exists(passFile()));
  // Passphrases pass through this folder, so nobody but its owner may enter or list it.
  EXPECT_EQ(fs::status(root_ + "/run").permissions(), fs::perms::owner_all);

  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"gocryptfs", "-init", "-q", "-passfile", passFile(), cipher()}));
  EXPECT_EQ(calls[0].stdinData, "");
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"gocryptfs-xray", "-dumpmasterkey", cipher() + "/gocryptfs.conf"}));
  // The passphrase reaches gocryptfs through the pass file and gocryptfs-xray through standard
  // input. It must not appear in an argument, where other users could read it in the process list.
  EXPECT_EQ(calls[1].stdinData, "s3cret\n");

  struct stat st {};
  ASSERT_EQ(::stat(cipher().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Run as root, the test asks for ids 4242 and 4243, so these checks prove a real change of
  // owner. For any other user the ids are its own and the checks hold from the start.
  for (const std::string& p : Words{cipher(), cipher() + "/gocryptfs.conf", cipher() + "/sub"}) {
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid()) << p;
    EXPECT_EQ(st.st_gid, gid()) << p;
  }
  EXPECT_TRUE(vault().Exists("alice"));
  // A second vault is refused before anything runs.
  fake_.clearCalls();
  // The config file left by the first Init is enough to refuse, which keeps a second run from
  // replacing a key that existing data depends on.
  EXPECT_EQ(vault().Init("alice", uid(), gid(), "s3cret").error().message(), "a vault already exists for \"alice\"");
  EXPECT_TRUE(fake_.calls().empty());
}

// Init has two programs that can fail, and the folder must go in either case. A cipher folder left
// behind would make the next Init answer that a vault already exists.
TEST_F(VaultTest, InitFailuresLeaveNoCipherFolder) {
  struct Case {
    std::string name;
    Output init, xray;
    std::string want;
  };
  const Case cases[] = {
      {"init fails", exited(1, "", " fatal: boom \n"), exited(0, kKey), "gocryptfs -init: exit status 1: fatal: boom"},
      {"xray fails", exited(0), exited(8, "", "Password incorrect.\n"), "gocryptfs-xray: exit status 8: Password incorrect."},
      {"no key", exited(0), exited(0, "no key here\n" + kKey.substr(1) + "\n" + kKey + "X\n"), "gocryptfs-xray gave no master key"},
  };
  // Every case gets a fresh runner, while the scratch folder is shared. A folder left by one case
  // would therefore change the message of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    fake.on({"gocryptfs", "-init"}, c.init);
    fake.on({"gocryptfs-xray"}, c.xray);
    auto key = Vault(fake, settings_).Init("alice", uid(), gid(), "pw");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), c.want);
    EXPECT_FALSE(fs::exists(cipher()));
    EXPECT_FALSE(fs::exists(passFile()));
    EXPECT_TRUE(fs::exists(storage()));
  }
  // A passphrase that cannot go into a one-line pass file is refused first.
  EXPECT_FALSE(vault().Init("alice", uid(), gid(), "a\nb"));
  // Root is no account a vault can belong to, so uid 0 is refused as well.
  EXPECT_FALSE(vault().Init("alice", 0, gid(), "pw"));
  // The loop used runners of its own, so fake_ would hold only calls made by the two refusals
  // above.
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_FALSE(fs::exists(cipher()));
}

TEST_F(VaultTest, SealAndUnsealRunChattr) {
  fake_.on({"chattr"}, exited(0));
  ASSERT_TRUE(vault().Seal("alice"));
  ASSERT_TRUE(vault().Unseal("alice"));
  // The flag goes on the storage folder, not on the cipher folder: while it is immutable, nothing
  // can be written there in the clear when the vault isn't mounted over it.
  EXPECT_EQ(fake_.argvs(), (std::vector<std::vector<std::string>>{{"chattr", "+i", storage()}, {"chattr", "-i", storage()}}));
  FakeRunner broken;
  broken.on({"chattr"}, exited(1, "", "chattr: Operation not supported while setting flags\n"));
  EXPECT_EQ(Vault(broken, settings_).Seal("alice").error().message(),
            "chattr +i: exit status 1: chattr: Operation not supported while setting flags");
  // From here on the runner reports chattr as not installed, so the message has no exit status to
  // give and names the program instead.
  broken.missing("chattr");
  EXPECT_EQ(Vault(broken, settings_).Unseal("alice").error().message(),
            "chattr -i: exec: \"chattr\": executable file not found in $PATH: ");
}

// ---- Unlock ----

TEST_F(VaultTest, UnlockStartsTheUnitAndWaitsForTheMount) {
  std::string passSeen;
  // reset-failed fails when the unit was never loaded, as on a first unlock. Unlock has to ignore
  // that and go on to the start.
  fake_.on({"systemctl", "reset-failed"}, exited(1, "", "Unit not loaded"));
  // The pass file has to exist at the moment of the start, as the unit reads it. Its content is
  // taken here because it is gone once Unlock returns.
  fake_.on({"systemctl", "start"}, FakeRunner::Handler([&](const Cmd&) -> Result<Output> {
             passSeen = readFile(passFile());
             return exited(0);
           }));
  int shows = 0;
  fake_.on({"systemctl", "show"}, FakeRunner::Handler([&](const Cmd&) -> Result<Output> {
             // The mount appears during the third look, while the reply still says "activating".
             // Success therefore hangs on the mount table and not on the state of the unit.
             if (++shows == 3) mount(storage());
             return exited(0, "ActiveState=activating\nResult=success\nExecMainStatus=0\n");
           }));
  ASSERT_TRUE(vault().Unlock("alice", "pw"));
  EXPECT_EQ(passSeen, "pw\n");
  EXPECT_FALSE(fs::exists(passFile()));
  auto calls = fake_.argvs();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"systemctl", "reset-failed", "pelmora-vault@alice.service"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"systemctl", "start", "--no-block", "pelmora-vault@alice.service"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"systemctl", "show", "-p", "ActiveState", "-p", "Result", "-p",
                                                "ExecMainStatus", "pelmora-vault@alice.service"}));
  // Each look is followed by a sleep: look, sleep, look, sleep, a third look that adds the mount,
  // then a third sleep after which the table shows it.
  EXPECT_EQ(sleeps_, 3);
  EXPECT_TRUE(vault().Mounted("alice"));

  // Unlocked already: refused before any pass file is written.
  fake_.clearCalls();
  // The refusal has its own error, so a caller can tell a vault that is already open from one that
  // failed to open.
  auto again = vault().Unlock("alice", "pw");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrAlreadyUnlocked));
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_FALSE(fs::exists(passFile()));
}

TEST_F(VaultTest, UnlockReportsTheUnitsFailureAtOnce) {
  struct Case {
    std::string show;
    std::string want;
    bool wrong;
  };
  // Exit status 12 means a wrong passphrase whether the unit ended up failed or inactive. Any
  // other ending gives the general message, with the status as parseUnitShow read it: 23, "?" or
  // nothing.
  const Case cases[] = {
      {"ActiveState=failed\nResult=exit-code\nExecMainStatus=12\n", "wrong passphrase", true},
      {"ActiveState=inactive\nResult=exit-code\nExecMainStatus=12\n", "wrong passphrase", true},
      {"ActiveState=failed\nResult=exit-code\nExecMainStatus=23\n", "the vault service failed (exit status 23)", false},
      {"ActiveState=failed\nResult=signal\nExecMainStatus=\n", "the vault service failed (exit status ?)", false},
      // Failed, with a result that names no failure.
      {"ActiveState=failed\nResult=success\n", "the vault service failed (exit status )", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.show);
    FakeRunner fake;
    fake.on({"systemctl"}, exited(0));
    int shows = 0;
    // Takes over from the general systemctl rule for this one subcommand, so reset-failed and
    // start still succeed.
    fake.on({"systemctl", "show"}, FakeRunner::Handler([&](const Cmd&) -> Result<Output> {
              // The first look still sees the unit starting.
              return exited(0, ++shows == 1 ? "ActiveState=activating\nResult=success\n" : c.show);
            }));
    // The fixture's counter runs on across the cases, so it starts again for each.
    sleeps_ = 0;
    auto r = Vault(fake, settings_).Unlock("alice", "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().is(ErrWrongPassphrase), c.wrong);
    // The first look sees the unit starting and the second sees it ended, with one sleep between
    // them. More sleeps would mean that Unlock kept waiting for a mount that cannot come.
    EXPECT_EQ(sleeps_, 1);
    EXPECT_FALSE(fs::exists(passFile()));
    // The unit has already ended by itself, so there is nothing to stop. Only the timeout in the
    // next test needs that.
    EXPECT_TRUE(fake.callsTo(Words{"systemctl", "stop"}).empty());
  }
}

TEST_F(VaultTest, UnlockGivesUpAfterThirtySecondsAndStopsTheUnit) {
  // One reply serves every systemctl command, and the unit never gets past "activating".
  fake_.on({"systemctl"}, exited(0, "ActiveState=activating\nResult=success\nExecMainStatus=0\n"));
  const auto start = clock_;
  auto r = vault().Unlock("alice", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the vault did not mount in time");
  EXPECT_EQ(clock_ - start, std::chrono::seconds(30));
  // 150 looks over 30 seconds put 200 milliseconds between one look and the next.
  EXPECT_EQ(fake_.callsTo(Words{"systemctl", "show"}).size(), 150u);
  // The stop has to be the last call. Without it a slow unit could still mount the vault after the
  // caller was told that it did not.
  EXPECT_EQ(fake_.argvs().back(), (std::vector<std::string>{"systemctl", "stop", "pelmora-vault@alice.service"}));
  EXPECT_FALSE(fs::exists(passFile()));
}

TEST_F(VaultTest, UnlockFailsWhenTheUnitCannotStart) {
  fake_.on({"systemctl"}, exited(0));
  fake_.on({"systemctl", "start"}, exited(5, "", "Failed to start pelmora-vault@alice.service: Unit not found.\n"));
  auto r = vault().Unlock("alice", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "systemctl start: exit status 5: Failed to start pelmora-vault@alice.service: Unit not found.");
  EXPECT_FALSE(fs::exists(passFile()));
  // A passphrase that can never be right is not tried at all.
  fake_.clearCalls();
  // An empty passphrase, or one with a line break or a NUL, fits no one-line pass file. No vault
  // can have been made with it, so the answer is "wrong passphrase" and not an error about its
  // form.
  for (const std::string& p : Words{"", "a\nb", "a\rb", std::string("a\0b", 3)})
    EXPECT_TRUE(vault().Unlock("alice", p).error().is(ErrWrongPassphrase));
  EXPECT_TRUE(fake_.calls().empty());
}

// ---- Lock ----

TEST_F(VaultTest, LockEndsTransfersAndStopsTheUnit) {
  mount(storage());
  // The stop is what takes the mount away, as Lock looks at the table afterwards and not just at
  // the exit status.
  fake_.on({"systemctl", "stop"}, FakeRunner::Handler([&](const Cmd&) -> Result<Output> {
             unmount(storage());
             return exited(0);
           }));
  ASSERT_TRUE(vault().Lock("alice", 4242));
  // The order matters, since a transfer with open files would keep the mount busy during the stop.
  // In the second pattern the bracket ends the name: "sshd: alice@pts/0" and "sshd: alice [priv]"
  // match, while "sshd: alice2@pts/0" does not.
  EXPECT_EQ(fake_.argvs(), (std::vector<std::vector<std::string>>{
                               {"pkill", "-TERM", "-u", "4242", "-x", "sftp-server|rsync|smbd|scp"},
                               {"pkill", "-f", "^sshd: alice[ @]"},
                               {"systemctl", "stop", "pelmora-vault@alice.service"}}));
  // A locked vault locks again.
  EXPECT_TRUE(vault().Lock("alice", 4242));
}

TEST_F(VaultTest, LockFailures) {
  fake_.on({"systemctl", "stop"}, exited(1, "", "Job failed\n"));
  auto r = vault().Lock("alice", 4242);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "systemctl stop: exit status 1: Job failed");
  // The transfers were signalled all the same.
  EXPECT_EQ(fake_.callsTo(Words{"pkill", "-TERM"}).size(), 1u);

  // Here every program reports success but nobody edits the table, so Lock must notice by itself
  // that the storage is still mounted.
  FakeRunner stuck;
  stuck.otherwise(exited(0));
  mount(storage());
  EXPECT_EQ(Vault(stuck, settings_).Lock("alice", 4242).error().message(), "the vault is still mounted");
  // uid 0 would signal the host's own daemons.
  fake_.clearCalls();
  EXPECT_FALSE(vault().Lock("alice", 0));
  EXPECT_TRUE(fake_.calls().empty());
}

// ---- ChangePassphrase ----

TEST_F(VaultTest, ChangePassphraseRewrapsTheKey) {
  // Without a vault the call ends at once, before gocryptfs is asked to open a config that isn't
  // there.
  EXPECT_EQ(vault().ChangePassphrase("alice", uid(), gid(), "old", "new").error().message(),
            "this account has no vault");
  makeVault();
  fake_.on({"gocryptfs", "-passwd"}, exited(0));
  ASSERT_TRUE(vault().ChangePassphrase("alice", uid(), gid(), "old", "new"));
  auto calls = fake_.callsTo("gocryptfs");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"gocryptfs", "-passwd", "-q", cipher()}));
  // gocryptfs reads the old passphrase once and the new one twice, the second time as
  // confirmation. All three go through standard input and none is an argument.
  EXPECT_EQ(calls[0].stdinData, "old\nnew\nnew\n");
  struct stat st {};
  ASSERT_EQ(::stat((cipher() + "/gocryptfs.conf").c_str(), &st), 0);
  // makeVault wrote this file as the user running the test. As root, the check therefore shows
  // that ChangePassphrase hands the config to the account.
  EXPECT_EQ(st.st_uid, uid());
  EXPECT_EQ(st.st_gid, gid());
}

TEST_F(VaultTest, ChangePassphraseFailures) {
  makeVault();
  FakeRunner wrong;
  wrong.on({"gocryptfs"}, exited(12, "", "Password incorrect.\n"));
  // The exit status decides: 12 is reported as a wrong passphrase, while the 9 below becomes an
  // ordinary error that quotes the program.
  EXPECT_TRUE(Vault(wrong, settings_).ChangePassphrase("alice", uid(), gid(), "bad", "new").error().is(ErrWrongPassphrase));
  FakeRunner other;
  other.on({"gocryptfs"}, exited(9, "", "cannot read\n"));
  auto r = Vault(other, settings_).ChangePassphrase("alice", uid(), gid(), "old", "new");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrWrongPassphrase));
  EXPECT_EQ(r.error().message(), "gocryptfs -passwd: exit status 9: cannot read");
  // A new passphrase that would read as two lines is refused before gocryptfs runs.
  EXPECT_FALSE(vault().ChangePassphrase("alice", uid(), gid(), "old", "new\nx"));
  // The two runners above keep their own call lists, so this one covers only the refused
  // passphrase.
  EXPECT_TRUE(fake_.callsTo("gocryptfs").empty());
}

// ---- Disable ----

// Scripts a host where the unit, the read-only mount and cp behave: the
// read-only mount shows `files` under its folder until it is unmounted.
class DisableTest : public VaultTest {
 protected:
  // Starts from an unlocked vault, so Disable has to lock it before it copies. Tests replace
  // single rules after this, and the rest of the host goes on working.
  void SetUp() override {
    VaultTest::SetUp();
    makeVault();
    mount(storage());
    fake_.on({"gocryptfs-xray"}, exited(0, kKey + "\n"));
    fake_.on({"systemctl", "stop"}, FakeRunner::Handler([&](const Cmd&) -> Result<Output> {
               unmount(storage());
               return exited(0);
             }));
    fake_.on({"chattr"}, exited(0));
    fake_.on({"gocryptfs", "-ro"}, FakeRunner::Handler([&](const Cmd& c) -> Result<Output> {
               passSeen = readFile(c.argv.at(4));
               const std::string dir = c.argv.at(6);
               // Exits with 0 but mounts nothing, for the test in which success is reported and
               // the folder stays empty.
               if (!showMount) return exited(0);
               mount(dir);
               fs::create_directories(dir + "/docs");
               writeFile(dir + "/docs/a.txt", "alpha");
               writeFile(dir + "/.hidden", "h");
               return exited(0);
             }));
    // Takes the files away together with the table line, as a real unmount would. Otherwise the
    // mount folder would not be empty when Disable comes to remove it.
    fake_.on({"fusermount", "-u"}, FakeRunner::Handler([&](const Cmd& c) -> Result<Output> {
               unmount(c.argv.at(2));
               fs::remove_all(c.argv.at(2) + "/docs");
               fs::remove(c.argv.at(2) + "/.hidden");
               return exited(0);
             }));
    // cp really runs, so the tests can read the copied files and don't have to rely on the
    // arguments alone.
    fake_.on({"cp"}, FakeRunner::Handler([](const Cmd& c) { return runner::system().run(c); }));
  }
  std::string roDir() const { return root_ + "/run/alice.ro"; }

  std::string passSeen;
  // The handler reads this when it runs, so a test can still switch it off after SetUp.
  bool showMount = true;
};

TEST_F(DisableTest, CopiesFromAReadOnlyMountOfTheLockedVault) {
  ASSERT_TRUE(vault().Disable("alice", uid(), gid(), "pw"));

  std::vector<std::string> programs;
  // Two words of each call are enough to compare the order. Full arguments are checked below for
  // the calls where they matter.
  for (const auto& a : fake_.argvs()) programs.push_back(a[0] + (a.size() > 1 ? " " + a[1] : ""));
  // The passphrase is proven first, before anything is disturbed. The vault is then locked, so no
  // one writes to it during the copy, and the seal is cleared only once the copy is complete and
  // the read-only mount is gone.
  EXPECT_EQ(programs, (std::vector<std::string>{"gocryptfs-xray -dumpmasterkey", "pkill -TERM", "pkill -f",
                                                "systemctl stop", "gocryptfs -ro", "cp -a", "fusermount -u",
                                                "chattr -i"}));
  EXPECT_EQ(fake_.callsTo("gocryptfs-xray").at(0).stdinData, "pw\n");
  EXPECT_EQ(fake_.callsTo(Words{"gocryptfs", "-ro"}).at(0).argv,
            (std::vector<std::string>{"gocryptfs", "-ro", "-q", "-passfile", passFile(), cipher(), roDir()}));
  // --no-target-directory makes cp fill the .plain folder itself. Without it, a .plain folder that
  // already exists would get an "alice.ro" folder inside it.
  EXPECT_EQ(fake_.callsTo("cp").at(0).argv,
            (std::vector<std::string>{"cp", "-a", "--no-target-directory", roDir(), storage() + ".plain"}));
  EXPECT_EQ(passSeen, "pw\n");

  EXPECT_EQ(readFile(storage() + "/docs/a.txt"), "alpha");
  // Names that start with a dot have to arrive too, which a copy by shell pattern would miss.
  EXPECT_EQ(readFile(storage() + "/.hidden"), "h");
  struct stat st {};
  ASSERT_EQ(::stat(storage().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, uid());
  EXPECT_EQ(st.st_gid, gid());
  // The encrypted data may go only now that the decrypted copy stands in the storage folder's
  // place.
  EXPECT_FALSE(fs::exists(cipher()));
  EXPECT_FALSE(fs::exists(storage() + ".plain"));
  EXPECT_FALSE(fs::exists(roDir()));
  EXPECT_FALSE(fs::exists(passFile()));
  EXPECT_FALSE(vault().Exists("alice"));
}

TEST_F(DisableTest, AWrongPassphraseChangesNothing) {
  FakeRunner wrong;
  wrong.on({"gocryptfs-xray"}, exited(8, "", "Password incorrect.\n"));
  auto r = Vault(wrong, settings_).Disable("alice", uid(), gid(), "bad");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrWrongPassphrase));
  // The check by gocryptfs-xray is the only program run, so no transfer was ended and the vault is
  // still mounted, as the last two lines confirm.
  EXPECT_EQ(wrong.calls().size(), 1u);
  // A missing gocryptfs-xray counts the same.
  FakeRunner none;
  none.missing("gocryptfs-xray");
  EXPECT_TRUE(Vault(none, settings_).Disable("alice", uid(), gid(), "pw").error().is(ErrWrongPassphrase));
  EXPECT_TRUE(vault().Mounted("alice"));
  EXPECT_TRUE(vault().Exists("alice"));
}

TEST_F(DisableTest, ACopyThatFailsLeavesTheVaultLockedAndNoCopy) {
  // Replaces the real cp. argv[4] is the destination, and the partial folder gives Disable
  // something to clean up.
  fake_.on({"cp"}, FakeRunner::Handler([](const Cmd& c) -> Result<Output> {
             fs::create_directories(c.argv.at(4) + "/partial");
             return exited(1, "", "cp: error reading: Input/output error\n");
           }));
  auto r = vault().Disable("alice", uid(), gid(), "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "copying the data out of the vault: exit status 1: cp: error reading: Input/output error");
  EXPECT_FALSE(fs::exists(storage() + ".plain"));
  EXPECT_FALSE(fs::exists(roDir()));
  EXPECT_EQ(fake_.callsTo(Words{"fusermount", "-u"}).size(), 1u);
  EXPECT_TRUE(vault().Exists("alice"));
  // Disable had locked the vault before the copy and does not open it again. The user's data stays
  // in the cipher folder.
  EXPECT_FALSE(vault().Mounted("alice"));
  EXPECT_TRUE(fs::is_directory(storage()));
  // The seal on the storage folder must stay on, as the account still has its vault.
  EXPECT_TRUE(fake_.callsTo("chattr").empty());
}

TEST_F(DisableTest, NothingIsCopiedFromAFolderThatDidNotMount) {
  showMount = false;
  auto r = vault().Disable("alice", uid(), gid(), "pw");
  ASSERT_FALSE(r);
  // An exit status of 0 from gocryptfs is not enough: the folder must also be in the mount table.
  // Otherwise an empty folder would be copied and the vault removed in favour of it.
  EXPECT_EQ(r.error().message(), "the vault did not mount read-only on " + roDir());
  EXPECT_TRUE(fake_.callsTo("cp").empty());
  EXPECT_TRUE(vault().Exists("alice"));

  // The key check passes here and only the read-only mount rejects the passphrase, which must give
  // the same error as a failed check.
  FakeRunner wrong;
  wrong.on({"gocryptfs-xray"}, exited(0, kKey));
  wrong.on({"systemctl"}, exited(0));
  wrong.on({"pkill"}, exited(1));
  wrong.on({"gocryptfs", "-ro"}, exited(12, "", "Password incorrect.\n"));
  // The stop rule of this runner doesn't edit the table, so the storage line must be gone
  // beforehand or Disable would end at the lock step.
  unmount(storage());
  EXPECT_TRUE(Vault(wrong, settings_).Disable("alice", uid(), gid(), "pw").error().is(ErrWrongPassphrase));
  EXPECT_FALSE(fs::exists(passFile()));
  EXPECT_FALSE(fs::exists(roDir()));
}

TEST_F(DisableTest, LaterFailuresKeepTheDecryptedCopy) {
  // The seal cannot be cleared: the copy stays beside the sealed storage.
  fake_.on({"chattr"}, exited(1, "", "Operation not permitted\n"));
  auto r = vault().Disable("alice", uid(), gid(), "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chattr -i: exit status 1: Operation not permitted");
  // From the finished copy on, a failure deletes neither side: the files are in .plain and the
  // vault still has them encrypted.
  EXPECT_EQ(readFile(storage() + ".plain/docs/a.txt"), "alpha");
  EXPECT_TRUE(vault().Exists("alice"));

  // Something landed in the unmounted storage folder: it is not removed,
  // and neither is the copy.
  fake_.on({"chattr"}, exited(0));
  writeFile(storage() + "/stray", "s");
  // This run meets the .plain folder of the one before and has to cope with it, and it starts from
  // a vault that is already locked.
  r = vault().Disable("alice", uid(), gid(), "pw");
  ASSERT_FALSE(r);
  // The storage folder is removed only when empty, so a file that isn't part of the vault makes
  // the run stop instead of being lost.
  EXPECT_EQ(r.error().message(), "remove " + storage() + ": directory not empty");
  EXPECT_EQ(readFile(storage() + "/stray"), "s");
  EXPECT_EQ(readFile(storage() + ".plain/docs/a.txt"), "alpha");
  EXPECT_TRUE(vault().Exists("alice"));

  // Once the folder is gone (a run that failed before its rename), the
  // next run puts the copy in its place.
  fs::remove_all(storage());
  // A missing storage folder must not count as a failure, or an interrupted run could never be
  // completed.
  ASSERT_TRUE(vault().Disable("alice", uid(), gid(), "pw"));
  EXPECT_EQ(readFile(storage() + "/docs/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(cipher()));
}

TEST_F(VaultTest, DisableWithoutAVault) {
  EXPECT_EQ(vault().Disable("alice", uid(), gid(), "pw").error().message(), "this account has no vault");
  // Not even the passphrase check runs, as there is no config to check it against.
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(VaultTest, DiscardTakesBackAnUnusedVault) {
  makeVault();
  fake_.otherwise(exited(0));
  ASSERT_TRUE(vault().Discard("alice"));
  EXPECT_FALSE(fs::exists(cipher()));
  // The unit is stopped first, and the seal is cleared so that the storage folder can be used as
  // an ordinary one.
  EXPECT_EQ(fake_.argvs(), (std::vector<std::vector<std::string>>{{"systemctl", "stop", "pelmora-vault@alice.service"},
                                                                  {"chattr", "-i", storage()}}));
  makeVault();
  // The stop succeeds by the catch-all rule but leaves this line in the table. Deleting the cipher
  // folder under a live mount would destroy the data in use, so Discard must refuse.
  mount(storage());
  EXPECT_EQ(vault().Discard("alice").error().message(), "the vault is still mounted");
  EXPECT_TRUE(fs::exists(cipher()));
}

// ---- The account lock ----

TEST_F(VaultTest, AccountLockIsExclusiveWhileHeld) {
  const std::string file = settings_.runDir + "/alice.lock";
  // Opens the file anew for each try, because flock belongs to the open file and not to the
  // process: a second descriptor is shut out even within this test. Closing it gives up a lock
  // that was won, so one try doesn't affect the next.
  auto tryLock = [&] {
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    auto lock = LockAccount("alice", settings_.runDir);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(fs::status(settings_.runDir).permissions(), fs::perms::owner_all);
    EXPECT_FALSE(tryLock());
    // Another account is not held up.
    EXPECT_TRUE(LockAccount("bob", settings_.runDir));
    // The lock goes over to the new object, and the emptied one must not release it. The next try
    // would succeed if the move had let go.
    AccountLock moved = std::move(*lock);
    EXPECT_FALSE(tryLock());
  }
  // Both objects are gone by now, so the lock is free. The file is opened without O_CREAT, so it
  // must still exist after the release.
  EXPECT_TRUE(tryLock());
}

}  // namespace
}  // namespace pelmora::vault
