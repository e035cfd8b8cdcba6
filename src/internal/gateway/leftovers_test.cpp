/*
 * Checks which names count as leftovers, then runs the sweep on a scratch home holding the storage
 * of one account, alice. The fixture replaces the user lookup, the identity switch and the clock,
 * so no real account is needed and ages are exact. Tests put aged files in place, call sweep and
 * compare the count, the failures and what is left on disk.
 */
#include "internal/gateway/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "internal/fsaccess/folder_walk.h"
#include "support/deep_tree.h"
#include "support/gateway/files_tmp.h"
#include "support/scratch.h"

namespace pelmora::gateway {
namespace {

namespace fs = std::filesystem;

// Most refused names are one step from a good one: upper-case hex, 15 or 17 digits instead of 16,
// a dash among the 12 characters, no leading dot, or a letter before the prefix.
TEST(Leftovers, OnlyTheNamesOurWritersMake) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {".pelmora-tmp-0123456789abcdef", true},  // the folder layer's writes
      {".pelmora-tmp-AbCdEf123456", true},      // the link pages' uploads
      {".pelmora-tmp-0123456789ABCDEF", false},
      {".pelmora-tmp-0123456789abcde", false},
      {".pelmora-tmp-0123456789abcdef0", false},
      {".pelmora-tmp-AbCdEf12345-", false},
      {".pelmora-tmp-", false},
      {"pelmora-tmp-0123456789abcdef", false},
      {".pelmora-trash", false},
      {"x.pelmora-tmp-0123456789abcdef", false},
  };
  for (const Case& c : cases) EXPECT_EQ(leftoverName(c.name), c.want) << c.name;
}

// Gives each test a fresh, empty storage for alice, and the helpers to fill, sweep and list it.
class LeftoversSweep : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(storage()); }
  // The deep tree needs its own remover, and it has to go before the scratch folder is cleaned up.
  void TearDown() override {
    if (fs::exists(storage() / "deep")) support::removeDeepTree(storage(), "deep");
  }
  fs::path storage() const { return home_ / "alice" / "storage"; }
  // A file of the storage, its time `age` before now.
  void put(const std::string& rel, std::chrono::seconds age) {
    fs::create_directories((storage() / rel).parent_path());
    std::ofstream(storage() / rel) << "partial upload";
    setAge(AT_FDCWD, (storage() / rel).string(), age);
  }
  // Taking a folder descriptor lets the deep test name a file whose full path would be too long. A
  // link gets the age itself, not its target.
  static void setAge(int dirfd, const std::string& name, std::chrono::seconds age) {
    const auto t = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(dirfd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << name;
  }
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(storage()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(storage()).string();
      // The deep folder is listed but not entered, as paths below it would grow too long for this
      // iterator.
      if (rel == "deep") it.disable_recursion_pending();
      out.insert(rel);
    }
    return out;
  }
  // Only alice is a known user, and the work runs in place under the test's own identity.
  LeftoverResult sweep(std::vector<std::string> names = {"alice"}, std::stop_token stop = {}) {
    LeftoverOptions o{
        .homeRoot = home_.string(),
        .lookupUser = [](const std::string& n) -> Result<std::optional<linuxuser::PasswdEntry>> {
          if (n != "alice") return std::optional<linuxuser::PasswdEntry>();
          return std::optional(linuxuser::PasswdEntry{.name = n, .uid = 1000, .gid = 1000, .comment = "", .home = ""});
        },
        .runAs =
            [this](int64_t uid, int64_t gid, const std::function<Status()>& work) {
              // Packs both ids into one number: uid 1000 and gid 1000 become 100001000.
              ran_.push_back(uid * 100000 + gid);
              return work();
            },
        .now = [] { return now; },
        .stop = stop};
    return RemoveLeftovers(names, o);
  }

  // One fixed moment serves both the file ages and the sweep's cutoff, so a slow run can't push a
  // file over the limit.
  static inline const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  support::Scratch scratch_{"pelmora-leftovers"};
  // Initialised from scratch_, which therefore has to be declared first.
  fs::path home_ = scratch_.root();
  std::vector<int64_t> ran_;
};

TEST_F(LeftoversSweep, RemovesOldLeftoversOnlyAndFollowsNoLink) {
  using std::chrono::hours;
  // Against the 24 hour limit, the files of 25 and 48 hours go and the one of 23 stays.
  put(".pelmora-tmp-0123456789abcdef", hours(25));
  put("docs/a/.pelmora-tmp-AbCdEf123456", hours(48));
  put("docs/.pelmora-tmp-fedcba9876543210", hours(23));  // may be an upload still running
  // The part after the prefix has 11 characters, two of them dashes, so age doesn't matter.
  put("docs/.pelmora-tmp-my-own-file", hours(100));      // no name of ours
  put("docs/report.txt", hours(100));
  put(".pelmora-trash/1-x/item", hours(100));
  // A link to a folder elsewhere is never entered, nor a leftover-named link removed.
  support::FilesTmp outside;
  std::ofstream(outside.root() / ".pelmora-tmp-00000000000000aa") << "not ours to touch";
  setAge(AT_FDCWD, (outside.root() / ".pelmora-tmp-00000000000000aa").string(), hours(100));
  fs::create_directory_symlink(outside.root(), storage() / "out");
  // This link has a valid leftover name and is old enough, so only its not being a regular file
  // keeps it.
  fs::create_symlink(outside.root() / ".pelmora-tmp-00000000000000aa", storage() / ".pelmora-tmp-00000000000000bb");
  setAge(AT_FDCWD, (storage() / ".pelmora-tmp-00000000000000bb").string(), hours(100));

  // The lookup finds no user for "nobody", so that account adds neither a run nor a failure.
  LeftoverResult r = sweep({"alice", "nobody"});
  EXPECT_EQ(r.removed, 2);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(ran_, std::vector<int64_t>{1000 * 100000 + 1000}) << "as the account, and only for known users";
  EXPECT_EQ(tree(), (std::set<std::string>{"docs", "docs/a", "docs/.pelmora-tmp-fedcba9876543210",
                                           "docs/.pelmora-tmp-my-own-file", "docs/report.txt", ".pelmora-trash",
                                           ".pelmora-trash/1-x", ".pelmora-trash/1-x/item", "out",
                                           ".pelmora-tmp-00000000000000bb"}));
  EXPECT_TRUE(fs::exists(outside.root() / ".pelmora-tmp-00000000000000aa"));
}

// The missing folder gives ENOENT on opening, which counts as nothing to remove.
TEST_F(LeftoversSweep, AnAccountWithoutStorageIsNoFailure) {
  fs::remove_all(storage());
  LeftoverResult r = sweep();
  EXPECT_EQ(r.removed, 0);
  EXPECT_TRUE(r.failures.empty());
}

// A tree far deeper than a path can name, with a leftover at the bottom.
TEST_F(LeftoversSweep, ATwentyThousandLevelTreeIsSweptWithFewDescriptors) {
  support::makeDeepTree(storage(), "deep", 20000);
  // A fatal assertion inside a helper only leaves that helper, so the test has to stop here
  // itself.
  ASSERT_FALSE(HasFatalFailure());
  {
    Fd cur(::open((storage() / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Steps down one folder at a time, as the path to the bottom is far over the system's limit.
    // The loop ends at the level that has no "d" below it.
    for (;;) {
      Fd next(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!next) break;
      cur = std::move(next);
    }
    Fd f(::openat(cur.get(), ".pelmora-tmp-0123456789abcdef", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(f);
    setAge(cur.get(), ".pelmora-tmp-0123456789abcdef", std::chrono::hours(30));
  }
  support::DescriptorPeak peak;
  LeftoverResult r = sweep();
  // The bound depends on OpenLevels and not on the depth, so one descriptor held per level would
  // break it.
  EXPECT_LT(peak.stop(), 2 * fsaccess::OpenLevels + 8);
  EXPECT_EQ(r.removed, 1);
  EXPECT_TRUE(r.failures.empty());
  // The sweep takes the file at the bottom and leaves all the folders standing.
  EXPECT_EQ(support::deepTreeShape(storage(), "deep").levels, 20000);
}

TEST_F(LeftoversSweep, AStopEndsTheSweep) {
  // At 30 hours this file would be removed by a sweep that ran.
  put(".pelmora-tmp-0123456789abcdef", std::chrono::hours(30));
  std::stop_source stop;
  // Requested before the call, so RemoveLeftovers leaves its loop before it looks up alice.
  stop.request_stop();
  EXPECT_EQ(sweep({"alice"}, stop.get_token()).removed, 0);
  EXPECT_TRUE(fs::exists(storage() / ".pelmora-tmp-0123456789abcdef"));
}

}  // namespace
}  // namespace pelmora::gateway
