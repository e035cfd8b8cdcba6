// The `user` commands: the operators of the admin space and their second
// factor (internal/operators). The hidden ones serve the admin panel's
// sign-in page.
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/operators/commands.h"

namespace pelmora::cmd {

namespace {

// The registrar below binds --username and --email to these fields by address, so they have static
// storage and are still valid when runCreate reads them.
struct {
  std::string username, email;
} createFlags;
// One variable per command, each bound to that command's own --username. All start empty, and an
// empty value means that no name was given.
std::string deleteUsername, resetUsername, verifyUsername;
std::string totpGenerateUsername, totpEnableUsername, totpVerifyUsername, totpDisableUsername;

// Carries the opener itself, not an open connection: no handler here opens the database before
// calling its report.
operators::Deps deps() { return {.open = installedDB}; }

// Gives the handlers of this group the same "user" label. The Result is taken by value and moved
// on, so a report is not copied on its way to the output.
Status print(Result<Report> r) { return PrintReport("user", std::move(r)); }

Status runCreate(Command&, const Args&) {
  return print(operators::CreateReport(deps(), createFlags.username, createFlags.email));
}
Status runDelete(Command&, const Args&) { return print(operators::DeleteReport(deps(), deleteUsername)); }
Status runList(Command&, const Args&) { return print(operators::ListReport(deps())); }
Status runResetPassword(Command&, const Args&) {
  return print(operators::ResetPasswordReport(deps(), resetUsername));
}
Status runVerify(Command&, const Args&) {
  // The line is read before the name is checked only when there is a name:
  // an empty --username fails without waiting on standard input.
  const std::string password = verifyUsername.empty() ? std::string() : readStdinLine();
  // With an empty name the call is still made, with an empty password, so the refusal comes from
  // the report and is printed like any other result.
  return print(operators::VerifyReport(deps(), verifyUsername, password));
}
Status runTotpGenerate(Command&, const Args&) {
  return print(operators::TotpGenerateReport(deps(), totpGenerateUsername));
}
Status runTotpEnable(Command&, const Args&) {
  // The order is fixed by the help text of totpEnable: the first line is the secret, the second
  // the code that proves it. Both are fetched in one call and passed on in that order.
  auto lines = readStdinLines(2);
  return print(operators::TotpEnableReport(deps(), totpEnableUsername, lines[0], lines[1]));
}
Status runTotpVerify(Command&, const Args&) {
  // As in runVerify, standard input is left alone when no name is given, so the command does not
  // wait for a code it cannot use.
  const std::string code = totpVerifyUsername.empty() ? std::string() : readStdinLines(1)[0];
  return print(operators::TotpVerifyReport(deps(), totpVerifyUsername, code));
}
// Turning the factor off takes a current code as well as the name; the code is read under the same
// condition as in runTotpVerify.
Status runTotpDisable(Command&, const Args&) {
  const std::string code = totpDisableUsername.empty() ? std::string() : readStdinLines(1)[0];
  return print(operators::TotpDisableReport(deps(), totpDisableUsername, code));
}

// Help text shared by the four totp commands.
constexpr const char* kAdminUsername = "administrator username";

// Ties each name to its handler and each flag to the variable that handler reads. A flag bound to
// another command's variable would still compile, but its handler would see an empty name.
const Registrar reg([](Tree& t) {
  Command& g = t.group("user");
  Command& create =
      g.add({.use = "create",
             .short_help = "Create an operator account \u2014 the password is generated and shown once",
             .run = runCreate});
  // create binds two flags and so keeps a reference to its command. The commands with a single
  // flag chain it straight onto add().
  create.flags().str(&createFlags.username, "username", "", "username");
  create.flags().str(&createFlags.email, "email", "", "email address");
  g.add({.use = "delete", .short_help = "Delete an operator; the last one cannot be deleted", .run = runDelete})
      .flags()
      .str(&deleteUsername, "username", "", "username");
  g.add({.use = "list", .short_help = "List the operators", .run = runList});
  g.add({.use = "resetPassword",
         .short_help = "Generate a new password for an operator (shown once; the old one stops working)",
         .run = runResetPassword})
      .flags()
      .str(&resetUsername, "username", "", "username");
  // The password comes on standard input and not as a flag, because a process's arguments can be
  // read by other users through the process list. The TOTP secret and codes below are taken the
  // same way.
  g.add({.use = "verify",
         .short_help =
             "Check an operator's login password (stdin) \u2014 used by the admin panel's login page",
         .hidden = true,
         .run = runVerify})
      .flags()
      .str(&verifyUsername, "username", "", "operator username");
  g.add({.use = "totpGenerate",
         .short_help = "Generate a TOTP secret for an administrator (not stored until confirmed with totpEnable)",
         .hidden = true,
         .run = runTotpGenerate})
      .flags()
      .str(&totpGenerateUsername, "username", "", kAdminUsername);
  g.add({.use = "totpEnable",
         .short_help = "Store a TOTP secret (stdin line 1) once a code from the authenticator app (stdin line 2) "
                       "proves it was configured \u2014 refused while one is already active",
         .hidden = true,
         .run = runTotpEnable})
      .flags()
      .str(&totpEnableUsername, "username", "", kAdminUsername);
  g.add({.use = "totpVerify",
         .short_help = "Check an administrator's TOTP code (stdin) \u2014 step 2 of login when TOTP is enabled",
         .hidden = true,
         .run = runTotpVerify})
      .flags()
      .str(&totpVerifyUsername, "username", "", kAdminUsername);
  g.add({.use = "totpDisable",
         .short_help = "Turn off TOTP for an administrator \u2014 needs a valid current code (stdin), so a hijacked "
                       "session cannot strip the second factor",
         .hidden = true,
         .run = runTotpDisable})
      .flags()
      .str(&totpDisableUsername, "username", "", kAdminUsername);
});

}  // namespace

}  // namespace pelmora::cmd
