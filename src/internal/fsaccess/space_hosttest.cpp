// Ownership of what a Space creates: needs root to give files away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/fsaccess/space.h"
#include "support/require.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace pelmora;
using namespace pelmora::fsaccess;

namespace {

// Two ids that differ from each other and from root's 0, so a swapped or untouched uid or gid
// fails expectOwner. No account has to exist for them: chown takes plain numbers.
constexpr uid_t kUid = 43210;
constexpr gid_t kGid = 43211;


class SpaceOwnerTest : public ::testing::Test {
 protected:
  // Giving a file to another user needs privilege, and so does the mount further down. The checks
  // for 0:0 on entries left alone also rest on running as root.
  void SetUp() override { PELMORA_REQUIRE(::geteuid() == 0, "these tests need root to give files away"); }
  // lstat, so that the owner of a symbolic link is its own and not that of the file it leads to;
  // the check of "ln" depends on it.
  struct stat lstatOf(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((root + "/" + rel).c_str(), &st), 0) << rel;
    return st;
  }
  void expectOwner(const std::string& rel, uid_t uid, gid_t gid) {
    struct stat st = lstatOf(rel);
    EXPECT_EQ(st.st_uid, uid) << rel;
    EXPECT_EQ(st.st_gid, gid) << rel;
  }
  Space open(int uid, int gid) {
    auto s = fsaccess::Open(root, false, uid, gid);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    // A Space cannot be copied, only moved, since two owners of one handle would both close it.
    return std::move(*s);
  }

  // Must stay above root, whose initializer reads it: members are initialized in the order they
  // are declared.
  support::Scratch scratch_{"pelmora-owner"};
  std::string root = scratch_.root().string();
};

TEST_F(SpaceOwnerTest, MkdirAllGivesOnlyTheLastFolder) {
  Space sp = open(int(kUid), int(kGid));
  ASSERT_TRUE(sp.MkdirAll("a/b/c", 0755));
  expectOwner("a", 0, 0);
  expectOwner("a/b", 0, 0);
  expectOwner("a/b/c", kUid, kGid);
  ASSERT_TRUE(sp.Mkdir("a/d", 0700));
  expectOwner("a/d", kUid, kGid);
  // An existing last folder is not made, so not given away.
  ASSERT_TRUE(sp.MkdirAll("a/b", 0755));
  expectOwner("a/b", 0, 0);
}

TEST_F(SpaceOwnerTest, MkdirAllCanGiveEveryLevelItMakes) {
  Space sp = open(int(kUid), int(kGid));
  // This call gives "a" to kUid, as the last folder it made. The chown below takes it back to
  // root, so the later check can tell a folder left alone from one given away.
  ASSERT_TRUE(sp.MkdirAll("a", 0755));
  ::chown((root + "/a").c_str(), 0, 0);  // there already: stays root's
  ASSERT_TRUE(sp.MkdirAll("a/b/c/d", 0700, Levels::Every));
  expectOwner("a", 0, 0);
  expectOwner("a/b", kUid, kGid);
  expectOwner("a/b/c", kUid, kGid);
  expectOwner("a/b/c/d", kUid, kGid);
}

TEST_F(SpaceOwnerTest, WriteAndCreatingOpenGiveTheOwner) {
  Space sp = open(int(kUid), int(kGid));
  std::ofstream(root + "/old") << "root's";
  ASSERT_TRUE(sp.Write("old", "replaced", 0644));
  // Unlike the permission bits, the replaced file's owner is not kept: the new file arrives with
  // the Space's owner.
  expectOwner("old", kUid, kGid);
  ASSERT_TRUE(sp.Write("new", "fresh", 0644));
  expectOwner("new", kUid, kGid);

  std::ofstream(root + "/existing") << "x";
  std::ofstream(root + "/plain") << "x";
  {
    auto f = sp.OpenFile("created", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f) << f.error().message();
    auto g = sp.OpenFile("existing", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(g) << g.error().message();
    // Without O_CREAT no owner is given, so this file stays root's although it is opened for
    // writing.
    auto h = sp.OpenFile("plain", O_WRONLY, 0);
    ASSERT_TRUE(h) << h.error().message();
  }
  expectOwner("created", kUid, kGid);
  expectOwner("existing", kUid, kGid);  // with the create flag, existing or not
  expectOwner("plain", 0, 0);

  // Through a link inside, the file it leads to is given away, not the link.
  std::ofstream(root + "/target") << "t";
  fs::create_symlink("target", root + "/ln");
  {
    auto f = sp.OpenFile("ln", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(f) << f.error().message();
  }
  expectOwner("target", kUid, kGid);
  expectOwner("ln", 0, 0);
}

TEST_F(SpaceOwnerTest, NoOwnerLeavesTheCallersIdentity) {
  Space sp = open(-1, -1);
  ASSERT_TRUE(sp.MkdirAll("x/y", 0755));
  ASSERT_TRUE(sp.Write("x/y/f", "data", 0644));
  auto f = sp.OpenFile("x/g", O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(f);
  expectOwner("x/y", 0, 0);
  expectOwner("x/y/f", 0, 0);
  expectOwner("x/g", 0, 0);
}

TEST_F(SpaceOwnerTest, RemoveAllOfACustomerTreeAsRoot) {
  Space sp = open(int(kUid), int(kGid));
  ASSERT_TRUE(sp.MkdirAll("t", 0700));
  ASSERT_TRUE(sp.MkdirAll("t/locked", 0700));
  ASSERT_TRUE(sp.Write("t/locked/f", "x", 0400));
  ::chmod((root + "/t/locked").c_str(), 0500);  // not writable by its owner: root still removes it
  ASSERT_TRUE(sp.RemoveAll("t"));
  EXPECT_FALSE(fs::exists(root + "/t"));
}

TEST_F(SpaceOwnerTest, RemoveAllNeverCrossesIntoAnotherFileSystem) {
  Space sp = open(-1, -1);
  ASSERT_TRUE(sp.MkdirAll("t/mnt", 0700));
  ASSERT_EQ(::mount("tmpfs", (root + "/t/mnt").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  std::ofstream(root + "/t/mnt/kept") << "x";
  auto r = sp.RemoveAll("t");
  // EXPECT rather than ASSERT from here to the unmount: returning early would leave the tmpfs
  // mounted inside the scratch folder.
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_NE(r.error().message().find("another file system is mounted there"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(root + "/t/mnt/kept"));
  // A folder cannot be removed while something is mounted on it. Once the tmpfs is detached, t/mnt
  // is an ordinary empty folder and the same RemoveAll succeeds.
  ASSERT_EQ(::umount2((root + "/t/mnt").c_str(), MNT_DETACH), 0);
  EXPECT_TRUE(sp.RemoveAll("t"));
}

}  // namespace
