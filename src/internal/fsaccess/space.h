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
#include "internal/fsaccess/path.h"

namespace pelmora::fsaccess {

// The prefix of the temporary files of Write (followed by 16 hex digits).
inline constexpr std::string_view TempPrefix = ".pelmora-tmp-";

// Where Write takes its bytes from: fills up to n bytes of buf and returns how
// many; 0 means the end of the input.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

// A Reader over a fixed text (the text must outlive the reader).
Reader stringReader(std::string_view data);

// How a Write ends. Modes: a file that replaces another keeps the replaced
// file's permission bits (0777 of them: no set-id or sticky bit is carried
// over; a link at the name is followed, inside the folder, to find them); a
// new file gets exactly `mode`, the process's umask does not narrow it (0644
// for the protocols' uploads, 0600 where the file is private to the system).
struct WriteOptions {
  mode_t mode = 0644;
  // Never replace what is at the name: the write fails with the
  // file-exists error when the name is taken, before the body is read or at
  // the moment of the rename (a file that appears meanwhile stays as it is).
  bool noReplace = false;
  // Called with the temporary file's descriptor once every byte is written
  // and the owner is given, before the rename (an attribute stored there
  // arrives with the content). A failure abandons the write.
  std::function<Status(int fd)> beforeRename;
};

// Which folders a MkdirAll gives to the owner of the Space.
enum class Levels {
  // Only the last folder of the path, when it was made by this call.
  Last,
  // Every folder this call made (folders that were there stay as they are),
  // so that an account can reach everything made on its behalf.
  Every,
};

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
  // Information about the entry itself: a link at the name is not followed
  // (the folders on the way to it are, inside the folder).
  Result<FileInfo> Lstat(std::string_view name) const;
  // A regular file or folder opened for reading.
  Result<File> Open(std::string_view name) const;
  // Every entry of a folder in the order the file system gives them; "." and
  // ".." are left out.
  Result<std::vector<DirEntry>> ReadDir(std::string_view name) const;
  // The same entries one at a time, for listings that keep less of each
  // than a DirEntry (a folder of 100,000 entries read whole held some 19 MB
  // before its first line was answered). withInfo: every entry is stat'ed;
  // without it only an entry whose type the folder does not tell is, for
  // the type. fn answers whether to go on.
  Status ForEachEntry(std::string_view name, bool withInfo, const std::function<bool(const DirEntryView&)>& fn) const;

  // Makes the folder and every missing one above it; a folder that is
  // there already (or made by someone else meanwhile) is as good.
  Status MkdirAll(std::string_view name, mode_t mode, Levels owned = Levels::Last) const;
  Status Mkdir(std::string_view name, mode_t mode) const;
  // The one "write beside, rename over" of the system: the bytes go to a
  // ".pelmora-tmp-<16 hex>" file beside the target, which is renamed over
  // the target once the reader has ended; on failure the target is unchanged
  // and the temporary file is gone. Returns the bytes written. Modes: see
  // WriteOptions.
  Result<int64_t> Write(std::string_view name, const Reader& reader, const WriteOptions& opt) const;
  Result<int64_t> Write(std::string_view name, const Reader& reader, mode_t mode) const;
  Result<int64_t> Write(std::string_view name, std::string_view data, mode_t mode) const;
  Status Remove(std::string_view name) const;
  // Never removes the folder itself ("refusing to remove the storage root").
  // Never follows a link and never enters another mounted file system.
  Status RemoveAll(std::string_view name) const;
  // Replaces what is at newName (as rename(2) does).
  Status Rename(std::string_view oldName, std::string_view newName) const;
  // Never replaces: fails with the file-exists error when newName is taken.
  // Where the file system cannot rename without replacing (it answers
  // EINVAL to RENAME_NOREPLACE), a file or link is moved by a hard link and
  // the removal of the old name, which never replaces either; a folder then
  // is refused (EINVAL, "cannot move a folder without the risk of
  // replacing"), since folders take no hard links.
  Status RenameNoReplace(std::string_view oldName, std::string_view newName) const;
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

// Space::ForEachEntry over a folder already open as dirfd (which stays the
// caller's), for walks that hold folders by descriptors; shown names the
// folder in failure texts.
Status forEachEntryAt(int dirfd, std::string_view shown, bool withInfo,
                      const std::function<bool(const DirEntryView&)>& fn);

// Opens a folder as a Space. uid/gid below 0 leave the owner of created
// entries alone (they belong to the caller's identity).
Result<Space> Open(const std::string& dir, bool readOnly, int uid, int gid);

}  // namespace pelmora::fsaccess
