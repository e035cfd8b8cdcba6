#include "internal/sysmigrate/folder_modes.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "internal/fsaccess/path.h"

namespace pelmora::sysmigrate {

namespace {

// A real (not O_PATH) descriptor of the folder at rel beneath dirFd, so that
// fchmod can act on it; no component may be a symbolic link or climb out.
Fd openFolderBeneath(int dirFd, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0 && errno == EAGAIN) continue;  // a rename raced the look-up
    return Fd(fd < 0 ? -1 : static_cast<int>(fd));
  }
}

// A stored folder relative to the storage, cleaned; nothing when it would
// leave the storage. "" is the storage itself.
std::optional<std::string> cleanRelative(const std::string& folder) {
  return fsaccess::cleanRelative(folder, fsaccess::Above::Refuse);
}

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

bool repairBeneath(int dirFd, const std::string& rel, mode_t mode) {
  Fd fd = openFolderBeneath(dirFd, rel);
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & S_IRWXU) == S_IRWXU) return false;
  return ::fchmod(fd.get(), mode) == 0;
}

void repairFolderModes(db::Handle& h, const std::filesystem::path& homeRoot) {
  auto rows = h.query(
      "SELECT a.username, COALESCE(x.path, '') FROM accounts a LEFT JOIN accesses x ON x.account_id = a.id "
      "UNION ALL "
      "SELECT a.username, s.path FROM shares s JOIN accounts a ON a.id = s.account_id");
  if (!rows) return;

  // Folder names differ by bytes, not by the columns' collation.
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const db::Row& r : rows->rows) {
    if (r.cols.size() < 2 || r.isNull(0)) continue;
    std::pair<std::string, std::string> p{*r[0], r.str(1)};
    if (seen.insert(p).second) pairs.push_back(std::move(p));
  }

  Fd root(::open(homeRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return;

  std::string current;
  Fd home;
  std::set<std::string> done;
  for (const auto& [username, folder] : pairs) {
    if (!plainName(username)) continue;
    if (username != current) {
      current = username;
      home = Fd();
      // The home is repaired through its own descriptor, which then anchors
      // every look-up below it.
      Fd fd = openFolderBeneath(root.get(), username);
      if (fd.valid()) {
        if (done.insert(username).second) {
          struct stat st;
          if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) != S_IRWXU)
            (void)::fchmod(fd.get(), 0755);
          (void)repairBeneath(fd.get(), "storage", 0700);
        }
        home = std::move(fd);
      }
    }
    if (!home.valid() || folder.empty()) continue;
    auto rel = cleanRelative(folder);
    if (!rel) continue;
    (void)repairBeneath(home.get(), rel->empty() ? "storage" : "storage/" + *rel, 0700);
  }
}

}  // namespace pelmora::sysmigrate
