// Folder trees deeper than any path can name, made the way a customer makes
// them (mkdir and rename by paths under 4,096 bytes, as any SFTP, WebDAV or
// FTP client can), and a count of the descriptors a walk holds meanwhile.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "internal/fsaccess/remove_tree.h"

namespace pelmora::support {

// Makes dir/name/d/d/.../d, `levels` folders deep below dir/name, in chunks
// of folders made by path and renamed beneath each other; with leaf, a file
// of that content at the bottom (called "leaf.txt").
inline void makeDeepTree(const std::filesystem::path& dir, const std::string& name, int levels,
                         const std::string* leaf = nullptr) {
  constexpr int kChunk = 1000;  // "d/" a thousand times: 2,000 bytes a path
  const std::string top = (dir / name).string();
  const std::string scratch = (dir / ".deep-scratch").string();
  int made = 0;
  while (made < levels) {
    const int n = std::min(kChunk, levels - made);
    std::string p = made == 0 ? top : scratch;
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
    for (int i = 1; i < n; i++) {
      p += "/d";
      ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << "level " << made + i;
    }
    if (made == 0) {
      if (leaf) {
        Fd f(::open((p + "/leaf.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(f);
        ASSERT_EQ(::write(f.get(), leaf->data(), leaf->size()), ssize_t(leaf->size()));
      }
    } else {
      // The tree so far goes to the bottom of the new chunk, which becomes the top.
      ASSERT_EQ(::rename(top.c_str(), (p + "/d").c_str()), 0);
      ASSERT_EQ(::rename(scratch.c_str(), top.c_str()), 0);
    }
    made += n;
  }
}

// How deep the chain of single folders below dir/name goes, and whether
// leaf.txt lies at its bottom (read by descriptors: no path names it); with
// removeLeaf, the leaf is removed after it was seen.
struct DeepTreeShape {
  int levels = 0;
  bool leaf = false;
};
inline DeepTreeShape deepTreeShape(const std::filesystem::path& dir, const std::string& name,
                                   bool removeLeaf = false) {
  DeepTreeShape out;
  Fd cur(::open((dir / name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!cur) return out;
  out.levels = 1;
  for (;;) {
    Fd next(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) break;
    cur = std::move(next);
    out.levels++;
  }
  struct stat st {};
  out.leaf = ::fstatat(cur.get(), "leaf.txt", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  if (out.leaf && removeLeaf) {
    EXPECT_EQ(::unlinkat(cur.get(), "leaf.txt", 0), 0);
  }
  return out;
}

// Removes such a tree (std::filesystem::remove_all names entries by paths,
// which fail past 4,096 bytes).
inline void removeDeepTree(const std::filesystem::path& dir, const std::string& name) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) {
    EXPECT_TRUE(fsaccess::removeAllAt(d.get(), name, (dir / name).string()));
  }
}

inline size_t openDescriptors() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    n++;
  return n;
}

// The most descriptors the process held while it lived, sampled on a
// thread of its own.
class DescriptorPeak {
 public:
  DescriptorPeak() : base_(openDescriptors()), peak_(base_), thread_([this] {
    while (!stop_.load()) {
      const size_t n = openDescriptors();
      if (n > peak_.load()) peak_.store(n);
      std::this_thread::yield();
    }
  }) {}
  ~DescriptorPeak() { stop(); }
  DescriptorPeak(const DescriptorPeak&) = delete;
  DescriptorPeak& operator=(const DescriptorPeak&) = delete;

  // The most seen above the count at the start.
  size_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load() > base_ ? peak_.load() - base_ : 0;
  }

 private:
  size_t base_;
  std::atomic<size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pelmora::support
