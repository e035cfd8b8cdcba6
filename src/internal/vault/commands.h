// What the vault commands do, behind both the operator's `vault ...` and the
// customer space's `portal vault...`: the account's row and its `encrypted`
// flag, the generated secrets, the account lock and the mapping of the
// component's failures into command failures.
//
// Every failure returned here is an AppError (Error::app()). The commands
// read standard input and print; these functions do neither, so they run the
// same against any database handle and any Vault.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/report.h"
#include "internal/db/db.h"
#include "internal/db/opener.h"
#include "internal/vault/vault.h"

namespace pelmora::vault {

// The account as the vault commands see it.
struct VaultAccount {
  std::string id;
  std::string username;  // as stored
  uint32_t uid = 0;
  uint32_t gid = 0;  // primary group of the Linux user
  bool encrypted = false;
};

// A failure of the component as a command failure; its text is the message.
AppError vaultError(const Error& err);

// The primary group id of a Linux user, from the system user database.
Result<uint32_t> lookupGID(const std::string& username);

using GIDLookup = std::function<Result<uint32_t>(const std::string&)>;

// The account's row and its group id; not_found "account_not_found" when
// there is no such row (or the query failed), system_error
// "system_user_failed" when the group cannot be read.
Result<VaultAccount> loadVaultAccount(db::Handle& db, const std::string& username,
                                      const GIDLookup& gid = lookupGID);

// The secrets enabling hands out once.
struct Secrets {
  std::string passphrase;
  std::string recoveryKey;
};

// Encrypts the account's empty storage and leaves it unlocked. When a step
// after the vault was made fails, the vault is taken back and the flag
// cleared, so the owner is never left with a vault whose secrets nobody saw.
// Takes no account lock: the caller holds it.
Result<Secrets> enableVault(db::Handle& db, const Vault& v, const VaultAccount& acct);

// The state `status` reports.
struct VaultState {
  bool encrypted = false;
  bool unlocked = false;
  bool available = false;
};

// "passphrase_required" for an empty line; `current` picks the message of
// changePassphrase.
Status requirePassphrase(const std::string& line, bool current = false);

// One command each: loads the account, takes its lock (except status) and
// runs the operation. The returned account is the row as stored.
struct Commands {
  db::Handle& db;
  const Vault& vault;
  GIDLookup gid = lookupGID;

  Result<std::pair<VaultAccount, Secrets>> enable(const std::string& username) const;
  Result<VaultAccount> unlock(const std::string& username, const std::string& passphrase) const;
  Result<VaultAccount> lock(const std::string& username) const;
  Result<std::pair<VaultAccount, VaultState>> status(const std::string& username) const;
  // Gives the new, generated passphrase.
  Result<std::pair<VaultAccount, std::string>> changePassphrase(const std::string& username,
                                                                const std::string& current) const;
  Result<VaultAccount> disable(const std::string& username, const std::string& passphrase) const;
};

// The commands as they print: each opens the database through `open`, runs
// its Commands operation and reports it to `who`. The ones given a
// passphrase refuse an empty one before the database is opened.
Result<Report> Enable(const std::string& username, Audience who, const db::Opener& open, const Vault& v);
Result<Report> Unlock(const std::string& username, const std::string& passphrase, Audience who,
                      const db::Opener& open, const Vault& v);
Result<Report> Lock(const std::string& username, Audience who, const db::Opener& open, const Vault& v);
Result<Report> State(const std::string& username, Audience who, const db::Opener& open, const Vault& v);
Result<Report> ChangePassphrase(const std::string& username, const std::string& current, Audience who,
                                const db::Opener& open, const Vault& v);
Result<Report> Disable(const std::string& username, const std::string& passphrase, Audience who,
                       const db::Opener& open, const Vault& v);

}  // namespace pelmora::vault
