// The system call behind setFS, replaceable per thread so the tests of the
// failure paths (an identity the kernel does not apply or give back) can run
// without breaking a real thread's identity. Nothing outside the tests
// changes it.
#pragma once

namespace pelmora::identity::detail {

// Makes the setfsuid or setfsgid call (the call number) with id for the calling
// thread and returns what the kernel returned.
using FsIdCall = long (*)(long call, long id);

long kernelFsIdCall(long call, long id);

// The call setFS uses on this thread; kernelFsIdCall unless a test set it.
extern thread_local FsIdCall fsIdCall;

}  // namespace pelmora::identity::detail
