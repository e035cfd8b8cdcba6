/*
 * Checks how Load turns a folder of files into an ordered list of migrations, or into a message
 * saying what is wrong with the set. The Load and LoadRefuses tests feed it from memory through
 * MemTree, while the ScratchDir fixture writes real files and reads them through DirTree, which
 * also covers a missing folder and a link to nowhere. Expected messages are compared whole, so
 * rewording one in the loader means changing it here too.
 */
#include "core/dbmigrate/dbmigrate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch.h"

namespace pelmora::dbmigrate {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Places the names in the folder the tests load, in the order given, so a case can hand them over
// unsorted. "0001_a.sql" becomes the path "migrations/0001_a.sql" with the content "--
// 0001_a.sql".
Files under(const std::vector<std::string>& names) {
  Files f;
  for (const auto& n : names) f.emplace_back("migrations/" + n, "-- " + n);
  return f;
}

TEST(Load, SortsByVersionAndSplitsNames) {
  // Version 2 comes first, so the result depends on sorting. The file in "other" would break the
  // sequence after 3 if it were picked up, and the empty third file shows that a migration may
  // have no SQL.
  Files f = {{"migrations/0002_second_one.sql", "CREATE TABLE b (x INT);"},
             {"migrations/0001_initial.sql", "CREATE TABLE a (x INT);\nCREATE TABLE c (y INT);\n"},
             {"migrations/0003_x9.sql", ""},
             {"other/0005_elsewhere.sql", "ignored"}};
  auto got = Load(MemTree(f), "migrations");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Version, 1);
  EXPECT_EQ((*got)[0].Name, "initial");
  EXPECT_EQ((*got)[0].SQL, "CREATE TABLE a (x INT);\nCREATE TABLE c (y INT);\n");
  EXPECT_EQ((*got)[1].Version, 2);
  // The name starts after the first underscore and keeps the later ones.
  EXPECT_EQ((*got)[1].Name, "second_one");
  EXPECT_EQ((*got)[2].Name, "x9");
  EXPECT_EQ((*got)[2].SQL, "");
}

TEST(Load, SkipsSubFolders) {
  Files f = under({"0001_a.sql"});
  // As a file directly in the folder, README would be refused for its name; inside "old" it must
  // go unnoticed.
  f.emplace_back("migrations/old/README", "not a migration");
  auto got = Load(MemTree(f), "migrations");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 1u);
}

struct BadSet {
  std::vector<std::string> names;
  std::string message;
};

class LoadRefuses : public ::testing::TestWithParam<BadSet> {};

TEST_P(LoadRefuses, WithTheLoaderMessage) {
  auto got = Load(MemTree(under(GetParam().names)), "migrations");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), GetParam().message);
}

// The common end of the naming errors; its leading space follows the quoted file name.
const std::string badName = " must be named NNNN_name.sql (lowercase, digits, underscores)";

// The sequence cases compare position with version: in the first, the third place wants 3 and
// holds 4, hence "expected 0003, found 0004_c". The naming cases show that exactly four digits, a
// name that is not empty and the ending in lower case are required.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadRefuses,
    ::testing::Values(
        BadSet{{"0001_a.sql", "0002_b.sql", "0004_c.sql"},
               "migration versions must be contiguous from 0001: expected 0003, found 0004_c"},
        // Equal versions sort by file name: the second one is reported.
        BadSet{{"0001_b.sql", "0001_a.sql"}, "migration versions must be contiguous from 0001: expected 0002, found 0001_b"},
        BadSet{{"0000_zero.sql", "0001_a.sql"},
               "migration versions must be contiguous from 0001: expected 0001, found 0000_zero"},
        BadSet{{"0002_b.sql"}, "migration versions must be contiguous from 0001: expected 0001, found 0002_b"},
        BadSet{{"0001-a.sql"}, "migration file \"0001-a.sql\"" + badName},
        BadSet{{"0001_A.sql"}, "migration file \"0001_A.sql\"" + badName},
        BadSet{{"0001_a.sql", "README"}, "migration file \"README\"" + badName},
        BadSet{{"0001_.sql"}, "migration file \"0001_.sql\"" + badName},
        BadSet{{"001_a.sql"}, "migration file \"001_a.sql\"" + badName},
        BadSet{{"00001_a.sql"}, "migration file \"00001_a.sql\"" + badName},
        BadSet{{"0001_a.SQL"}, "migration file \"0001_a.SQL\"" + badName},
        BadSet{{"0001_a.sql.bak"}, "migration file \"0001_a.sql.bak\"" + badName},
        BadSet{{"0001_a b.sql"}, "migration file \"0001_a b.sql\"" + badName},
        // The first bad name in name order is the one named.
        BadSet{{"0001_a.sql", "zz.txt", "NOTES"}, "migration file \"NOTES\"" + badName}));

class ScratchDir : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories((root_ / rel).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test loads it.
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  // Must be declared before root_, which is initialised from it: members are set up in the order
  // of declaration.
  support::Scratch scratch_{"dbmigrate-test"};
  std::filesystem::path root_ = scratch_.root();
};

TEST_F(ScratchDir, LoadsARealFolder) {
  write("migrations/0002_users.sql", "CREATE TABLE u (id INT);");
  write("migrations/0001_initial.sql", "CREATE TABLE p (id INT);");
  write("migrations/archive/0009_x.sql", "skipped");
  auto got = Load(DirTree(root_), "migrations");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "initial");
  EXPECT_EQ((*got)[1].SQL, "CREATE TABLE u (id INT);");
}

TEST_F(ScratchDir, EmptyFolderGivesNothing) {
  // A folder that exists but holds nothing is a valid set of no migrations; a missing folder is an
  // error, as the next test shows.
  std::filesystem::create_directories(root_ / "migrations");
  auto got = Load(DirTree(root_), "migrations");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST_F(ScratchDir, MissingFolderAndUnreadableFileFail) {
  EXPECT_FALSE(Load(DirTree(root_), "migrations"));
  write("migrations/0001_a.sql", "x");
  // The link has a valid name and the next version, so it passes those checks and fails when it is
  // opened. Unlike a file with its read permission removed, it fails for root as well.
  std::filesystem::create_symlink(root_ / "nowhere", root_ / "migrations/0002_b.sql");
  auto got = Load(DirTree(root_), "migrations");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "open " + (root_ / "migrations/0002_b.sql").string() + ": No such file or directory");
}

}  // namespace
}  // namespace pelmora::dbmigrate
