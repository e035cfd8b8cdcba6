/*
 * Makes, lists, deletes, exports and restores database dumps through a Store, and reads and
 * changes the rotation that decides which dumps are kept. CreateReport joins the two halves: it
 * writes a dump, reads the rotation through retentionFromDB and lets the store delete by it. A
 * handle is opened only for the step that needs one and closed before the function returns. Store
 * errors pass through backupResolveError, and once CreateReport has accepted its arguments its
 * failures are also sent out as a notification.
 */
#include "internal/dbbackup/commands.h"

#include <fmt/format.h>

#include <ctime>
#include <utility>

#include "core/dbmigrate/dbmigrate.h"
#include "core/json/value.h"
#include "core/secret/base64.h"
#include "core/text/line_text.h"
#include "internal/db/migrations.h"
#include "internal/schema/embedded.h"

namespace pelmora::dbbackup {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMigrationLock = "pelmora_migrate";

// The day in the process's time zone, such as "2031-04-09": ten characters and the terminator,
// which fit the buffer of 16.
std::string localDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

json::Fields backupItem(const Backup& b) {
  return json::Fields{{"name", b.Name}, {"size", b.Size}, {"created_at", notify::utcText(b.Created)}};
}

json::Fields settingsItem(const Retention& r) {
  return json::Fields{{"daily", r.Daily}, {"weekly", r.Weekly}, {"monthly", r.Monthly}};
}

// A single zero is allowed, all three are not: 0/0/1 passes, 0/0/0 is refused, and so is 366 in
// any place.
Status validRetention(const Retention& r) {
  for (std::int64_t n : {r.Daily, r.Weekly, r.Monthly})
    if (n < 0 || n > MaxRetentionCount)
      return fail("validation_error", "invalid_retention",
                  fmt::format("each count must be between 0 and {}", MaxRetentionCount));
  if (r.Daily == 0 && r.Weekly == 0 && r.Monthly == 0)
    return fail("validation_error", "invalid_retention",
                "keeping nothing would delete every backup: at least one count must be above 0");
  return ok();
}

}  // namespace

Result<Retention> retentionFromDB(db::Handle& h) {
  // The settings live in the one row with id 1, the same id SettingsSetReport writes.
  auto rows = h.query("SELECT daily, weekly, monthly FROM backup_settings WHERE id = 1");
  if (!rows) return fail(std::move(rows.error()));
  if (rows->rows.empty()) return DefaultRetention;
  const db::Row& row = rows->rows.front();
  auto d = row.i64(0), w = row.i64(1), m = row.i64(2);
  // All three cells are checked before any is dereferenced, so one NULL or unreadable count fails
  // the whole read instead of yielding a partial rotation.
  for (auto* v : {&d, &w, &m})
    if (!*v) return fail(wrap(v->error(), "reading backup_settings"));
  return Retention{.Daily = *d, .Weekly = *w, .Monthly = *m};
}

// An error that matches none of the sentinels becomes "system_error", so unexpected failures still
// get a code and a key.
AppError backupResolveError(const Error& err) {
  if (err.is(ErrInvalidName)) return {"validation_error", "invalid_backup_name", err.message()};
  if (err.is(ErrNotFound)) return {"not_found", "backup_not_found", err.message()};
  if (err.is(ErrTooLarge)) return {"validation_error", "backup_too_large", err.message()};
  return {"system_error", "backup_failed", err.message()};
}

void notifyBackupFailed(const db::Opener& open, const Error& err, const WallClock& clock) {
  notifyFailed(open, err.message(), "backup:", clock);
}

// The key joins prefix and day, for example "backup:2031-04-09", so different steps failing on one
// day have different keys. The result of FireAdmins is dropped on purpose: the caller is already
// reporting a failure, and a notification that fails must not replace it.
void notifyFailed(const db::Opener& open, std::string_view text, std::string_view keyPrefix, const WallClock& clock) {
  auto h = open();
  if (!h) return;
  const std::chrono::system_clock::time_point now = clock ? clock() : std::chrono::system_clock::now();
  (void)notify::FireAdmins(*h, "backup_failed", "danger", notify::Params{{"error", text::clip(text, 200)}},
                           "/backups", std::string(keyPrefix) + localDate(now), 20h, clock);
  h->close();
}

Result<Report> CreateReport(Store& store, const db::Opener& open, const CreateRequest& req, const WallClock& clock) {
  // Checked before Create, so a bad --keep neither writes a dump nor notifies anyone.
  if (req.keep && *req.keep < 1) return fail("validation_error", "invalid_keep", "--keep must be at least 1");
  // Notifies first, then maps the error to the command's failure; the steps below return through
  // it.
  auto failed = [&](const Error& e) -> Result<Report> {
    notifyBackupFailed(open, e, clock);
    return fail(backupResolveError(e));
  };

  auto made = store.Create(req.now);
  if (!made) return failed(made.error());

  std::int64_t pruned = 0;
  if (req.keep) {
    // An explicit --keep replaces the stored rotation for this run, and the settings are not read
    // at all.
    auto n = store.Prune(*req.keep);
    if (!n) return failed(n.error());
    pruned = *n;
  } else {
    // Only a stored rotation, or the certainty that none is stored, may
    // decide what is deleted: when it cannot be read, every dump stays.
    auto rotation = [&]() -> Result<Retention> {
      auto h = open();
      if (!h) return fail(std::move(h.error()));
      auto r = retentionFromDB(*h);
      // Closed on both outcomes, and before Retain starts deleting.
      h->close();
      return r;
    }();
    if (!rotation)
      return failed(wrap(rotation.error(),
                         fmt::format("{} was written but no dump was rotated: reading the stored rotation", made->Name)));
    auto n = store.Retain(*rotation);
    if (!n) return failed(n.error());
    pruned = *n;
  }

  json::Fields item = backupItem(*made);
  item.set("pruned", pruned);
  return Report{.items = {std::move(item)}, .text = fmt::format("{} ({} bytes)", made->Name, made->Size)};
}

Result<Report> ListReport(const Store& store) {
  auto dumps = store.List();
  if (!dumps) return fail(backupResolveError(dumps.error()));
  Report r;
  for (const Backup& b : *dumps) {
    r.items.push_back(backupItem(b));
    // The newline goes before each entry but the first, so the text has no trailing one; two dumps
    // a and b of 10 and 20 bytes give two lines, and no dumps give empty text.
    r.text += (r.text.empty() ? "" : "\n") + fmt::format("{}\t{}", b.Name, b.Size);
  }
  return r;
}

Result<Report> DeleteReport(Store& store, const std::string& name) {
  if (auto st = store.Delete(name); !st) return fail(backupResolveError(st.error()));
  return Report{.items = {json::Fields{{"name", name}}}, .text = "backup deleted"};
}

Result<Report> ExportReport(const Store& store, const std::string& name) {
  auto bytes = store.Read(name);
  if (!bytes) return fail(backupResolveError(bytes.error()));
  // Base64 lets arbitrary bytes travel in a JSON string. "size" counts the raw bytes, not the
  // encoded text: 3 bytes are reported as 3 but take 4 characters.
  json::Fields item{{"name", name},
                    {"size", static_cast<std::int64_t>(bytes->size())},
                    {"content_base64", secret::EncodeStdBase64(*bytes)}};
  return Report{.items = {std::move(item)}, .text = name};
}

Result<Report> RestoreReport(Store& store, const db::Opener& open, const std::string& name, bool confirm) {
  if (!confirm)
    return fail("validation_error", "confirmation_required",
                "restoring replaces the whole database: pass --confirm");
  // From here on the database has been replaced. Later failures carry "migrate_failed", which
  // tells the caller that the restore itself went through.
  if (auto st = store.Restore(name); !st) return fail(backupResolveError(st.error()));

  // A dump of an older version is brought up to this one's schema; one of
  // a newer version makes the migrations refuse, the restored data staying.
  auto migrations = dbmigrate::Load(dbmigrate::MemTree(schema::embeddedFiles()), "migrations");
  if (!migrations) return fail("db_error", "migrate_failed", migrations.error().message());
  auto h = open();
  if (!h) return fail("db_error", "migrate_failed", h.error().message());
  dbmigrate::ApplyResult applied = db::ApplyMigrations(*h, kMigrationLock, *migrations);
  // Closed before the status is looked at, so a failed migration releases the handle too.
  h->close();
  if (!applied.status) return fail("db_error", "migrate_failed", applied.status.error().message());
  return Report{.items = {json::Fields{{"name", name}}}, .text = "database restored"};
}

Result<Report> SettingsGetReport(const db::Opener& open) {
  return db::withDB(
      open,
      [](db::Handle& h) -> Result<Report> {
        auto r = retentionFromDB(h);
        // A failed read gets the same key as a failed opening, so callers see one failure for
        // settings that cannot be reached.
        if (!r) return fail("db_error", "connection_failed", r.error().message());
        return Report{.items = {settingsItem(*r)},
                      .text = fmt::format("daily={} weekly={} monthly={}", r->Daily, r->Weekly, r->Monthly)};
      },
      "connection_failed");
}

Result<Report> SettingsSetReport(const db::Opener& open, const SettingsChange& change) {
  return db::withDB(
      open,
      [&](db::Handle& h) -> Result<Report> {
        // The change is laid over the current values, so counts that were not given stay as they
        // are, or take the defaults when nothing is stored yet.
        auto current = retentionFromDB(h);
        if (!current) return fail("db_error", "connection_failed", current.error().message());
        Retention r = *current;
        if (change.daily) r.Daily = *change.daily;
        if (change.weekly) r.Weekly = *change.weekly;
        if (change.monthly) r.Monthly = *change.monthly;
        // The merged result is checked, not the change alone: daily=0 is fine over 7/4/6, giving
        // 0/4/6, but refused over 7/0/0, where nothing would be kept.
        if (auto st = validRetention(r); !st) return fail(std::move(st.error()));
        // Inserts the row the first time and overwrites it afterwards; the fixed id relies on a
        // unique key to keep it a single row.
        auto stored = h.exec(
            "INSERT INTO backup_settings (id, daily, weekly, monthly) VALUES (1, ?, ?, ?) "
            "ON DUPLICATE KEY UPDATE daily = VALUES(daily), weekly = VALUES(weekly), monthly = VALUES(monthly)",
            {r.Daily, r.Weekly, r.Monthly});
        if (!stored) return fail("db_error", "update_failed", stored.error().message());
        // Nothing is deleted here; CreateReport reads the new counts on its next run without
        // --keep.
        return Report{.items = {settingsItem(r)}, .text = "rotation saved (applied at the next backup)"};
      },
      "connection_failed");
}

}  // namespace pelmora::dbbackup
