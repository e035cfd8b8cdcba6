// Removal of a whole tree by descriptors.
//
// Trees removed here belong to customers, and root removes them: the walk
// opens every folder with O_NOFOLLOW | O_DIRECTORY relative to its parent and
// unlinks entries relative to that descriptor, so no symbolic link (and no
// folder swapped for one meanwhile) can lead the removal outside the tree.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace pelmora::fsaccess {

// Removes the entry `name` (one path component) of the open folder `dirfd`:
// a file or link is unlinked, a folder is removed with everything beneath it.
// A missing entry is no failure. `shown` is the path used in failure texts.
Status removeAllAt(int dirfd, const std::string& name, std::string_view shown);

}  // namespace pelmora::fsaccess
