/*
 * Lists, records, revokes and deletes rows of the login_history table. Each report function checks
 * its arguments first, so bad input never opens the database, then does its work inside db::withDB
 * and returns a Report or a coded error. The session id stored by RecordReport is what
 * RevokeReport later turns into the name of the session file to remove. Listing and recording also
 * drop expired rows, so old entries go without a separate job.
 */
#include "internal/loginhistory/commands.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/netutil/ip.h"
#include "core/text/line_text.h"
#include "core/text/utf8.h"
#include "internal/db/row.h"
#include "internal/notify/notify.h"

namespace pelmora::loginhistory {

namespace {

constexpr size_t kUserAgentBytes = 255;
// Counted in characters by utf8Chars, unlike the user agent limit above, which is in bytes.
constexpr size_t kUsernameChars = 64;
// Callers discard the result, so a failed purge does not stop a listing or a recording.
constexpr const char* kPurge = "DELETE FROM login_history WHERE created_at < NOW() - INTERVAL 15 DAY";
static_assert(RetentionDays == 15, "kPurge spells it out");

Status checkPanel(const std::string& panel) {
  if (panel == "admin" || panel == "user") return ok();
  return fail("validation_error", "invalid_panel", "--panel must be \"admin\" or \"user\"");
}

// Shared by RevokeReport and DeleteReport, so an unknown id gives the same error in both.
AppError notFound() { return {"not_found", "login_history_not_found", "no such login"}; }

Status checkID(const std::string& id) {
  if (id.empty()) return fail("validation_error", "id_required", "--id is required");
  return ok();
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
// masks to 80 and is skipped, giving 1. It does not check that the text is valid.
size_t utf8Chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Control characters become spaces and invalid bytes U+FFFD, then the text
// is cut on a character boundary: strict MariaDB refuses a cut character.
std::string storedUserAgent(std::string_view ua) {
  // clip runs without a limit so that it just cleans. Cutting has to come last, because U+FFFD
  // takes three bytes and replacing a bad byte can make the text longer.
  return text::cutUtf8(text::clip(ua, std::numeric_limits<size_t>::max()), kUserAgentBytes);
}

// Parses without exceptions. Anything but a JSON object gives null, and members that are not
// strings are dropped: {"fr":"Suisse","en":1} keeps just "fr".
json::Value countryNameOf(const std::string& stored) {
  auto j = nlohmann::json::parse(stored, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return json::Value(nullptr);
  json::Fields f;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.value().is_string()) f.set(it.key(), it.value().get<std::string>());
  return json::Value(std::move(f));
}

}  // namespace

// The keys must equal the panel names checkPanel accepts, since RevokeReport looks the folder up
// by the stored panel.
SessionDirs InstalledSessionDirs() {
  return {{"admin", "/tarnvale/pelmora/webapp/admin/sessions"}, {"user", "/tarnvale/pelmora/webapp/user/sessions"}};
}

// The id becomes part of a file path in RevokeReport, so the allowed characters leave out "/" and
// ".". Lengths 16 and 128 are both accepted.
bool validSessionID(std::string_view id) {
  if (id.size() < 16 || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ',' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<Report> ListReport(const Deps& d, const std::string& panel, const std::string& username,
                          const std::string& currentSessionID) {
  if (auto st = checkPanel(panel); !st) return std::unexpected(st.error());
  if (username.empty()) return fail("validation_error", "username_required", "--username is required");
  return db::withDB(
      d.open,
      [&](db::Handle& h) -> Result<Report> {
        (void)h.exec(kPurge);
        // The id breaks ties between logins of the same second, which keeps the order stable.
        auto rows = h.query(
            "SELECT id, ip, country_code, country_name, user_agent, session_id, revoked_at, created_at "
            "FROM login_history WHERE panel = ? AND username = ? ORDER BY created_at DESC, id LIMIT 500",
            {panel, username});
        if (!rows) return fail("db_error", "query_failed", rows.error().message());
        Report r;
        for (const auto& row : rows->rows) {
          // The numbers follow the SELECT's column order, so changing that list means changing
          // them too. The session id is compared but not put in the report, and without a current
          // id no row is marked current.
          json::Fields f{{"id", row.str(0)},
                         {"ip", row.str(1)},
                         {"created_at", row.str(7)},
                         {"revoked", !row.isNull(6)},
                         {"is_current", !currentSessionID.empty() && row.str(5) == currentSessionID},
                         {"user_agent", row.str(4)},
                         {"country_code", row.str(2)}};
          if (!row.isNull(3)) {
            json::Value name = countryNameOf(row.str(3));
            if (name.is<json::Fields>()) f.set("country_name", std::move(name));
          }
          r.items.emplace_back(std::move(f));
        }
        r.text = std::to_string(r.items.size()) + " login(s)";
        return r;
      },
      "connection_failed");
}

Result<Report> RecordReport(const Deps& d, const std::string& panel, const std::string& username,
                            const std::string& ip, const std::string& userAgent, const std::string& sessionID) {
  if (auto st = checkPanel(panel); !st) return std::unexpected(st.error());
  // A name of 65 characters gets the same error as an empty one.
  if (username.empty() || utf8Chars(username) > kUsernameChars)
    return fail("validation_error", "username_required", "--username is required");
  const auto canonical = netutil::Canonical(ip);
  if (!canonical) return fail("validation_error", "invalid_ip", "--ip must be an IP address");
  if (!validSessionID(sessionID))
    return fail("validation_error", "invalid_session_id", "--sessionId is not a session id");
  return db::withDB(
      d.open,
      [&](db::Handle& h) -> Result<Report> {
        // Both stay NULL in the row when the address has no known country.
        db::Param code = nullptr, name = nullptr;
        const auto cc = d.countries.Lookup(*canonical);
        std::optional<geoip::Name> names;
        if (cc) {
          code = *cc;
          names = d.countries.NameOf(*cc);
          // countryNameOf reads this JSON back when the logins are listed.
          if (names) name = json::Compact(json::Fields{{"fr", names->FR}, {"en", names->EN}});
        }
        // Must run before the INSERT, or the query would find the new row and never see a change.
        // Rows without a country are skipped, and a first login has nothing to compare with, so it
        // raises no notice. With FR stored last and DE now, the admins are told.
        if (cc && names && !names->EN.empty()) {
          auto last = db::queryRow(h,
                                   "SELECT country_code FROM login_history WHERE panel = ? AND username = ? AND "
                                   "country_code IS NOT NULL ORDER BY created_at DESC LIMIT 1",
                                   {panel, username});
          if (last && *last && (*last)->str(0) != *cc)
            (void)notify::FireAdmins(h, "login_new_country", "warning",
                                     notify::Params{{"username", username},
                                                    {"ip", *canonical},
                                                    {"country_fr", names->FR},
                                                    {"country_en", names->EN}},
                                     "/connections", "", std::chrono::seconds{0});
        }
        const std::string id = db::NewID();
        // NULLIF stores an empty user agent as NULL.
        auto ins = h.exec(
            "INSERT INTO login_history (id, panel, username, ip, country_code, country_name, user_agent, session_id) "
            "VALUES (?, ?, ?, ?, ?, ?, NULLIF(?, ''), ?)",
            {id, panel, username, *canonical, code, name, storedUserAgent(userAgent), sessionID});
        if (!ins) return fail("db_error", "insert_failed", ins.error().message());
        (void)h.exec(kPurge);
        return Report{{json::Value(json::Fields{{"id", id}})}, "login recorded"};
      },
      "connection_failed");
}

Result<Report> RevokeReport(const Deps& d, const std::string& id) {
  if (auto st = checkID(id); !st) return std::unexpected(st.error());
  return db::withDB(
      d.open,
      [&](db::Handle& h) -> Result<Report> {
        auto row = db::requireRow(h, "SELECT panel, username, session_id, revoked_at FROM login_history WHERE id = ?",
                                  {id}, notFound(), db::FailedRead::AsMissing);
        if (!row) return std::unexpected(std::move(row.error()));
        const auto dir = d.sessionDirs.find(row->str(0));
        const std::string sid = row->str(2);
        // The stored values are checked again before they form a path, so a row with an unknown
        // panel or a malformed id stops here.
        if (dir == d.sessionDirs.end() || !validSessionID(sid))
          return fail("unknown_error", "invalid_session_id", "this entry cannot be revoked");
        const std::string file = dir->second + "/sess_" + sid;
        // A file already gone counts as removed. Any other failure returns before the row is
        // marked, so the entry does not claim a revocation that did not happen.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
          return fail("system_error", "session_file_removal_failed", "remove " + file + ": " + std::strerror(errno));
        if (row->isNull(3)) {
          // The IS NULL condition lets one of two simultaneous revocations change the row; the
          // other sees 0 affected rows and sends no second notice.
          auto upd = h.exec("UPDATE login_history SET revoked_at = NOW() WHERE id = ? AND revoked_at IS NULL", {id});
          if (!upd) return fail("db_error", "update_failed", upd.error().message());
          if (upd->affected == 1)
            (void)notify::FireAdmins(h, "session_revoked", "warning", notify::Params{{"username", row->str(1)}},
                                     "/connections", "", std::chrono::seconds{0});
        }
        return Report{{json::Value(json::Fields{{"id", id}})}, "session revoked"};
      },
      "connection_failed");
}

// Touches the row alone: the session file stays, so ending the session takes RevokeReport first,
// while the row still holds its id.
Result<Report> DeleteReport(const Deps& d, const std::string& id) {
  if (auto st = checkID(id); !st) return std::unexpected(st.error());
  return db::withDB(
      d.open,
      [&](db::Handle& h) -> Result<Report> {
        auto del = h.exec("DELETE FROM login_history WHERE id = ?", {id});
        if (!del) return fail("db_error", "delete_failed", del.error().message());
        if (del->affected == 0) return fail(notFound());
        return Report{{json::Value(json::Fields{{"id", id}})}, "entry deleted"};
      },
      "connection_failed");
}

}  // namespace pelmora::loginhistory
