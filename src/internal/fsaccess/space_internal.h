// The rename behind Space's no-replace moves, replaceable per thread so the
// tests can take the path of a file system that answers EINVAL to
// RENAME_NOREPLACE (none of the test machines' file systems does). Nothing
// outside the tests changes it.
#pragma once

namespace pelmora::fsaccess::detail {

// renameat2(2)'s arguments and result.
using RenameCall = int (*)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);

int kernelRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags);

// The call the no-replace moves use on this thread; kernelRename unless a
// test set it.
extern thread_local RenameCall renameCall;

}  // namespace pelmora::fsaccess::detail
