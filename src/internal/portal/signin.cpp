/*
 * Signs accounts in and answers with session tokens. Login checks the password and gives either a
 * token or, where a second factor is set, a pending value that TotpLogin takes back together with
 * a code; Refresh gives a new token while the account is still enabled. Tokens, reports and
 * history rows carry the name as stored, not as typed. The session key and the clock come from
 * Deps, and a pending value has to be verified with the key that made it.
 */
#include "internal/portal/signin.h"

#include <utility>

#include "core/bcrypt/bcrypt.h"
#include "core/json/value.h"
#include "internal/activity/store.h"
#include "internal/activity/vocabulary.h"
#include "internal/db/row.h"
#include "internal/linuxuser/names.h"
#include "internal/portal/errors.h"
#include "internal/session/session.h"

namespace pelmora::portal {

namespace {

// A sign-in row of the account's history; a failure to write it changes
// nothing of the answer.
void recordSignIn(db::Handle& h, const Deps& d, const std::string& account, std::string_view action,
                  std::string detail) {
  // Failed is worked out from the action, so the two cannot disagree in a row.
  activity::Event e{.Account = account,
                    .Source = std::string(activity::source::Panel),
                    .Action = std::string(action),
                    .Login = std::string(activity::PanelLogin),
                    .IP = d.clientIP,
                    .Detail = std::move(detail),
                    .Failed = action == activity::action::LoginFailed};
  (void)activity::Insert(h, {e});
}

Report sessionReport(const std::string& account, std::string token, std::string text) {
  return Report{.items = {json::Fields{{"account", account}, {"token", std::move(token)}}}, .text = std::move(text)};
}

}  // namespace

Result<Report> Login(const Deps& d, const std::string& account, const std::string& password) {
  if (account.empty() || password.empty())
    return fail("validation_error", "credentials_required", "--account and the password on stdin are required");
  // Made before the look-up in every run (each sign-in is a process of its
  // own): made only for unknown names, it would tell them apart by time.
  const std::string& dummy = signin::dummyHash();
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    // A name that cannot be found is not queried but becomes the same empty result as an unknown
    // one, and so takes the same path below. A failed read is different: it is reported as such.
    auto row =
        linuxuser::findableName(account)
            ? db::queryRow(
                  h, "SELECT username, panel_password_hash, state, totp IS NOT NULL FROM accounts WHERE username = ?",
                  {account})
            : Result<std::optional<db::Row>>(std::nullopt);
    if (!row) return fail(db::queryFailed(row.error()));
    // Runs before any refusal is decided, so a missing row goes through a bcrypt comparison too.
    const bool matches = bcrypt::Verify(*row ? (*row)->str(1) : dummy, password);
    if (!*row || !matches || (*row)->str(2) != "enable") {
      // Without a row there is no account to write history for. A disabled account given the right
      // password is recorded as failed as well.
      if (*row) recordSignIn(h, d, (*row)->str(0), activity::action::LoginFailed, "");
      return fail("unauthorized", "invalid_credentials", "invalid username or password");
    }
    const std::string stored = (*row)->str(0);
    auto key = d.sessionKey();
    if (!key) return fail(std::move(key.error()));
    // No sign-in is recorded yet: it is complete only in TotpLogin, which writes the row with
    // "second factor".
    if ((*row)->str(3) == "1")
      return Report{.items = {json::Fields{{"account", stored},
                                           {"totp_required", true},
                                           {"pending", session::MintPending(*key, stored, d.now())}}},
                    .text = "second factor required"};
    recordSignIn(h, d, stored, activity::action::Login, "");
    return Report{.items = {json::Fields{{"account", stored},
                                         {"totp_required", false},
                                         {"token", session::Mint(*key, stored, d.now())}}},
                  .text = "login ok"};
  });
}

Result<Report> TotpLogin(const Deps& d, const std::string& account, const std::string& pending,
                         const std::string& code) {
  auto key = d.sessionKey();
  if (!key) return fail(std::move(key.error()));
  auto named = session::VerifyPending(*key, pending, d.now());
  // The comparison is exact and the pending value holds the stored name, so account has to be the
  // one from Login's report: "ALICE" would not match "alice". All three failures give one answer,
  // before the database is opened.
  if (!named || *named != account || !signin::sixDigitCode(code))
    return fail("unauthorized", "invalid_code", "invalid code");
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    auto stored = signin::checkTOTPOf(h, "accounts", account, code, d.secretKey, d.now);
    if (!stored) return fail(std::move(stored.error()));
    recordSignIn(h, d, *stored, activity::action::Login, "second factor");
    return sessionReport(*stored, session::Mint(*key, *stored, d.now()), "login ok");
  });
}

// The state is read again at each renewal, so an account disabled after its sign-in gets no
// further token here.
Result<Report> Refresh(const Deps& d, const std::string& account) {
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    if (!linuxuser::findableName(account)) return fail(accountNotAvailable());
    auto row = db::requireRow(h, "SELECT username, state FROM accounts WHERE username = ?", {account},
                              accountNotAvailable(), db::FailedRead::AsMissing);
    if (!row) return std::unexpected(std::move(row.error()));
    if (row->str(1) != "enable") return fail(accountNotAvailable());
    auto key = d.sessionKey();
    if (!key) return fail(std::move(key.error()));
    const std::string stored = row->str(0);
    return sessionReport(stored, session::Mint(*key, stored, d.now()), "session renewed");
  });
}

}  // namespace pelmora::portal
