/*
 * Tests the text rewrite on plain strings, and the move and file rewrite on real files in scratch
 * folders. The Scratch fixture builds a layout whose paths all lie under temporary folders and
 * deletes those folders afterwards. A fake runner stands in for cp and systemctl and records the
 * calls, so a test can also prove that no command ran; the cross-device copy test uses the system
 * runner instead. The two tests that need a second file system depend on /dev/shm being one.
 */
#include "internal/sysmigrate/legacy_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fakes/fake_runner.h"
#include "support/require.h"

namespace pelmora::sysmigrate {
namespace {

namespace fs = std::filesystem;

// The unchanged cases cover both sides of the match: a letter or dot before the slash
// ("/opt/pelmora/x", "./pelmora"), and a dot, dash, underscore or letter after the name
// ("/pelmora.bak", "/pelmoras"). The already rewritten path among them shows that a second run
// does not add the prefix twice.
TEST(RewriteLegacyText, RewritesOnlyWholeReferences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"access_log /pelmora/logs/a.log;", "access_log /tarnvale/pelmora/logs/a.log;"},
      {"root /pelmora\nnext", "root /tarnvale/pelmora\nnext"},  // at the end of a line
      {"/pelmora", "/tarnvale/pelmora"},                          // the whole file
      {"DIR=/pelmora", "DIR=/tarnvale/pelmora"},                  // at the end of the file
      {"\"/pelmora\" '/pelmora/x' (/pelmora)", "\"/tarnvale/pelmora\" '/tarnvale/pelmora/x' (/tarnvale/pelmora)"},
      {"a /pelmora  /pelmora b", "a /tarnvale/pelmora  /tarnvale/pelmora b"},
      {"/opt/pelmora/x", "/opt/pelmora/x"},
      {"pelmora-gateway.service", "pelmora-gateway.service"},
      {"/pelmora.bak", "/pelmora.bak"},
      {"/pelmora-old /pelmora_x /pelmoras", "/pelmora-old /pelmora_x /pelmoras"},
      {"./pelmora a/pelmora", "./pelmora a/pelmora"},
      {"/tarnvale/pelmora/config", "/tarnvale/pelmora/config"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteLegacyText(c.in), c.want) << c.in;
}

TEST(RewriteLegacyText, ReferencesOneCharacterApartTakeTwoRuns) {
  // The separating character is taken by the first match, so the second
  // reference has nothing left before it.
  for (std::string sep : {":", " ", "\n"}) {
    std::string once = rewriteLegacyText("/pelmora" + sep + "/pelmora");
    EXPECT_EQ(once, "/tarnvale/pelmora" + sep + "/pelmora");
    // In the second run the first "/pelmora" follows an "e" and no longer matches, which leaves
    // the separator free to open the match for the second reference.
    EXPECT_EQ(rewriteLegacyText(once), "/tarnvale/pelmora" + sep + "/tarnvale/pelmora");
  }
}

// Each test gets a fresh dir_, and any folder obtained through make is removed at teardown,
// including those outside /tmp.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make("/tmp"); }
  void TearDown() override {
    for (const auto& d : made_) fs::remove_all(d);
  }
  fs::path make(const std::string& under) {
    std::string tmpl = under + "/sysmigrate-test-XXXXXX";
    // mkdtemp fills in the X characters inside tmpl itself, so the string holds the real name
    // afterwards. On failure the path is empty and nothing is recorded for removal.
    if (!::mkdtemp(tmpl.data())) return {};
    made_.push_back(tmpl);
    return tmpl;
  }
  static void write(const fs::path& p, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the mode is set. The chmod then gives the exact mode whatever the umask.
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st;
    // Uses lstat, so a link reports its own mode, not its target's. A missing file gives 0, which
    // matches none of the modes expected in these tests.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Takes two parents so that the old and new roots can be put on different file systems. The etc
  // patterns stay under dir_ whatever the parents are, while the config pattern and the exclusion
  // follow the new root.
  LegacyLayout layoutIn(const fs::path& legacyParent, const fs::path& newParent) {
    LegacyLayout l;
    l.legacyRoot = legacyParent / "pelmora";
    l.root = newParent / "tarnvale" / "pelmora";
    l.patterns = {(dir_ / "etc/nginx/sites-available/pelmora-*.conf").string(),
                  (dir_ / "etc/php/*/fpm-pelmora-*/pool.d/*.conf").string(),
                  (dir_ / "etc/logrotate.d/pelmora").string(),
                  (l.root / "config/*.conf").string()};
    l.excluded = {(l.root / "config/backup-remote.conf").string()};
    return l;
  }

  fs::path dir_;
  std::vector<fs::path> made_;
};

TEST_F(Scratch, MovesTheLegacyRootByRename) {
  LegacyLayout l = layoutIn(dir_, dir_);
  write(l.legacyRoot / "config/pelmora.conf", "DB_USER=pelmora\n", 0600);
  runner::FakeRunner run;
  ASSERT_TRUE(moveLegacyRoot(l, run));
  EXPECT_FALSE(fs::exists(l.legacyRoot));
  EXPECT_EQ(read(l.root / "config/pelmora.conf"), "DB_USER=pelmora\n");
  EXPECT_EQ(modeOf(l.root / "config/pelmora.conf"), 0600u);
  // The new root's parent did not exist before, so this checks the mode set by the explicit chmod.
  EXPECT_EQ(modeOf(l.root.parent_path()), 0755u);
  // An empty call list proves the move was a plain rename, with no cp.
  EXPECT_TRUE(run.calls().empty());
}

TEST_F(Scratch, MovesNothingUnlessOnlyTheLegacyFolderExists) {
  runner::FakeRunner run;
  {  // both present
    LegacyLayout l = layoutIn(dir_, dir_);
    write(l.legacyRoot / "a", "old");
    write(l.root / "a", "new");
    ASSERT_TRUE(moveLegacyRoot(l, run));
    EXPECT_EQ(read(l.legacyRoot / "a"), "old");
    EXPECT_EQ(read(l.root / "a"), "new");
  }
  {  // a dangling symbolic link at the new place counts as present
    fs::path d = make("/tmp");
    LegacyLayout l = layoutIn(d, d);
    write(l.legacyRoot / "a", "old");
    fs::create_directories(l.root.parent_path());
    fs::create_symlink(d / "nowhere", l.root);
    ASSERT_TRUE(moveLegacyRoot(l, run));
    EXPECT_TRUE(fs::exists(l.legacyRoot / "a"));
    EXPECT_TRUE(fs::is_symlink(l.root));
  }
  {  // a legacy root that is a symbolic link to a folder is not moved
    fs::path d = make("/tmp");
    LegacyLayout l = layoutIn(d, d);
    write(d / "real/a", "x");
    fs::create_symlink(d / "real", l.legacyRoot);
    ASSERT_TRUE(moveLegacyRoot(l, run));
    EXPECT_FALSE(fs::exists(l.root));
  }
  {  // no legacy root at all
    fs::path d = make("/tmp");
    LegacyLayout l = layoutIn(d, d);
    ASSERT_TRUE(moveLegacyRoot(l, run));
    // The early return comes before any folder is made, so even the parent of the new root must be
    // absent.
    EXPECT_FALSE(fs::exists(l.root.parent_path()));
  }
  EXPECT_TRUE(run.calls().empty());
}

// A legacy root on another file system than the new place, or nothing when
// this machine has no second one at hand.
fs::path otherFileSystem(const fs::path& than) {
  struct stat a, b;
  // Files on one file system share a device number, so equal st_dev values mean a rename would
  // work and the copy path would not be reached.
  if (::stat("/dev/shm", &a) != 0 || ::stat(than.c_str(), &b) != 0 || a.st_dev == b.st_dev) return {};
  return "/dev/shm";
}

#define REQUIRE_OTHER_FS(p) PELMORA_REQUIRE(!(p).empty(), "/dev/shm is not a second file system here")

TEST_F(Scratch, CopiesAcrossFileSystemsWithCp) {
  fs::path shm = otherFileSystem(dir_);
  REQUIRE_OTHER_FS(shm);
  fs::path src = make(shm.string());
  LegacyLayout l = layoutIn(src, dir_);
  write(l.legacyRoot / "config/pelmora.conf", "SECRET_KEY=x\n", 0600);
  // The link target is relative, so it resolves inside the tree both before and after the move.
  fs::create_symlink("config/pelmora.conf", l.legacyRoot / "link");

  // Uses the system runner, because keeping modes and links is the work of cp itself and a fake
  // could not show it.
  ASSERT_TRUE(moveLegacyRoot(l, runner::system()));
  EXPECT_FALSE(fs::exists(l.legacyRoot));
  EXPECT_EQ(read(l.root / "config/pelmora.conf"), "SECRET_KEY=x\n");
  EXPECT_EQ(modeOf(l.root / "config/pelmora.conf"), 0600u);
  EXPECT_TRUE(fs::is_symlink(l.root / "link"));  // cp -a keeps links
}

TEST_F(Scratch, FailedCopyRemovesWhatWasCopied) {
  fs::path shm = otherFileSystem(dir_);
  REQUIRE_OTHER_FS(shm);
  fs::path src = make(shm.string());
  LegacyLayout l = layoutIn(src, dir_);
  write(l.legacyRoot / "a", "keep me");

  runner::FakeRunner run;
  run.on({"cp", "-a"}, runner::FakeRunner::Handler([&](const runner::Cmd& c) -> Result<runner::Output> {
           // The command is cp, -a, source, target, so argv[3] is the new root. Writing a file
           // there gives the cleanup something to remove.
           write(fs::path(c.argv[3]) / "half", "copied");  // a copy that broke half-way
           return runner::exited(1, "", "cp: error writing: No space left on device\n");
         }));
  auto st = moveLegacyRoot(l, run);
  ASSERT_FALSE(st);
  // The expected text ends without the newline that cp printed, because the output is trimmed
  // before it goes into the message.
  EXPECT_EQ(st.error().message(), "copying " + l.legacyRoot.string() + " to " + l.root.string() +
                                      ": exit status 1: cp: error writing: No space left on device");
  EXPECT_EQ(run.argvs(), (std::vector<std::vector<std::string>>{
                             {"cp", "-a", l.legacyRoot.string(), l.root.string()}}));
  EXPECT_FALSE(fs::exists(l.root));
  // The source must survive a failed copy, since it is then the sole complete tree and the next
  // run starts from it.
  EXPECT_EQ(read(l.legacyRoot / "a"), "keep me");
}

TEST_F(Scratch, RewritesReferencesInPlace) {
  LegacyLayout l = layoutIn(dir_, dir_);
  fs::path site = dir_ / "etc/nginx/sites-available/pelmora-admin.conf";
  fs::path pool = dir_ / "etc/php/8.2/fpm-pelmora-user/pool.d/www.conf";
  fs::path rotate = dir_ / "etc/logrotate.d/pelmora";
  fs::path other = dir_ / "etc/nginx/sites-available/default";
  fs::path conf = l.root / "config/pelmora.conf";
  fs::path remote = l.root / "config/backup-remote.conf";
  write(site, "root /pelmora/webapp/admin/public;\n", 0640);
  // Both references change in one run: the first match takes the space before it and the slash
  // after it, so the colon is still free for the second.
  write(pool, "php_admin_value[open_basedir] = /pelmora/webapp/user:/pelmora\n");
  write(rotate, "/pelmora/logs/*.log {\n  weekly\n}\n");
  write(other, "root /pelmora/webapp;\n");
  write(conf, "DB_NAME=pelmora\n");  // nothing to rewrite
  write(remote, "PATH=/pelmora/backups\n", 0600);

  runner::FakeRunner run;
  // Makes the systemctl calls fail, to show that all three are still tried and that the count does
  // not depend on them.
  run.otherwise(runner::exited(1, "", "System has not been booted with systemd"));
  // The three are site, pool and rotate. The file conf is matched but has no reference, remote is
  // excluded, and other lies outside the patterns.
  EXPECT_EQ(rewriteLegacyReferences(l, run), 3);
  EXPECT_EQ(read(site), "root /tarnvale/pelmora/webapp/admin/public;\n");
  EXPECT_EQ(modeOf(site), 0640u);
  EXPECT_EQ(read(pool), "php_admin_value[open_basedir] = /tarnvale/pelmora/webapp/user:/tarnvale/pelmora\n");
  EXPECT_EQ(read(rotate), "/tarnvale/pelmora/logs/*.log {\n  weekly\n}\n");
  EXPECT_EQ(read(other), "root /pelmora/webapp;\n");         // matches no pattern
  EXPECT_EQ(read(remote), "PATH=/pelmora/backups\n");        // a folder on another machine
  EXPECT_EQ(run.argvs(), (std::vector<std::vector<std::string>>{{"systemctl", "daemon-reload"},
                                                                 {"systemctl", "reload", "nginx"},
                                                                 {"systemctl", "reload", "fail2ban"}}));

  // Forgets the first run's reloads, so the empty list below speaks for the second run alone.
  run.clearCalls();
  EXPECT_EQ(rewriteLegacyReferences(l, run), 0);  // nothing left to do
  EXPECT_TRUE(run.calls().empty());
}

TEST_F(Scratch, RootMigrateRewritesWhetherOrNotItMoved) {
  runner::FakeRunner run;
  run.otherwise(runner::exited(0));
  {  // both present: nothing moved, the rewrite still runs
    LegacyLayout l = layoutIn(dir_, dir_);
    write(l.legacyRoot / "config/x.conf", "LOG=/pelmora/logs\n");
    write(l.root / "config/pelmora.conf", "LOG=/pelmora/logs\n");
    ASSERT_TRUE(rootMigrate(l, run));
    // The old tree keeps its text because the patterns cover the new root's config folder, not the
    // legacy one.
    EXPECT_EQ(read(l.legacyRoot / "config/x.conf"), "LOG=/pelmora/logs\n");
    EXPECT_EQ(read(l.root / "config/pelmora.conf"), "LOG=/tarnvale/pelmora/logs\n");
  }
  {  // moved now, then rewritten at its new place
    fs::path d = make("/tmp");
    LegacyLayout l = layoutIn(d, d);
    write(l.legacyRoot / "config/pelmora.conf", "LOG=/pelmora/logs\n");
    ASSERT_TRUE(rootMigrate(l, run));
    EXPECT_EQ(read(l.root / "config/pelmora.conf"), "LOG=/tarnvale/pelmora/logs\n");
  }
  {  // a move that fails stops before the rewrite (nothing can be made in /proc)
    fs::path d = make("/tmp");
    // The new root is absent here, so the move gets as far as creating its parent, and that is the
    // step that fails.
    LegacyLayout l = layoutIn(d, "/proc/sysmigrate-test-nowhere");
    write(l.legacyRoot / "config/pelmora.conf", "LOG=/pelmora/logs\n");
    auto st = rootMigrate(l, run);
    ASSERT_FALSE(st);
    // Checks just the start of the message, leaving the system's error text open.
    EXPECT_TRUE(st.error().message().starts_with("mkdir /proc/sysmigrate-test-nowhere/tarnvale: "))
        << st.error().message();
    EXPECT_EQ(read(l.legacyRoot / "config/pelmora.conf"), "LOG=/pelmora/logs\n");
  }
}

}  // namespace
}  // namespace pelmora::sysmigrate
