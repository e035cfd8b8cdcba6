/*
 * Runs repairFolderModes against a real schema and a scratch tree standing in for /home. The
 * fixture's helpers insert accounts, accesses and shares and build folders with chosen modes; the
 * test then compares modes after a single repair. Rows and folders must both be in place before
 * that call, since the repair reads its list from the database and looks the folders up on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/dbmigrate/dbmigrate.h"
#include "internal/schema/embedded.h"
#include "internal/sysmigrate/folder_modes.h"
#include "support/db/testdb.h"
#include "support/scratch.h"

namespace pelmora::sysmigrate {
namespace {

namespace fs = std::filesystem;

class RepairModes : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = testdb::Create("repair_modes");
    PELMORA_TESTDB_REQUIRE(d_);
    ASSERT_EQ(testdb::ApplySchema(d_.handle), "");
    // The accounts inserted below name package 'p', so its row comes first.
    ASSERT_TRUE(d_.handle.exec("INSERT INTO packages (id, name) VALUES ('p', 'p')"));
  }
  void TearDown() override {
    if (root_.empty()) return;
    // The iterator enters a folder only on its next increment, so opening up the mode in the loop
    // body comes in time even for a folder at 0000. Links are skipped because chmod would act on
    // their target.
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_symlink() && it->is_directory()) ::chmod(it->path().c_str(), 0700);
  }
  void account(const std::string& id, const std::string& name) {
    // The uid is 20000 plus the character code of the id's last character: "a1" ends in '1', code
    // 49, and gets 20049. Ids in one test therefore need different last characters to get
    // different uids.
    ASSERT_TRUE(d_.handle.exec("INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) "
                               "VALUES (?, ?, 'p', ?, 'x')",
                               {id, name, int64_t{20000 + static_cast<int>(id.back())}}));
  }
  void access(const std::string& account, const std::string& name, const std::string& path) {
    ASSERT_TRUE(d_.handle.exec("INSERT INTO accesses (id, account_id, name, protocol, path) VALUES (?, ?, ?, 'sftp', ?)",
                               {db::NewID(), account, name, path}));
  }
  void share(const std::string& account, const std::string& path) {
    ASSERT_TRUE(d_.handle.exec("INSERT INTO shares (id, account_id, kind, path, token_hash, token_enc) "
                               "VALUES (?, ?, 'download', ?, ?, 'sealed')",
                               {db::NewID(), account, path, db::NewID() + db::NewID().substr(0, 28)}));
  }
  void dir(const std::string& rel, mode_t mode) {
    fs::create_directories(root_ / rel);
    // Set by chmod after creation, since the mode of a new folder depends on the umask.
    ASSERT_EQ(::chmod((root_ / rel).c_str(), mode), 0);
  }
  mode_t modeOf(const std::string& rel) {
    struct stat st;
    // lstat, so a link reports its own mode and not its target's. A missing path gives 0, the same
    // as a folder with mode 0000.
    return ::lstat((root_ / rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  testdb::Database d_;
  support::Scratch scratch_{"repair-modes"};
  // Initialised from scratch_, so it must stay declared after it.
  fs::path root_ = scratch_.root();
};

TEST_F(RepairModes, RepairsHomesStorageAccessAndShareFolders) {
  account("a1", "alice");
  account("a2", "bob");
  account("a3", "carol");
  access("a1", "alice-all", "");
  access("a1", "alice-docs", "docs");
  access("a1", "alice-docs2", "Docs");  // differs from "docs" by case only
  // Cleaned to "b" before the look-up, so no folder "a" has to exist.
  access("a1", "alice-b", "a/../b");
  access("a1", "alice-keep", "keep");
  access("a1", "alice-out", "../../outside");
  access("a1", "alice-link", "link");
  share("a1", "shared");
  share("a1", "docs");  // the same folder as an access: counted once

  // From here on the caller must be able to bypass permission bits, as root can: with alice at
  // 0600 the owner has no search permission, yet storage is created beneath it.
  dir("alice", 0600);
  dir("alice/storage", 0300);
  dir("alice/storage/docs", 0000);
  dir("alice/storage/Docs", 0300);
  dir("alice/storage/b", 0500);
  dir("alice/storage/keep", 0750);
  dir("alice/storage/shared", 0100);
  dir("outside", 0300);
  dir("target", 0300);
  fs::create_symlink(root_ / "target", root_ / "alice/storage/link");
  dir("bob", 0755);
  dir("bob/storage", 0300);  // an account without accesses still has its storage repaired
  // Creating storage first also creates elsewhere, which is closed to 0300 only afterwards. Both
  // modes lack owner read, so either would change if carol's link were followed.
  dir("elsewhere/storage", 0300);
  ::chmod((root_ / "elsewhere").c_str(), 0300);
  fs::create_symlink(root_ / "elsewhere", root_ / "carol");  // a home swapped for a link

  repairFolderModes(d_.handle, root_);

  EXPECT_EQ(modeOf("alice"), 0755u);
  EXPECT_EQ(modeOf("alice/storage"), 0700u);
  EXPECT_EQ(modeOf("alice/storage/docs"), 0700u);
  EXPECT_EQ(modeOf("alice/storage/Docs"), 0700u);
  EXPECT_EQ(modeOf("alice/storage/b"), 0700u);
  EXPECT_EQ(modeOf("alice/storage/shared"), 0700u);
  // 0750 already gives the owner full access, so it is not narrowed to 0700.
  EXPECT_EQ(modeOf("alice/storage/keep"), 0750u);
  EXPECT_EQ(modeOf("outside"), 0300u);  // a stored folder never leads out of the storage
  EXPECT_EQ(modeOf("target"), 0300u);   // nor through a link
  EXPECT_EQ(modeOf("bob"), 0755u);
  EXPECT_EQ(modeOf("bob/storage"), 0700u);
  EXPECT_EQ(modeOf("elsewhere"), 0300u);
  EXPECT_EQ(modeOf("elsewhere/storage"), 0300u);
}

}  // namespace
}  // namespace pelmora::sysmigrate
