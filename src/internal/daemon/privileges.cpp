#include "internal/daemon/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pelmora::daemon {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

Result<uint64_t> raiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail("read the open-file limit: " + errnoText(errno));
  if (lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return fail("raise the open-file limit: " + errnoText(errno));
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

Status dropPrivilegesForDaemon() {
  // glibc's setgroups applies to every thread of the process.
  if (::setgroups(0, nullptr) != 0) return fail("drop the supplementary groups: " + errnoText(errno));

  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return fail("read the capabilities: " + errnoText(errno));
  constexpr unsigned word = CAP_SYS_RESOURCE / 32;
  constexpr uint32_t bit = uint32_t{1} << (CAP_SYS_RESOURCE % 32);
  // Set even when the bit is clear already, so the same path runs on
  // machines whose bounding set lacks the capability.
  data[word].effective &= ~bit;
  if (::syscall(SYS_capset, &header, data) != 0) return fail("drop CAP_SYS_RESOURCE: " + errnoText(errno));
  return ok();
}

}  // namespace pelmora::daemon
