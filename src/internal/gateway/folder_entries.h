// A folder's entries one at a time, for listings that keep less of each
// entry than fsaccess::DirEntry does (a name and a type, or a name and a
// few numbers): a folder of 100,000 entries read whole into DirEntries held
// some 19 MB before its first line was answered.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string_view>

#include "core/error.h"
#include "internal/fsaccess/space.h"

namespace pelmora::gateway {

struct FolderEntry {
  std::string_view name;  // valid during the call only
  mode_t type = 0;        // S_IFMT bits of the entry itself (a link is a link); 0 when unknown
  // The entry's own information (a link is not followed) when it was asked
  // for and could be read.
  const struct stat* info = nullptr;
};

// Calls fn for every entry of the folder at name in the Space (opened as
// the Space opens any folder, beneath its root), in the file system's
// order, "." and ".." left out. withInfo: every entry is stat'ed; without
// it only entries whose type the folder does not tell are, for the type.
// fn answers whether to go on.
Status forEachEntry(const fsaccess::Space& space, std::string_view name, bool withInfo,
                    const std::function<bool(const FolderEntry&)>& fn);

}  // namespace pelmora::gateway
