// `portal vault...`: the customer space's actions on its own account's
// encrypted storage. Same work as `vault ...` (internal/vault/commands), for
// the account of the portal group's --account; the account is checked before
// standard input is read.
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "cmd/portal.h"
#include "internal/vault/commands.h"

namespace pelmora::cmd {

namespace {

// Every vault action ends here once its account has been accepted; a missing account returns
// earlier through fail().
Status print(Result<Report> r) { return PrintReport("vault", std::move(r)); }

// Reads no input: the passphrase is generated, not chosen by the customer, and comes back in the
// report. As in each handler here, Audience::Portal tells the shared vault code who is asking.
Status runEnable(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  const vault::Vault v;
  return print(vault::Enable(*account, Audience::Portal, installedDB, v));
}

// The order matters: account, then standard input, then the vault. A call without an account ends
// before it could block on the read. The passphrase comes by standard input because command-line
// arguments can be seen in the process list.
Status runUnlock(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  const std::string passphrase = readStdinLine();
  const vault::Vault v;
  return print(vault::Unlock(*account, passphrase, Audience::Portal, installedDB, v));
}

// Locking asks for no passphrase; the account is enough.
Status runLock(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  const vault::Vault v;
  return print(vault::Lock(*account, Audience::Portal, installedDB, v));
}

Status runStatus(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  const vault::Vault v;
  return print(vault::State(*account, Audience::Portal, installedDB, v));
}

// Only the current passphrase is read. The new one is generated, so there is no second line to
// wait for.
Status runChangePassphrase(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  const std::string current = readStdinLine();
  const vault::Vault v;
  return print(vault::ChangePassphrase(*account, current, Audience::Portal, installedDB, v));
}

// Needs the passphrase, unlike enable and lock, and reads it after the account check just as
// unlock does.
Status runDisable(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  const std::string passphrase = readStdinLine();
  const vault::Vault v;
  return print(vault::Disable(*account, passphrase, Audience::Portal, installedDB, v));
}

const Registrar reg([](Tree& t) {
  Command& g = t.group("portal");
  g.add({.use = "vaultEnable",
         .short_help = "Encrypt the account's (empty) storage \u2014 passphrase and recovery key shown once",
         .run = runEnable});
  g.add({.use = "vaultUnlock",
         .short_help = "Unlock the account's encrypted storage (passphrase on stdin)",
         .run = runUnlock});
  g.add({.use = "vaultLock", .short_help = "Lock the account's encrypted storage", .run = runLock});
  g.add({.use = "vaultStatus",
         .short_help = "Whether the account's storage is encrypted and unlocked",
         .run = runStatus});
  g.add({.use = "vaultChangePassphrase",
         .short_help = "Replace the passphrase with a generated one (the current one on stdin) \u2014 shown once",
         .run = runChangePassphrase});
  g.add({.use = "vaultDisable",
         .short_help = "Decrypt the account's storage for good (passphrase on stdin)",
         .run = runDisable});
});

}  // namespace

}  // namespace pelmora::cmd
