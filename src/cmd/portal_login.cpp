// The customer space's sign-in: `portal login`, `portal totpLogin` and
// `portal refresh` (internal/portal/signin), and an operator's way in,
// `portal impersonate` (internal/portal/impersonation).
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "cmd/portal.h"
#include "internal/portal/impersonation.h"
#include "internal/portal/signin.h"

namespace pelmora::cmd {

namespace {

Status print(Result<Report> r) { return PrintReport("portal", std::move(r)); }

// value_or("") drops portalAccount's own refusal, so an empty account reaches portal::Login and
// the caller gets `credentials_required`, not `account_required`.
Status runLogin(Command&, const Args&) {
  // Without an account the refusal needs no password: nothing waits on
  // standard input for it.
  const std::string account = portalAccount().value_or("");
  const std::string password = account.empty() ? std::string() : readStdinLine();
  return print(portal::Login(portalDeps(), account, password));
}

Status runTotpLogin(Command&, const Args&) {
  const auto lines = readStdinLines(2);
  return print(portal::TotpLogin(portalDeps(), portalAccountFlag, lines[0], lines[1]));
}

// Stops at portalAccount's refusal, unlike login. It reads no input and does not pass the current
// token on: checking that one is the broker's part.
Status runRefresh(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  return print(portal::Refresh(portalDeps(), *account));
}

// Same shape as runLogin with the ticket in place of the password: an empty account skips the read
// and is refused by UseTicket.
Status runImpersonate(Command&, const Args&) {
  const std::string account = portalAccount().value_or("");
  const std::string ticket = account.empty() ? std::string() : readStdinLine();
  return print(portal::UseTicket(portalDeps(), account, ticket));
}

// Other modules add their actions to this same `portal` group, so a new name must not clash with
// theirs.
const Registrar reg([](Tree& t) {
  Command& g = t.group("portal");
  g.add({.use = "login",
         .short_help = "Check an account's panel password (stdin) and hand out a session token",
         .run = runLogin});
  g.add({.use = "totpLogin",
         .short_help = "Second step of a login: the pending proof (stdin line 1) and the code (stdin line 2) give "
                       "a session token",
         .run = runTotpLogin});
  g.add({.use = "refresh",
         .short_help = "Hand out a fresh session token (the broker has checked the current one)",
         .run = runRefresh});
  g.add({.use = "impersonate",
         .short_help = "Turn an operator's one-time ticket (stdin) into a session for the account, without its "
                       "password or second factor",
         .run = runImpersonate});
});

}  // namespace

}  // namespace pelmora::cmd
