// Walking a customer's folder tree by descriptors, at any depth.
//
// A tree in a storage can be far deeper than one path may name: every step
// of its making (mkdir, rename) takes a path under 4,096 bytes, yet the depth
// has no bound. So a walk never recurses and never names a folder by its full
// path: FolderStack holds the folders from the top down to the one being
// read, each opened beneath its parent with O_NOFOLLOW | O_DIRECTORY (a
// symbolic link is never entered), and keeps at most OpenLevels descriptors
// however deep it goes. A folder far above gives its descriptor back and is
// reopened through ".." of its child on the way back up, checked to be the
// folder it was (a tree moved meanwhile ends the walk with a failure, never a
// walk somewhere else).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "internal/fsaccess/space.h"

namespace pelmora::fsaccess {

// How many folders of a walk keep their descriptors open at once.
inline constexpr size_t OpenLevels = 32;

class FolderStack {
 public:
  // Starts at the open folder dirfd (duplicated: the caller keeps its own),
  // shown as `shown` in failure texts. With sameDevice, entering a folder of
  // another mounted file system fails (EXDEV).
  static Result<FolderStack> at(int dirfd, std::string shown, bool sameDevice = false);

  // The descriptor of the folder being read: always open.
  int fd() const { return levels_.back().fd.get(); }
  // How many folders lie between the top and the current one (0 at the top).
  size_t depth() const { return levels_.size() - 1; }
  // The current folder's name in its parent ("" at the top).
  const std::string& name() const { return levels_.back().name; }
  // The current folder (and leaf beneath it) as a path from the top, for
  // failure texts only: it may be longer than any path the kernel takes.
  std::string shown(std::string_view leaf = {}) const;

  // Makes the folder `name` of the current one the current one. Fails with
  // the errno of the open: ENOENT (gone), ENOTDIR or ELOOP (not a folder, or
  // a symbolic link), EXDEV (another file system, with sameDevice).
  Status enter(const std::string& name);
  // Goes back to the parent of the current folder (not at the top).
  Status leave();

 private:
  struct Level {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    Fd fd;  // invalid while given back
  };
  FolderStack() = default;

  std::string top_;
  bool sameDevice_ = false;
  std::vector<Level> levels_;
};

// One entry of a folder as the folder lists it, its type as lstat sees it
// (DT_DIR, DT_REG, DT_LNK, or DT_UNKNOWN for other kinds).
struct FolderEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// Every entry of the open folder ("." and ".." left out), in byte order of
// the names; an entry gone while it is listed is left out.
Result<std::vector<FolderEntry>> listFolder(int dirfd, std::string_view shown);

// A walk over a whole tree, folders listed in byte order of their names,
// every folder read once. Each callback gets the stack (its fd() is the
// folder that holds the entry); a failure returned by one ends the walk
// with it.
struct TreeVisitor {
  // An entry that is not a folder.
  std::function<Status(const FolderStack&, const FolderEntry&)> entry;
  // A folder about to be entered; false passes it over. Unset: every
  // folder is entered.
  std::function<Result<bool>(const FolderStack&, const FolderEntry&)> enter;
  // A folder whose entries were all visited, named as an entry of the
  // current folder (its parent), after the walk left it.
  std::function<Status(const FolderStack&, const std::string& name)> left;
};

// Whether the open folder `inner` is the open folder `outer` or lies beneath
// it, climbing from inner by ".." until the open folder `top` (the storage's
// root) or the file system's root. Folders are compared by device and inode,
// so a symbolic link on either way counts as the folder it leads to: a copy
// of a link to a folder must not copy into what it reads.
Result<bool> folderBeneath(int inner, int outer, int top);

// folderBeneath for names of a Space: whether `path` (or, while it does not
// exist, the nearest folder above it that does) lies in the folder `folder`,
// links on both ways followed inside the Space.
Result<bool> liesWithin(const Space& sp, std::string_view folder, std::string_view path);

// Walks the tree beneath the stack's current folder. A folder that went
// away or became something else before it was entered is passed over.
Status walkTree(FolderStack& stack, const TreeVisitor& visit);

}  // namespace pelmora::fsaccess
