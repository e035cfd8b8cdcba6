#include "internal/identity/runas.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <string>

#include "internal/identity/runas_internal.h"

namespace pelmora::identity {

namespace detail {

long kernelFsIdCall(long call, long id) { return ::syscall(call, id); }

thread_local FsIdCall fsIdCall = kernelFsIdCall;

}  // namespace detail

namespace {

// Set once this thread's identity could not be verified back at root; never
// cleared, so the thread does no further file work for anyone.
thread_local bool retired = false;
// Set while a RunAs runs on this thread.
thread_local bool active = false;

std::string errText(const std::optional<Error>& e) { return e ? e->message() : "<nil>"; }

}  // namespace

Status setFS(long call, int64_t id) {
  // The kernel takes a 32-bit id; (uid_t)-1 is the "change nothing" probe.
  detail::fsIdCall(call, static_cast<long>(id));
  const long now = detail::fsIdCall(call, -1);
  if (now != id) return fail("the thread identity did not change to " + std::to_string(id));
  return ok();
}

bool ThreadRetired() { return retired; }

Status RunAs(int64_t uid, int64_t gid, const std::function<Status()>& work) {
  // The largest valid id is below (uid_t)-1, which the kernel reads as
  // "no change".
  constexpr int64_t maxID = int64_t{std::numeric_limits<uint32_t>::max()} - 1;
  if (uid <= 0 || gid <= 0 || uid > maxID || gid > maxID)
    return fail("refusing to run as root or an invalid identity");
  if (retired) return fail("this thread could not restore its identity earlier and runs no more file work");
  if (active) return fail("refusing to switch identity inside work that already runs switched");

  if (auto s = setFS(SYS_setfsgid, gid); !s) {
    // The thread's group is now unknown: put it back if the kernel lets us,
    // but never trust this thread again.
    (void)setFS(SYS_setfsgid, 0);
    retired = true;
    return s;
  }
  if (auto s = setFS(SYS_setfsuid, uid); !s) {
    // The uid is still root's unless the kernel applied something else;
    // check it back as well before calling the thread clean.
    auto uidBack = setFS(SYS_setfsuid, 0);
    auto gidBack = setFS(SYS_setfsgid, 0);
    if (!uidBack || !gidBack) retired = true;
    return s;
  }

  std::optional<Error> uidErr, gidErr;
  auto restore = [&] {
    active = false;
    if (auto s = setFS(SYS_setfsuid, 0); !s) uidErr = s.error();
    if (auto s = setFS(SYS_setfsgid, 0); !s) gidErr = s.error();
    if (uidErr || gidErr) retired = true;
  };

  active = true;
  Status result;
  try {
    result = work();
  } catch (...) {
    // Nothing may unwind through here with the account's ids left on the
    // thread.
    restore();
    throw;
  }
  restore();
  if (!uidErr && !gidErr) return result;

  std::string text = "could not restore the thread identity: " + errText(uidErr) + " " + errText(gidErr);
  if (!result) return fail(rewrap(result.error(), result.error().message() + "\n" + text));
  return fail(std::move(text));
}

}  // namespace pelmora::identity
