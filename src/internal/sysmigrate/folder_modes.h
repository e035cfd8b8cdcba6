// Repair of the storage folders' modes: a home, storage, access or share
// folder whose owner lacks read, write or search permission is given its
// expected mode back (homes 0755, the others 0700).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "internal/db/db.h"

namespace pelmora::sysmigrate {

// Sets the folder at `rel` beneath the open folder `dirFd` to `mode` when it
// is a folder whose owner lacks full access. Every component is opened
// without following a symbolic link and the mode is set on the opened
// folder itself, so a link swapped in at any point is left alone and its
// target untouched. Returns whether the mode was changed; failures are
// ignored.
bool repairBeneath(int dirFd, const std::string& rel, mode_t mode);

// Repairs every account's home and storage under `homeRoot` and the folders
// of its accesses and shares. Best effort: nothing is reported.
void repairFolderModes(db::Handle& h, const std::filesystem::path& homeRoot = "/home");

}  // namespace pelmora::sysmigrate
