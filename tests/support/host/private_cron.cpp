/*
 * Moves the process into its own mount namespace and covers the folder there; once that has
 * worked, later calls return "" without mounting again.
 */
#include "support/host/private_cron.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelmora::support {

std::string privateCronFolder() {
  static bool mounted = false;
  if (mounted) return "";
  if (::geteuid() != 0) return "needs root (a tmpfs over /etc/cron.d)";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // A new mount namespace still shares propagation with the old one, so without this the tmpfs
  // could appear on the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("make / private: ") + std::strerror(errno);
  if (::mount("tmpfs", "/etc/cron.d", "tmpfs", 0, "mode=0755") != 0)
    return std::string("mount tmpfs on /etc/cron.d: ") + std::strerror(errno);
  mounted = true;
  return "";
}

}  // namespace pelmora::support
