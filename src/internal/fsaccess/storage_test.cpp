#include "internal/fsaccess/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/fsaccess/errors.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace pelmora;
using namespace pelmora::fsaccess;

namespace {

// A scratch "home" holding the account's storage and a sibling folder the
// access must never reach, laid out the way an account can arrange its own
// storage: folders, links that stay inside and links that lead out.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage = home + "/storage";
    outside = home + "/outside";
    fs::create_directories(storage + "/projects/2026");
    fs::create_directories(outside);
    put(storage + "/projects/2026/plan.txt", "inside");
    put(outside + "/secret", "outside");
    put(storage + "/note.txt", "a file");
    fs::create_symlink("projects/2026", storage + "/current");    // stays inside
    fs::create_symlink("../../projects", storage + "/projects/2026/up");  // climbs, stays inside
    fs::create_symlink(outside, storage + "/absolute");           // leads out
    fs::create_symlink("../outside", storage + "/climbing");      // leads out
    fs::create_symlink("/proc/self/root", storage + "/magic");    // leads out
    fs::create_symlink(storage + "/projects/2026", storage + "/pinned");  // absolute, stays inside
  }

  static void put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string read(const Space& s, const std::string& name) {
    auto f = s.Open(name);
    if (!f) return "<" + f.error().message() + ">";
    std::string out(64, '\0');
    const ssize_t n = ::read(f->fd(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  support::Scratch scratch_{"pelmora-storage"};
  std::string home = scratch_.root().string(), storage, outside;
};

struct FolderCase {
  std::string folder;
  std::string reads;  // what "plan.txt" beneath it holds; "" when the open must fail
  int err = 0;        // the errno of the failure
  bool escapes = false;
};

TEST_F(StorageTest, FoldersResolveOnlyBeneathTheStorage) {
  const FolderCase cases[] = {
      {"projects/2026", "inside"},
      {"", "<open plan.txt: no such file or directory>"},  // the storage itself
      {".", "<open plan.txt: no such file or directory>"},
      {"current", "inside"},                   // a relative link inside is followed
      {"pinned", "inside"},                    // and an absolute one naming a folder inside
      {"projects/2026/up/2026", "inside"},     // so is one that climbs but stays inside
      {"../storage/projects/2026", "", ENOENT},  // cleaned lexically first: never above the storage
      {"absolute", "", EXDEV, true},
      {"climbing", "", EXDEV, true},
      {"magic", "", EXDEV, true},
      {"note.txt", "", ENOTDIR},
      {"missing", "", ENOENT},
  };
  for (const FolderCase& c : cases) {
    auto s = OpenAccessSpace(storage, c.folder, false, -1, -1);
    if (c.reads.empty()) {
      ASSERT_FALSE(s) << c.folder;
      EXPECT_EQ(errnoOf(s.error()), c.err) << c.folder << ": " << s.error().message();
      EXPECT_EQ(s.error().is(ErrEscapes), c.escapes) << c.folder;
      continue;
    }
    ASSERT_TRUE(s) << c.folder << ": " << s.error().message();
    EXPECT_EQ(read(*s, "plan.txt"), c.reads) << c.folder;
  }
}

TEST_F(StorageTest, AStorageReplacedByALinkIsRefused) {
  fs::rename(storage, home + "/real");
  fs::create_symlink("real", storage);
  auto s = OpenAccessSpace(storage, "projects/2026", false, -1, -1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("open " + storage + ": ")) << s.error().message();
}

// The swap of an access folder for a link: before the open it is refused,
// after it the open Space keeps the folder it was given.
TEST_F(StorageTest, AFolderSwappedForALinkLeadsNowhereNew) {
  auto before = OpenAccessSpace(storage, "projects/2026", false, -1, -1);
  ASSERT_TRUE(before) << before.error().message();

  fs::rename(storage + "/projects/2026", storage + "/projects/2026.old");
  fs::create_symlink(outside, storage + "/projects/2026");

  auto after = OpenAccessSpace(storage, "projects/2026", false, -1, -1);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrEscapes)) << after.error().message();
  EXPECT_EQ(after.error().message(), "open projects/2026: path escapes from parent");

  EXPECT_EQ(read(*before, "plan.txt"), "inside");
  EXPECT_FALSE(before->Stat("secret"));
  ASSERT_TRUE(before->Write("new.txt", "written", 0644));
  EXPECT_TRUE(fs::exists(storage + "/projects/2026.old/new.txt"));
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
}

TEST_F(StorageTest, APathDescriptorForConfinement) {
  auto fd = OpenStorageFolder(storage, "current", O_PATH);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::faccessat(fd->get(), "plan.txt", F_OK, 0), 0);
  auto out = OpenStorageFolder(storage, "climbing", O_PATH);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(ErrEscapes));
}

}  // namespace
