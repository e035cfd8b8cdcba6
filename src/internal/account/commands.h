// What the `account` commands do, apart from binding flags and printing:
// each checks its request, opens the database through the given opener,
// does its work on the database and the host, and returns the result items
// with their message, or the command's failure (an AppError).
//
// An account is a row of `accounts`, a Linux user owning
// <homeRoot>/<username>/storage, a disk quota from its package and,
// optionally, an encrypted storage. Creation undoes what it made when a
// later step fails, so a refused account leaves no row, user or home behind.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/value.h"
#include "core/report.h"
#include "internal/access/access.h"
#include "internal/db/db.h"
#include "internal/db/opener.h"
#include "internal/linuxuser/users.h"
#include "internal/quota/quota.h"
#include "internal/vault/commands.h"
#include "internal/vault/vault.h"

namespace pelmora::account {

// How a command opens its database (db::Open in the executable); the
// command closes the handle before it returns.
using Opener = db::Opener;

// What the commands take from the host; HostEnv gives the installed
// system's, tests replace the parts they need.
struct Env {
  std::string homeRoot = "/home";
  const linuxuser::Users* users = nullptr;
  quota::Quota* quota = nullptr;
  const vault::Vault* vault = nullptr;
  // Encrypts the new account's empty storage (vault::enableVault).
  std::function<Result<vault::Secrets>(db::Handle&, const vault::Vault&, const vault::VaultAccount&)> enableVault{};
  // Rewrites the Samba shares file and reloads Samba.
  std::function<Status(db::Handle&)> sambaSync{};
  // The Linux user of that name; nullopt when the user database has none.
  std::function<Result<std::optional<access::SystemUser>>(const std::string&)> lookupUser{};
  // Whether a Linux user already holds the uid; empty: none does. A new
  // account skips the uids other software took after the counter.
  std::function<Result<bool>(uint32_t)> uidInUse{};
  // The kernel's mount table: a home is never purged while a file system is
  // mounted at or beneath it.
  std::string mountInfo = "/proc/self/mountinfo";
};

Env HostEnv(const linuxuser::Users& users, quota::Quota& quota, const vault::Vault& vault);

// Whether the user database has an entry of the uid (HostEnv's uidInUse).
Result<bool> linuxUIDInUse(uint32_t uid);

struct CreateRequest {
  std::string username{};
  std::string package = "default";
  std::string email{};
  bool encrypted = false;
};

Result<Report> Create(const CreateRequest& req, const Opener& open, const Env& env);
// Removes the access users, the vault's mount, the quota, the Linux user
// (and with purge the home) and the row, then rewrites the Samba shares.
Result<Report> Delete(std::string_view username, bool purge, const Opener& open, const Env& env);
Result<Report> List(const Opener& open, const Env& env);
// kind "panel" (the stored bcrypt hash) or "ssh" (the Linux password).
Result<Report> ResetPassword(std::string_view username, std::string_view kind, const Opener& open, const Env& env);
Result<Report> SetPackage(std::string_view username, std::string_view package, const Opener& open, const Env& env);

// The first mount point of the table that is dir itself or lies beneath
// it; nullopt when there is none. A table that cannot be read fails.
Result<std::optional<std::string>> mountBeneath(const std::string& mountInfo, std::string_view dir);

}  // namespace pelmora::account
