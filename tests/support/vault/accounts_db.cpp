/*
 * Brings a test database to the compiled-in schema and writes and reads its accounts rows. migrate
 * comes first, since the other functions need the tables; a failed statement comes back as the
 * error of the Result or Status.
 */
#include "support/vault/accounts_db.h"

#include <unistd.h>

#include "core/dbmigrate/dbmigrate.h"
#include "internal/db/migrations.h"
#include "internal/schema/embedded.h"

namespace pelmora::support::vault {

Status migrate(db::Handle& h) {
  auto ms = dbmigrate::Load(dbmigrate::MemTree(schema::embeddedFiles()), "migrations");
  if (!ms) return fail(ms.error());
  // The process id gives test programs running at once different names here.
  dbmigrate::ApplyResult r = db::ApplyMigrations(h, "pelmora_migrate_vault_" + std::to_string(::getpid()), *ms);
  return r.status;
}

Result<std::string> insertAccount(db::Handle& h, const std::string& username, uint32_t uid, bool encrypted) {
  // IGNORE lets later calls pass over the package row already there; the account below refers to
  // it by this fixed id.
  auto pkg = h.exec("INSERT IGNORE INTO packages (id, name) VALUES ('vault-test-package', 'vault-test')");
  if (!pkg) return fail(pkg.error());
  const std::string id = db::NewID();
  auto r = h.exec(
      "INSERT INTO accounts (id, username, package_id, uid, panel_password_hash, encrypted) "
      "VALUES (?, ?, 'vault-test-package', ?, 'x', ?)",
      {id, username, static_cast<uint64_t>(uid), static_cast<int64_t>(encrypted ? 1 : 0)});
  if (!r) return fail(r.error());
  return id;
}

Result<bool> encryptedFlag(db::Handle& h, const std::string& username) {
  auto rows = h.query("SELECT encrypted FROM accounts WHERE username = ?", {username});
  if (!rows) return fail(rows.error());
  // An unknown user is a failure, so it can't be mistaken for a false flag.
  if (rows->rows.empty()) return fail("no account " + username);
  return rows->rows[0].str(0) == "1";
}

Status setEncryptedFlag(db::Handle& h, const std::string& username, bool on) {
  auto r = h.exec("UPDATE accounts SET encrypted = ? WHERE username = ?", {static_cast<int64_t>(on ? 1 : 0), username});
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace pelmora::support::vault
