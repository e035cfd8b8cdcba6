// The confined folder layer: one storage folder opened as a directory handle.
//
// Every name a Space is given is cleaned lexically as "/" + name (so
// "../../etc/passwd" names etc/passwd inside the folder) and then resolved
// beneath the open folder by the kernel (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS): a symbolic link inside the storage is followed only
// while it stays beneath the folder; an absolute link or one that climbs out
// makes the operation fail (ErrEscapes). We never use RESOLVE_IN_ROOT, which
// would re-root an escaping link instead of refusing it.
//
// Renaming, linking and removing act on the last part of a name itself, never
// on what a link there points to. Only regular files and folders are ever
// opened (ErrNotRegular otherwise), so a pipe cannot make a request hang.
//
// A Space holds nothing but its handle and settings; several threads may use
// one at once. The handle stays valid if the folder is moved meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/file.h"

namespace pelmora::fsaccess {

// The prefix of the temporary files of Write (followed by 16 hex digits).
inline constexpr std::string_view TempPrefix = ".pelmora-tmp-";

// Where Write takes its bytes from: fills up to n bytes of buf and returns how
// many; 0 means the end of the input.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

// A Reader over a fixed text (the text must outlive the reader).
Reader stringReader(std::string_view data);

// The name as a Space sees it: "/" + name cleaned lexically ("." and empty
// parts dropped, ".." removing the part before it and staying at the top),
// the leading "/" removed, and "." for the folder itself.
std::string cleanName(std::string_view name);

class Space {
 public:
  Space() = default;
  Space(Space&& o) noexcept;
  Space& operator=(Space&& o) noexcept;
  Space(const Space&) = delete;
  Space& operator=(const Space&) = delete;
  ~Space();

  // A Space on a folder the caller already opened (O_RDONLY | O_DIRECTORY),
  // for callers that must choose how the folder itself is reached.
  static Space adopt(Fd dir, bool readOnly, int uid, int gid);

  Status Close();

  bool readOnly() const { return readOnly_; }
  int uid() const { return uid_; }
  int gid() const { return gid_; }

  // Information about a file, symbolic links followed (inside the folder).
  Result<FileInfo> Stat(std::string_view name) const;
  // A regular file or folder opened for reading.
  Result<File> Open(std::string_view name) const;
  // Every entry of a folder in the order the file system gives them; "." and
  // ".." are left out.
  Result<std::vector<DirEntry>> ReadDir(std::string_view name) const;

  Status MkdirAll(std::string_view name, mode_t mode) const;
  Status Mkdir(std::string_view name, mode_t mode) const;
  // Writes through a ".pelmora-tmp-<16 hex>" file beside the target and
  // renames it over the target; on failure the target is unchanged and the
  // temporary file is gone. Returns the bytes written.
  Result<int64_t> Write(std::string_view name, const Reader& reader, mode_t mode) const;
  Result<int64_t> Write(std::string_view name, std::string_view data, mode_t mode) const;
  Status Remove(std::string_view name) const;
  // Never removes the folder itself ("refusing to remove the storage root").
  Status RemoveAll(std::string_view name) const;
  Status Rename(std::string_view oldName, std::string_view newName) const;
  // A hard link; fails with the file-exists error when newName exists.
  Status Link(std::string_view oldName, std::string_view newName) const;
  // open(2) flags; on a read-only Space any of O_WRONLY, O_RDWR, O_CREAT,
  // O_TRUNC and O_APPEND is refused. With O_CREAT the file goes to the owner.
  Result<File> OpenFile(std::string_view name, int flags, mode_t mode) const;

  // The attribute's bytes; nothing (no failure) when it is not set, the file
  // system has no user attributes, or the file is not a regular file or folder.
  Result<std::string> GetXattr(std::string_view name, const std::string& attr) const;
  Status SetXattr(std::string_view name, const std::string& attr, std::string_view value) const;

 private:
  friend Result<Space> Open(const std::string& dir, bool readOnly, int uid, int gid);
  Space(int fd, bool readOnly, int uid, int gid) : root_(fd), readOnly_(readOnly), uid_(uid), gid_(gid) {}

  int root_ = -1;
  bool readOnly_ = false;
  int uid_ = -1;
  int gid_ = -1;
};

// Opens a folder as a Space. uid/gid below 0 leave the owner of created
// entries alone (they belong to the caller's identity).
Result<Space> Open(const std::string& dir, bool readOnly, int uid, int gid);

}  // namespace pelmora::fsaccess
