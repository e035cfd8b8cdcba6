// The customer space's second factor: `portal totpStart`, `totpEnable`,
// `totpDisable` and `totpStatus` (internal/portal/second_factor).
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "cmd/portal.h"
#include "internal/portal/second_factor.h"

namespace pelmora::cmd {

namespace {

// All four actions report under the one resource name `totp`, refusals of the operation included.
Status print(Result<Report> r) { return PrintReport("totp", std::move(r)); }

Status runStart(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  return print(portal::TotpStart(portalDeps(), *account));
}

Status runEnable(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  const auto lines = readStdinLines(2);
  return print(portal::TotpEnable(portalDeps(), *account, lines[0], lines[1]));
}

// The code is taken straight from the temporary list, which lives until the whole return
// expression is done, so the element stays valid during the call.
Status runDisable(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  return print(portal::TotpDisable(portalDeps(), *account, readStdinLines(1)[0]));
}

Status runStatus(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  return print(portal::TotpStatus(portalDeps(), *account));
}

// The totp prefix keeps these names apart from other actions in the same flat `portal` group.
const Registrar reg([](Tree& t) {
  Command& g = t.group("portal");
  g.add({.use = "totpStart",
         .short_help = "Generate a second-factor secret for the account (not kept until confirmed with totpEnable)",
         .run = runStart});
  g.add({.use = "totpEnable",
         .short_help = "Keep the secret (stdin line 1) once a code of the authenticator app (stdin line 2) proves it "
                       "works",
         .run = runEnable});
  g.add({.use = "totpDisable",
         .short_help = "Turn the second factor off: needs a valid current code (stdin)",
         .run = runDisable});
  g.add({.use = "totpStatus", .short_help = "Whether the account has a second factor", .run = runStatus});
});

}  // namespace

}  // namespace pelmora::cmd
