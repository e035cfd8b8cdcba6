// The Linux users of the accounts, looked up by name for every login.
//
// The host's look-up reads and parses the whole user database file on every
// call. While that file stays as it was (the same file, size and times,
// checked by one stat per call), a user found once is not looked up again;
// any change to the file forgets every user found before it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "internal/linuxuser/passwd.h"

namespace pelmora::gateway {

class UserCache {
 public:
  using Lookup = std::function<Result<std::optional<linuxuser::PasswdEntry>>(const std::string&)>;

  // lookup: empty, the host's user database. file: the database's file;
  // empty, /etc/passwd for the host's database, and nothing remembered when
  // lookup is given.
  explicit UserCache(Lookup lookup = {}, std::string file = {});

  // The user called username, or nothing when the database has none.
  Result<std::optional<linuxuser::PasswdEntry>> find(const std::string& username);

 private:
  // What identifies one version of the user database file.
  struct FileStamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };

  const Lookup lookup_;
  const std::string file_;
  std::mutex mu_;
  FileStamp stamp_;
  std::unordered_map<std::string, linuxuser::PasswdEntry> users_;  // found under stamp_
};

}  // namespace pelmora::gateway
