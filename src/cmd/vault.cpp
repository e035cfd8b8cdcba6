// `vault ...`: the operator's commands on an account's encrypted storage.
// The work is in vault::Commands; these handlers read standard input, open
// the database and print.
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "core/text/go.h"
#include "internal/vault/commands.h"

namespace pelmora::cmd {

namespace {

std::string usernameFlag;

using text::quote;

Status runEnable(Command&, const Args&) {
  return withDB([](db::Handle& h) -> Status {
    const vault::Vault v;
    auto r = vault::Commands{.db = h, .vault = v}.enable(usernameFlag);
    if (!r) return fail(r.error());
    const auto& [acct, secrets] = *r;
    PrintSuccess("vault",
                 {json::Fields{{"username", acct.username},
                               {"encrypted", true},
                               {"unlocked", true},
                               {"passphrase", secrets.passphrase},
                               {"recovery_key", secrets.recoveryKey}}},
                 "storage of " + quote(acct.username) + " is now encrypted (shown once)\n  passphrase:   " +
                     secrets.passphrase + "\n  recovery key: " + secrets.recoveryKey);
    return ok();
  });
}

Status runUnlock(Command&, const Args&) {
  const std::string passphrase = readStdinLine();
  if (auto s = vault::requirePassphrase(passphrase); !s) return s;
  return withDB([&](db::Handle& h) -> Status {
    const vault::Vault v;
    auto acct = vault::Commands{.db = h, .vault = v}.unlock(usernameFlag, passphrase);
    if (!acct) return fail(acct.error());
    PrintSuccess("vault", {json::Fields{{"username", acct->username}, {"unlocked", true}}},
                 "storage of " + quote(acct->username) + " unlocked");
    return ok();
  });
}

Status runLock(Command&, const Args&) {
  return withDB([](db::Handle& h) -> Status {
    const vault::Vault v;
    auto acct = vault::Commands{.db = h, .vault = v}.lock(usernameFlag);
    if (!acct) return fail(acct.error());
    PrintSuccess("vault", {json::Fields{{"username", acct->username}, {"unlocked", false}}},
                 "storage of " + quote(acct->username) + " locked");
    return ok();
  });
}

Status runStatus(Command&, const Args&) {
  return withDB([](db::Handle& h) -> Status {
    const vault::Vault v;
    auto r = vault::Commands{.db = h, .vault = v}.status(usernameFlag);
    if (!r) return fail(r.error());
    const auto& [acct, st] = *r;
    PrintSuccess("vault",
                 {json::Fields{{"username", acct.username},
                               {"encrypted", st.encrypted},
                               {"unlocked", st.unlocked},
                               {"available", st.available}}},
                 "encrypted: " + text::boolText(st.encrypted) + ", unlocked: " + text::boolText(st.unlocked));
    return ok();
  });
}

Status runChangePassphrase(Command&, const Args&) {
  const std::string current = readStdinLine();
  if (auto s = vault::requirePassphrase(current, true); !s) return s;
  return withDB([&](db::Handle& h) -> Status {
    const vault::Vault v;
    auto r = vault::Commands{.db = h, .vault = v}.changePassphrase(usernameFlag, current);
    if (!r) return fail(r.error());
    const auto& [acct, fresh] = *r;
    PrintSuccess("vault", {json::Fields{{"username", acct.username}, {"passphrase", fresh}}},
                 "passphrase of " + quote(acct.username) + " replaced (shown once): " + fresh);
    return ok();
  });
}

Status runDisable(Command&, const Args&) {
  const std::string passphrase = readStdinLine();
  if (auto s = vault::requirePassphrase(passphrase); !s) return s;
  return withDB([&](db::Handle& h) -> Status {
    const vault::Vault v;
    auto acct = vault::Commands{.db = h, .vault = v}.disable(usernameFlag, passphrase);
    if (!acct) return fail(acct.error());
    PrintSuccess("vault", {json::Fields{{"username", acct->username}, {"encrypted", false}}},
                 "storage of " + quote(acct->username) + " is no longer encrypted");
    return ok();
  });
}

const Registrar reg([](Tree& t) {
  Command& g = t.group("vault");
  struct Sub {
    const char* use;
    const char* help;
    Handler run;
  };
  const Sub subs[] = {
      {"enable",
       "Encrypt the (empty) storage of an account \u2014 the passphrase and the recovery key are shown once",
       runEnable},
      {"unlock", "Mount the encrypted storage of an account (passphrase on stdin)", runUnlock},
      {"lock", "Unmount the encrypted storage of an account: its data is unreadable until it is unlocked again",
       runLock},
      {"status", "Whether an account's storage is encrypted and unlocked", runStatus},
      {"changePassphrase",
       "Replace the passphrase of an encrypted storage with a generated one (the current passphrase on stdin) "
       "\u2014 shown once",
       runChangePassphrase},
      {"disable", "Decrypt the storage of an account for good (passphrase on stdin); the vault is deleted",
       runDisable},
  };
  for (const Sub& s : subs) {
    Command& c = g.add({.use = s.use, .short_help = s.help, .run = s.run});
    c.flags().str(&usernameFlag, "username", "", "account username");
  }
});

}  // namespace

}  // namespace pelmora::cmd
