// The `rootAccess` commands: how root reaches this machine over SSH
// (core/rootaccess). None opens the database.
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/output.h"
#include "core/rootaccess/commands.h"

namespace pelmora::cmd {

namespace {

// Filled by the parser through the pointers bound in the registration below, and read when a
// handler runs. They are empty when the flag is left out, and the handlers pass them on as they
// are.
std::string addKeyFlag, deleteFingerprintFlag, enabledFlag;
bool acknowledgeUntestedFlag = false;

// The three print helpers differ only in the result name: "root_access" for the login settings,
// "root_key" for the authorized keys, "root_identity" for root's own key pair. Consumers of the
// output find the results by these names, so a command must keep its helper.
Status printAccess(Result<Report> r) { return PrintReport("root_access", std::move(r)); }
Status printKey(Result<Report> r) { return PrintReport("root_key", std::move(r)); }
Status printIdentity(Result<Report> r) { return PrintReport("root_identity", std::move(r)); }

Status runStatus(Command&, const Args&) { return printAccess(rootaccess::StatusReport()); }
Status runKeyList(Command&, const Args&) { return printKey(rootaccess::KeyListReport()); }
Status runKeyAdd(Command&, const Args&) { return printKey(rootaccess::KeyAddReport(addKeyFlag)); }
// The key is chosen by its fingerprint, not by its full line as in keyAdd.
Status runKeyDelete(Command&, const Args&) { return printKey(rootaccess::KeyDeleteReport(deleteFingerprintFlag)); }
// Takes nothing from the command line, so no password ends up in the process list or the shell's
// history.
Status runSetPassword(Command&, const Args&) { return printAccess(rootaccess::SetPasswordReport()); }
// Passes both flags on together: the wanted state as text, and the operator's consent to forbid
// the password before any key has opened a root session.
Status runSetPasswordLogin(Command&, const Args&) {
  return printAccess(rootaccess::SetPasswordLoginReport(enabledFlag, acknowledgeUntestedFlag));
}
Status runIdentity(Command&, const Args&) { return printIdentity(rootaccess::IdentityReport()); }
Status runGenerate(Command&, const Args&) { return printIdentity(rootaccess::GenerateReport()); }

// Handlers, flag variables and names meet only here. A flag bound to the wrong variable would
// still compile, and its handler would then see an empty value.
const Registrar reg([](Tree& t) {
  Command& g = t.group("rootAccess");
  g.add({.use = "status",
         .short_help = "Whether root can log in over SSH with a password, and how many root keys are authorized (and "
                       "have been used)",
         .run = runStatus});
  g.add({.use = "keyList",
         .short_help = "List the SSH public keys authorized for root, with the last login each one made",
         .run = runKeyList});
  // add() returns the new command, so its only flag can be chained on directly.
  g.add({.use = "keyAdd", .short_help = "Authorize an SSH public key for root", .run = runKeyAdd})
      .flags()
      .str(&addKeyFlag, "key", "", "SSH public key (one line)");
  g.add({.use = "keyDelete",
         .short_help = "Remove an SSH public key from root's authorized keys (the last one cannot go while root has no "
                       "password login)",
         .run = runKeyDelete})
      .flags()
      .str(&deleteFingerprintFlag, "fingerprint", "", "fingerprint of the key to remove (SHA256:...)");
  g.add({.use = "setPassword",
         .short_help = "Generate a new root password \u2014 shown once (never chosen by the operator)",
         .run = runSetPassword});
  // Kept as a reference because two flags are attached to this command.
  Command& login =
      g.add({.use = "setPasswordLogin",
             .short_help = "Allow (--enabled=true) or forbid (--enabled=false) root's SSH password login; forbidding "
                           "needs an authorized root key that has already opened a session",
             .run = runSetPasswordLogin});
  // A string rather than a boolean, so that a missing --enabled arrives as "" and can be told from
  // an explicit "false".
  login.flags().str(&enabledFlag, "enabled", "", "true or false");
  // Defaults to false, so the risk of a lockout has to be accepted explicitly on each call.
  login.flags().boolean(&acknowledgeUntestedFlag, "acknowledge-untested", false,
                        "forbid the password even though no key has opened a root session yet (you may be locked out)");
  g.add({.use = "identity",
         .short_help = "Show root's own key (/root/.ssh/id_ed25519.pub), the one root uses to connect elsewhere \u2014 "
                       "never the private half",
         .run = runIdentity});
  g.add({.use = "generate",
         .short_help = "Create (or replace) root's own key pair /root/.ssh/id_ed25519 and .pub",
         .run = runGenerate});
});

}  // namespace

}  // namespace pelmora::cmd
