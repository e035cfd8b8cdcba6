/*
 * Lists an open folder as entries sorted by name, and replaces a file's content by way of a
 * temporary file. writeFile puts a random name from tempName beside the target with joinPath,
 * fills that file from the source and renames it over the target last. A failure before the rename
 * therefore leaves the target as it was, and the temporary file is removed.
 */
#include "internal/gateway/webdav/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/fsaccess/errors.h"
#include "internal/gateway/webdav/lock.h"

namespace pelmora::gateway::webdav {

Result<std::vector<Entry>> readDir(const fsaccess::File& dir) {
  // A duplicate of its own, so the listing's position and the DIR stream
  // never touch the caller's descriptor.
  int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(fsaccess::sysError("readdirent", dir.name(), errno));
  DIR* d = ::fdopendir(fd);
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close,
  // with errno saved before close can change it.
  if (!d) {
    int e = errno;
    ::close(fd);
    return fail(fsaccess::sysError("readdirent", dir.name(), e));
  }
  ::rewinddir(d);
  std::vector<Entry> out;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return fail(fsaccess::sysError("readdirent", dir.name(), e));
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    Entry en;
    en.name = de->d_name;
    unsigned char type = de->d_type;
    // Some file systems do not report a type. The link itself is examined, not its target; if that
    // fails too, the entry is listed as neither folder nor link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        if (S_ISLNK(st.st_mode)) type = DT_LNK;
      }
    }
    en.dir = type == DT_DIR;
    en.link = type == DT_LNK;
    out.push_back(std::move(en));
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Adds a slash only where dir does not end in one: "/" and "a" give "/a", "/a" and "b" give
// "/a/b".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

// Eight random bytes become 16 hex digits after the prefix; nothing is returned when the generator
// fails.
std::optional<std::string> tempName() {
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return std::nullopt;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(fsaccess::TempPrefix);
  for (unsigned char b : rnd) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

}  // namespace

Result<int64_t> writeFile(FileSystem& fs, const std::string& path, const ByteSource& source, mode_t mode) {
  auto name = tempName();
  if (!name) return fail("write " + path + ": no random bytes for the temporary name");
  std::string parent = parentOf(path);
  if (parent.empty()) return fail(fsaccess::sysError("open", path, EISDIR));
  const std::string tmp = joinPath(parent, *name);

  // O_EXCL refuses a name that already exists, and this failure returns before the clean-up below,
  // which thus removes only a file created here.
  auto f = fs.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!f) return fail(f.error());
  std::optional<Error> err;
  // The mode is set on the descriptor: the process's umask does not get to
  // narrow what the caller asked for.
  if (::fchmod(f->fd(), mode & 07777) != 0) err = fsaccess::sysError("chmod", tmp, errno);
  int64_t total = 0;
  std::vector<char> buf(256 * 1024);
  while (!err) {
    auto n = source(buf.data(), buf.size());
    if (!n) {
      err = n.error();
      break;
    }
    // The source signals its end with a count of zero.
    if (*n == 0) break;
    auto w = f->write(std::string_view(buf.data(), *n));
    if (!w) {
      err = w.error();
      break;
    }
    total += static_cast<int64_t>(*n);
  }
  // Closed before the rename, since close can still report a write error; an earlier error is kept
  // over this one.
  if (auto c = f->close(); !c && !err) err = c.error();
  if (!err) {
    if (auto r = fs.Rename(tmp, path); !r) err = r.error();
  }
  if (err) {
    (void)fs.RemoveAll(tmp);
    return fail(std::move(*err));
  }
  return total;
}

}  // namespace pelmora::gateway::webdav
