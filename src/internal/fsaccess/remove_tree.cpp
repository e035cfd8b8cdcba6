#include "internal/fsaccess/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/fsaccess/errors.h"

namespace pelmora::fsaccess {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Level {
  std::string name;  // the folder's name inside its parent
  dev_t dev;
  ino_t ino;
};

std::string shownPath(std::string_view top, const std::vector<Level>& stack, std::string_view leaf) {
  std::string p(top);
  for (size_t i = 1; i < stack.size(); i++) p += "/" + stack[i].name;
  if (!leaf.empty()) p += "/" + std::string(leaf);
  return p;
}

// Unlinks every non-folder entry of fd and gives back the name of the first
// sub-folder met, if any; the caller descends into it and comes back later.
Result<std::optional<std::string>> clearFiles(int fd, std::string_view top, const std::vector<Level>& stack) {
  // A fresh open file description for every pass, so each pass reads the
  // folder from its start.
  int lfd = ::openat(fd, ".", kDirFlags);
  if (lfd < 0) return fail(sysError("open", shownPath(top, stack, ""), errno));
  DIR* d = ::fdopendir(lfd);
  if (!d) {
    int e = errno;
    ::close(lfd);
    return fail(sysError("open", shownPath(top, stack, ""), e));
  }
  std::optional<std::string> sub;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) {
        int e = errno;
        ::closedir(d);
        return fail(sysError("readdirent", shownPath(top, stack, ""), e));
      }
      break;
    }
    const char* n = de->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    bool isDir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        int e = errno;
        ::closedir(d);
        return fail(sysError("lstat", shownPath(top, stack, n), e));
      }
      isDir = S_ISDIR(st.st_mode);
    }
    if (!isDir) {
      if (::unlinkat(fd, n, 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) {
        int e = errno;
        ::closedir(d);
        return fail(sysError("unlinkat", shownPath(top, stack, n), e));
      }
    }
    sub = n;
    break;
  }
  ::closedir(d);
  return sub;
}

Status removeTree(int dirfd, const std::string& name, std::string_view shown) {
  int fd = ::openat(dirfd, name.c_str(), kDirFlags);
  if (fd < 0) {
    if (errno == ENOENT) return ok();
    if (errno == ENOTDIR || errno == ELOOP) {
      // Swapped for a file or link since it was looked at: the entry itself goes.
      if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return ok();
    }
    return fail(sysError("unlinkat", shown, errno));
  }
  std::vector<Level> stack;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("stat", shown, e));
  }
  stack.push_back({name, st.st_dev, st.st_ino});

  for (;;) {
    auto sub = clearFiles(fd, shown, stack);
    if (!sub) {
      ::close(fd);
      return fail(sub.error());
    }
    if (*sub) {
      const std::string& n = **sub;
      int child = ::openat(fd, n.c_str(), kDirFlags);
      if (child < 0) {
        int e = errno;
        if (e == ENOENT) continue;
        if ((e == ENOTDIR || e == ELOOP) && (::unlinkat(fd, n.c_str(), 0) == 0 || errno == ENOENT)) continue;
        ::close(fd);
        return fail(sysError("unlinkat", shownPath(shown, stack, n), e));
      }
      struct stat cst {};
      if (::fstat(child, &cst) != 0) {
        int e = errno;
        ::close(child);
        ::close(fd);
        return fail(sysError("stat", shownPath(shown, stack, n), e));
      }
      // Never walk into another mounted file system (an unlocked vault, a
      // bind mount): what lies there is not part of this tree.
      if (cst.st_dev != stack.front().dev) {
        ::close(child);
        ::close(fd);
        return fail("remove " + shownPath(shown, stack, n) + ": another file system is mounted there");
      }
      stack.push_back({n, cst.st_dev, cst.st_ino});
      ::close(fd);
      fd = child;
      continue;
    }

    // fd is empty: remove it from its parent.
    if (stack.size() == 1) {
      ::close(fd);
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return fail(sysError("unlinkat", shown, errno));
      return ok();
    }
    // Climb back by "..", and make sure it is still the folder we came from
    // (the tree may have been moved meanwhile).
    int up = ::openat(fd, "..", kDirFlags);
    if (up < 0) {
      int e = errno;
      ::close(fd);
      return fail(sysError("open", shownPath(shown, stack, ".."), e));
    }
    struct stat ust {};
    const Level& parent = stack[stack.size() - 2];
    if (::fstat(up, &ust) != 0 || ust.st_dev != parent.dev || ust.st_ino != parent.ino) {
      ::close(up);
      ::close(fd);
      return fail("remove " + shownPath(shown, stack, "") + ": the folder was moved during the removal");
    }
    ::close(fd);
    fd = up;
    std::string child = stack.back().name;
    stack.pop_back();
    if (::unlinkat(fd, child.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      int e = errno;
      ::close(fd);
      return fail(sysError("unlinkat", shownPath(shown, stack, child), e));
    }
  }
}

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
  return removeTree(dirfd, name, shown);
}

}  // namespace pelmora::fsaccess
