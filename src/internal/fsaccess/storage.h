// An account's storage and the folder of one of its accesses, reached so
// that a folder the account swapped for a symbolic link never leads out.
//
// The account may rename, remove and link anything inside its storage (over
// SFTP, say), but not the storage folder itself: <homeRoot>/<username> is
// root's. So the storage is opened by its path (refusing a link in its
// place), and the access's folder is then resolved beneath that descriptor by
// the kernel (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): a
// link that stays inside the storage is followed (an absolute one by the
// folder it names now, looked up again beneath the storage), a link that
// leads out fails with ErrEscapes. The descriptor keeps naming
// the folder it was opened on, whatever is renamed afterwards, so a check made
// on it cannot be undone by a later swap.
//
// Every protocol of the gateway opens its Space through OpenAccessSpace, and
// the login shell opens the folder it confines itself to through
// OpenStorageFolder.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"
#include "internal/fsaccess/space.h"

namespace pelmora::fsaccess {

// folder (relative to storage, cleaned as cleanName does; "" or "." is the
// storage itself) opened as a directory with flags (O_RDONLY or O_PATH; the
// directory and close-on-exec flags are added). Failures: the storage's own
// open error ("open <storage>: ..."), ErrEscapes when the folder leads out,
// or the errno of the folder's look-up (missing, not a folder).
Result<Fd> OpenStorageFolder(const std::string& storage, std::string_view folder, int flags);

// The Space of an access on folder beneath storage; uid and gid as for Open.
Result<Space> OpenAccessSpace(const std::string& storage, std::string_view folder, bool readOnly, int uid,
                              int gid);

}  // namespace pelmora::fsaccess
