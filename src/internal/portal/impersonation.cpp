/*
 * Hands an operator a one-minute ticket into a customer's account and later trades it, once, for a
 * session token. Impersonate keeps the ticket's digest in impersonation_tickets and returns its
 * plain text; UseTicket hashes what it is given and looks for that digest, so the two meet only in
 * that table. Ticket expiry is set and compared on the database's clock, while the token is minted
 * at d.now(). Both steps leave an audit line and a history row once the ticket's own row has been
 * written, and a trace that cannot be kept does not fail the command.
 */
#include "internal/portal/impersonation.h"

#include <cstdint>
#include <utility>

#include "core/file.h"
#include "core/json/value.h"
#include "core/secret/secret.h"
#include "core/text/go.h"
#include "core/text/line_text.h"
#include "core/text/utf8.h"
#include "internal/activity/store.h"
#include "internal/activity/vocabulary.h"
#include "internal/db/row.h"
#include "internal/linuxuser/names.h"
#include "internal/portal/errors.h"
#include "internal/session/session.h"

namespace pelmora::portal {

namespace {

constexpr size_t kAuditFieldBytes = 80;
constexpr size_t kCreatedByBytes = 80;
// Shorter than created_by, since the name shares the detail with its wording: "opened by operator
// " takes 19 bytes, so the whole stays within 79.
constexpr size_t kOperatorDetailBytes = 60;

// clip replaces control characters and invalid bytes but cuts bytewise, even
// inside a character, which a strict server refuses to store (1366): the
// cut is made here, at a character boundary.
std::string cleanCut(std::string_view s, size_t n) { return text::cutUtf8(text::clip(s, s.size() * 3), n); }

// The insert's result is dropped on purpose: by the time this runs the ticket is stored or spent,
// and a lost history row must not turn that into a refusal.
void recordOperator(db::Handle& h, const Deps& d, const std::string& account, std::string_view action,
                    std::string detail) {
  activity::Event e{.Account = account,
                    .Source = std::string(activity::source::Panel),
                    .Action = std::string(action),
                    .Login = std::string(activity::PanelLogin),
                    .IP = d.clientIP,
                    .Detail = std::move(detail)};
  (void)activity::Insert(h, {e});
}

}  // namespace

std::string auditField(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Compared as unsigned: where char is signed, the bytes of "é" are negative and would pass for
    // control characters.
    const auto b = static_cast<unsigned char>(c);
    // One byte replaces one byte, so the length is unchanged before the cut. A blank left in place
    // would let a value such as "x ip=1" read as a second pair.
    if (b <= 32 || b == 127) c = '_';
  }
  return text::cutUtf8(out, kAuditFieldBytes);
}

std::string autologinLine(std::chrono::system_clock::time_point at, std::string_view event,
                          const std::vector<std::string>& pairs) {
  std::string line = text::rfc3339Local(at) + " " + std::string(event);
  // With five entries the loop takes 0 and 2 and stops at 4, where 5 < 5 fails. Only values are
  // cleaned; keys go out as given, so callers must pass plain words.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) line += " " + pairs[i] + "=" + auditField(pairs[i + 1]);
  return line + "\n";
}

// The line's time is the system clock, not Deps::now, so a test that sets its own clock still gets
// real time here.
void autologinAudit(const std::string& logsDir, std::string_view event, const std::vector<std::string>& pairs) {
  appendLogLine(logsDir + "/" + std::string(AutologinLogName),
                autologinLine(std::chrono::system_clock::now(), event, pairs));
}

std::string operatorName(std::string_view actor) {
  // Six is the length of "admin:". A bare "admin:" leaves nothing and so becomes "shell"; a name
  // without the prefix is kept as it is.
  if (actor.starts_with("admin:")) actor.remove_prefix(6);
  return actor.empty() ? "shell" : std::string(actor);
}

Result<Report> Impersonate(const Deps& d, const std::string& username) {
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    // A name that cannot belong to an account is answered like one that is not there, before any
    // query.
    if (!linuxuser::findableName(username)) return fail(noAccountNamed(username));
    auto row = db::queryRow(h, "SELECT id, username, state FROM accounts WHERE username = ?", {username});
    if (!row) return fail(db::queryFailed(row.error()));
    if (!*row) return fail(noAccountNamed(username));
    // Every state other than "enable" is refused, before a ticket is made.
    if ((*row)->str(2) != "enable")
      return fail("validation_error", "account_disabled", "the account is disabled: enable it first");
    const std::string accountID = (*row)->str(0);
    // The query may match a name typed in another case ("ALICE" finds "alice"), so the log, the
    // history and the answer use the stored spelling.
    const std::string stored = (*row)->str(1);

    auto ticket = secret::GenerateAlphanumeric(TicketChars, d.random);
    if (!ticket) return fail("system_error", "ticket_failed", ticket.error().message());
    (void)h.exec("DELETE FROM impersonation_tickets WHERE expires_at < UTC_TIMESTAMP() - INTERVAL 1 DAY");

    const std::string who = operatorName(d.actor);
    // The end is reckoned by the server as its own time plus 60 seconds, the same clock UseTicket
    // compares with, so a skewed host clock cannot lengthen or shorten a ticket.
    auto ins = h.exec(
        "INSERT INTO impersonation_tickets (account_id, ticket_hash, created_by, expires_at) "
        "VALUES (?, ?, ?, UTC_TIMESTAMP() + INTERVAL ? SECOND)",
        {accountID, secret::Hash(*ticket), cleanCut(who, kCreatedByBytes), int64_t{TicketSeconds}});
    if (!ins) return fail("db_error", "ticket_failed", ins.error().message());

    // Written only after the insert succeeded, so each "autologin_issued" line stands for a ticket
    // that was stored.
    autologinAudit(d.logsDir, "autologin_issued", {"admin", who, "account", stored, "ip", d.clientIP});
    recordOperator(h, d, stored, activity::action::Impersonate, "ticket issued to operator " + who);
    return Report{.items = {json::Fields{
                      {"username", stored}, {"ticket", *ticket}, {"expires_in", int64_t{TicketSeconds}}}},
                  .text = "one-time ticket, valid one minute"};
  });
}

Result<Report> UseTicket(const Deps& d, const std::string& account, const std::string& ticket) {
  // Refused before the database is opened, so a missing argument can never touch a ticket.
  if (account.empty() || ticket.empty())
    return fail("validation_error", "credentials_required", "--account and the ticket on stdin are required");
  const std::string digest = secret::Hash(ticket);
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    // All conditions sit in the UPDATE itself. Reading first and marking later would let two uses
    // both see used_at NULL; here the second finds it set and changes no row. A refusal leaves the
    // ticket unspent.
    auto used = h.exec(
        "UPDATE impersonation_tickets t JOIN accounts a ON a.id = t.account_id SET t.used_at = UTC_TIMESTAMP() "
        "WHERE t.ticket_hash = ? AND t.used_at IS NULL AND t.expires_at > UTC_TIMESTAMP() AND a.username = ? "
        "AND a.state = 'enable'",
        {digest, account});
    if (!used) return fail(db::queryFailed(used.error()));
    if (used->affected != 1)
      return fail("unauthorized", "invalid_ticket", "this ticket is invalid, expired or already used");

    // The ticket is this account's: its stored name is the one to mint for.
    auto row = db::queryRow(h,
                            "SELECT t.created_by, a.username FROM impersonation_tickets t "
                            "JOIN accounts a ON a.id = t.account_id WHERE t.ticket_hash = ?",
                            {digest});
    // The ticket is already spent here, so a failed read does not refuse the use: the operator is
    // left empty and the account keeps the name the caller gave, which the UPDATE has matched.
    const std::string createdBy = row && *row ? (*row)->str(0) : std::string();
    const std::string stored = row && *row ? (*row)->str(1) : account;

    auto key = d.sessionKey();
    if (!key) return fail(std::move(key.error()));
    autologinAudit(d.logsDir, "autologin_used", {"account", stored, "ip", d.clientIP});
    // created_by may hold 80 bytes and is cut again to 60 for the detail; the report below returns
    // it whole.
    recordOperator(h, d, stored, activity::action::Login, "opened by operator " + cleanCut(createdBy, kOperatorDetailBytes));
    return Report{.items = {json::Fields{
                      {"account", stored}, {"token", session::Mint(*key, stored, d.now())}, {"operator", createdBy}}},
                  .text = "login ok"};
  });
}

}  // namespace pelmora::portal
