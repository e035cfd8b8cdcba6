/*
 * Lays an overlayfs over /etc in a mount namespace that belongs to this process and its children,
 * and takes it off again. overlayEtc detaches the process from the machine's mounts, makes the
 * upper and work folders, then mounts; releaseEtcOverlay goes by the overlaid() flag which that
 * sets.
 */
#include "support/host/etc_overlay.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pelmora::support {

namespace fs = std::filesystem;

namespace {

bool& overlaid() {
  static bool on = false;
  return on;
}

// A private mount namespace of the process's own: made once, since a second
// unshare would hide the first one's mounts from nobody but cost nothing.
std::string privateNamespace() {
  static bool made = false;
  if (made) return "";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // The new namespace starts with copies of mounts that may still be shared with the machine;
  // without this step the mount on /etc could propagate back to it.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("make / private: ") + std::strerror(errno);
  made = true;
  return "";
}

}  // namespace

std::string etcOverlayMissing() {
  if (::geteuid() != 0) return "needs root (an overlay over /etc)";
  std::ifstream fsList("/proc/filesystems");
  std::string line;
  while (std::getline(fsList, line))
    if (line.find("overlay") != std::string::npos) return "";
  return "the kernel has no overlayfs";
}

std::string overlayEtc(const fs::path& scratch) {
  // While an overlay stands, a second call returns "" and ignores its scratch, so switching
  // folders needs a release first.
  if (overlaid()) return "";
  if (auto err = privateNamespace(); !err.empty()) return err;
  // overlayfs wants the upper and work folders on the same filesystem, hence both under scratch.
  const fs::path upper = scratch / "etc-upper", work = scratch / "etc-work";
  std::error_code ec;
  fs::create_directories(upper, ec);
  fs::create_directories(work, ec);
  if (ec) return "mkdir " + scratch.string() + ": " + ec.message();
  const std::string opts = "lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string();
  if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0)
    return "mount overlay on /etc (" + opts + "): " + std::strerror(errno);
  overlaid() = true;
  return "";
}

fs::path etcUpperFile(const fs::path& scratch, const std::string& name) { return scratch / "etc-upper" / name; }

void releaseEtcOverlay() {
  if (!overlaid()) return;
  (void)::umount2("/etc", MNT_DETACH);
  overlaid() = false;
}

}  // namespace pelmora::support
