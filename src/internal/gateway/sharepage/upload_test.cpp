/*
 * Tests the naming of uploaded files without a database or a server: the candidate names, the
 * random suffix, and the two ways of giving a temporary file its final name. The placing tests
 * work on real files in a scratch directory, seen through an opened space. Both ways run through
 * the same checks, since placeUploadByRename must behave like placeUpload wherever hard links are
 * refused.
 */
#include "internal/gateway/sharepage/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/fsaccess/errors.h"
#include "support/scratch.h"

namespace pelmora::gateway::sharepage {
namespace {

TEST(UploadNames, Candidates) {
  struct Case {
    std::string name;
    size_t i;
    std::string want;
  };
  // The number goes before the last dot, wherever that is: at the start for .profile, at the very
  // end for "trailing.". 998 is the last index, as the 999 candidates begin at 0.
  for (const Case& c : std::vector<Case>{
           {"report.pdf", 0, "report.pdf"},
           {"report.pdf", 1, "report (1).pdf"},
           {"archive.tar.gz", 1, "archive.tar (1).gz"},
           {"README", 1, "README (1)"},
           {".profile", 1, " (1).profile"},
           {"trailing.", 2, "trailing (2)."},
           {"a.b", 998, "a (998).b"},
           {"été.txt", 3, "été (3).txt"},
       }) {
    EXPECT_EQ(nameCandidate(c.name, c.i), c.want) << c.name << " " << c.i;
  }
}

TEST(UploadNames, SecretSuffix) {
  std::string a = secretSuffix(), b = secretSuffix();
  // The length does not tell the two sources apart: a present Unix time in nanoseconds, about
  // 1.8e18, also has 12 digits in base 36.
  EXPECT_EQ(a.size(), 12u);
  EXPECT_NE(a, b);
  // The cast is needed because isalnum is undefined for negative values, which a plain char may
  // have.
  for (char ch : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << a;
}

class UploadPlace : public testing::Test {
 protected:
  void SetUp() override {
    auto s = fsaccess::Open(dir, false, -1, -1);
    ASSERT_TRUE(s) << s.error().message();
    sp = std::move(*s);
  }
  // The stream is a temporary and closes at the end of the statement, so the data is on disk
  // before the next call.
  void put(const std::string& name, const std::string& data) { std::ofstream(dir + "/" + name) << data; }
  std::string get(const std::string& name) {
    std::ifstream in(dir + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The order of the members matters: dir is initialised from scratch_, and sp is destroyed before
  // both.
  support::Scratch scratch_{"pelmora-place"};
  std::string dir = scratch_.root().string();
  fsaccess::Space sp;
};

TEST_F(UploadPlace, BothWaysTakeTheFirstFreeNameAndReplaceNothing) {
  using Place = Result<std::string> (*)(const fsaccess::Space&, const std::string&, std::string_view);
  for (Place place : {&placeUpload, &placeUploadByRename}) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    // The directory was deleted and made anew, so the space from SetUp or from the previous round
    // is replaced by one opened on the new directory.
    auto s = fsaccess::Open(dir, false, -1, -1);
    ASSERT_TRUE(s);
    sp = std::move(*s);
    put("r.pdf", "old0");
    put("r (1).pdf", "old1");
    // With (3) taken and (2) free, the result shows that the search stops at the first gap and
    // does not go on after the highest number.
    put("r (3).pdf", "old3");
    put(".pelmora-tmp-a", "new");
    auto got = place(sp, ".pelmora-tmp-a", "r.pdf");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "r (2).pdf");
    EXPECT_EQ(get("r (2).pdf"), "new");
    EXPECT_EQ(get("r.pdf"), "old0");
    EXPECT_EQ(get("r (1).pdf"), "old1");
    EXPECT_EQ(get("r (3).pdf"), "old3");
    EXPECT_FALSE(std::filesystem::exists(dir + "/.pelmora-tmp-a"));
  }
}

TEST_F(UploadPlace, AllCandidatesTakenIsTheExistsError) {
  using Place = Result<std::string> (*)(const fsaccess::Space&, const std::string&, std::string_view);
  // Takes index 0 to 998, that is n.txt up to "n (998).txt".
  for (size_t i = 0; i < NameCandidates; ++i) put(nameCandidate("n.txt", i), "x");
  for (Place place : {&placeUpload, &placeUploadByRename}) {
    put(".pelmora-tmp-b", "mine");
    auto got = place(sp, ".pelmora-tmp-b", "n.txt");
    ASSERT_FALSE(got);
    EXPECT_TRUE(fsaccess::isExist(got.error())) << got.error().message();
    // The temporary file stays for the caller to remove.
    EXPECT_EQ(get(".pelmora-tmp-b"), "mine");
    EXPECT_EQ(get("n (998).txt"), "x");
  }
  put("n (999).txt", "not a candidate");
  EXPECT_FALSE(placeUpload(sp, ".pelmora-tmp-b", "n.txt"));
}

// The names were looked up first and renamed onto afterwards: a file made
// in between under the looked-up name was replaced. A link standing at a
// candidate (even a dangling one) counts as taken and is left alone.
TEST_F(UploadPlace, RenamingNeverReplacesWhatAppears) {
  put("doc.txt", "first");
  // The link points nowhere, so a lookup that follows links would call this name free; the rename
  // has to treat it as taken.
  std::filesystem::create_symlink("nowhere", dir + "/doc (1).txt");
  put(".pelmora-tmp-c", "second");
  auto got = placeUploadByRename(sp, ".pelmora-tmp-c", "doc.txt");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "doc (2).txt");
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/doc (1).txt"));
  EXPECT_EQ(get("doc.txt"), "first");
}

}  // namespace
}  // namespace pelmora::gateway::sharepage
