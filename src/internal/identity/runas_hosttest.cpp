// RunAs on real threads as root: what the kernel makes of the switched
// identity (owners of new files, refused reads, ids back at 0, threads
// switched at the same time each keeping their own).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/identity/runas.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::identity {
namespace {

namespace fs = std::filesystem;

#define REQUIRE_ROOT() PELMORA_REQUIRE(::geteuid() == 0, "RunAs host tests need root")

// Ids no user or group of this machine has.
int64_t unusedId(int64_t from) {
  // An id counts as free only when it is neither a user nor a group, so the result can serve as
  // either. The search goes upwards and returns the first such id, from itself included.
  for (int64_t id = from;; id++)
    if (!::getpwuid(static_cast<uid_t>(id)) && !::getgrgid(static_cast<gid_t>(id))) return id;
}

// -1 is no valid id, so the kernel changes nothing and returns the calling thread's current one.
// Asking the kernel directly keeps these checks apart from setFS, which is under test.
long fsuid() { return ::syscall(SYS_setfsuid, -1); }
long fsgid() { return ::syscall(SYS_setfsgid, -1); }

class RunAsHost : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    uid_ = unusedId(42101);
    // Starting one above uid_ keeps the two ids different: if 42101 is free, gid_ is 42102 or
    // higher. A uid and gid swapped by mistake would then show up in the owner checks.
    gid_ = unusedId(uid_ + 1);
    // The account's own folder, as its storage would be.
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    // With mode 0700 and this owner, a thread switched to another account could not create files
    // here.
    ASSERT_EQ(::chown(dir_.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)), 0);
  }

  int64_t uid_ = 0, gid_ = 0;
  support::Scratch scratch_{"pelmora-runas"};
  // Initialised from scratch_, so it must stay declared after it.
  fs::path dir_ = scratch_.root();
};

TEST_F(RunAsHost, FilesMadeInsideBelongToTheAccountAndTheThreadIsRootAgain) {
  const fs::path file = dir_ / "made-inside";
  long uidInside = -2, gidInside = -2;
  auto s = RunAs(uid_, gid_, [&]() -> Status {
    uidInside = fsuid();
    gidInside = fsgid();
    // O_EXCL makes the open fail on an existing file, so the owner read below is the one given at
    // this creation.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("create: " + std::to_string(errno));
    ::close(fd);
    return ok();
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(uidInside, uid_);
  EXPECT_EQ(gidInside, gid_);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid_));
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(gid_));
  EXPECT_EQ(fsuid(), 0);
  EXPECT_EQ(fsgid(), 0);
  EXPECT_FALSE(ThreadRetired());
}

TEST_F(RunAsHost, RootsOwnFileCannotBeOpenedInside) {
  const fs::path secret = dir_ / "root-only";
  int fd = ::open(secret.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chown(secret.c_str(), 0, 0), 0);

  int err = 0;
  auto s = RunAs(uid_, gid_, [&]() -> Status {
    // The account may search its own folder, so the refusal comes from the file's 0600 mode.
    // Root's override of file permissions goes away while the file-system uid is not 0.
    int f = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    if (f >= 0) {
      ::close(f);
      return ok();
    }
    // Copied at once, before building the error can change errno.
    err = errno;
    return fail("open refused");
  });
  EXPECT_FALSE(s);
  EXPECT_EQ(err, EACCES);
  // Root reads it again afterwards.
  fd = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
  // Shows that the override came back together with uid 0.
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST_F(RunAsHost, RootIsRefusedWithoutRunningTheWork) {
  // Each pair has just one zero id, so the uid check and the gid check are each tested alone.
  for (auto [u, g] : {std::pair<int64_t, int64_t>{0, gid_}, {uid_, 0}}) {
    bool ran = false;
    auto s = RunAs(u, g, [&] {
      ran = true;
      return ok();
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "refusing to run as root or an invalid identity");
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(fsuid(), 0);
}

TEST_F(RunAsHost, ThreadsSwitchedAtOnceKeepTheirOwnIds) {
  // Two accounts' folders; each thread writes into its own while the other
  // is switched too, and root's threads stay root meanwhile.
  const int64_t uid2 = unusedId(gid_ + 1), gid2 = unusedId(uid2 + 1);
  // A sibling of the scratch folder, not inside it, hence the separate removal at the end.
  const fs::path dir2 = dir_.string() + "-second";
  ASSERT_EQ(::mkdir(dir2.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir2.c_str(), static_cast<uid_t>(uid2), static_cast<gid_t>(gid2)), 0);

  std::atomic<int> inside{0};
  auto worker = [&](int64_t u, int64_t g, fs::path where, Status* out) {
    *out = RunAs(u, g, [&]() -> Status {
      // Each thread counts itself in after its switch and then waits for the other, so both
      // identities are held at once before the first file is made.
      inside++;
      while (inside.load() < 2) std::this_thread::yield();
      for (int i = 0; i < 20; i++) {
        const fs::path f = where / ("f" + std::to_string(i));
        int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fail("create " + f.string() + ": " + std::to_string(errno));
        ::close(fd);
      }
      return ok();
    });
  };
  Status a, b;
  std::thread t1(worker, uid_, gid_, dir_, &a);
  std::thread t2(worker, uid2, gid2, dir2, &b);
  while (inside.load() < 2) std::this_thread::yield();
  // The count reached 2, so both workers have switched by now, yet this thread still reads 0.
  EXPECT_EQ(fsuid(), 0);
  t1.join();
  t2.join();
  // The results are read only after both joins, when no worker can still be writing them. Success
  // also means that each folder holds its 20 files, so the loops below have entries to check.
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();

  for (const auto& [where, u, g] : {std::tuple{dir_, uid_, gid_}, std::tuple{dir2, uid2, gid2}}) {
    for (const auto& e : fs::directory_iterator(where)) {
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, static_cast<uid_t>(u)) << e.path();
      EXPECT_EQ(st.st_gid, static_cast<gid_t>(g)) << e.path();
    }
  }
  std::error_code ec;
  fs::remove_all(dir2, ec);
}

}  // namespace
}  // namespace pelmora::identity
