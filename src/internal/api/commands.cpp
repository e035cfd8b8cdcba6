/*
 * Builds the answers for creating, revoking and listing API tokens, and for listing what a scope
 * may name. Creation checks the name, scope and day count, works out the expiry and draws the
 * token before a connection is opened, so a request refused there never reaches the database. The
 * INSERT then stores the token's digest, while the plain token leaves in the returned report. The
 * scope is stored as one comma-joined text, which the listing takes apart again.
 */
#include "internal/api/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/text/go.h"
#include "internal/api/scope.h"

namespace pelmora::api {

namespace {

// Go's strings.Split: an empty text is one empty entry.
std::vector<std::string> splitStoredScope(const std::string& scope) {
  // The text after the last comma is an entry too: "a,,b" gives "a", "", "b", and "a," gives "a",
  // "". Nothing is trimmed or checked, so the listing shows what is stored.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = scope.find(',', start);
    out.push_back(scope.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Entries must not be empty: the comma depends on what is already in out, so {"", "a"} would come
// back as "a".
std::string joinScope(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

json::Value nullableText(const db::Row& row, std::size_t i) {
  return row.isNull(i) ? json::Value(nullptr) : json::Value(row.str(i));
}

}  // namespace

Result<std::string> expiryAfterDays(std::chrono::system_clock::time_point now, int64_t days) {
  using namespace std::chrono;
  // The fraction of a second is dropped and the time of day split off from the date, so it comes
  // through the addition unchanged.
  const auto secs = floor<seconds>(now);
  const sys_days today = floor<std::chrono::days>(secs);
  const hh_mm_ss tod{secs - today};
  constexpr sys_days lastDay = year{9999} / December / 31;
  // Checked before adding: the count of days left fits any int64.
  if (days > (lastDay - today).count())
    return fail("validation_error", "invalid_expires_in_days",
                "--expires-in-days is too large: the expiry must fall before the year 10000");
  const year_month_day ymd{today + std::chrono::days{days}};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

Result<Report> CreateReport(const TokenDeps& d, const std::string& name, const std::string& scope,
                            int64_t expiresInDays) {
  if (name.empty()) return fail("validation_error", "name_required", "--name is required");
  auto entries = parseAPIScope(scope);
  if (!entries) return std::unexpected(entries.error());
  // expiryAfterDays tests the upper end alone, so a negative count must be stopped here or it
  // would give a date in the past.
  if (expiresInDays < 0)
    return fail("validation_error", "invalid_expires_in_days", "--expires-in-days must be positive");
  // 0 days leaves this null; the listing then shows null, and authorizeAPIToken takes a NULL
  // expired_at as no expiry.
  db::Param expiry = nullptr;
  if (expiresInDays > 0) {
    auto at = expiryAfterDays(d.now(), expiresInDays);
    if (!at) return std::unexpected(at.error());
    expiry = *at;
  }
  auto token = secret::GenerateAlphanumeric(TokenLength, d.random);
  if (!token) return fail("unknown_error", "secret_generation_failed", token.error().message());
  return db::withDB(
      d.open,
      [&](db::Handle& h) -> Result<Report> {
        const std::string id = db::NewID();
        auto ins = h.exec("INSERT INTO api_tokens (id, name, token_hash, scope, expired_at) VALUES (?, ?, ?, ?, ?)",
                          {id, name, secret::Hash(*token), joinScope(*entries), expiry});
        if (!ins) {
          // No SELECT looks for the name beforehand: the insert itself meets the duplicate, so two
          // creates at once cannot both slip past a check.
          if (db::IsDuplicate(ins.error()))
            return fail("conflict", "api_token_already_exists", "an API token with this name already exists");
          return fail("db_error", "insert_failed", ins.error().message());
        }
        json::Fields item{{"id", id}, {"name", name}, {"scope", json::Value(*entries)}, {"token", *token}};
        return Report{
            {json::Value(std::move(item))},
            "API token " + text::quote(name) + " created \u2014 token: " + *token + " (shown once, store it now)"};
      },
      "connection_failed");
}

Result<Report> DeleteReport(const TokenDeps& d, const std::string& name) {
  return db::withDB(
      d.open,
      [&](db::Handle& h) -> Result<Report> {
        auto del = h.exec("DELETE FROM api_tokens WHERE name = ?", {name});
        if (!del) return fail("db_error", "delete_failed", del.error().message());
        // A DELETE that matches nothing still succeeds; the affected count is what tells an
        // unknown or already revoked name.
        if (del->affected == 0) return fail("not_found", "api_token_not_found", "no API token with that name");
        return Report{{json::Value(json::Fields{{"name", name}})}, "API token " + text::quote(name) + " revoked"};
      },
      "connection_failed");
}

Result<Report> ListReport(const TokenDeps& d) {
  return db::withDB(
      d.open,
      [&](db::Handle& h) -> Result<Report> {
        auto rows = h.query(
            "SELECT id, name, scope, expired_at, last_used_at, created_at FROM api_tokens ORDER BY created_at, name");
        if (!rows) return fail("db_error", "query_failed", rows.error().message());
        Report r;
        for (const auto& row : rows->rows) {
          r.items.emplace_back(json::Fields{{"id", row.str(0)},
                                            {"name", row.str(1)},
                                            {"scope", json::Value(splitStoredScope(row.str(2)))},
                                            {"expired_at", nullableText(row, 3)},
                                            {"last_used_at", nullableText(row, 4)},
                                            {"created_at", row.str(5)}});
          // The newline goes before each row but the first, so the text has no trailing one and
          // stays empty without rows.
          if (!r.text.empty()) r.text += '\n';
          r.text += row.str(1) + "\t" + row.str(2);
        }
        return r;
      },
      "connection_failed");
}

Report ScopesReport() {
  std::vector<const AllowedCommand*> byName;
  // Taken by reference: the pointers must aim at the list's own elements, which keep their order
  // while the pointers are sorted.
  for (const auto& c : apiAllowed) byName.push_back(&c);
  std::sort(byName.begin(), byName.end(), [](auto* a, auto* b) { return a->command < b->command; });
  Report r;
  for (const AllowedCommand* c : byName) {
    std::vector<std::string> actions(c->actions.begin(), c->actions.end());
    r.items.emplace_back(json::Fields{{"command", std::string(c->command)}, {"actions", json::Value(actions)}});
  }
  return r;
}

}  // namespace pelmora::api
