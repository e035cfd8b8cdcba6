/*
 * Turns an account's second factor on and off. TotpStart makes a secret without keeping it, so the
 * caller has to bring it back to TotpEnable with a code made from it, and only then is it sealed
 * and stored. A non-NULL totp column is what "enabled" means throughout. The owner's disable goes
 * through the shared code check and its counters, while the operator's reset skips the code; both
 * end in the same clearing statement.
 */
#include "internal/portal/second_factor.h"

#include <utility>

#include "core/json/value.h"
#include "core/totp/totp.h"
#include "internal/db/row.h"
#include "internal/linuxuser/names.h"
#include "internal/portal/errors.h"
#include "internal/portal/signin.h"
#include "internal/signin/signin.h"

namespace pelmora::portal {

namespace {

constexpr std::string_view kTotpIssuer = "Pelmora";

// Off, with clean counters: what a disable and a reset leave.
constexpr std::string_view kClearTotp =
    "UPDATE accounts SET totp = NULL, totp_failures = 0, totp_locked_until = NULL, totp_last_step = 0 "
    "WHERE username = ?";

Report enabledReport(bool on, std::string text) {
  return Report{.items = {json::Fields{{"enabled", on}}}, .text = std::move(text)};
}

}  // namespace

// Touches no database, so the account is not looked up here: its name only labels the entry in the
// provisioning URI.
Result<Report> TotpStart(const Deps& d, const std::string& account) {
  auto secret = totp::GenerateSecret(d.random);
  if (!secret) return fail("system_error", "secret_generation_failed", secret.error().message());
  return Report{.items = {json::Fields{{"secret", *secret},
                                       {"otpauth_url", totp::ProvisioningURI(*secret, account, kTotpIssuer)}}},
                .text = "secret generated"};
}

Result<Report> TotpEnable(const Deps& d, const std::string& account, const std::string& secret,
                          const std::string& code) {
  // Format is checked first, so an empty secret or a code such as "12345" never reaches the
  // verification.
  if (secret.empty() || !signin::sixDigitCode(code))
    return fail("validation_error", "invalid_code", "the secret and a 6-digit code are required on stdin");
  // Proved against the secret just handed in, not a stored one, so a wrong code here adds nothing
  // to the account's failures.
  if (!totp::Verify(secret, code, d.now))
    return fail("unauthorized", "invalid_code", "the code does not match this secret");
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    if (!linuxuser::findableName(account)) return fail(noAccountNamed(account));
    auto key = d.secretKey();
    if (!key) return fail("system_error", "secret_key_unavailable", key.error().message());
    // Sealed before the UPDATE, so if the key is missing or sealing fails the account stays as it
    // was.
    auto sealed = signin::SealSecret(*key, secret);
    if (!sealed) return fail("system_error", "seal_failed", sealed.error().message());
    // "totp IS NULL" makes the check and the write one step: of two enables at once, the second
    // matches no row and cannot replace the first secret. The counters start again at zero, so old
    // failures do not weigh on the new factor.
    auto upd = h.exec(
        "UPDATE accounts SET totp = ?, totp_failures = 0, totp_locked_until = NULL, totp_last_step = 0 "
        "WHERE username = ? AND totp IS NULL",
        {*sealed, account});
    if (!upd) return fail("db_error", "update_failed", upd.error().message());
    // No row changes when a factor is already there, and none when the account does not exist;
    // both get this answer.
    if (upd->affected == 0)
      return fail("conflict", "totp_already_enabled", "two-factor authentication is already enabled: disable it first");
    return enabledReport(true, "enabled");
  });
}

Result<Report> TotpDisable(const Deps& d, const std::string& account, const std::string& code) {
  // A malformed code stops here, before the check that counts failures, so a typing slip brings no
  // lock nearer.
  if (!signin::sixDigitCode(code)) return fail("validation_error", "invalid_code", "the code (stdin) must be 6 digits");
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    // Answers with the account name that the clearing statement below then uses; a refusal,
    // including that of a locked account, is passed on unchanged.
    auto stored = signin::checkTOTPOf(h, "accounts", account, code, d.secretKey, d.now);
    if (!stored) return fail(std::move(stored.error()));
    if (auto upd = h.exec(kClearTotp, {*stored}); !upd) return fail("db_error", "update_failed", upd.error().message());
    return enabledReport(false, "disabled");
  });
}

Result<Report> TotpStatus(const Deps& d, const std::string& account) {
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    if (!linuxuser::findableName(account)) return fail(noAccountNamed(account));
    // Asks only whether a secret is there, which the server answers as 1 or 0; nothing is
    // unsealed, so no key is needed.
    auto row = db::requireRow(h, "SELECT totp IS NOT NULL FROM accounts WHERE username = ?", {account},
                              noAccountNamed(account), db::FailedRead::AsMissing);
    if (!row) return std::unexpected(std::move(row.error()));
    return enabledReport(row->str(0) == "1", "status");
  });
}

Result<Report> TotpReset(const Deps& d, const std::string& username) {
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    if (!linuxuser::findableName(username)) return fail(noAccountNamed(username));
    auto upd = h.exec(kClearTotp, {username});
    if (!upd) return fail("db_error", "update_failed", upd.error().message());
    // UPDATE counts changed rows: an account already without a second factor
    // changes none, and is asked for to tell it from a missing one.
    auto row = db::requireRow(h, "SELECT username FROM accounts WHERE username = ?", {username},
                              noAccountNamed(username), db::FailedRead::AsMissing);
    // An error needs both signs: no row read and none changed. If the UPDATE did change a row, the
    // removal stands even when this read fails, and the name as typed is returned instead.
    if (!row && upd->affected == 0) return std::unexpected(std::move(row.error()));
    const std::string stored = row ? row->str(0) : username;
    return Report{.items = {json::Fields{{"username", stored}, {"totp_enabled", false}}},
                  .text = "second factor removed"};
  });
}

}  // namespace pelmora::portal
