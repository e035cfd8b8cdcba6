#include "core/file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

class ReadWholeFile : public testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& data) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  support::Scratch scratch_{"pelmora-file"};
  fs::path dir_ = scratch_.root();
};

TEST_F(ReadWholeFile, ReadsEveryByte) {
  // Larger than one read, with NUL bytes, and an empty file.
  std::string data(100000, 'x');
  data[5] = '\0';
  data.back() = '\n';
  EXPECT_EQ(readWholeFile(write("big", data)), data);
  EXPECT_EQ(readWholeFile(write("empty", "")), "");
}

TEST_F(ReadWholeFile, FailuresKeepTheirErrno) {
  auto missing = readWholeFile((dir_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, ENOENT);
  EXPECT_EQ(missing.error().message, "open " + (dir_ / "nope").string() + ": no such file or directory");
  EXPECT_EQ(missing.error().error().message(), missing.error().message);

  auto folder = readWholeFile(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().err, EISDIR);
  EXPECT_EQ(folder.error().message, "read " + dir_.string() + ": is a directory");

  if (::geteuid() != 0) {  // root reads a 0000 file all the same
    const std::string locked = write("locked", "secret");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    auto denied = readWholeFile(locked);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().err, EACCES);
  }
}

// A file past the limit is refused, never handed back cut short.
TEST_F(ReadWholeFile, RefusesAFileOverTheLimit) {
  const std::string p = write("f", std::string(40000, 'a'));
  EXPECT_EQ(readWholeFile(p, 40000).value_or("?").size(), 40000u);
  auto over = readWholeFile(p, 39999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().err, EFBIG);
  auto tiny = readWholeFile(p, 0);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().err, EFBIG);
}

using ReplaceFile = ReadWholeFile;

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ReplaceFile, ANewFileGetsTheGivenModeAndAnOldOneKeepsItsModeAndOwner) {
  const std::string fresh = (dir_ / "fresh").string();
  ASSERT_TRUE(replaceFile(fresh, "one\n", {.newMode = 0600}));
  EXPECT_EQ(readWholeFile(fresh), "one\n");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string old = write("old", "before");
  ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(old.c_str(), 65534, 65534), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(old.c_str(), &before), 0);
  ASSERT_TRUE(replaceFile(old, "after", {.newMode = 0600}));
  EXPECT_EQ(readWholeFile(old), "after");
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(st.st_ino, before.st_ino);  // a new file, renamed over
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"fresh", "old"}));
}

// A link named as the path is replaced by the file; its target is untouched.
TEST_F(ReplaceFile, ReplacesALinkNotItsTarget) {
  const std::string target = write("target", "kept");
  const std::string link = (dir_ / "link").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(replaceFile(link, "new", {.newMode = 0644}));
  EXPECT_EQ(readWholeFile(target), "kept");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(readWholeFile(link), "new");
}

// followLink, for a configuration file the operator keeps as a link: the
// file it leads to (through a chain of links, a relative one included) is
// written beside itself and renamed over, with its mode, and the links stay.
TEST_F(ReplaceFile, FollowingALinkWritesTheFileItLeadsToAndKeepsTheLink) {
  fs::create_directories(dir_ / "real");
  const std::string target = write("real/smb.conf", "before");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  const std::string middle = (dir_ / "middle").string(), link = (dir_ / "link").string();
  ASSERT_EQ(::symlink("real/smb.conf", middle.c_str()), 0);
  ASSERT_EQ(::symlink(middle.c_str(), link.c_str()), 0);

  ASSERT_TRUE(replaceFile(link, "after", {.newMode = 0600, .followLink = true}));
  EXPECT_EQ(fs::read_symlink(link), middle);
  EXPECT_EQ(fs::read_symlink(middle), "real/smb.conf");
  EXPECT_EQ(readWholeFile(target), "after");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(st.st_ino, before.st_ino);
  EXPECT_EQ(namesIn(dir_ / "real"), std::vector<std::string>{"smb.conf"});
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"link", "middle", "real"}));

  // Without a link there is nothing to follow: a file as before, a new one
  // with the given mode.
  const std::string plain = write("plain", "x");
  ASSERT_TRUE(replaceFile(plain, "y", {.followLink = true}));
  EXPECT_EQ(readWholeFile(plain), "y");
  const std::string fresh = (dir_ / "fresh").string();
  ASSERT_TRUE(replaceFile(fresh, "z", {.newMode = 0600, .followLink = true}));
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ReplaceFile, FollowingALinkRefusesOneThatLeadsToNoRegularFile) {
  fs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string to;
    int err;
    std::string says;
  };
  const Case cases[] = {
      {"dangling", (dir_ / "gone").string(), ENOENT, "no such file or directory"},
      {"to-folder", (dir_ / "folder").string(), EISDIR,
       "leads to " + (dir_ / "folder").string() + ", which is not a regular file"},
      {"to-fifo", (dir_ / "fifo").string(), EINVAL,
       "leads to " + (dir_ / "fifo").string() + ", which is not a regular file"},
      {"loop", (dir_ / "loop").string(), ELOOP, "too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    const std::string link = (dir_ / c.name).string();
    ASSERT_EQ(::symlink(c.to.c_str(), link.c_str()), 0) << c.name;
    auto r = replaceFile(link, "new", {.followLink = true});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().err, c.err) << c.name;
    EXPECT_EQ(r.error().message, "follow " + link + ": " + c.says) << c.name;
    EXPECT_EQ(fs::read_symlink(link), c.to) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"dangling", "fifo", "folder", "loop", "to-fifo", "to-folder"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
}

// A write that fails part way (here past the file-size limit) leaves the old
// bytes in place and no temporary file beside them.
TEST_F(ReplaceFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string old = write("conf", "the old text");
  std::string failure;
  std::thread([&] {
    // The limit is the process's; a thread of its own keeps the window short.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto prev = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = replaceFile(old, std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, prev);
    if (!r) failure = r.error().message;
  }).join();
  EXPECT_NE(failure.find("write "), std::string::npos) << failure;
  EXPECT_EQ(readWholeFile(old), "the old text");
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"conf"}));

  auto noFolder = replaceFile((dir_ / "missing" / "f").string(), "x");
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().err, ENOENT);
}

// A staged file is tried under its temporary name: the target keeps its old
// bytes until the commit, and a staged file dropped uncommitted leaves
// nothing beside the target.
TEST_F(ReplaceFile, AStagedFileReplacesOnlyOnCommit) {
  const std::string conf = write("conf", "old");
  ASSERT_EQ(::chmod(conf.c_str(), 0640), 0);
  {
    auto staged = stageFile(conf, "tried", {.newMode = 0600});
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(fs::path(staged->tempPath()).parent_path(), dir_);
    EXPECT_EQ(readWholeFile(staged->tempPath()), "tried");
    struct stat st {};
    ASSERT_EQ(::stat(staged->tempPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readWholeFile(conf), "old");
  }
  EXPECT_EQ(readWholeFile(conf), "old");
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"conf"}));

  auto staged = stageFile(conf, "new", {});
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(readWholeFile(conf), "new");
  EXPECT_FALSE(staged->commit());  // once only
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"conf"}));
}

TEST_F(ReplaceFile, ReplaceWithLinkPutsALinkOverAFileOrALink) {
  const std::string site = write("site", "file");
  ASSERT_TRUE(replaceWithLink(site, "/elsewhere/one"));
  EXPECT_EQ(fs::read_symlink(site), "/elsewhere/one");
  ASSERT_TRUE(replaceWithLink(site, "two"));  // a link is replaced itself
  EXPECT_EQ(fs::read_symlink(site), "two");
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"site"}));

  // A folder where the link belongs is refused and nothing is left beside it.
  fs::create_directory(dir_ / "folder");
  auto refused = replaceWithLink((dir_ / "folder").string(), "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, "rename");
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"folder", "site"}));
}

TEST_F(ReplaceFile, ALockHeldElsewhereAnswersAsTheWaitSays) {
  const std::string path = (dir_ / "run.lock").string();
  auto held = lockFile(path, LockWait::once());
  ASSERT_TRUE(held);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto once = lockFile(path, LockWait::once());
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().step, LockFailure::Step::Held);

  const auto start = std::chrono::steady_clock::now();
  auto bounded = lockFile(path, LockWait::upTo(std::chrono::milliseconds(60), std::chrono::milliseconds(10)));
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().step, LockFailure::Step::Held);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));

  // A lock that waits takes it once the holder lets go.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held->reset();
  });
  auto waited = lockFile(path, LockWait::forever());
  release.join();
  EXPECT_TRUE(waited);
  auto within = lockFile(path, LockWait::upTo(std::chrono::seconds(5)));
  EXPECT_FALSE(within);
  waited->reset();
  EXPECT_TRUE(lockFile(path, LockWait::upTo(std::chrono::seconds(5))));

  // What cannot be opened fails at the open, with its errno.
  const std::string link = (dir_ / "link.lock").string();
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  struct Case {
    std::expected<Fd, LockFailure> got;
    int err;
  } cases[] = {
      {lockFile(link, LockWait::once()), ELOOP},
      {lockFile((dir_ / "missing/run.lock").string(), LockWait::once()), ENOENT},
      {lockFolder((dir_ / "missing").string(), LockWait::forever()), ENOENT},
      {lockFolder(path, LockWait::forever()), ENOTDIR},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().step, LockFailure::Step::Open);
    EXPECT_EQ(c.got.error().err, c.err);
  }
  EXPECT_TRUE(lockFolder(dir_.string(), LockWait::once()));
}

}  // namespace
}  // namespace pelmora
