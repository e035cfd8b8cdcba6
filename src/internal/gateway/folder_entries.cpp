/*
 * Walks one folder with readdir and hands its entries one at a time to a callback, so memory does
 * not grow with the folder's size. The name points into the dirent and the info at a local stat,
 * so a callback copies what it wants to keep.
 */
#include "internal/gateway/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pelmora::gateway {

namespace {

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

std::unexpected<Error> listFailed(std::string_view name, int e) {
  return fail("list " + std::string(name) + ": " + std::strerror(e));
}

}  // namespace

Status forEachEntry(const fsaccess::Space& space, std::string_view name, bool withInfo,
                    const std::function<bool(const FolderEntry&)>& fn) {
  auto folder = space.OpenFile(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!folder) return fail(folder.error());
  // The DIR takes a descriptor of its own; the File closes the one it has.
  int fd = ::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return listFailed(name, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return listFailed(name, e);
  }
  for (;;) {
    // readdir answers null both at the end and on an error, and errno alone tells them apart, so a
    // value left by the last turn must go first.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return listFailed(name, e);
      return {};
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    FolderEntry entry{.name = de->d_name, .type = typeOf(de->d_type)};
    struct stat st {};
    // A failed fstatat does not end the walk: the entry goes on without info, as when it was
    // removed since readdir.
    if ((withInfo || entry.type == 0) && ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.type = st.st_mode & S_IFMT;
      if (withInfo) entry.info = &st;
    }
    if (!fn(entry)) {
      ::closedir(d);
      return {};
    }
  }
}

}  // namespace pelmora::gateway
