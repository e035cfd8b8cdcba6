// `portal vault...`: the customer space's actions on its own account's
// encrypted storage. Same work as `vault ...` (vault::Commands), for the
// account of the portal group's --account.
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "cmd/portal.h"
#include "internal/vault/commands.h"

namespace pelmora::cmd {

namespace {

using Work = std::function<Status(const vault::Commands&, const std::string& account)>;

// The account check, then the database and the vault for the action.
Status withVault(const std::string& account, const Work& work) {
  return withDB([&](db::Handle& h) -> Status {
    const vault::Vault v;
    return work(vault::Commands{.db = h, .vault = v}, account);
  });
}

Status runEnable(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  return withVault(*account, [](const vault::Commands& c, const std::string& a) -> Status {
    auto r = c.enable(a);
    if (!r) return fail(r.error());
    const auto& secrets = r->second;
    PrintSuccess("vault",
                 {json::Fields{{"passphrase", secrets.passphrase},
                               {"recovery_key", secrets.recoveryKey},
                               {"unlocked", true}}},
                 "encrypted (shown once): " + secrets.passphrase + " " + secrets.recoveryKey);
    return ok();
  });
}

Status runUnlock(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  const std::string passphrase = readStdinLine();
  if (auto s = vault::requirePassphrase(passphrase); !s) return s;
  return withVault(*account, [&](const vault::Commands& c, const std::string& a) -> Status {
    if (auto r = c.unlock(a, passphrase); !r) return fail(r.error());
    PrintSuccess("vault", {json::Fields{{"unlocked", true}}}, "unlocked");
    return ok();
  });
}

Status runLock(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  return withVault(*account, [](const vault::Commands& c, const std::string& a) -> Status {
    if (auto r = c.lock(a); !r) return fail(r.error());
    PrintSuccess("vault", {json::Fields{{"unlocked", false}}}, "locked");
    return ok();
  });
}

Status runStatus(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  return withVault(*account, [](const vault::Commands& c, const std::string& a) -> Status {
    auto r = c.status(a);
    if (!r) return fail(r.error());
    const auto& st = r->second;
    PrintSuccess("vault",
                 {json::Fields{{"encrypted", st.encrypted}, {"unlocked", st.unlocked}, {"available", st.available}}},
                 "vault status");
    return ok();
  });
}

Status runChangePassphrase(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  const std::string current = readStdinLine();
  if (auto s = vault::requirePassphrase(current, true); !s) return s;
  return withVault(*account, [&](const vault::Commands& c, const std::string& a) -> Status {
    auto r = c.changePassphrase(a, current);
    if (!r) return fail(r.error());
    PrintSuccess("vault", {json::Fields{{"passphrase", r->second}}}, "passphrase replaced");
    return ok();
  });
}

Status runDisable(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  const std::string passphrase = readStdinLine();
  if (auto s = vault::requirePassphrase(passphrase); !s) return s;
  return withVault(*account, [&](const vault::Commands& c, const std::string& a) -> Status {
    if (auto r = c.disable(a, passphrase); !r) return fail(r.error());
    PrintSuccess("vault", {json::Fields{{"encrypted", false}}}, "decrypted");
    return ok();
  });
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
