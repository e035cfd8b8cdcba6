/*
 * Looks a user up with getpwnam_r, keeping "no such user" apart from a failed look-up;
 * PrimaryGroup builds on that and turns both into errors.
 */
#include "internal/linuxuser/passwd.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/fsaccess/errors.h"

namespace pelmora::linuxuser {

Result<std::optional<PasswdEntry>> LookupPasswd(const std::string& name) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The size is a first guess: ERANGE doubles it, so 16384 grows to 1048576 at most, where ERANGE
  // becomes an error.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Not found is reported as 0 or one of these, depending on the source.
    if (!found && (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM))
      return std::optional<PasswdEntry>();
    if (rc != 0 || !found) return fail("user: lookup username " + name + ": " + fsaccess::errnoText(rc));
    // The strings in pw point into buf, so they are copied before buf is freed.
    return std::optional<PasswdEntry>(PasswdEntry{.name = pw.pw_name ? pw.pw_name : "",
                                                  .uid = pw.pw_uid,
                                                  .gid = pw.pw_gid,
                                                  .comment = pw.pw_gecos ? pw.pw_gecos : "",
                                                  .home = pw.pw_dir ? pw.pw_dir : ""});
  }
}

Result<gid_t> PrimaryGroup(const std::string& name) {
  auto e = LookupPasswd(name);
  // e holds two layers: the first test catches a failed look-up, the second an absent user.
  if (!e) return fail(std::move(e.error()));
  if (!*e) return fail("user: unknown user " + name);
  if ((*e)->gid == 0) return fail("user " + name + " has group 0");
  return (*e)->gid;
}

}  // namespace pelmora::linuxuser
