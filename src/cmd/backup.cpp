// The `backup database` and `backup settings` commands: the database dumps
// and their rotation (internal/dbbackup); `backup remote` and `backup
// storage`: their copies and the accounts' files on another machine
// (internal/backupremote).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/backupremote/commands.h"
#include "internal/db/db.h"
#include "internal/dbbackup/commands.h"

namespace pelmora::cmd {

namespace {

// Makes, lists, exports, deletes and restores database dumps, sets how they are thinned, and
// copies them and the accounts' files to another machine. The registrar ties flags to these
// file-wide variables; parsing fills them, then one handler calls a report and prints its result.
// The handlers carry nothing over between runs: each remote or storage command starts from a fresh
// Remote, so the syncs depend on a destination that an earlier configure has set.
int64_t keepFlag = 14;
// Delete, export and restore all bind this one variable; they can share it because a run of the
// program executes a single command.
std::string nameFlag;
bool confirmFlag = false;
int64_t dailyFlag = 0, weeklyFlag = 0, monthlyFlag = 0;

backupremote::Config remoteFlags;

Status print(std::string_view key, Result<Report> r) { return PrintReport(key, std::move(r)); }

// Keeps an omitted flag apart from one typed with its default value, which the variable alone
// cannot show. With only --daily 7, runSettingsSet sends daily 7 and leaves weekly and monthly
// empty; with --weekly 0 it sends a real 0.
std::optional<int64_t> given(const Command& c, std::string_view flag, int64_t value) {
  return c.changed(flag) ? std::optional<int64_t>(value) : std::nullopt;
}

Status runCreate(Command& c, const Args&) {
  dbbackup::Store store;
  // keepFlag is 14 even when nobody typed it, so passing it directly would replace the rotation on
  // every run; given() sends it only when --keep is on the command line.
  return print("backup", dbbackup::CreateReport(store, installedDB, {.keep = given(c, "keep", keepFlag)}));
}

Status runList(Command&, const Args&) {
  dbbackup::Store store;
  return print("backups", dbbackup::ListReport(store));
}

Status runDelete(Command&, const Args&) {
  dbbackup::Store store;
  return print("backup", dbbackup::DeleteReport(store, nameFlag));
}

Status runExport(Command&, const Args&) {
  dbbackup::Store store;
  return print("backup", dbbackup::ExportReport(store, nameFlag));
}

Status runRestore(Command&, const Args&) {
  dbbackup::Store store;
  // The restore gets its own opener with db::MigrationTimeouts instead of installedDB, because the
  // dump is migrated once it is in place. It is a callable, so this handler opens no connection
  // before RestoreReport starts.
  return print("backup", dbbackup::RestoreReport(store, [] { return db::Open(db::MigrationTimeouts); }, nameFlag,
                                                 confirmFlag));
}

Status runSettingsGet(Command&, const Args&) { return print("backup_settings", dbbackup::SettingsGetReport(installedDB)); }

Status runSettingsSet(Command& c, const Args&) {
  return print("backup_settings", dbbackup::SettingsSetReport(installedDB, {.daily = given(c, "daily", dailyFlag),
                                                                            .weekly = given(c, "weekly", weeklyFlag),
                                                                            .monthly = given(c, "monthly", monthlyFlag)}));
}

Status runRemoteConfigure(Command&, const Args&) {
  // Unlike the rotation settings, these flags do not go through given(): an omitted one arrives as
  // its default, so configuring without --port sends port 22 whatever was set before.
  return print("backup_remote", backupremote::ConfigureReport(backupremote::Remote{}, remoteFlags));
}

Status runRemoteShow(Command&, const Args&) {
  return print("backup_remote", backupremote::ShowReport(backupremote::Remote{}));
}

Status runRemoteSync(Command&, const Args&) {
  return print("backup_remote", backupremote::SyncReport(backupremote::Remote{}, installedDB));
}

Status runRemoteDelete(Command&, const Args&) {
  return print("backup_remote", backupremote::DeleteReport(backupremote::Remote{}));
}

Status runStorageSync(Command&, const Args&) {
  return print("backup_storage", backupremote::StorageSyncReport(backupremote::Remote{}, installedDB));
}

const Registrar reg([](Tree& t) {
  Command& backup = t.group("backup");
  // database, settings, remote and storage have no run handler, so they only group the commands
  // under them. The references returned by add stay valid while siblings are added, since a
  // Command holds its children through unique_ptr.
  Command& database = backup.add({.use = "database", .short_help = "Dumps of pelmora's own database"});
  Command& create = database.add(
      {.use = "create", .short_help = "Dump the database now, then apply the rotation", .run = runCreate});
  create.flags().i64(&keepFlag, "keep", 14, "when given: keep the newest N dumps instead of applying the rotation");
  database.add({.use = "list", .short_help = "List the dumps, newest first", .run = runList});
  Command& del = database.add({.use = "delete", .short_help = "Delete one dump", .run = runDelete});
  del.flags().str(&nameFlag, "name", "", "dump file name");
  Command& exp =
      database.add({.use = "export", .short_help = "Print one dump (at most 32 MiB) in base64", .run = runExport});
  exp.flags().str(&nameFlag, "name", "", "dump file name");
  Command& restore = database.add(
      {.use = "restore", .short_help = "Replace the database with a dump, then migrate it", .run = runRestore});
  restore.flags().str(&nameFlag, "name", "", "dump file name");
  // Reaches RestoreReport as false when omitted, so that a restore without it can be told from an
  // acknowledged one.
  restore.flags().boolean(&confirmFlag, "confirm", false, "acknowledge that the current database is replaced");

  Command& settings = backup.add({.use = "settings", .short_help = "The rotation that thins the dumps"});
  settings.add({.use = "get", .short_help = "Show the rotation", .run = runSettingsGet});
  Command& set = settings.add({.use = "set", .short_help = "Change the rotation (applied at the next backup)",
                               .run = runSettingsSet});
  set.flags().i64(&dailyFlag, "daily", 0, "days with a kept dump");
  set.flags().i64(&weeklyFlag, "weekly", 0, "ISO weeks with a kept dump");
  set.flags().i64(&monthlyFlag, "monthly", 0, "months with a kept dump");

  Command& remote = backup.add({.use = "remote", .short_help = "Copies of the dumps on another machine over rsync and SSH"});
  Command& configure = remote.add(
      {.use = "configure",
       .short_help = "Set the destination and make the key pair; the destination folder becomes a mirror of the "
                     "dumps: its other files (outside accounts/) are deleted",
       .run = runRemoteConfigure});
  configure.flags().str(&remoteFlags.Host, "host", "", "destination host (a name or an address, not this machine)");
  configure.flags().str(&remoteFlags.Port, "port", "22", "destination SSH port");
  configure.flags().str(&remoteFlags.User, "user", "", "destination login");
  configure.flags().str(&remoteFlags.Path, "path", "",
                        "destination folder (absolute); mirrored with deletion, but for its accounts/ subfolder");
  remote.add({.use = "show", .short_help = "Show the destination and the public key", .run = runRemoteShow});
  remote.add({.use = "sync", .short_help = "Mirror the dumps to the destination now", .run = runRemoteSync});
  remote.add({.use = "delete", .short_help = "Forget the destination (the key pair and the copies stay)",
              .run = runRemoteDelete});

  Command& storage = backup.add({.use = "storage", .short_help = "Copies of the accounts' files on the destination"});
  storage.add({.use = "sync", .short_help = "Copy every account's files to the destination's accounts/ now",
               .run = runStorageSync});
});

}  // namespace

}  // namespace pelmora::cmd
