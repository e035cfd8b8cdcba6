#include "internal/gateway/user_cache.h"

#include <sys/stat.h>

namespace pelmora::gateway {

UserCache::UserCache(Lookup lookup, std::string file)
    : lookup_(std::move(lookup)), file_(!file.empty() ? std::move(file) : lookup_ ? std::string() : "/etc/passwd") {}

Result<std::optional<linuxuser::PasswdEntry>> UserCache::find(const std::string& username) {
  auto look = [&] { return lookup_ ? lookup_(username) : linuxuser::LookupPasswd(username); };
  struct stat st {};
  if (file_.empty() || ::stat(file_.c_str(), &st) != 0) return look();
  const FileStamp stamp{.dev = st.st_dev,
                        .ino = st.st_ino,
                        .size = st.st_size,
                        .mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        .ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  {
    std::lock_guard lock(mu_);
    if (stamp_ == stamp) {
      if (auto it = users_.find(username); it != users_.end()) return std::optional<linuxuser::PasswdEntry>(it->second);
    }
  }
  // Looked up after the stamp was taken, so what is found is at least as
  // new as the stamp says; a change meanwhile shows in the next stamp.
  auto found = look();
  if (found && *found) {
    std::lock_guard lock(mu_);
    if (stamp_ != stamp) {
      users_.clear();
      stamp_ = stamp;
    }
    users_[username] = **found;
  }
  return found;
}

}  // namespace pelmora::gateway
