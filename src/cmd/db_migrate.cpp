// `db migrate`: brings an installation to the state this executable expects.
// The legacy root first, then the schema under the migration lock (released
// when Apply returns), then the host's system migration, which never fails
// the command.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "core/dbmigrate/dbmigrate.h"
#include "internal/db/migrations.h"
#include "core/json/value.h"
#include "core/runner/runner.h"
#include "internal/db/db.h"
#include "internal/schema/embedded.h"
#include "internal/sysmigrate/legacy_root.h"
#include "internal/sysmigrate/sysmigrate.h"

namespace pelmora::cmd {

namespace {

constexpr std::string_view migrationLock = "pelmora_migrate";

Status runMigrate(Command&, const Args&) {
  if (auto st = sysmigrate::rootMigrate(sysmigrate::LegacyLayout{}, runner::system()); !st)
    return fail("system_error", "root_migrate_failed", st.error().message());

  auto migrations = dbmigrate::Load(dbmigrate::MemTree(schema::embeddedFiles()), "migrations");
  if (!migrations) return fail("system_error", "migrations_invalid", migrations.error().message());

  return withDB([] { return db::Open(db::MigrationTimeouts); }, [&](db::Handle& h) -> Status {
    dbmigrate::ApplyResult applied = db::ApplyMigrations(h, migrationLock, *migrations);
    if (!applied.status) return fail("db_error", "migration_failed", applied.status.error().message());

    sysmigrate::sysMigrate(h);

    json::Array versions;
    for (int v : applied.applied) versions.emplace_back(v);
    const size_t total = migrations->size();
    PrintSuccess("migration", {json::Fields{{"applied", std::move(versions)}, {"total", total}}},
                 fmt::format("{} migration(s) applied, schema at {:04d}", applied.applied.size(), total));
    return ok();
  });
}

const Registrar reg([](Tree& t) {
  t.group("db").add({.use = "migrate", .short_help = "Apply the pending database migrations", .run = runMigrate});
});

}  // namespace

}  // namespace pelmora::cmd
