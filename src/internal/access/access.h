// Accesses: second logins of a storage account, each serving one folder of
// the account's storage over one protocol with a secret of its own.
//
// sftp, scp, rsync and smb accesses are Linux users sharing the account's
// uid and gid (their secret lives in the system's or Samba's password
// database); ftp, webdav, s3 and rest accesses are database rows whose secret
// the gateway checks.
//
// The operator's `access` commands and the customer space share these
// operations. Every look-up of an existing access is scoped by an Owner: the
// operator's commands pass Owner::Any(), the customer space its own account,
// and an access of another account answers exactly as a missing one.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/value.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/linuxuser/users.h"

namespace pelmora::access {

// Exactly these names, lowercase.
inline constexpr std::array<std::string_view, 8> accessProtocols = {
    "sftp", "scp", "rsync", "smb", "webdav", "s3", "ftp", "rest",
};

// The widest folder the accesses.path column holds, in characters.
inline constexpr size_t MaxFolderChars = 512;

// The prefix of every REST token.
inline constexpr std::string_view RestTokenPrefix = "vxk_";

bool knownProtocol(std::string_view protocol);
// ^[a-z0-9][a-z0-9_-]{0,31}$
bool validAccessName(std::string_view name);
// "/" + path cleaned lexically, the leading "/" taken off again: "", "/",
// "." and "../.." give "" (the whole storage), "../x/./y/" gives "x/y".
std::string cleanFolder(std::string_view path);
// The checks a cleaned folder must pass for the protocol before anything is
// made: it fits the column and is UTF-8 text; an smb folder matches
// ^[A-Za-z0-9._ @+/-]*$ and does not end in a blank (Samba drops it); the
// folder of a Linux-user protocol (it becomes the user's home in the user
// database) holds no ":" and no control character. "validation_error" /
// "invalid_folder" otherwise.
Status checkFolder(std::string_view protocol, std::string_view folder);

// Whose accesses a look-up may find.
class Owner {
 public:
  // Any account's: the operator's commands only.
  static Owner Any() { return Owner(std::nullopt); }
  // Only this account's. An empty username matches no account at all, so a
  // caller scoped to an account can never widen its scope by accident.
  static Owner Of(std::string username) { return Owner(std::move(username)); }

  bool any() const { return !username_.has_value(); }
  // The account's username; empty for Any().
  std::string username() const { return username_.value_or(""); }

 private:
  explicit Owner(std::optional<std::string> u) : username_(std::move(u)) {}
  std::optional<std::string> username_;
};

// The input of createAccess.
struct AccessSpec {
  std::string Username{};
  std::string Name{};
  std::string Protocol{};
  std::string Path{};
  bool ReadOnly = false;
};

// What findAccess returns.
struct AccessRow {
  std::string id;
  std::string name;  // the login as stored
  std::string protocol;
  std::string state;
  bool readOnly = false;
};

// A Linux user as the access operations need it.
struct SystemUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// What the operations take from the host; HostEnv gives the installed
// system's, tests replace the parts they need.
struct Env {
  std::string homeRoot = "/home";
  // The host's user programs (useradd, chpasswd, smbpasswd, ...).
  const linuxuser::Users* users = nullptr;
  std::function<Result<config::Key>()> secretKey{};
  // Rewrites the Samba shares file and reloads Samba.
  std::function<Status(db::Handle&)> sambaSync{};
  // The Linux user of that name; nullopt when the user database has none.
  std::function<Result<std::optional<SystemUser>>(const std::string&)> lookupUser{};
};

// /home, the given user programs, the settings file's key, samba::Sync and
// the host's user database.
Env HostEnv(const linuxuser::Users& users);

// The host's user database (getpwnam_r).
Result<std::optional<SystemUser>> LookupSystemUser(const std::string& name);

// The secret of a new access or a reset: for rest "vxk_" and 40 characters
// of GenerateAlphanumeric, for every other protocol GeneratePassword.
Result<std::string> newAccessSecret(std::string_view protocol);

// The two secret columns of a gateway access.
struct SecretColumns {
  std::optional<std::string> secretHash;  // NULL when empty
  std::optional<std::string> secretEnc;   // raw sealed bytes; NULL when empty
};
// rest: SHA-256 hex of the whole token; s3: the secret sealed under the
// installation key; ftp and webdav: bcrypt of cost 10. Failures are the
// command's own ("secret_key_unavailable", "seal_failed", "hash_failed").
Result<SecretColumns> gatewaySecret(std::string_view protocol, std::string_view secret,
                                    const std::function<Result<config::Key>()>& secretKey);

// Whether the account's package allows one more access of the protocol:
// "permission_denied" / "protocol_not_in_package" without a row for it,
// "conflict" / "protocol_limit_reached" at its per-protocol cap.
Status checkProtocolLimits(db::Handle& h, std::string_view accountID, std::string_view packageID,
                           std::string_view protocol);

// Creates the access of spec.Username: the folder, the Linux user or the
// gateway secret, the row and, for smb, the shares file. The item holds
// "id", "username", "name" (the login), "protocol", "path", "read_only" and
// "password" (the new secret, shown once).
Result<json::Fields> createAccess(db::Handle& h, const AccessSpec& spec, const Env& env);

// The access with that login, of the owner's account; "not_found" /
// "access_not_found" for anything else.
Result<AccessRow> findAccess(db::Handle& h, std::string_view login, const Owner& owner);

// Changes the read-only switch (when given) and the state (when not empty)
// and re-applies both on the host. The item holds "id", "name" (the login as
// given), "read_only" and "state".
Result<json::Fields> updateAccess(db::Handle& h, std::string_view login, const Owner& owner,
                                  std::optional<bool> readOnly, std::string_view state, const Env& env);

// Removes the login from the host first, then the row; the folder stays.
Status deleteAccessNamed(db::Handle& h, std::string_view login, const Owner& owner, const Env& env);

// A new secret for the access; the state and the read-only switch stay. The
// item holds "name" (the login as given), "protocol" and "password".
Result<json::Fields> resetAccessSecret(db::Handle& h, std::string_view login, const Owner& owner,
                                       const Env& env);

// The accesses of one account (every account for an empty username), by
// login: "id", "username", "name", "protocol", "path", "read_only", "state",
// "created_at", "updated_at".
Result<std::vector<json::Fields>> listAccesses(db::Handle& h, std::string_view username);

}  // namespace pelmora::access
