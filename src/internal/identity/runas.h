// Running file work under an account's file-system identity.
//
// The daemon runs as root; every file operation it makes for an account must
// be checked and owned as that account. On Linux the file-system uid and gid
// belong to one thread, so RunAs switches the calling thread itself, runs the
// work synchronously on it and switches back. Only that thread carries the
// account's identity while the work runs; every other thread keeps root's.
//
// The work must do all of its file operations on the calling thread: a thread
// started from inside inherits the account's ids, and a descriptor handed to
// another (root) thread is written with root's privileges (reserved blocks,
// no quota). Never start a thread or queue file work elsewhere inside RunAs.
#pragma once

#include <cstdint>
#include <functional>

#include "core/error.h"

namespace pelmora::identity {

// Switches one of the calling thread's ids through the raw system call
// (SYS_setfsuid or SYS_setfsgid) and reads it back: the same call with -1
// changes nothing and returns the current id. Fails with "the thread identity
// did not change to %d" when the read-back differs.
Status setFS(long call, int64_t id);

// Runs work on the calling thread with file-system gid `gid` and uid `uid`
// (gid first, then uid; restored in the opposite order) and returns the
// work's result.
//
// Refused before anything changes, with "refusing to run as root or an
// invalid identity", when either id is 0 or less (or not a valid id). A
// restore that cannot be verified back at 0 and 0 retires the thread: the
// work's result is still returned, joined with "could not restore the thread
// identity: <uid error> <gid error>", and every later RunAs on this thread
// fails without running its work. A RunAs inside the work of another is
// refused as well: its restore to root would hand the rest of the outer work
// root's rights.
Status RunAs(int64_t uid, int64_t gid, const std::function<Status()>& work);

// The identity switch as a value: RunAs itself, or the stand-in a test
// hands to a component (the explorer, the link pages, the trash purge) so
// that its file work runs without switching a real thread.
using RunAsFunc = std::function<Status(int64_t uid, int64_t gid, const std::function<Status()>& work)>;

// Whether this thread's identity could not be restored. Such a thread must
// not serve another connection: let it end with its task.
bool ThreadRetired();

}  // namespace pelmora::identity
