/*
 * Exercises repairBeneath alone, without a database, on a scratch tree reached through one open
 * descriptor. Each test builds folders with given modes, calls the repair with paths relative to
 * that descriptor, and checks both the answer and the mode left on disk. Several folders lack
 * owner read, so opening them needs a caller that bypasses permission bits, as root does.
 */
#include "internal/sysmigrate/folder_modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/scratch.h"

namespace pelmora::sysmigrate {
namespace {

namespace fs = std::filesystem;

class Modes : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_PATH is enough for a descriptor that only anchors look-ups.
    fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    // Give every folder its owner's access back so it can be removed.
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_symlink() && it->is_directory()) ::chmod(it->path().c_str(), 0700);
  }
  void mkdir(const std::string& rel, mode_t mode) {
    fs::create_directories(root_ / rel);
    ASSERT_EQ(::chmod((root_ / rel).c_str(), mode), 0);
  }
  mode_t modeOf(const std::string& rel) {
    struct stat st;
    return ::lstat((root_ / rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  support::Scratch scratch_{"folder-modes-test"};
  fs::path root_ = scratch_.root();
  int fd_ = -1;
};

TEST_F(Modes, RepairsOnlyFoldersWhoseOwnerLacksAccess) {
  // What decides is whether the three owner bits are complete: 0600 lacks search and becomes 0700,
  // while 0711 has them and keeps its group and other bits.
  struct Case {
    mode_t before, after;
    bool changed;
  } cases[] = {
      {0300, 0700, true}, {0000, 0700, true}, {0500, 0700, true}, {0600, 0700, true},
      {0750, 0750, false}, {0700, 0700, false}, {0777, 0777, false}, {0711, 0711, false},
  };
  for (const auto& c : cases) {
    // to_string prints the mode in decimal, so 0300 gives "f192"; the names differ because the
    // modes do.
    std::string rel = "u/storage/f" + std::to_string(c.before);
    mkdir(rel, c.before);
    EXPECT_EQ(repairBeneath(fd_, rel, 0700), c.changed) << std::oct << c.before;
    EXPECT_EQ(modeOf(rel), c.after) << std::oct << c.before;
  }
}

TEST_F(Modes, LeavesLinksAndTheirTargetsAlone) {
  mkdir("outside", 0300);
  mkdir("u/storage", 0700);
  mkdir("u/storage/real", 0300);
  fs::create_symlink(root_ / "outside", root_ / "u/storage/abs");
  fs::create_symlink("real", root_ / "u/storage/rel");
  fs::create_symlink(root_ / "u/storage", root_ / "u/via");

  EXPECT_FALSE(repairBeneath(fd_, "u/storage/abs", 0700));    // the link itself
  EXPECT_FALSE(repairBeneath(fd_, "u/storage/rel", 0700));    // even one that stays inside
  EXPECT_FALSE(repairBeneath(fd_, "u/via/real", 0700));       // a link on the way
  EXPECT_FALSE(repairBeneath(fd_, "u/storage/../../..", 0700));  // climbing out
  EXPECT_EQ(modeOf("outside"), 0300u);
  EXPECT_EQ(modeOf("u/storage/real"), 0300u);

  // The same folder was refused through u/via; its direct path works, so the link was the reason
  // and not the folder.
  EXPECT_TRUE(repairBeneath(fd_, "u/storage/real", 0700));
  EXPECT_EQ(modeOf("u/storage/real"), 0700u);
}

TEST_F(Modes, LeavesFilesAndMissingPathsAlone) {
  mkdir("u/storage", 0700);
  // 0200 lacks owner bits just as a broken folder would, so only its being a file keeps it
  // unchanged.
  int f = ::open((root_ / "u/storage/file").c_str(), O_CREAT | O_WRONLY, 0200);
  ASSERT_GE(f, 0);
  ::close(f);
  EXPECT_FALSE(repairBeneath(fd_, "u/storage/file", 0700));
  EXPECT_EQ(modeOf("u/storage/file"), 0200u);
  EXPECT_FALSE(repairBeneath(fd_, "u/storage/missing", 0700));
}

}  // namespace
}  // namespace pelmora::sysmigrate
