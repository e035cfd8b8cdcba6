/*
 * Carries out the vault operations on one account and turns each outcome into a report. A free
 * function opens the database through withCommands and calls one Commands method, which loads the
 * row, checks the `encrypted` flag and, except for status, takes the account lock before it calls
 * the Vault. Two records have to agree: the flag in the accounts table and the vault on the host.
 * Enabling makes the vault first and sets the flag after it, so a later failure has to undo both;
 * disabling removes the vault first and clears the flag last.
 */
#include "internal/vault/commands.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/secret/secret.h"
#include "core/text/go.h"
#include "internal/db/row.h"
#include "internal/fsaccess/errors.h"
#include "internal/linuxuser/names.h"
#include "internal/linuxuser/passwd.h"

namespace pelmora::vault {

namespace {

constexpr std::string_view kSetEncrypted = "UPDATE accounts SET encrypted = 1 WHERE id = ?";
constexpr std::string_view kClearEncrypted = "UPDATE accounts SET encrypted = 0 WHERE id = ?";

// Refusal shared by unlock, lock, changePassphrase and disable. They return it before taking the
// account lock, so a plain account causes no work on the host.
std::unexpected<Error> notEnabled() {
  return fail("conflict", "vault_not_enabled", "this account is not encrypted");
}

// For errors that come straight from the Vault or LockAccount. Errors that are already command
// failures go through fail() unchanged; sent through here they would lose their own code and key.
std::unexpected<Error> component(const Error& e) { return fail(vaultError(e)); }

// Reports a statement that failed to run; the number of rows it changed is not looked at.
Status setEncrypted(db::Handle& db, const std::string& id, bool on) {
  auto r = db.exec(on ? kSetEncrypted : kClearEncrypted, {id});
  if (!r) return fail("db_error", "db_query_failed", r.error().message());
  return ok();
}

// Nothing when the folder can be listed and is empty (hidden entries count).
Status emptyStorage(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened is a failure of its own and does not count as empty, so a
  // missing storage folder stops enabling.
  if (!d) return fail("system_error", "storage_unavailable", fsaccess::sysError("open", dir, errno).message());
  bool empty = true;
  for (;;) {
    // readdir returns null both at the end of the folder and on an error. Only errno tells them
    // apart, so it is reset before each call.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) {
        // Saved first because closedir may overwrite errno.
        const int e = errno;
        ::closedir(d);
        return fail("system_error", "storage_unavailable", fsaccess::sysError("readdirent", dir, e).message());
      }
      break;
    }
    // These two entries are listed even in an empty folder; counting them would make every storage
    // look used.
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  ::closedir(d);
  if (!empty) return component(Error(ErrNotEmpty));
  return ok();
}

// The account lock guards changes on the host; where the host has no
// encrypted storage nothing will change, and nothing is made for the lock.
Result<AccountLock> lockFor(const Vault& v, const VaultAccount& acct) {
  // A default-made lock holds nothing. The caller goes on and the operation itself reports
  // vault_unavailable, while disable can still clear a flag that has no vault behind it.
  if (!v.Available()) return AccountLock{};
  auto l = LockAccount(acct.username, v.settings().runDir);
  if (!l) return component(l.error());
  return l;
}

}  // namespace

// Known causes get a key a caller can act on; anything else becomes vault_failed. The message is
// kept in each case, so a failed seal still says which program failed and why.
AppError vaultError(const Error& err) {
  if (err.is(ErrUnavailable)) return {"system_error", "vault_unavailable", err.message()};
  if (err.is(ErrWrongPassphrase)) return {"unauthorized", "wrong_passphrase", err.message()};
  if (err.is(ErrAlreadyUnlocked)) return {"conflict", "vault_already_unlocked", err.message()};
  if (err.is(ErrNotEmpty)) return {"conflict", "storage_not_empty", err.message()};
  return {"system_error", "vault_failed", err.message()};
}

// Default for the `gid` member of Commands. The plain error returned here is given its command
// code by loadVaultAccount.
Result<uint32_t> lookupGID(const std::string& username) {
  auto gid = linuxuser::PrimaryGroup(username);
  if (!gid) return fail(std::move(gid.error()));
  return static_cast<uint32_t>(*gid);
}

Result<VaultAccount> loadVaultAccount(db::Handle& db, const std::string& username, const GIDLookup& gid) {
  auto missing = [&] {
    return fail("not_found", "account_not_found", "no account named " + text::quote(username));
  };
  // A name that cannot belong to an account gets the same answer as an unknown one, without a
  // query.
  if (!linuxuser::findableName(username)) return missing();
  // The columns are read by position below: 0 id, 1 uid, 2 encrypted, 3 username. The username is
  // read back because the match may ignore case, and the host side needs the stored spelling.
  auto found = db::queryRow(db, "SELECT id, uid, encrypted, username FROM accounts WHERE username = ?", {username});
  if (!found) return fail("db_error", "db_query_failed", found.error().message());
  // Three outcomes are kept apart: the query failed, it ran and found no row, or it found one.
  // Reading a failed query as a missing account would hide a database fault.
  if (!*found) return missing();
  const db::Row& row = **found;
  auto uid = row.u64(1);
  if (!uid) return fail("db_error", "db_query_failed", uid.error().message());
  // Without this check the cast below would wrap: 4294967296 would become 0, the uid of root.
  if (*uid > std::numeric_limits<uint32_t>::max())
    return fail("db_error", "db_query_failed", "the uid of " + text::quote(username) + " is out of range");
  VaultAccount acct{.id = row.str(0),
                    .username = row.str(3),
                    .uid = static_cast<uint32_t>(*uid),
                    .gid = 0,
                    .encrypted = row.str(2) != "" && row.str(2) != "0"};
  // Looked up by the stored name, not the one typed, since Linux user names are case-sensitive.
  auto g = gid(acct.username);
  if (!g) return fail("system_error", "system_user_failed", g.error().message());
  acct.gid = *g;
  return acct;
}

Result<Secrets> enableVault(db::Handle& db, const Vault& v, const VaultAccount& acct) {
  if (acct.encrypted) return fail("conflict", "vault_already_enabled", "this account is already encrypted");
  if (!v.Available()) return component(Error(ErrUnavailable));
  // Checked before anything is generated or made, so a refusal here leaves nothing to undo.
  // emptyStorage returns command failures, hence fail() and not component().
  if (auto s = emptyStorage(v.storageDir(acct.username)); !s) return fail(s.error());

  auto passphrase = secret::GeneratePassword();
  if (!passphrase) return fail("system_error", "secret_generation_failed", passphrase.error().message());

  // Gives the recovery key. A failure here returns without Discard; taking back starts once Init
  // has succeeded.
  auto key = v.Init(acct.username, acct.uid, acct.gid, *passphrase);
  if (!key) return component(key.error());

  // From here on the vault exists while its secrets have been shown to
  // nobody: any failure takes it back.
  if (auto s = v.Seal(acct.username); !s) {
    (void)v.Discard(acct.username);
    return component(s.error());
  }
  // The flag goes in before the unlock, so a failed unlock below has two things to undo, the vault
  // and the flag.
  if (auto s = setEncrypted(db, acct.id, true); !s) {
    (void)v.Discard(acct.username);
    return fail(s.error());
  }
  if (auto s = v.Unlock(acct.username, *passphrase); !s) {
    // Still mounted after the stop: the vault stands, and so does the flag.
    if (v.Discard(acct.username)) (void)setEncrypted(db, acct.id, false);
    return component(s.error());
  }
  return Secrets{.passphrase = std::move(*passphrase), .recoveryKey = std::move(*key)};
}

// Only a line of length zero is refused. A single space counts as given and is left for the vault
// to judge.
Status requirePassphrase(const std::string& line, bool current) {
  if (!line.empty()) return ok();
  return fail("validation_error", "passphrase_required",
              current ? "the current passphrase must be given on stdin" : "the passphrase must be given on stdin");
}

Result<std::pair<VaultAccount, Secrets>> Commands::enable(const std::string& username) const {
  auto acct = loadVaultAccount(db, username, gid);
  if (!acct) return fail(acct.error());
  // The guard is a local variable, so the lock lasts until this method returns and also covers the
  // undoing inside enableVault.
  auto guard = lockFor(vault, *acct);
  if (!guard) return fail(guard.error());
  auto secrets = enableVault(db, vault, *acct);
  if (!secrets) return fail(secrets.error());
  return std::pair{*acct, std::move(*secrets)};
}

Result<VaultAccount> Commands::unlock(const std::string& username, const std::string& passphrase) const {
  auto acct = loadVaultAccount(db, username, gid);
  if (!acct) return fail(acct.error());
  if (!acct->encrypted) return notEnabled();
  auto guard = lockFor(vault, *acct);
  if (!guard) return fail(guard.error());
  if (auto s = vault.Unlock(acct->username, passphrase); !s) return component(s.error());
  return acct;
}

Result<VaultAccount> Commands::lock(const std::string& username) const {
  auto acct = loadVaultAccount(db, username, gid);
  if (!acct) return fail(acct.error());
  if (!acct->encrypted) return notEnabled();
  auto guard = lockFor(vault, *acct);
  if (!guard) return fail(guard.error());
  if (auto s = vault.Lock(acct->username, acct->uid); !s) return component(s.error());
  return acct;
}

Result<std::pair<VaultAccount, VaultState>> Commands::status(const std::string& username) const {
  auto acct = loadVaultAccount(db, username, gid);
  if (!acct) return fail(acct.error());
  // Reads the flag and the mount without taking the lock. For a plain account Mounted is not
  // called and `unlocked` is simply true.
  const VaultState st{.encrypted = acct->encrypted,
                      .unlocked = acct->encrypted ? vault.Mounted(acct->username) : true,
                      .available = vault.Available()};
  return std::pair{*acct, st};
}

Result<std::pair<VaultAccount, std::string>> Commands::changePassphrase(const std::string& username,
                                                                        const std::string& current) const {
  auto acct = loadVaultAccount(db, username, gid);
  if (!acct) return fail(acct.error());
  if (!acct->encrypted) return notEnabled();
  // Generated before the lock is taken and the vault touched, so a failure here leaves the current
  // passphrase working.
  auto fresh = secret::GeneratePassword();
  if (!fresh) return fail("system_error", "secret_generation_failed", fresh.error().message());
  auto guard = lockFor(vault, *acct);
  if (!guard) return fail(guard.error());
  if (auto s = vault.ChangePassphrase(acct->username, acct->uid, acct->gid, current, *fresh); !s)
    return component(s.error());
  // The new passphrase leaves this method only after the vault has accepted it; on failure the
  // caller gets just the error.
  return std::pair{*acct, std::move(*fresh)};
}

Result<VaultAccount> Commands::disable(const std::string& username, const std::string& passphrase) const {
  auto acct = loadVaultAccount(db, username, gid);
  if (!acct) return fail(acct.error());
  if (!acct->encrypted) return notEnabled();
  auto guard = lockFor(vault, *acct);
  if (!guard) return fail(guard.error());
  // Marked encrypted with no vault on the host (removed by hand, or an
  // enabling that never finished): only the flag is left to clear.
  if (!vault.Exists(acct->username) && !vault.Mounted(acct->username)) {
    // The passphrase goes unused here, as there is no vault to check it against.
    if (auto s = setEncrypted(db, acct->id, false); !s) return fail(s.error());
    acct->encrypted = false;
    return acct;
  }
  if (auto s = vault.Disable(acct->username, acct->uid, acct->gid, passphrase); !s) return component(s.error());
  // If this update fails, the storage is already decrypted while the flag still says encrypted.
  // Running disable again can then take the branch above and clear the flag.
  if (auto s = setEncrypted(db, acct->id, false); !s) return fail(s.error());
  acct->encrypted = false;
  return acct;
}

namespace {

using text::quote;

// Runs one operation on a Commands over the opened database.
template <class F>
Result<Report> withCommands(const db::Opener& open, const Vault& v, F&& fn) {
  // `gid` is not set, so the real system lookup is used. The Commands object is a temporary that
  // refers to `h`, so fn must return values and keep no reference to it.
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> { return fn(Commands{.db = h, .vault = v}); });
}

}  // namespace

Result<Report> Enable(const std::string& username, Audience who, const db::Opener& open, const Vault& v) {
  return withCommands(open, v, [&](const Commands& c) -> Result<Report> {
    auto r = c.enable(username);
    if (!r) return fail(r.error());
    const auto& [acct, secrets] = *r;
    if (who == Audience::Portal) {
      return Report{.items = {json::Fields{{"passphrase", secrets.passphrase},
                                           {"recovery_key", secrets.recoveryKey},
                                           {"unlocked", true}}},
                    .text = "encrypted (shown once): " + secrets.passphrase + " " + secrets.recoveryKey};
    }
    // `encrypted` is a literal because acct was read before the flag was set and still says false.
    return Report{.items = {json::Fields{{"username", acct.username},
                                         {"encrypted", true},
                                         {"unlocked", true},
                                         {"passphrase", secrets.passphrase},
                                         {"recovery_key", secrets.recoveryKey}}},
                  .text = "storage of " + quote(acct.username) + " is now encrypted (shown once)\n  passphrase:   " +
                          secrets.passphrase + "\n  recovery key: " + secrets.recoveryKey};
  });
}

Result<Report> Unlock(const std::string& username, const std::string& passphrase, Audience who,
                      const db::Opener& open, const Vault& v) {
  if (auto s = requirePassphrase(passphrase); !s) return fail(s.error());
  return withCommands(open, v, [&](const Commands& c) -> Result<Report> {
    auto acct = c.unlock(username, passphrase);
    if (!acct) return fail(acct.error());
    if (who == Audience::Portal) return Report{.items = {json::Fields{{"unlocked", true}}}, .text = "unlocked"};
    return Report{.items = {json::Fields{{"username", acct->username}, {"unlocked", true}}},
                  .text = "storage of " + quote(acct->username) + " unlocked"};
  });
}

Result<Report> Lock(const std::string& username, Audience who, const db::Opener& open, const Vault& v) {
  return withCommands(open, v, [&](const Commands& c) -> Result<Report> {
    auto acct = c.lock(username);
    if (!acct) return fail(acct.error());
    if (who == Audience::Portal) return Report{.items = {json::Fields{{"unlocked", false}}}, .text = "locked"};
    return Report{.items = {json::Fields{{"username", acct->username}, {"unlocked", false}}},
                  .text = "storage of " + quote(acct->username) + " locked"};
  });
}

Result<Report> State(const std::string& username, Audience who, const db::Opener& open, const Vault& v) {
  return withCommands(open, v, [&](const Commands& c) -> Result<Report> {
    auto r = c.status(username);
    if (!r) return fail(r.error());
    const auto& [acct, st] = *r;
    // For the portal the values are in the items alone; the text is a fixed label.
    if (who == Audience::Portal) {
      return Report{
          .items = {json::Fields{{"encrypted", st.encrypted}, {"unlocked", st.unlocked}, {"available", st.available}}},
          .text = "vault status"};
    }
    return Report{.items = {json::Fields{{"username", acct.username},
                                         {"encrypted", st.encrypted},
                                         {"unlocked", st.unlocked},
                                         {"available", st.available}}},
                  .text = "encrypted: " + text::boolText(st.encrypted) + ", unlocked: " + text::boolText(st.unlocked)};
  });
}

Result<Report> ChangePassphrase(const std::string& username, const std::string& current, Audience who,
                                const db::Opener& open, const Vault& v) {
  if (auto s = requirePassphrase(current, true); !s) return fail(s.error());
  return withCommands(open, v, [&](const Commands& c) -> Result<Report> {
    auto r = c.changePassphrase(username, current);
    if (!r) return fail(r.error());
    const auto& [acct, fresh] = *r;
    // The portal gets the new passphrase in the items only, while the operator's text also spells
    // it out.
    if (who == Audience::Portal) {
      return Report{.items = {json::Fields{{"passphrase", fresh}}}, .text = "passphrase replaced"};
    }
    return Report{.items = {json::Fields{{"username", acct.username}, {"passphrase", fresh}}},
                  .text = "passphrase of " + quote(acct.username) + " replaced (shown once): " + fresh};
  });
}

Result<Report> Disable(const std::string& username, const std::string& passphrase, Audience who,
                       const db::Opener& open, const Vault& v) {
  // Asked for even when only a flag is left to clear, because the account has not been loaded yet.
  if (auto s = requirePassphrase(passphrase); !s) return fail(s.error());
  return withCommands(open, v, [&](const Commands& c) -> Result<Report> {
    auto acct = c.disable(username, passphrase);
    if (!acct) return fail(acct.error());
    if (who == Audience::Portal) return Report{.items = {json::Fields{{"encrypted", false}}}, .text = "decrypted"};
    return Report{.items = {json::Fields{{"username", acct->username}, {"encrypted", false}}},
                  .text = "storage of " + quote(acct->username) + " is no longer encrypted"};
  });
}

}  // namespace pelmora::vault
