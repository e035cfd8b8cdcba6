// The key operations behind the `sshKey` commands and the customer space's
// key actions, and the lookup sshd's authorised-keys command makes. Each
// returns the result items or the command-level failure (AppError); printing
// is the command files' work.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/value.h"
#include "internal/db/db.h"

namespace pelmora::sshkey {

// Where a key is authorised: the account's own login (no access) or one of
// its sftp, scp or rsync accesses. Names are as stored.
struct KeyScope {
  std::string accountID{};
  std::optional<std::string> accessID{};
  std::string username{};
  std::string accessLogin{};  // empty for the account's own login
};

// The account by username and, when an access login is given, that access of
// the account, which must be an sftp, scp or rsync one.
Result<KeyScope> resolveKeyScope(db::Handle& db, std::string_view username, std::string_view accessLogin);

// Stores a normalised key in a scope; a key is authorised once per scope.
// Returns the new row's id.
Result<std::string> insertSSHKey(db::Handle& db, std::string_view accountID,
                                 const std::optional<std::string>& accessID, std::string_view label,
                                 std::string_view keyLine, std::string_view fingerprint);

// Authorises a pasted public key: "id", "username", "access", "label",
// "fingerprint".
Result<json::Fields> addSSHKey(db::Handle& db, std::string_view username, std::string_view accessLogin,
                               std::string_view label, std::string_view keyText);

// Makes an Ed25519 pair, authorises its public half and hands back the
// private half, which is never stored: the items of addSSHKey plus
// "public_key" and "private_key".
Result<json::Fields> generateSSHKey(db::Handle& db, std::string_view username,
                                    std::string_view accessLogin, std::string_view label);

// The keys of one account (every account when username is empty), ordered by
// username then creation: "id", "username", "access", "label",
// "fingerprint", "created_at", "updated_at". The key itself is not listed.
Result<std::vector<json::Value>> listSSHKeys(db::Handle& db, std::string_view username);

// Removes a key, only when it belongs to the account with that username.
Status deleteSSHKey(db::Handle& db, std::string_view username, std::string_view id);

// The stored key lines sshd may use for a login: the account's own keys when
// the login is an enabled account, the keys of the access when the login is
// an enabled sftp, scp or rsync access of an enabled account. A login that is
// none of these has no keys. Failures are the driver's, not AppErrors.
Result<std::vector<std::string>> authorizedKeys(db::Handle& db, std::string_view login);

}  // namespace pelmora::sshkey
