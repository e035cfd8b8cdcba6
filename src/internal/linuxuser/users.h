// Storage accounts and the accesses that need a system login, as Linux users.
//
// An account is a Linux user owning <homeRoot>/<username>/storage; an access
// of sftp, scp, rsync or smb is a second Linux user sharing the account's uid
// and gid, so every file written through any access belongs to the account.
// The user comment tells the login shell which kind a user is.
//
// Nothing is kept here: every operation runs the host's user-administration
// programs through the runner it was given. Secrets reach those programs on
// standard input only, one "login:password" line, so a password holding a
// line break (which could smuggle a second line in) is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"
#include "internal/db/db.h"
#include "internal/linuxuser/storage.h"

namespace pelmora::linuxuser {

// Create refuses a home path that is taken: the files of a deleted account
// are kept until an operator removes them.
inline constexpr Sentinel ErrHomeExists{"the home directory already exists: the files of a deleted account are kept"};

// useradd found the name taken: someone else's user, which a failed
// creation must leave alone.
inline constexpr Sentinel ErrUserExists{"the Linux user already exists"};
// userdel found no such user: what a retry of a deletion that failed
// half-way finds, and treats as done.
inline constexpr Sentinel ErrNoSuchUser{"the Linux user does not exist"};

// How long a creation waits for another creation of the same login.
inline constexpr std::chrono::seconds LoginLockWait{60};

// The lock of one login name, shared by accounts and accesses (their names
// are one Linux namespace): held around the check that the name is free,
// the making of its Linux user and its row, so that two creations of one
// name never both pass the check and the loser never undoes the winner's
// user. Fails as db::ErrLockBusy when another creation keeps it longer
// than LoginLockWait.
Result<db::NamedLock> LockLogin(db::Handle& h, std::string_view login);

class Users {
 public:
  explicit Users(runner::Runner& run, std::string homeRoot = std::string(DefaultHomeRoot))
      : run_(&run), homeRoot_(std::move(homeRoot)) {}

  // The folder holding the account homes.
  const std::string& homeRoot() const { return homeRoot_; }
  // <homeRoot>/<username>.
  std::string homeOf(std::string_view username) const;

  // Runs a program by name with the arguments and, when not empty, the text
  // on its standard input; its output is discarded. A program that cannot
  // start or exits non-zero fails with "<name>: <cause>: <trimmed stderr>";
  // useradd refusing a taken name is also ErrUserExists.
  Status run(std::string_view stdinText, const std::string& name, const std::vector<std::string>& args) const;

  // Sets a Linux password through chpasswd ("login:password" on standard
  // input). The one way to call chpasswd: it refuses a password with CR, LF
  // or NUL.
  Status chpasswd(std::string_view login, std::string_view password) const;

  // Makes the account's Linux user, sets its password and makes its home
  // (0755, root) and storage (0700, the account). Undoes itself (userdel and
  // removal of the home) on any failure after the user was made.
  Status Create(const std::string& username, uint32_t uid, const std::string& sshPassword) const;
  // Ends the user's SSH sessions and, with purge, removes the home with
  // everything beneath it (by descriptors, never following a link), then
  // the user (ErrNoSuchUser when it is gone already): a removal that fails
  // leaves the user, so the deletion can be run again.
  Status Delete(const std::string& username, bool purge) const;
  // Ends every SSH session of the login; reports nothing.
  void EndSessions(const std::string& login) const;

  // Makes the access's Linux user (same uid and gid as its account, the
  // access folder as home) and sets its password; removes the user again
  // when the password step fails.
  Status CreateAccess(const std::string& login, uint32_t uid, uint32_t gid, const std::string& dir,
                      const std::string& protocol, bool readOnly, const std::string& password) const;
  // Samba's password for smb, the Linux one otherwise.
  Status SetAccessPassword(const std::string& login, const std::string& protocol, const std::string& password) const;
  // Ends the login's sessions and rewrites its user comment.
  Status SetAccessMode(const std::string& login, const std::string& protocol, bool readOnly) const;
  // Disables or re-enables the login (only the Samba entry for smb).
  Status LockAccess(const std::string& login, const std::string& protocol, bool locked) const;
  // Removes the Samba entry (smb) and the Linux user (ErrNoSuchUser when it
  // is gone already); the folder stays.
  Status DeleteAccess(const std::string& login, const std::string& protocol) const;

 private:
  runner::Runner* run_;
  std::string homeRoot_;
};

// The pkill pattern that matches the sshd processes of one login's sessions
// ("sshd: <login> [priv]", "sshd: <login>@notty", ...).
std::string sessionPattern(std::string_view login);

}  // namespace pelmora::linuxuser
