// The operator's `access` commands (internal/access). They act on accesses
// of any account; the customer space calls the same operations scoped to its
// own account.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "core/runner/runner.h"
#include "core/text/go.h"
#include "internal/access/access.h"

namespace pelmora::cmd {

namespace {

access::AccessSpec createFlags;
std::string deleteName;
std::string listUsername;
std::string resetName;
struct {
  std::string name;
  bool readOnly = false;
  std::string state;
} updateFlags;

constexpr const char* kLoginHelp = "access login (<username>-<name>)";

// Runs the work with the installed database and host.
Status withHost(const std::function<Status(db::Handle&, const access::Env&)>& work) {
  account::Users users(runner::system());
  const access::Env env = access::HostEnv(users);
  return withDB([&](db::Handle& h) { return work(h, env); });
}

Status runCreate(Command&, const Args&) {
  return withHost([](db::Handle& h, const access::Env& env) -> Status {
    auto item = access::createAccess(h, createFlags, env);
    if (!item) return fail(std::move(item.error()));
    const std::string text = "access " + text::quote(item->find("name")->as<std::string>()) +
                             " created (password shown once): " + item->find("password")->as<std::string>();
    PrintSuccess("access", {json::Value(std::move(*item))}, text);
    return ok();
  });
}

Status runDelete(Command&, const Args&) {
  return withHost([](db::Handle& h, const access::Env& env) -> Status {
    if (auto st = access::deleteAccessNamed(h, deleteName, access::Owner::Any(), env); !st) return st;
    PrintSuccess("access", {json::Fields{{"name", deleteName}}}, "access " + text::quote(deleteName) + " deleted");
    return ok();
  });
}

Status runList(Command&, const Args&) {
  return withHost([](db::Handle& h, const access::Env&) -> Status {
    auto items = access::listAccesses(h, listUsername);
    if (!items) return fail(std::move(items.error()));
    std::vector<json::Value> values(items->begin(), items->end());
    PrintSuccess("access", values, std::to_string(values.size()) + " access(es)");
    return ok();
  });
}

Status runResetPassword(Command&, const Args&) {
  return withHost([](db::Handle& h, const access::Env& env) -> Status {
    auto item = access::resetAccessSecret(h, resetName, access::Owner::Any(), env);
    if (!item) return fail(std::move(item.error()));
    const std::string text = "new password for " + text::quote(resetName) +
                             " (shown once): " + item->find("password")->as<std::string>();
    PrintSuccess("access", {json::Value(std::move(*item))}, text);
    return ok();
  });
}

Status runUpdate(Command& c, const Args&) {
  // --read-only counts only when it is on the command line, so
  // --read-only=false clears the switch while leaving it out keeps it.
  const std::optional<bool> readOnly = c.changed("read-only") ? std::optional<bool>(updateFlags.readOnly) : std::nullopt;
  return withHost([&](db::Handle& h, const access::Env& env) -> Status {
    auto item = access::updateAccess(h, updateFlags.name, access::Owner::Any(), readOnly, updateFlags.state, env);
    if (!item) return fail(std::move(item.error()));
    PrintSuccess("access", {json::Value(std::move(*item))}, "access " + text::quote(updateFlags.name) + " updated");
    return ok();
  });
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
