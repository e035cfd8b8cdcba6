// `vault ...`: the operator's commands on an account's encrypted storage.
// The work and its report are in internal/vault/commands; these handlers
// read standard input and print.
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/vault/commands.h"

namespace pelmora::cmd {

namespace {

// One variable serves all the subcommands: the loop at the end binds --username to it on each of
// them. Every binding gives the same empty default, so the order of registration does not matter.
std::string usernameFlag;

Status print(Result<Report> r) { return PrintReport("vault", std::move(r)); }

// Like its neighbours, it builds a Vault for this one call and passes Audience::Operator, since
// these commands are run by the operator.
Status runEnable(Command&, const Args&) {
  const vault::Vault v;
  return print(vault::Enable(usernameFlag, Audience::Operator, installedDB, v));
}

Status runUnlock(Command&, const Args&) {
  // Read from standard input so that the passphrase does not show in the process's argument list.
  const std::string passphrase = readStdinLine();
  const vault::Vault v;
  return print(vault::Unlock(usernameFlag, passphrase, Audience::Operator, installedDB, v));
}

Status runLock(Command&, const Args&) {
  const vault::Vault v;
  return print(vault::Lock(usernameFlag, Audience::Operator, installedDB, v));
}

Status runStatus(Command&, const Args&) {
  const vault::Vault v;
  return print(vault::State(usernameFlag, Audience::Operator, installedDB, v));
}

Status runChangePassphrase(Command&, const Args&) {
  // Only the current passphrase is read. The new one is generated, so there is no second line to
  // ask for.
  const std::string current = readStdinLine();
  const vault::Vault v;
  return print(vault::ChangePassphrase(usernameFlag, current, Audience::Operator, installedDB, v));
}

Status runDisable(Command&, const Args&) {
  const std::string passphrase = readStdinLine();
  const vault::Vault v;
  return print(vault::Disable(usernameFlag, passphrase, Audience::Operator, installedDB, v));
}

const Registrar reg([](Tree& t) {
  Command& g = t.group("vault");
  struct Sub {
    const char* use;
    const char* help;
    Handler run;
  };
  // Registered in this order by the loop below. A new row is enough to add a subcommand, and it
  // gets --username with it; one that needs a further flag has to be added outside the loop.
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
