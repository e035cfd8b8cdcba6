#include "internal/fsaccess/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/fd.h"
#include "internal/fsaccess/errors.h"

namespace pelmora::fsaccess {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Folders deeper than this above the one being read give their descriptors
// back, so a tree of any depth fits the process's descriptor limit; such a
// folder is read once more from its start when the walk comes back to it
// (everything removed meanwhile is gone, so the second pass sees only what
// is left).
constexpr size_t kOpenLevels = 64;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

struct Level {
  std::string name;  // the folder's name inside its parent
  dev_t dev = 0;
  ino_t ino = 0;
  Fd fd;             // what entries are removed through; invalid while given back
  DirStream stream;  // the one pass over the folder, on a descriptor of its own
  bool rescanned = false;
};

class Walk {
 public:
  Walk(int dirfd, const std::string& name, std::string_view shown) : top_(dirfd), name_(name), shown_(shown) {}

  Status run() {
    Fd fd(::openat(top_, name_.c_str(), kDirFlags));
    if (!fd) {
      if (errno == ENOENT) return ok();
      if (errno == ENOTDIR || errno == ELOOP) {
        // Swapped for a file or link since it was looked at: the entry itself goes.
        if (::unlinkat(top_, name_.c_str(), 0) == 0 || errno == ENOENT) return ok();
      }
      return fail(sysError("unlinkat", shown_, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", shown_, errno));
    stack_.push_back(Level{name_, st.st_dev, st.st_ino, std::move(fd), nullptr, false});

    while (!stack_.empty()) {
      Level& cur = stack_.back();
      if (!cur.stream) {
        if (auto s = openStream(cur); !s) return s;
      }
      errno = 0;
      struct dirent* de = ::readdir(cur.stream.get());
      if (!de) {
        if (errno != 0) return fail(sysError("readdirent", shownPath(""), errno));
        if (auto s = finish(); !s) return s;
        continue;
      }
      const char* n = de->d_name;
      if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
      if (auto s = entry(cur, n, de->d_type); !s) return s;
    }
    return ok();
  }

 private:
  std::string shownPath(std::string_view leaf) const {
    std::string p(shown_);
    for (size_t i = 1; i < stack_.size(); i++) p += "/" + stack_[i].name;
    if (!leaf.empty()) p += "/" + std::string(leaf);
    return p;
  }

  Status openStream(Level& l) {
    // A descriptor of its own, so the stream's position never moves the
    // one entries are removed through.
    Fd own(::openat(l.fd.get(), ".", kDirFlags));
    if (!own) return fail(sysError("open", shownPath(""), errno));
    DIR* d = ::fdopendir(own.get());
    if (!d) return fail(sysError("open", shownPath(""), errno));
    own.release();
    l.stream.reset(d);
    return ok();
  }

  // One entry of the folder being read: a file or link goes at once, a
  // folder is entered.
  Status entry(Level& cur, const char* n, unsigned char type) {
    bool isDir = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(cur.fd.get(), n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return ok();
        return fail(sysError("lstat", shownPath(n), errno));
      }
      isDir = S_ISDIR(st.st_mode);
    }
    if (!isDir) {
      if (::unlinkat(cur.fd.get(), n, 0) == 0 || errno == ENOENT) return ok();
      if (errno != EISDIR) return fail(sysError("unlinkat", shownPath(n), errno));
    }
    Fd child(::openat(cur.fd.get(), n, kDirFlags));
    if (!child) {
      int e = errno;
      if (e == ENOENT) return ok();
      if ((e == ENOTDIR || e == ELOOP) && (::unlinkat(cur.fd.get(), n, 0) == 0 || errno == ENOENT)) return ok();
      return fail(sysError("unlinkat", shownPath(n), e));
    }
    struct stat cst {};
    if (::fstat(child.get(), &cst) != 0) return fail(sysError("stat", shownPath(n), errno));
    // Never walk into another mounted file system (an unlocked vault, a
    // bind mount): what lies there is not part of this tree.
    if (cst.st_dev != stack_.front().dev)
      return fail("remove " + shownPath(n) + ": another file system is mounted there");
    stack_.push_back(Level{n, cst.st_dev, cst.st_ino, std::move(child), nullptr, false});
    if (stack_.size() > kOpenLevels + 1) {
      Level& far = stack_[stack_.size() - 2 - kOpenLevels];
      far.stream.reset();
      far.fd.reset();
    }
    return ok();
  }

  // The folder on top has been read to its end: it goes, or is read again
  // once when something was added (or passed over) meanwhile.
  Status finish() {
    Level& cur = stack_.back();
    cur.stream.reset();
    int parentFd = top_;
    // The path is named only on failure: built for every folder, it made a
    // removal cost the square of the tree's depth (minutes for a tree a
    // customer can make).
    if (stack_.size() > 1) {
      Level& parent = stack_[stack_.size() - 2];
      if (!parent.fd) {
        if (auto s = reopenParent(cur, parent); !s) return s;
      }
      parentFd = parent.fd.get();
    }
    if (::unlinkat(parentFd, cur.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      if (errno == ENOTEMPTY && !cur.rescanned) {
        cur.rescanned = true;
        return ok();
      }
      const int err = errno;
      return fail(sysError("unlinkat", shownPath(""), err));
    }
    stack_.pop_back();
    return ok();
  }

  // Climbs back by "..", and makes sure it is still the folder we came from
  // (the tree may have been moved meanwhile).
  Status reopenParent(const Level& cur, Level& parent) {
    Fd up(::openat(cur.fd.get(), "..", kDirFlags));
    if (!up) return fail(sysError("open", shownPath(".."), errno));
    struct stat st {};
    if (::fstat(up.get(), &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino)
      return fail("remove " + shownPath("") + ": the folder was moved during the removal");
    parent.fd = std::move(up);
    return ok();
  }

  int top_;
  const std::string& name_;
  std::string_view shown_;
  std::vector<Level> stack_;
};

}  // namespace

Status removeAllAt(int dirfd, const std::string& name, std::string_view shown) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return fail(sysError("lstat", shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return ok();
    if (errno != EISDIR) return fail(sysError("unlinkat", shown, errno));
  }
  return Walk(dirfd, name, shown).run();
}

}  // namespace pelmora::fsaccess
