/*
 * Turns the operations of Remote into reports, and their failures into errors with a kind, a code
 * and the original message. Configuring validates, makes the key and saves, in that order; showing
 * and both kinds of copy start from the stored destination, and having none is a normal report,
 * not an error. A failed copy is also passed to dbbackup::notifyFailed before the error is
 * returned. The copy of the accounts reads its list from the database first and holds no
 * connection while it copies.
 */
#include "internal/backupremote/commands.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "internal/dbbackup/commands.h"

namespace pelmora::backupremote {

namespace {

constexpr const char* kNothingConfigured = "no remote destination configured";

json::Fields destinationItem(const Config& c, const std::string& publicKey) {
  return json::Fields{
      {"host", c.Host}, {"port", c.Port}, {"user", c.User}, {"path", c.Path}, {"public_key", publicKey}};
}

// Gives a read failure the same code for every report. An empty optional passes through as a
// success, so callers must test both layers.
Result<std::optional<Config>> loaded(const Remote& remote) {
  auto c = remote.Load();
  if (!c) return fail("system_error", "config_read_failed", c.error().message());
  return c;
}

// Sorting by name keeps the order of the copies, and of the failures listed, the same from run to
// run. One flag that cannot be read fails the whole list, since the flag decides which folder is
// copied.
Result<std::vector<Source>> readSources(db::Handle& h) {
  auto rows = h.query("SELECT username, encrypted FROM accounts ORDER BY username");
  if (!rows) return fail("db_error", "query_failed", rows.error().message());
  std::vector<Source> sources;
  for (const db::Row& row : rows->rows) {
    auto encrypted = row.i64(1);
    if (!encrypted) return fail("db_error", "query_failed", encrypted.error().message());
    sources.push_back({.Account = row.str(0), .Encrypted = *encrypted != 0});
  }
  return sources;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

Result<Report> ConfigureReport(const Remote& remote, const Config& c) {
  // A refused destination leaves no trace: neither key nor file is made. Saving comes last, so a
  // failure to make the key leaves the stored destination as it was.
  if (auto st = c.Validate(); !st) return fail("validation_error", "invalid_remote", st.error().message());
  auto key = remote.EnsureKey();
  if (!key) return fail("system_error", "key_failed", key.error().message());
  if (auto st = remote.Save(c); !st) return fail("system_error", "config_write_failed", st.error().message());
  return Report{.items = {destinationItem(c, *key)},
                .text = "destination saved — add this public key to its authorized_keys:\n" + *key};
}

Result<Report> ShowReport(const Remote& remote) {
  auto c = loaded(remote);
  if (!c) return fail(std::move(c.error()));
  if (!*c) return Report{.text = kNothingConfigured};
  auto key = remote.PublicKey();  // a key that cannot be read is shown as none
  const Config& d = **c;
  return Report{.items = {destinationItem(d, key && *key ? **key : "")}, .text = d.User + "@" + d.Host + ":" + d.Path};
}

Result<Report> DeleteReport(const Remote& remote) {
  if (auto st = remote.Delete(); !st) return fail("system_error", "config_delete_failed", st.error().message());
  return Report{.text = "destination removed"};
}

Result<Report> SyncReport(const Remote& remote, const db::Opener& open, const WallClock& clock) {
  auto c = loaded(remote);
  if (!c) return fail(std::move(c.error()));
  if (!*c) return Report{.items = {json::Fields{{"synced", false}}}, .text = kNothingConfigured};
  if (auto st = remote.Sync(**c); !st) {
    dbbackup::notifyFailed(open, "remote copy: " + st.error().message(), "backup-remote:", clock);
    return fail("system_error", "remote_sync_failed", st.error().message());
  }
  return Report{.items = {json::Fields{{"synced", true}}}, .text = "backups copied to " + (*c)->Host};
}

Result<Report> StorageSyncReport(const Remote& remote, const db::Opener& open, const std::filesystem::path& homeRoot,
                                 const WallClock& clock) {
  auto c = loaded(remote);
  if (!c) return fail(std::move(c.error()));
  // The count is a number here, as after a successful run, while SyncReport answers with a
  // boolean.
  if (!*c) return Report{.items = {json::Fields{{"synced", std::int64_t{0}}}}, .text = kNothingConfigured};
  // The connection is closed before the copies, which may take hours.
  auto sources = db::withDB(open, readSources);
  if (!sources) return fail(std::move(sources.error()));

  auto failures = remote.SyncStorage(**c, homeRoot, *sources);
  // Brings both kinds of failure into one text: the copy that never started, and single accounts
  // that failed, such as "2 account(s) failed: a: x; b: y". It stays empty on success, so one
  // failed account is enough to fail the report, though the others were copied.
  std::string failure;
  if (!failures)
    failure = failures.error().message();
  else if (!failures->empty())
    failure = fmt::format("{} account(s) failed: {}", failures->size(), joined(*failures, "; "));
  if (!failure.empty()) {
    dbbackup::notifyFailed(open, "files copy: " + failure, "backup-storage:", clock);
    return fail("system_error", "storage_sync_failed", failure);
  }
  const auto n = static_cast<std::int64_t>(sources->size());
  return Report{.items = {json::Fields{{"synced", n}}},
                .text = fmt::format("{} account(s) copied to {}", n, (*c)->Host)};
}

}  // namespace pelmora::backupremote
