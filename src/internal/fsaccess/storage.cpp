#include "internal/fsaccess/storage.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fsaccess/errors.h"

namespace pelmora::fsaccess {

namespace {

constexpr int kDirFlags = O_DIRECTORY | O_CLOEXEC;

Error escapes(const std::string& name) {
  return rewrap(sysError("open", name, EXDEV), "open " + name + ": " + ErrEscapes.text).mark(ErrEscapes);
}

}  // namespace

Result<Fd> OpenStorageFolder(const std::string& storage, std::string_view folder, int flags) {
  // O_NOFOLLOW: the storage is a real folder (or a vault's mount point);
  // a link there was never made by us.
  const int top = ::open(storage.c_str(), flags | kDirFlags | O_NOFOLLOW);
  if (top < 0) return fail(sysError("open", storage, errno));
  Fd root(top);
  const std::string name = cleanName(folder);
  if (name == ".") return root;

  struct open_how how {};
  how.flags = uint64_t(unsigned(flags | kDirFlags));
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; attempt++) {
    const long fd = ::syscall(SYS_openat2, root.get(), name.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN: a rename raced with the look-up and the kernel asks for a retry.
    if ((errno == EINTR || errno == EAGAIN) && attempt < 64) continue;
    if (errno == EXDEV) return fail(escapes(name));
    return fail(sysError("open", name, errno));
  }
}

Result<Space> OpenAccessSpace(const std::string& storage, std::string_view folder, bool readOnly, int uid,
                              int gid) {
  auto dir = OpenStorageFolder(storage, folder, O_RDONLY);
  if (!dir) return fail(dir.error());
  return Space::adopt(std::move(*dir), readOnly, uid, gid);
}

}  // namespace pelmora::fsaccess
