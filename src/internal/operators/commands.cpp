/*
 * Carries out the operator commands on the users table. Most functions check their arguments, open
 * the database through Deps.open by way of db::withDB, run their statements in a callback and
 * answer a Report or an AppError of kind, key and message. A generated password leaves in the
 * report alone, while the table gets its bcrypt hash. For the second factor, TotpGenerateReport
 * makes a secret without storing it and TotpEnableReport seals and stores it once a code matches.
 * TotpVerifyReport and TotpDisableReport then share one check against the stored secret.
 */
#include "internal/operators/commands.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/bcrypt/bcrypt.h"
#include "core/text/email.h"
#include "core/text/go.h"
#include "internal/db/row.h"
#include "internal/notify/notify.h"

namespace pelmora::operators {

namespace {

constexpr std::string_view kIssuer = "Pelmora";

AppError queryFailed(const Error& e) { return {"db_error", "db_query_failed", e.message()}; }
AppError notFound(std::string_view name) { return {"not_found", "user_not_found", "no user named " + text::quote(name)}; }
AppError usernameRequired() { return {"validation_error", "username_required", "--username is required"}; }

// Compares against '0' to '9' directly, so locale plays no part: "12345" fails on length, "12a456"
// at its third character.
bool sixDigits(std::string_view code) {
  if (code.size() != totp::Digits) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

// A new password and its bcrypt hash.
Result<std::pair<std::string, std::string>> newPassword(const Deps& d) {
  // The pair's first half is the plain password, meant for the report; the second is the hash, the
  // half that goes into the table.
  auto password = secret::GeneratePassword(d.random);
  if (!password) return fail("system_error", "secret_generation_failed", password.error().message());
  auto hash = bcrypt::Hash(*password, bcrypt::DefaultCost);
  if (!hash) return fail("system_error", "hash_failed", hash.error().message());
  return std::pair{std::move(*password), std::move(*hash)};
}

// The code checks of totpVerify and totpDisable, up to an accepted code:
// the stored name.
template <class Then>
Result<Report> withCheckedCode(const Deps& d, const std::string& username, const std::string& code, Then then) {
  // Malformed input is turned away before the database is opened, so it does not count as a wrong
  // code against the operator.
  if (username.empty()) return fail(usernameRequired());
  if (!sixDigits(code)) return fail("validation_error", "invalid_code", "the code (stdin) must be 6 digits");
  return db::withDB(
      d.open,
      [&](db::Handle& h) -> Result<Report> {
        // The check itself records the accepted step and counts wrong codes. What follows runs
        // after an accepted code and gets the name as stored, so a caller who typed "OPS" goes on
        // as "ops".
        auto stored = checkTOTPOf(h, "users", username, code, d.secretKey, d.now);
        if (!stored) return std::unexpected(std::move(stored.error()));
        return then(h, *stored);
      },
      "connection_failed");
}

}  // namespace

// Works on bytes: the accepted characters are ASCII, so 64 bytes are 64 characters, and the bytes
// of a UTF-8 letter such as "ü" fall outside the ranges whether char is signed or not.
bool validOperatorName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<Report> CreateReport(const Deps& d, const std::string& username, const std::string& email) {
  if (!validOperatorName(username))
    return fail("validation_error", "invalid_username",
                "username must be 1-64 characters of a-z, A-Z, 0-9, . _ or -");
  if (auto st = text::validEmail(email); !st) return std::unexpected(std::move(st.error()));
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    const AppError taken{"conflict", "user_already_exists", "a user with this username or email already exists"};
    // One lookup covers name and address, and the answer does not tell which of them is taken. The
    // comparison is the column's, so "OPS" is taken once "ops" exists.
    auto existing = db::queryRow(h, "SELECT 1 FROM users WHERE username = ? OR email = ? LIMIT 1", {username, email});
    if (!existing) return fail(queryFailed(existing.error()));
    if (*existing) return fail(taken);
    // Made after the lookup, so a name already taken costs no bcrypt run.
    auto pw = newPassword(d);
    if (!pw) return std::unexpected(std::move(pw.error()));
    const std::string id = db::NewID();
    // Two creates at once can both pass the lookup above. The insert then fails for the later one,
    // and asDuplicate gives it the same conflict answer as the lookup would.
    auto ins = h.exec("INSERT INTO users (id, username, email, password) VALUES (?, ?, ?, ?)",
                      {id, username, email, pw->second});
    if (!ins) return fail(db::asDuplicate(ins.error(), taken.key, taken.msg));
    // The insert does not set state; the "enable" reported here stands for the column's default,
    // so the two have to change together. The plain password is in this answer and cannot be read
    // back from the hash later.
    json::Fields item{{"id", id}, {"username", username}, {"email", email}, {"state", std::string("enable")},
                      {"password", pw->first}};
    return Report{{json::Value(std::move(item))},
                  "user " + text::quote(username) + " created \u2014 password: " + pw->first +
                      " (shown once, store it now)"};
  });
}

Result<Report> DeleteReport(const Deps& d, const std::string& username) {
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    // Answers exactly as for an unknown name, before any transaction is begun.
    if (!validOperatorName(username)) return fail(notFound(username));
    // A transaction belongs to one connection, so the locking read, the delete and the commit go
    // through c and not through h.
    auto c = h.conn();
    if (!c) return fail(queryFailed(c.error()));
    if (auto st = c->begin(); !st) return fail(queryFailed(st.error()));
    // Every operator row stays locked until the commit, so two deletes of
    // two operators at once cannot both see the other one still there.
    auto row = db::queryRow(
        *c, "SELECT COUNT(*), MAX(CASE WHEN username = ? THEN username END) FROM users FOR UPDATE", {username});
    if (!row) return fail(queryFailed(row.error()));
    // An aggregate without GROUP BY yields a row even when nothing matches, so an unknown name
    // shows as NULL in column 1. Testing this before the count means an unknown name is reported
    // as such even when a single operator is left.
    if (!*row || (*row)->isNull(1)) return fail(notFound(username));
    auto count = (*row)->i64(0);
    if (!count) return fail(queryFailed(count.error()));
    // The count takes in disabled operators too. With "ops" and "second" it is 2 and one may go;
    // the next delete reads 1 and is refused.
    if (*count < 2) return fail("conflict", "last_user", "the last operator cannot be deleted");
    const std::string stored = (*row)->str(1);
    if (auto del = c->exec("DELETE FROM users WHERE username = ?", {stored}); !del)
      return fail(queryFailed(del.error()));
    if (auto st = c->commit(); !st) return fail(queryFailed(st.error()));
    return Report{{json::Value(json::Fields{{"username", stored}})}, "user " + text::quote(stored) + " deleted"};
  });
}

Result<Report> ListReport(const Deps& d) {
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    // The secret is reduced to a yes or no in SQL and the password hash is not selected, so
    // neither can reach the report. The indexes used below follow the order of these columns.
    auto rows = h.query(
        "SELECT id, username, email, state, totp IS NOT NULL, created_at, updated_at FROM users ORDER BY username");
    if (!rows) return fail(queryFailed(rows.error()));
    Report r;
    for (const auto& row : rows->rows)
      r.items.emplace_back(json::Fields{{"id", row.str(0)},
                                        {"username", row.str(1)},
                                        {"email", row.str(2)},
                                        {"state", row.str(3)},
                                        {"totp_enabled", row.str(4) == "1"},
                                        {"created_at", row.str(5)},
                                        {"updated_at", row.str(6)}});
    r.text = std::to_string(r.items.size()) + " user(s)";
    return r;
  });
}

Result<Report> ResetPasswordReport(const Deps& d, const std::string& username) {
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    // Hashing comes before the name is looked at, so a refused or unknown name takes that time as
    // well.
    auto pw = newPassword(d);
    if (!pw) return std::unexpected(std::move(pw.error()));
    if (!validOperatorName(username)) return fail(notFound(username));
    auto upd = h.exec("UPDATE users SET password = ? WHERE username = ?", {pw->second, username});
    if (!upd) return fail(queryFailed(upd.error()));
    auto row = db::queryRow(h, "SELECT username FROM users WHERE username = ?", {username});
    if (!row) return fail(queryFailed(row.error()));
    // An affected count of 0 is not enough to call the name unknown; the lookup has to come back
    // empty as well.
    if (upd->affected == 0 && !*row) return fail(notFound(username));
    // If the row is deleted between the update and the lookup, the name as typed stands in for the
    // stored one.
    const std::string stored = *row ? (*row)->str(0) : username;
    return Report{{json::Value(json::Fields{{"username", stored}, {"password", pw->first}})},
                  "new password for " + text::quote(stored) + " (shown once): " + pw->first};
  });
}

Result<Report> VerifyReport(const Deps& d, const std::string& username, const std::string& password) {
  if (username.empty()) return fail(usernameRequired());
  if (password.empty()) return fail("validation_error", "password_required", "the password must be given on stdin");
  // Each check is a process of its own, so the dummy hash is made in every
  // one: made only for unknown names it would double their time and tell
  // them apart from known ones.
  const std::string& dummy = dummyHash();
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    // A name that breaks the rule skips the query and carries on as an empty row, which takes it
    // through the same comparison as an unknown name.
    auto row = validOperatorName(username)
                   ? db::queryRow(h, "SELECT username, password, state, totp IS NOT NULL FROM users WHERE username = ?",
                                  {username})
                   : Result<std::optional<db::Row>>(std::nullopt);
    if (!row) return fail(queryFailed(row.error()));
    // One comparison in every case, so an unknown name takes as long as a
    // wrong password.
    const bool matches = bcrypt::Verify(*row ? (*row)->str(1) : dummy, password);
    // The order matters: a missing row has to be ruled out before its state is read. State is
    // looked at after the comparison, so a disabled operator costs as much as a wrong password.
    if (!*row || !matches || (*row)->str(2) != "enable")
      return fail("unauthorized", "invalid_credentials", "invalid username or password");
    return Report{{json::Value(json::Fields{{"username", (*row)->str(0)}, {"totp_enabled", (*row)->str(3) == "1"}})},
                  "credentials valid"};
  });
}

Result<Report> TotpGenerateReport(const Deps& d, const std::string& username) {
  if (username.empty()) return fail(usernameRequired());
  // Nothing is looked up or written: the name goes into the URL as given, and the caller has to
  // hand the secret back to TotpEnableReport.
  auto secret = totp::GenerateSecret(d.random);
  if (!secret) return fail("unknown_error", "secret_generation_failed", secret.error().message());
  return Report{{json::Value(
                    json::Fields{{"secret", *secret}, {"otpauth_url", totp::ProvisioningURI(*secret, username, kIssuer)}})},
                "TOTP secret generated \u2014 not enabled until confirmed with totpEnable"};
}

Result<Report> TotpEnableReport(const Deps& d, const std::string& username, const std::string& secret,
                                const std::string& code) {
  if (username.empty() || secret.empty())
    return fail("validation_error", "secret_required",
                "--username is required and the secret must be given on stdin (line 1)");
  if (!sixDigits(code)) return fail("validation_error", "invalid_code", "the code (stdin line 2) must be 6 digits");
  // The code is checked against the secret just given, before anything is stored, so a secret the
  // operator's device did not take over cannot lock them out.
  if (!totp::Verify(secret, code, d.now)) return fail("unauthorized", "invalid_code", "the code does not match this secret");
  return db::withDB(
      d.open,
      [&](db::Handle& h) -> Result<Report> {
        auto key = d.secretKey();
        if (!key) return fail("system_error", "secret_key_unavailable", key.error().message());
        // The table receives the sealed form; the plain secret stays in memory.
        auto sealed = SealSecret(*key, secret);
        if (!sealed) return fail("system_error", "seal_failed", sealed.error().message());
        const AppError unknown{"not_found", "user_not_found", "no user found with username " + text::quote(username)};
        if (!validOperatorName(username)) return fail(unknown);
        // "totp IS NULL" makes the check and the write one statement, so of two enables at once
        // one finds nothing to update. The step is set to 0, so the code that confirmed enabling
        // is not recorded as used.
        auto upd = h.exec(
            "UPDATE users SET totp = ?, totp_failures = 0, totp_locked_until = NULL, totp_last_step = 0 "
            "WHERE username = ? AND totp IS NULL",
            {*sealed, username});
        if (!upd) return fail("db_error", "update_failed", upd.error().message());
        // No row changed means either an unknown name or a second factor already on; the lookup
        // tells which.
        if (upd->affected == 0) {
          auto row = db::queryRow(h, "SELECT totp IS NOT NULL FROM users WHERE username = ?", {username});
          if (!row || !*row) return fail(unknown);
          return fail("conflict", "totp_already_enabled",
                      "two-factor authentication is already enabled: disable it first");
        }
        return Report{{}, "TOTP enabled for " + text::quote(username)};
      },
      "connection_failed");
}

Result<Report> TotpVerifyReport(const Deps& d, const std::string& username, const std::string& code) {
  // Nothing is left to do but report the name: withCheckedCode has already recorded the code as
  // used.
  return withCheckedCode(d, username, code, [](db::Handle&, const std::string& stored) -> Result<Report> {
    return Report{{json::Value(json::Fields{{"username", stored}})}, "code valid"};
  });
}

Result<Report> TotpDisableReport(const Deps& d, const std::string& username, const std::string& code) {
  return withCheckedCode(d, username, code, [](db::Handle& h, const std::string& stored) -> Result<Report> {
    // The counters go along with the secret, so a second factor enabled later starts without old
    // failures, lock or step.
    auto upd = h.exec(
        "UPDATE users SET totp = NULL, totp_failures = 0, totp_locked_until = NULL, totp_last_step = 0 "
        "WHERE username = ?",
        {stored});
    if (!upd) return fail("db_error", "update_failed", upd.error().message());
    // The notice is a courtesy: the second factor is off whether or not it
    // could be raised.
    (void)notify::FireAdmins(h, "totp_disabled", "warning", notify::Params{{"username", stored}}, "/admins", "",
                             std::chrono::seconds{0});
    return Report{{}, "TOTP disabled"};
  });
}

}  // namespace pelmora::operators
