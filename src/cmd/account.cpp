// The `account` commands: storage accounts (internal/account/commands).
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "core/runner/runner.h"
#include "cmd/portal.h"
#include "internal/account/commands.h"
#include "internal/account/files_token.h"
#include "internal/portal/impersonation.h"
#include "internal/portal/second_factor.h"

namespace pelmora::cmd {

namespace {

// Maps the subcommands of account onto the account and portal libraries, one library call per
// command, and prints the returned report. The lambda at the end binds each flag by pointer to a
// variable of this file, and the run functions read those variables instead of their Args.
// Commands that act on the system build a Host for the call; setting an address or handing out a
// file token gets by with the database, and the second factor and impersonation go through the
// portal's dependencies. The variables are defined before reg so that they are constructed before
// their addresses are passed on.
account::CreateRequest createFlags;
struct {
  std::string username;
  bool purge = false;
} deleteFlags;
struct {
  std::string username, kind;
} resetFlags;
struct {
  std::string username, package;
} packageFlags;
// The flags fill only username and renew; actor and clientIP are added by runFilesToken.
account::FilesTokenRequest tokenFlags;
struct {
  std::string username, email;
} emailFlags;
std::string totpResetUsername, impersonateUsername;


// The installed host: /home, the system's user, quota and vault tools.
struct Host {
  linuxuser::Users users{runner::system()};
  quota::Quota quota{runner::system()};
  vault::Vault vault{runner::system()};
  // Built last, from the three tools above it; moving it up would hand HostEnv members that are
  // not yet constructed.
  account::Env env = account::HostEnv(users, quota, vault);
};

// Takes the Result by value so that a run function can pass the library's return straight in. A
// report and a failure both go through PrintReport, whose Status becomes the command's.
Status print(Result<Report> r) { return PrintReport("account", std::move(r)); }

Status runCreate(Command&, const Args&) {
  Host host;
  return print(account::Create(createFlags, installedDB, host.env));
}

Status runDelete(Command&, const Args&) {
  Host host;
  return print(account::Delete(deleteFlags.username, deleteFlags.purge, installedDB, host.env));
}

Status runList(Command&, const Args&) {
  Host host;
  return print(account::List(installedDB, host.env));
}

// The kind has no default: leaving out --kind passes an empty string, and nothing here chooses
// between panel and ssh for the caller.
Status runResetPassword(Command&, const Args&) {
  Host host;
  return print(account::ResetPassword(resetFlags.username, resetFlags.kind, installedDB, host.env));
}

Status runSetPackage(Command&, const Args&) {
  Host host;
  return print(account::SetPackage(packageFlags.username, packageFlags.package, installedDB, host.env));
}

Status runFilesToken(Command&, const Args&) {
  // Works on a copy, so tokenFlags keeps just the parsed flags while the actor and client address,
  // which come from variables outside this command's own flags, are added for the call.
  account::FilesTokenRequest req = tokenFlags;
  req.actor = actorFlag;
  req.clientIP = clientIPFlag;
  return print(account::FilesToken(req, installedDB, sessionKey));
}

Status runSetEmail(Command&, const Args&) {
  return print(account::SetEmail(emailFlags.username, emailFlags.email, installedDB));
}

// Uses portalDeps() in place of installedDB and a Host, because the operation belongs to the
// portal library.
Status runTotpReset(Command&, const Args&) {
  return print(portal::TotpReset(portalDeps(), totpResetUsername));
}

Status runImpersonate(Command&, const Args&) {
  return print(portal::Impersonate(portalDeps(), impersonateUsername));
}

constexpr const char* kUsernameHelp = "Linux username";
constexpr const char* kPackageHelp = "package name";

const Registrar reg([](Tree& t) {
  Command& g = t.group("account");

  Command& create = g.add(
      {.use = "create",
       .short_help = "Create an account: Linux user, /home/<user>/storage, panel and SSH passwords (shown once)",
       .run = runCreate});
  FlagSet& cf = create.flags();
  cf.str(&createFlags.username, "username", "", kUsernameHelp);
  // Leaving the flag out puts the account in the package named default. The same flag of
  // setPackage has an empty default, so a move without --package passes no name.
  cf.str(&createFlags.package, "package", "default", kPackageHelp);
  // The requirement is not checked here: a missing address goes on to account::Create as an empty
  // string.
  cf.str(&createFlags.email, "email", "", "e-mail address of the account's owner (required)");
  cf.boolean(&createFlags.encrypted, "encrypted", false,
             "encrypt the storage (gocryptfs); the passphrase and recovery key are shown once");

  Command& del = g.add({.use = "delete",
                        .short_help = "Delete an account; its files stay on disk unless --purge-data is given",
                        .run = runDelete});
  del.flags().str(&deleteFlags.username, "username", "", kUsernameHelp);
  del.flags().boolean(&deleteFlags.purge, "purge-data", false, "also delete the home directory and its files");

  g.add({.use = "list", .short_help = "List accounts", .run = runList});

  Command& reset = g.add(
      {.use = "resetPassword",
       .short_help = "Generate a new panel or SSH password (shown once; the old one stops working)",
       .run = runResetPassword});
  reset.flags().str(&resetFlags.username, "username", "", kUsernameHelp);
  reset.flags().str(&resetFlags.kind, "kind", "", "\"panel\" or \"ssh\"");

  Command& setPackage = g.add({.use = "setPackage",
                               .short_help = "Move an account to another package; its disk limit follows",
                               .run = runSetPackage});
  setPackage.flags().str(&packageFlags.username, "username", "", kUsernameHelp);
  setPackage.flags().str(&packageFlags.package, "package", "", kPackageHelp);

  Command& filesToken = g.add({.use = "filesToken",
                               .short_help = "Hand out a file-service token (valid 20 minutes) so an operator can "
                                             "browse the account's files; written to the account's activity log",
                               .run = runFilesToken});
  filesToken.flags().str(&tokenFlags.username, "username", "", "account username");
  filesToken.flags().boolean(&tokenFlags.renew, "renew", false, "renew the token of a visit already written down");

  Command& setEmail = g.add(
      {.use = "setEmail", .short_help = "Set the e-mail address of an account's owner", .run = runSetEmail});
  setEmail.flags().str(&emailFlags.username, "username", "", "account username");
  setEmail.flags().str(&emailFlags.email, "email", "", "the e-mail address");

  // With a single flag the command needs no variable: add returns the Command, flags() its flag
  // set, and str binds the flag in the same expression.
  g.add({.use = "totpReset",
         .short_help = "Remove an account's second factor (lost authenticator)",
         .run = runTotpReset})
      .flags()
      .str(&totpResetUsername, "username", "", "account username");

  g.add({.use = "impersonate",
         .short_help = "Hand out a one-time ticket (valid one minute) that opens the account's panel without its "
                       "password; the use is written to the account's activity log",
         .run = runImpersonate})
      .flags()
      .str(&impersonateUsername, "username", "", "account username");
});

}  // namespace

}  // namespace pelmora::cmd
