#include "internal/fsaccess/space.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "core/fd.h"
#include "internal/fsaccess/remove_tree.h"
#include "internal/fsaccess/space_internal.h"

namespace pelmora::fsaccess {

namespace detail {

int kernelRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return ::renameat2(fromDir, from, toDir, to, flags);
}

thread_local RenameCall renameCall = kernelRename;

}  // namespace detail

namespace {

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
constexpr int kWriteFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

// A descriptor this file owns for the length of one operation.

// The failure of a confined look-up: EXDEV there means the name would leave
// the folder.
Error resolveError(std::string_view op, std::string_view name, int err) {
  if (err == EXDEV) {
    Error e = sysError(op, name, err);
    return rewrap(std::move(e), std::string(op) + " " + std::string(name) + ": " + ErrEscapes.text).mark(ErrEscapes);
  }
  return sysError(op, name, err);
}

// Also an EPERM, so a caller that knows only the errno classes answers it as
// "not permitted".
Error notRegular(const std::string& clean) {
  Error e = sysError("open", clean, EPERM);
  return rewrap(std::move(e), "open " + clean + ": " + ErrNotRegular.text).mark(ErrNotRegular);
}

// openat2 beneath root; -1 with errno set on failure.
int openBeneath(int root, const std::string& name, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = uint64_t(unsigned(flags | O_CLOEXEC));
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = kResolve;
  for (int attempt = 0;; attempt++) {
    long fd = ::syscall(SYS_openat2, root, name.c_str(), &how, sizeof how);
    if (fd >= 0) return int(fd);
    // EAGAIN: a rename raced with the look-up; the kernel asks us to retry.
    if ((errno == EINTR || errno == EAGAIN) && attempt < 64) continue;
    return -1;
  }
}

Result<Fd> resolve(int root, const std::string& name, int flags, mode_t mode, std::string_view op,
                   std::string_view shown) {
  int fd = openBeneath(root, name, flags, mode);
  if (fd < 0) return fail(resolveError(op, shown, errno));
  return Fd(fd);
}

std::string baseOf(const std::string& clean) {
  auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// The folder holding the last part of a cleaned name, and that last part.
struct Parent {
  Fd fd;
  std::string base;
};

Result<Parent> openParent(int root, const std::string& clean, std::string_view op) {
  auto slash = clean.rfind('/');
  if (slash == std::string::npos) return Parent{Fd::borrowed(root), clean};
  auto fd = resolve(root, clean.substr(0, slash), O_PATH | O_DIRECTORY, 0, op, clean);
  if (!fd) return fail(fd.error());
  return Parent{std::move(*fd), clean.substr(slash + 1)};
}

mode_t typeOf(unsigned char dt) {
  switch (dt) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// renameat2 with RENAME_NOREPLACE. A file system that cannot do it answers
// EINVAL; a file or link is then moved by a hard link (which never replaces
// either) and the removal of its old name, and a folder is refused.
Status moveNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to, const std::string& shown) {
  if (detail::renameCall(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  if (errno != EINVAL) return fail(sysError("rename", shown, errno));
  struct stat st {};
  if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sysError("rename", shown, errno));
  if (S_ISDIR(st.st_mode)) {
    Error e = sysError("rename", shown, EINVAL);
    return fail(rewrap(std::move(e), "rename " + shown + ": cannot move a folder without the risk of replacing"));
  }
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) return fail(sysError("rename", shown, errno));
  if (::unlinkat(fromDir, from.c_str(), 0) != 0) {
    int e = errno;
    // Two names for one file is no move: the new name goes again.
    ::unlinkat(toDir, to.c_str(), 0);
    return fail(sysError("rename", shown, e));
  }
  return ok();
}

}  // namespace

Reader stringReader(std::string_view data) {
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

Space::Space(Space&& o) noexcept : root_(o.root_), readOnly_(o.readOnly_), uid_(o.uid_), gid_(o.gid_) { o.root_ = -1; }

Space& Space::operator=(Space&& o) noexcept {
  if (this != &o) {
    if (root_ >= 0) ::close(root_);
    root_ = o.root_;
    readOnly_ = o.readOnly_;
    uid_ = o.uid_;
    gid_ = o.gid_;
    o.root_ = -1;
  }
  return *this;
}

Space::~Space() {
  if (root_ >= 0) ::close(root_);
}

Status Space::Close() {
  if (root_ < 0) return fail(sysError("close", "", EBADF));
  int fd = root_;
  root_ = -1;
  if (::close(fd) != 0) return fail(sysError("close", "", errno));
  return ok();
}

Result<Space> Open(const std::string& dir, bool readOnly, int uid, int gid) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", dir, errno));
  return Space(fd, readOnly, uid, gid);
}

Space Space::adopt(Fd dir, bool readOnly, int uid, int gid) { return Space(dir.release(), readOnly, uid, gid); }

Result<FileInfo> Space::Stat(std::string_view name) const {
  std::string clean = cleanName(name);
  auto fd = resolve(root_, clean, O_PATH, 0, "stat", clean);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(sysError("stat", clean, errno));
  return FileInfo::from(baseOf(clean), st);
}

Result<FileInfo> Space::Lstat(std::string_view name) const {
  std::string clean = cleanName(name);
  auto fd = resolve(root_, clean, O_PATH | O_NOFOLLOW, 0, "lstat", clean);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(sysError("lstat", clean, errno));
  return FileInfo::from(baseOf(clean), st);
}

Result<File> Space::Open(std::string_view name) const { return OpenFile(name, O_RDONLY, 0); }

Result<File> Space::OpenFile(std::string_view name, int flags, mode_t mode) const {
  if (readOnly_ && (flags & kWriteFlags)) return fail(Error(ErrReadOnly));
  std::string clean = cleanName(name);
  // O_NONBLOCK: opening a FIFO must never wait for its other end.
  int fd = openBeneath(root_, clean, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    int e = errno;
    // Only pipes, sockets and devices answer an open with ENXIO.
    if (e == ENXIO) return fail(notRegular(clean));
    return fail(resolveError("open", clean, e));
  }
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError("open", clean, errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(notRegular(clean));
  // F_SETFL changes only the status flags (O_APPEND, O_NONBLOCK, O_DIRECT,
  // O_NOATIME, O_ASYNC), and the open just set them from flags (all but
  // O_ASYNC, which open ignores): setting them from flags again, without
  // O_NONBLOCK, needs no F_GETFL first.
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags & ~(O_NONBLOCK | O_ASYNC)) != 0)
    return fail(sysError("open", clean, errno));
  if (flags & O_CREAT) {
    if (uid_ >= 0 && ::fchown(fd, uid_t(uid_), gid_t(gid_)) != 0) return fail(sysError("chown", clean, errno));
    // Made or changed after the stat: no stat goes with it.
    return File(guard.release(), clean);
  }
  return File(guard.release(), clean, st);
}

Result<std::vector<DirEntry>> Space::ReadDir(std::string_view name) const {
  std::vector<DirEntry> out;
  Status read = ForEachEntry(name, true, [&out](const DirEntryView& e) {
    DirEntry entry{.name = std::string(e.name), .type = e.type, .info = std::nullopt};
    if (e.info) entry.info = FileInfo::from(entry.name, *e.info);
    out.push_back(std::move(entry));
    return true;
  });
  if (!read) return fail(read.error());
  return out;
}

namespace {

// The entries of the folder open as fd, which the listing owns from here.
Status eachEntry(Fd fd, std::string_view shown, bool withInfo, const std::function<bool(const DirEntryView&)>& fn) {
  DIR* d = ::fdopendir(fd.get());
  if (!d) return fail(sysError("readdirent", shown, errno));
  fd.release();  // the DIR owns it now
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return fail(sysError("readdirent", shown, e));
      return ok();
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    DirEntryView entry{.name = de->d_name, .type = typeOf(de->d_type), .info = nullptr};
    struct stat st {};
    if ((withInfo || entry.type == 0) && ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.type = st.st_mode & S_IFMT;
      if (withInfo) entry.info = &st;
    }
    if (!fn(entry)) {
      ::closedir(d);
      return ok();
    }
  }
}

}  // namespace

Status Space::ForEachEntry(std::string_view name, bool withInfo,
                           const std::function<bool(const DirEntryView&)>& fn) const {
  std::string clean = cleanName(name);
  auto fd = resolve(root_, clean, O_RDONLY | O_DIRECTORY, 0, "open", clean);
  if (!fd) return fail(fd.error());
  return eachEntry(std::move(*fd), clean, withInfo, fn);
}

Status forEachEntryAt(int dirfd, std::string_view shown, bool withInfo,
                      const std::function<bool(const DirEntryView&)>& fn) {
  // A descriptor of its own: a directory stream moves its descriptor's
  // position, and the caller's stays where it was.
  Fd own(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return fail(sysError("open", shown, errno));
  return eachEntry(std::move(own), shown, withInfo, fn);
}

Status Space::Mkdir(std::string_view name, mode_t mode) const {
  if (readOnly_) return fail(Error(ErrReadOnly));
  std::string clean = cleanName(name);
  auto parent = openParent(root_, clean, "mkdir");
  if (!parent) return fail(parent.error());
  if (::mkdirat(parent->fd.get(), parent->base.c_str(), mode) != 0) return fail(sysError("mkdir", clean, errno));
  if (uid_ >= 0 &&
      ::fchownat(parent->fd.get(), parent->base.c_str(), uid_t(uid_), gid_t(gid_), AT_SYMLINK_NOFOLLOW) != 0)
    return fail(sysError("chown", clean, errno));
  return ok();
}

Status Space::MkdirAll(std::string_view name, mode_t mode, Levels owned) const {
  if (readOnly_) return fail(Error(ErrReadOnly));
  std::string clean = cleanName(name);
  if (clean == ".") return ok();
  Fd cur = Fd::borrowed(root_);
  size_t start = 0;
  for (;;) {
    size_t slash = clean.find('/', start);
    bool last = slash == std::string::npos;
    std::string prefix = last ? clean : clean.substr(0, slash);
    std::string part = clean.substr(start, (last ? clean.size() : slash) - start);
    int next = openBeneath(root_, prefix, O_PATH | O_DIRECTORY, 0);
    if (next < 0) {
      if (errno != ENOENT) return fail(resolveError("mkdir", prefix, errno));
      bool made = true;
      if (::mkdirat(cur.get(), part.c_str(), mode) != 0) {
        // Made by someone else meanwhile is as good as made by us, as long as
        // it is a folder (checked by the look-up below).
        if (errno != EEXIST) return fail(sysError("mkdir", prefix, errno));
        made = false;
      }
      const bool give = made && uid_ >= 0 && (last || owned == Levels::Every);
      if (give && ::fchownat(cur.get(), part.c_str(), uid_t(uid_), gid_t(gid_), AT_SYMLINK_NOFOLLOW) != 0)
        return fail(sysError("chown", prefix, errno));
      if (last && made) return ok();
      next = openBeneath(root_, prefix, O_PATH | O_DIRECTORY, 0);
      if (next < 0) return fail(resolveError("mkdir", prefix, errno));
    }
    cur = Fd(next);
    if (last) return ok();
    start = slash + 1;
  }
}

Result<int64_t> Space::Write(std::string_view name, std::string_view data, mode_t mode) const {
  return Write(name, stringReader(data), mode);
}

Result<int64_t> Space::Write(std::string_view name, const Reader& reader, mode_t mode) const {
  WriteOptions opt;
  opt.mode = mode;
  return Write(name, reader, opt);
}

Result<int64_t> Space::Write(std::string_view name, const Reader& reader, const WriteOptions& opt) const {
  if (readOnly_) return fail(Error(ErrReadOnly));
  std::string clean = cleanName(name);
  // The folder itself is no file to write.
  if (clean == ".") return fail(sysError("open", clean, EISDIR));
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return fail("write " + clean + ": no random bytes for the temporary name");
  auto parent = openParent(root_, clean, "open");
  if (!parent) return fail(parent.error());
  const int pfd = parent->fd.get();
  const char* base = parent->base.c_str();
  if (opt.noReplace) {
    // Refused before the body is read; the rename below still never
    // replaces what appears meanwhile.
    struct stat st {};
    if (::fstatat(pfd, base, &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(sysError("open", clean, EEXIST));
    if (errno != ENOENT) return fail(sysError("open", clean, errno));
  }
  std::string tmp = std::string(TempPrefix) + hex(rnd, sizeof rnd);
  std::string dir = clean.find('/') == std::string::npos ? "" : clean.substr(0, clean.rfind('/') + 1);
  std::string shownTmp = dir + tmp;

  // 0600 until the content is complete: nobody reads a half-written file
  // through a wider mode.
  Fd tfd(::openat(pfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!tfd) return fail(sysError("open", shownTmp, errno));

  std::optional<Error> err;
  int64_t total = 0;
  // Left uninitialised: the reader fills what is written, and clearing
  // 256 KiB per upload is a cost every small file would pay.
  constexpr size_t bufSize = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[bufSize]);
  while (!err) {
    auto n = reader(buf.get(), bufSize);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    size_t done = 0;
    while (done < *n) {
      ssize_t w = ::write(tfd.get(), buf.get() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = sysError("write", shownTmp, errno);
        break;
      }
      done += size_t(w);
    }
    total += int64_t(done);
  }
  if (!err) {
    mode_t mode = opt.mode & 07777;
    if (!opt.noReplace) {
      // The name in the folder already open answers in one call; only a link
      // there needs the look-up that follows it beneath the root.
      struct stat st {};
      if (::fstatat(pfd, base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode)) {
          mode = st.st_mode & 0777;
        } else if (S_ISLNK(st.st_mode)) {
          if (auto old = resolve(root_, clean, O_PATH, 0, "stat", clean)) {
            if (::fstat(old->get(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
          }
        }
      }
    }
    if (::fchmod(tfd.get(), mode) != 0) err = sysError("chmod", shownTmp, errno);
  }
  // The owner is given on the descriptor, so nothing put at the temporary
  // name meanwhile can be given away instead.
  if (!err && uid_ >= 0 && ::fchown(tfd.get(), uid_t(uid_), gid_t(gid_)) != 0) err = sysError("chown", shownTmp, errno);
  if (!err && opt.beforeRename) {
    if (auto h = opt.beforeRename(tfd.get()); !h) err = h.error();
  }
  if (::close(tfd.release()) != 0 && !err) err = sysError("close", shownTmp, errno);
  if (!err) {
    if (opt.noReplace) {
      if (auto mv = moveNoReplace(pfd, tmp, pfd, parent->base, shownTmp + " " + clean); !mv) err = mv.error();
    } else if (::renameat(pfd, tmp.c_str(), pfd, base) != 0) {
      err = sysError("rename", shownTmp + " " + clean, errno);
    }
  }
  if (err) {
    ::unlinkat(pfd, tmp.c_str(), 0);
    return fail(std::move(*err));
  }
  return total;
}

Status Space::Remove(std::string_view name) const {
  if (readOnly_) return fail(Error(ErrReadOnly));
  std::string clean = cleanName(name);
  auto parent = openParent(root_, clean, "remove");
  if (!parent) return fail(parent.error());
  if (::unlinkat(parent->fd.get(), parent->base.c_str(), 0) == 0) return ok();
  int e = errno;
  if (::unlinkat(parent->fd.get(), parent->base.c_str(), AT_REMOVEDIR) == 0) return ok();
  // rmdir's reason wins unless the entry simply was no folder.
  if (errno != ENOTDIR) e = errno;
  return fail(sysError("remove", clean, e));
}

Status Space::RemoveAll(std::string_view name) const {
  if (readOnly_) return fail(Error(ErrReadOnly));
  std::string clean = cleanName(name);
  if (clean == ".") return fail("refusing to remove the storage root");
  auto parent = openParent(root_, clean, "remove");
  if (!parent) {
    // Nothing there to remove.
    if (isNotExist(parent.error())) return ok();
    return fail(parent.error());
  }
  return removeAllAt(parent->fd.get(), parent->base, clean);
}

Status Space::Rename(std::string_view oldName, std::string_view newName) const {
  if (readOnly_) return fail(Error(ErrReadOnly));
  std::string from = cleanName(oldName), to = cleanName(newName);
  auto pf = openParent(root_, from, "rename");
  if (!pf) return fail(pf.error());
  auto pt = openParent(root_, to, "rename");
  if (!pt) return fail(pt.error());
  if (::renameat(pf->fd.get(), pf->base.c_str(), pt->fd.get(), pt->base.c_str()) != 0)
    return fail(sysError("rename", from + " " + to, errno));
  return ok();
}

Status Space::RenameNoReplace(std::string_view oldName, std::string_view newName) const {
  if (readOnly_) return fail(Error(ErrReadOnly));
  std::string from = cleanName(oldName), to = cleanName(newName);
  auto pf = openParent(root_, from, "rename");
  if (!pf) return fail(pf.error());
  auto pt = openParent(root_, to, "rename");
  if (!pt) return fail(pt.error());
  return moveNoReplace(pf->fd.get(), pf->base, pt->fd.get(), pt->base, from + " " + to);
}

Status Space::Link(std::string_view oldName, std::string_view newName) const {
  if (readOnly_) return fail(Error(ErrReadOnly));
  std::string from = cleanName(oldName), to = cleanName(newName);
  auto pf = openParent(root_, from, "link");
  if (!pf) return fail(pf.error());
  auto pt = openParent(root_, to, "link");
  if (!pt) return fail(pt.error());
  // No AT_SYMLINK_FOLLOW: a link at the old name is linked itself.
  if (::linkat(pf->fd.get(), pf->base.c_str(), pt->fd.get(), pt->base.c_str(), 0) != 0)
    return fail(sysError("link", from + " " + to, errno));
  return ok();
}

Result<std::string> Space::GetXattr(std::string_view name, const std::string& attr) const {
  auto f = OpenFile(name, O_RDONLY, 0);
  if (!f) {
    if (f.error().is(ErrNotRegular)) return std::string();
    return fail(f.error());
  }
  char buf[256];
  ssize_t n = ::fgetxattr(f->fd(), attr.c_str(), buf, sizeof buf);
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return std::string();
    return fail(sysError("getxattr", f->name(), errno));
  }
  return std::string(buf, size_t(n));
}

Status Space::SetXattr(std::string_view name, const std::string& attr, std::string_view value) const {
  if (readOnly_) return fail(Error(ErrReadOnly));
  auto f = OpenFile(name, O_RDONLY, 0);
  if (!f) return fail(f.error());
  if (::fsetxattr(f->fd(), attr.c_str(), value.data(), value.size(), 0) != 0)
    return fail(sysError("setxattr", f->name(), errno));
  return ok();
}

}  // namespace pelmora::fsaccess
