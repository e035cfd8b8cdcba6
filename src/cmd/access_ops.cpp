// The operator's `access` commands (internal/access). They act on accesses
// of any account; the customer space calls the same operations scoped to its
// own account.
#include <optional>
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "core/runner/runner.h"
#include "internal/access/commands.h"

namespace pelmora::cmd {

namespace {

// Turns each subcommand of access into one call on the access library and prints what comes back.
// The lambda at the end ties every flag to a variable here by pointer; a run function later reads
// those variables, which is why it ignores its Args. Calls that work with the host's user programs
// build a Host that lives for that one call. The variables stand above reg because globals in a
// file are constructed top down and the lambda hands out their addresses.
access::AccessSpec createFlags;
std::string deleteName;
std::string listUsername;
std::string resetName;
struct {
  std::string name;
  bool readOnly = false;
  std::string state;
} updateFlags;

// Shared by delete, resetPassword and update, where --name is the whole login, while create takes
// its two halves apart. An access made with --username demo --name docs is afterwards addressed as
// --name demo-docs.
constexpr const char* kLoginHelp = "access login (<username>-<name>)";

// The installed host's user programs and the Env built on them.
struct Host {
  // Has to stay above env: members are constructed in declaration order, and env is built from
  // users.
  linuxuser::Users users{runner::system()};
  access::Env env = access::HostEnv(users);
};

Status print(Result<Report> r) { return PrintReport("access", std::move(r)); }

Status runCreate(Command&, const Args&) {
  Host host;
  return print(access::Create(createFlags, installedDB, host.env));
}

// Passes Owner::Any() because the operator is not tied to one account; the login alone picks the
// access.
Status runDelete(Command&, const Args&) {
  Host host;
  return print(access::Delete(deleteName, access::Owner::Any(), installedDB, host.env));
}

// Needs no Host, as List takes only the name and the database. Without --username the name is
// empty, which asks for the accesses of all accounts.
Status runList(Command&, const Args&) { return print(access::List(listUsername, installedDB)); }

Status runResetPassword(Command&, const Args&) {
  Host host;
  return print(access::ResetPassword(resetName, access::Owner::Any(), installedDB, host.env));
}

Status runUpdate(Command& c, const Args&) {
  // --read-only counts only when it is on the command line, so
  // --read-only=false clears the switch while leaving it out keeps it.
  const std::optional<bool> readOnly = c.changed("read-only") ? std::optional<bool>(updateFlags.readOnly) : std::nullopt;
  Host host;
  // An omitted --state arrives as an empty string. It needs no optional as readOnly does, since
  // empty is neither of the two words the flag takes, whereas false is a real setting.
  return print(access::Update(updateFlags.name, access::Owner::Any(), readOnly, updateFlags.state, installedDB, host.env));
}

const Registrar reg([](Tree& t) {
  Command& g = t.group("access");

  Command& create = g.add({.use = "create",
                           .short_help = "Create an access: a login (<username>-<name>) serving one folder over one "
                                         "protocol (password shown once)",
                           .run = runCreate});
  FlagSet& cf = create.flags();
  cf.str(&createFlags.Username, "username", "", "account username");
  cf.str(&createFlags.Name, "name", "", "access name; the login is <username>-<name>");
  cf.str(&createFlags.Protocol, "protocol", "",
         "\"sftp\", \"scp\", \"rsync\", \"smb\", \"webdav\", \"s3\", \"ftp\" or \"rest\" (REST API)");
  cf.str(&createFlags.Path, "path", "", "folder inside the storage (default: the whole storage)");
  cf.boolean(&createFlags.ReadOnly, "read-only", false, "forbid any write through this access");

  Command& del = g.add({.use = "delete", .short_help = "Delete an access; the folder and its files stay", .run = runDelete});
  del.flags().str(&deleteName, "name", "", kLoginHelp);

  Command& list = g.add({.use = "list",
                         .short_help = "List the accesses of an account (all accounts when --username is omitted)",
                         .run = runList});
  list.flags().str(&listUsername, "username", "", "account username");

  Command& reset =
      g.add({.use = "resetPassword",
             .short_help = "Generate a new password for an access (shown once; the old one stops working)",
             .run = runResetPassword});
  reset.flags().str(&resetName, "name", "", kLoginHelp);

  Command& update = g.add(
      {.use = "update", .short_help = "Change the read-only switch or the state of an access", .run = runUpdate});
  FlagSet& uf = update.flags();
  uf.str(&updateFlags.name, "name", "", kLoginHelp);
  uf.boolean(&updateFlags.readOnly, "read-only", false, "forbid (true) or allow (false) writes");
  uf.str(&updateFlags.state, "state", "", "\"enable\" or \"disable\"");
});

}  // namespace

}  // namespace pelmora::cmd
