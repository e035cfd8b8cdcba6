#include "internal/fsaccess/storage.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/within.h"

namespace pelmora::fsaccess {

namespace {

constexpr int kStorageDirFlags = O_DIRECTORY | O_CLOEXEC;

Error escapes(const std::string& name) {
  return rewrap(sysError("open", name, EXDEV), "open " + name + ": " + ErrEscapes.text).mark(ErrEscapes);
}

// openat2 beneath root: the descriptor, or minus the errno.
int openBeneath(int root, const std::string& name, int flags) {
  struct open_how how {};
  how.flags = uint64_t(unsigned(flags | kStorageDirFlags));
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; attempt++) {
    const long fd = ::syscall(SYS_openat2, root, name.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced with the look-up and the kernel asks for a retry.
    if ((errno == EINTR || errno == EAGAIN) && attempt < 64) continue;
    return -errno;
  }
}

// name's folder as it resolves now, relative to the storage; nothing when it
// resolves outside (or not at all).
std::optional<std::string> resolvedBeneath(const std::string& storage, const std::string& name) {
  auto top = RealPath(storage);
  auto dir = RealPath(storage + "/" + name);
  if (!top || !dir) return std::nullopt;
  if (*dir == *top) return std::string(".");
  const std::string prefix = *top == "/" ? "/" : *top + "/";
  if (dir->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return dir->substr(prefix.size());
}

}  // namespace

Result<Fd> OpenStorageFolder(const std::string& storage, std::string_view folder, int flags) {
  // O_NOFOLLOW: the storage is a real folder (or a vault's mount point);
  // a link there was never made by us.
  const int top = ::open(storage.c_str(), flags | kStorageDirFlags | O_NOFOLLOW);
  if (top < 0) return fail(sysError("open", storage, errno));
  Fd root(top);
  const std::string name = cleanName(folder);
  if (name == ".") return root;

  int err = openBeneath(root.get(), name, flags);
  if (err >= 0) return Fd(err);
  err = -err;
  if (err != EXDEV) return fail(sysError("open", name, err));
  // The kernel refuses every absolute link, even one naming a folder of this
  // storage. Such a link is taken by the place it resolves to now, named
  // beneath the storage: whatever changes meanwhile, the open stays beneath.
  if (auto inside = resolvedBeneath(storage, name)) {
    const int fd = openBeneath(root.get(), *inside, flags);
    if (fd >= 0) return Fd(fd);
    if (-fd != EXDEV) return fail(sysError("open", name, -fd));
  }
  return fail(escapes(name));
}

Result<Space> OpenAccessSpace(const std::string& storage, std::string_view folder, bool readOnly, int uid,
                              int gid) {
  auto dir = OpenStorageFolder(storage, folder, O_RDONLY);
  if (!dir) return fail(dir.error());
  return Space::adopt(std::move(*dir), readOnly, uid, gid);
}

}  // namespace pelmora::fsaccess
