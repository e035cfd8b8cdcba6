/*
 * Walks a folder tree through open descriptors, one name at a time and without following links.
 * FolderStack holds the way from the top to the current folder as levels; walkTree moves it and
 * keeps one sorted listing per folder beside it, so the two grow and shrink together. The
 * visitor's callbacks see the stack at the folder that holds the entry. folderBeneath and
 * liesWithin go the other way, climbing ".." and comparing device and inode.
 */
#include "internal/fsaccess/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/path.h"

namespace pelmora::fsaccess {

namespace {

constexpr int kWalkDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct WalkDirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Works on a duplicate, so the caller keeps dirfd and still has to close it. The first level has
// an empty name because top_ stands for it in shown().
Result<FolderStack> FolderStack::at(int dirfd, std::string shown, bool sameDevice) {
  Fd own(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!own) return fail(sysError("open", shown, errno));
  struct stat st {};
  if (::fstat(own.get(), &st) != 0) return fail(sysError("stat", shown, errno));
  if (!S_ISDIR(st.st_mode)) return fail(sysError("open", shown, ENOTDIR));
  FolderStack s;
  s.top_ = std::move(shown);
  s.sameDevice_ = sameDevice;
  s.levels_.push_back(Level{"", st.st_dev, st.st_ino, std::move(own)});
  return s;
}

std::string FolderStack::shown(std::string_view leaf) const {
  std::string p = top_;
  for (size_t i = 1; i < levels_.size(); i++) p += "/" + levels_[i].name;
  if (!leaf.empty()) p += "/" + std::string(leaf);
  return p;
}

Status FolderStack::enter(const std::string& name) {
  Fd child(::openat(fd(), name.c_str(), kWalkDirFlags));
  if (!child) return fail(sysError("open", shown(name), errno));
  struct stat st {};
  if (::fstat(child.get(), &st) != 0) return fail(sysError("stat", shown(name), errno));
  // Compared with the top's device, so a mount point below it is refused with EXDEV.
  if (sameDevice_ && st.st_dev != levels_.front().dev) return fail(sysError("open", shown(name), EXDEV));
  levels_.push_back(Level{name, st.st_dev, st.st_ino, std::move(child)});
  // Only the newest OpenLevels levels stay open, so depth does not use up descriptors. If it were
  // 4, entering a fifth level would close index 0; its dev and ino stay for leave() to check.
  if (levels_.size() > OpenLevels) levels_[levels_.size() - 1 - OpenLevels].fd.reset();
  return ok();
}

Status FolderStack::leave() {
  if (levels_.size() < 2) return fail("leave " + top_ + ": the walk is at its top");
  Level& parent = levels_[levels_.size() - 2];
  if (!parent.fd) {
    Fd up(::openat(fd(), "..", kWalkDirFlags));
    if (!up) return fail(sysError("open", shown(".."), errno));
    struct stat st {};
    if (::fstat(up.get(), &st) != 0) return fail(sysError("stat", shown(".."), errno));
    // ".." of a folder moved meanwhile leads to its new parent, where the names still to be
    // visited would mean other files.
    if (st.st_dev != parent.dev || st.st_ino != parent.ino)
      return fail("walk " + shown() + ": the folder was moved during the walk");
    parent.fd = std::move(up);
  }
  // Dropped only once the parent is open, so a failed leave() keeps the stack as it was.
  levels_.pop_back();
  return ok();
}

namespace {

// The entries of the open folder into out; the failed step and its errno,
// or 0. Paths are named by the caller only on failure: building one at
// every level of a deep tree would cost the square of its depth.
int readFolder(int dirfd, std::vector<FolderEntry>& out, const char*& op) {
  op = "open";
  // A duplicate would share its offset with dirfd, and a second listing would start where the
  // first ended.
  Fd own(::openat(dirfd, ".", kWalkDirFlags));  // a stream position of its own
  if (!own) return errno;
  std::unique_ptr<DIR, WalkDirCloser> d(::fdopendir(own.get()));
  if (!d) return errno;
  // The DIR owns the descriptor from here; before this, a failed fdopendir leaves it to own to
  // close.
  own.release();
  op = "readdirent";
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* de = ::readdir(d.get());
    if (!de) {
      if (errno != 0) return errno;
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    FolderEntry e{de->d_name, de->d_type};
    // Some file systems give no type, so it is asked for here. Pipes, sockets and devices come
    // this way too and end as DT_UNKNOWN.
    if (e.type != DT_DIR && e.type != DT_REG && e.type != DT_LNK) {
      struct stat st {};
      if (::fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      e.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return 0;
}

}  // namespace

Result<std::vector<FolderEntry>> listFolder(int dirfd, std::string_view shown) {
  std::vector<FolderEntry> out;
  const char* op = "";
  if (int err = readFolder(dirfd, out, op)) return fail(sysError(op, shown, err));
  return out;
}

// Starts at the stack's current folder and, on success, ends there again. A failure stops the walk
// at once and leaves the stack where it happened.
Status walkTree(FolderStack& stack, const TreeVisitor& visit) {
  // One listing per folder on the way down, kept until the folder is left.
  struct Frame {
    std::vector<FolderEntry> entries;
    size_t next = 0;
  };
  std::vector<Frame> frames;
  auto list = [&]() -> Status {
    Frame f;
    const char* op = "";
    if (int err = readFolder(stack.fd(), f.entries, op)) return fail(sysError(op, stack.shown(), err));
    frames.push_back(std::move(f));
    return ok();
  };
  if (auto s = list(); !s) return s;
  for (;;) {
    // Fetched anew each round, since list() may grow frames and move its elements.
    Frame& f = frames.back();
    if (f.next == f.entries.size()) {
      if (frames.size() == 1) return ok();
      frames.pop_back();
      const std::string name = stack.name();
      if (auto s = stack.leave(); !s) return s;
      if (visit.left) {
        if (auto s = visit.left(stack, name); !s) return s;
      }
      continue;
    }
    const FolderEntry e = f.entries[f.next++];
    if (e.type != DT_DIR) {
      if (visit.entry) {
        if (auto s = visit.entry(stack, e); !s) return s;
      }
      continue;
    }
    if (visit.enter) {
      auto go = visit.enter(stack, e);
      if (!go) return fail(go.error());
      if (!*go) continue;
    }
    if (auto s = stack.enter(e.name); !s) {
      const int err = errnoOf(s.error());
      // The entry went away or is no folder any more since it was listed, so it is passed over,
      // and left is not called for it. Other failures end the walk.
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;
      return s;
    }
    if (auto s = list(); !s) return s;
  }
}

// Climbs from inner until it meets outer (true) or top (false). outer is compared first, so a
// folder counts as beneath itself, even when it is the top. inner has to be a folder, as ".." is
// opened from it.
Result<bool> folderBeneath(int inner, int outer, int top) {
  struct stat o {}, t {};
  if (::fstat(outer, &o) != 0 || ::fstat(top, &t) != 0) return fail(sysError("stat", "", errno));
  Fd cur(::fcntl(inner, F_DUPFD_CLOEXEC, 0));
  if (!cur) return fail(sysError("open", "", errno));
  for (;;) {
    struct stat c {};
    if (::fstat(cur.get(), &c) != 0) return fail(sysError("stat", "", errno));
    if (c.st_dev == o.st_dev && c.st_ino == o.st_ino) return true;
    if (c.st_dev == t.st_dev && c.st_ino == t.st_ino) return false;
    Fd up(::openat(cur.get(), "..", kWalkDirFlags));
    if (!up) return fail(sysError("open", "..", errno));
    struct stat u {};
    if (::fstat(up.get(), &u) != 0) return fail(sysError("stat", "..", errno));
    if (u.st_dev == c.st_dev && u.st_ino == c.st_ino) return false;  // the file system's root
    cur = std::move(up);
  }
}

// path need not exist: for a missing "a/b/c" the nearest parent that opens is tested, trying
// "a/b", then "a", then ".".
Result<bool> liesWithin(const Space& sp, std::string_view folder, std::string_view path) {
  auto outer = sp.Open(folder);
  if (!outer) return fail(outer.error());
  auto top = sp.Open(".");
  if (!top) return fail(top.error());
  std::string at = cleanName(path);
  for (;;) {
    auto inner = sp.Open(at);
    if (inner) return folderBeneath(inner->fd(), outer->fd(), top->fd());
    // Only a missing name moves up. "." has no parent to try, so without its check a missing top
    // would loop forever.
    if (!isNotExist(inner.error()) || at == ".") return fail(inner.error());
    const size_t slash = at.rfind('/');
    at = slash == std::string::npos ? "." : at.substr(0, slash);
  }
}

}  // namespace pelmora::fsaccess
