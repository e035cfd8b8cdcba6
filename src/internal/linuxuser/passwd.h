// The host's user database (getpwnam_r), read in one place.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/error.h"

namespace pelmora::linuxuser {

struct PasswdEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string comment;  // GECOS
  std::string home;
};

// The entry of the user called name; nullopt when the database has none. A
// look-up that fails fails with "user: lookup username <name>: <cause>".
Result<std::optional<PasswdEntry>> LookupPasswd(const std::string& name);

// The primary group of the user called name. Not found, a failing look-up
// or group 0 fails: an account's files must never go to root's group by
// default.
Result<gid_t> PrimaryGroup(const std::string& name);

}  // namespace pelmora::linuxuser
