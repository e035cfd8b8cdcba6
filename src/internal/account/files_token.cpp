/*
 * Issues short-lived file-service tokens for enabled accounts and saves an account's e-mail
 * address. Both commands work on a handle from db::withDB and give the same "not found" answer for
 * a name that cannot exist and for one without a row. A token request passes the row, the state
 * check and the session key in that order, so an unknown or disabled account never causes the key
 * to be fetched.
 */
#include "internal/account/files_token.h"

#include "core/clock.h"
#include "core/json/value.h"
#include "core/text/email.h"
#include "core/text/go.h"
#include "internal/activity/store.h"
#include "internal/activity/vocabulary.h"
#include "internal/db/row.h"
#include "internal/linuxuser/names.h"
#include "internal/session/session.h"

namespace pelmora::account {

namespace {

std::unexpected<Error> notFound(std::string_view username) {
  return fail("not_found", "account_not_found", "no account named " + text::quote(username));
}

// "admin:alice" becomes "alice"; an empty actor, or "admin:" with nothing after it, becomes
// "shell".
std::string operatorName(std::string_view actor) {
  if (actor.starts_with("admin:")) actor.remove_prefix(6);
  return actor.empty() ? "shell" : std::string(actor);
}

}  // namespace

Result<Report> FilesToken(const FilesTokenRequest& req, const db::Opener& open,
                          const std::function<Result<std::string>()>& sessionKey, WallClock now) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    if (!linuxuser::findableName(req.username)) return notFound(req.username);
    auto row = db::queryRow(h, "SELECT username, state FROM accounts WHERE username = ?", {req.username});
    if (!row) return fail("db_error", "db_query_failed", row.error().message());
    if (!*row) return notFound(req.username);
    // The stored spelling, not the one in the request, goes into the event, the token and the
    // report.
    const std::string stored = (*row)->str(0);
    if ((*row)->str(1) != "enable")
      return fail("validation_error", "account_disabled", "the account is disabled: enable it first");

    auto key = sessionKey();
    if (!key) return fail(key.error());

    // A renewal continues a visit already recorded, so only the first token writes an event. The
    // insert's result is dropped: a failed log entry does not hold back the token.
    if (!req.renew) {
      activity::Event e{.Account = stored,
                        .Source = std::string(activity::source::Panel),
                        .Action = std::string(activity::action::AdminFiles),
                        .Login = std::string(activity::PanelLogin),
                        .IP = req.clientIP,
                        .Detail = "files opened by operator " + operatorName(req.actor)};
      (void)activity::Insert(h, {e});
    }
    // An empty clock function means the system time; passing one lets a caller fix the moment of
    // issue.
    const auto at = now ? now() : std::chrono::system_clock::now();
    return Report{.items = {json::Fields{{"username", stored},
                                         {"token", session::Mint(*key, stored, at)},
                                         {"expires_in", FilesTokenSeconds}}},
                  .text = "file-service token, valid 20 minutes"};
  });
}

// The address is checked before the database is opened.
Result<Report> SetEmail(std::string_view username, std::string_view email, const db::Opener& open) {
  if (auto st = text::validEmail(email); !st) return fail(st.error());
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    if (!linuxuser::findableName(username)) return notFound(username);
    auto upd = h.exec("UPDATE accounts SET email = ? WHERE username = ?", {std::string(email), std::string(username)});
    if (!upd) return fail("db_error", "update_failed", upd.error().message());
    std::string stored(username);
    // UPDATE counts changed rows: an address stored already changes none.
    auto row = db::queryRow(h, "SELECT username FROM accounts WHERE username = ?", {std::string(username)});
    // Saving the same address twice affects 0 rows the second time, yet the row is found and the
    // answer is still "saved".
    if (!row || !*row) {
      if (upd->affected == 0) return notFound(username);
    } else {
      stored = (*row)->str(0);
    }
    return Report{.items = {json::Fields{{"username", stored}, {"email", std::string(email)}}},
                  .text = "e-mail saved"};
  });
}

}  // namespace pelmora::account
