// What a daemon running as root gives up at start, before its first thread
// exists.
//
// Switching only the file-system uid and gid leaves two of root's powers in
// force on a switched thread: the process's supplementary groups (root's
// include group 0, so a root:root 0640 file stays readable) and
// CAP_SYS_RESOURCE (which lets writes pass disk quotas and use the blocks
// reserved for root). Both are dropped here, once; threads started later
// inherit the result.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace pelmora::daemon {

// Raises the soft limit of open files to the hard limit (one descriptor per
// connection and more per transfer); returns the limit now in force. Call it
// before dropPrivilegesForDaemon.
Result<uint64_t> raiseOpenFileLimit();

// Drops every supplementary group of the process and removes
// CAP_SYS_RESOURCE from the calling thread's effective capabilities (a no-op
// where it is absent already). Call it in the daemon's start-up before any
// thread is started: capabilities belong to each thread, and only threads
// made afterwards inherit the smaller set.
Status dropPrivilegesForDaemon();

}  // namespace pelmora::daemon
