/*
 * Takes the accounts one at a time, looks each up and sweeps its storage inside the identity
 * switch. A sweep opens the storage folder, walks the tree below it by descriptors and unlinks old
 * regular files whose names leftoverName accepts. Failures are gathered per account, while a
 * requested stop ends the work without one and keeps the count so far.
 */
#include "internal/gateway/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"
#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/folder_walk.h"
#include "internal/fsaccess/space.h"
#include "internal/linuxuser/storage.h"

namespace pelmora::gateway {

namespace {

// Breaks off walkTree from inside the visitor; sweep turns it back into a plain count, so it never
// lands in the failures.
constexpr Sentinel errStopped{"the sweep was stopped"};

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One storage, walked by descriptors from its open folder.
Result<int64_t> sweep(const std::string& storage, std::chrono::system_clock::time_point cutoff, std::stop_token stop) {
  // With O_NOFOLLOW a storage that is itself a symbolic link fails to open and is reported, not
  // swept.
  Fd top(::open(storage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) {
    // No storage (yet): nothing was ever written there.
    if (errno == ENOENT) return int64_t{0};
    return fail(fsaccess::sysError("open", storage, errno));
  }
  auto stack = fsaccess::FolderStack::at(top.get(), storage, /*sameDevice=*/true);
  if (!stack) return fail(stack.error());
  const auto cutoffSec = std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
  int64_t removed = 0;
  fsaccess::TreeVisitor visit;
  visit.entry = [&](const fsaccess::FolderStack& at, const fsaccess::FolderEntry& e) -> Status {
    if (stop.stop_requested()) return fail(Error(errStopped));
    if (e.type != DT_REG || !leftoverName(e.name)) return ok();
    struct stat st {};
    // The entry may have changed since the folder was read, so its type is checked again on the
    // file itself; one that is gone is passed over.
    if (::fstatat(at.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return ok();
    // Whole seconds are compared and the boundary stays: with a cutoff of 1000, a file of 999 goes
    // and one of 1000 is kept.
    if (st.st_mtim.tv_sec >= cutoffSec) return ok();
    if (::unlinkat(at.fd(), e.name.c_str(), 0) == 0) ++removed;
    return ok();
  };
  visit.enter = [&](const fsaccess::FolderStack&, const fsaccess::FolderEntry&) -> Result<bool> {
    if (stop.stop_requested()) return fail(Error(errStopped));
    return true;
  };
  Status walked = fsaccess::walkTree(*stack, visit);
  if (!walked && !walked.error().is(errStopped)) return fail(walked.error());
  return removed;
}

}  // namespace

bool leftoverName(std::string_view name) {
  if (!name.starts_with(fsaccess::TempPrefix)) return false;
  const std::string_view rest = name.substr(fsaccess::TempPrefix.size());
  // The length picks the alphabet, so 16 characters with upper-case letters are refused even
  // though 12 such characters would pass.
  if (rest.size() == 16) {
    for (char c : rest)
      if (!isLowerHexDigit(c)) return false;
    return true;
  }
  if (rest.size() == 12) {
    for (char c : rest)
      if (!isAsciiAlnum(c)) return false;
    return true;
  }
  return false;
}

LeftoverResult RemoveLeftovers(const std::vector<std::string>& accounts, const LeftoverOptions& opt) {
  LeftoverResult out;
  const auto now = opt.now ? opt.now() : std::chrono::system_clock::now();
  const auto cutoff = now - LeftoverAge;
  for (const std::string& name : accounts) {
    if (opt.stop.stop_requested()) break;
    auto user = opt.lookupUser ? opt.lookupUser(name) : linuxuser::LookupPasswd(name);
    if (!user) {
      out.failures.push_back(wrap(user.error(), name));
      continue;
    }
    if (!*user) continue;
    const std::string storage = linuxuser::StorageDir(opt.homeRoot, name);
    // The work adds to out by reference, so runAs has to finish it in this process before
    // returning.
    auto work = [&]() -> Status {
      auto n = sweep(storage, cutoff, opt.stop);
      if (!n) return fail(n.error());
      out.removed += *n;
      return ok();
    };
    const auto& u = **user;
    Status ran = opt.runAs ? opt.runAs(u.uid, u.gid, work) : identity::RunAs(u.uid, u.gid, work);
    if (!ran) out.failures.push_back(wrap(ran.error(), name));
  }
  return out;
}

}  // namespace pelmora::gateway
