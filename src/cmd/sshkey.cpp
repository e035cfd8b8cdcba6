// The `sshKey` commands: an account's SSH public keys (internal/sshkey), and
// the hidden `sshKey authorized` that sshd runs as its authorised-keys
// command.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "core/text/go.h"
#include "internal/db/db.h"
#include "internal/sshkey/store.h"

namespace pelmora::cmd {

namespace {

// The name under which PrintSuccess reports the results of create, generate, list and delete.
constexpr const char* kResource = "sshKey";
constexpr const char* kUsernameHelp = "account username";
constexpr const char* kLabelHelp = "a name to recognise the key";
constexpr const char* kAccessHelp =
    "tie the key to this sftp/scp/rsync access (default: the account's own login, whole storage)";

// Each command has its own variables, because the flag sets write through their addresses and
// names such as --username occur in several commands.
struct {
  std::string username, label, key, access;
} createFlags;
struct {
  std::string username, access, label;
} generateFlags;
std::string listUsername;
struct {
  std::string username, id;
} deleteFlags;

// Returns an empty string when the key is absent or holds something other than text, so a missing
// field leaves a gap in the message instead of failing a command whose work is already done.
std::string itemText(const json::Fields& item, std::string_view key) {
  const json::Value* v = item.find(key);
  return v && v->is<std::string>() ? v->as<std::string>() : std::string();
}

// Stores the key first and prints only on success. The lambda captures nothing, as the flags are
// variables at namespace scope; withDB supplies the handle.
Status runCreate(Command&, const Args&) {
  return withDB([](db::Handle& h) -> Status {
    auto item = sshkey::addSSHKey(h, createFlags.username, createFlags.access, createFlags.label, createFlags.key);
    if (!item) return fail(std::move(item.error()));
    // Has to be built before the item is moved into the output below; afterwards the fingerprint
    // and username could no longer be read from it.
    const std::string text = "key " + itemText(*item, "fingerprint") + " authorised for " +
                             text::quote(itemText(*item, "username"));
    PrintSuccess(kResource, {json::Value(std::move(*item))}, text);
    return ok();
  });
}

// Same course as runCreate, but there is no key to pass in: generateSSHKey makes the pair, and the
// item it returns goes to the output whole.
Status runGenerate(Command&, const Args&) {
  return withDB([](db::Handle& h) -> Status {
    auto item = sshkey::generateSSHKey(h, generateFlags.username, generateFlags.access, generateFlags.label);
    if (!item) return fail(std::move(item.error()));
    // As in runCreate, the text must be ready before the move. It names the fingerprint and the
    // account and no key material.
    const std::string text = "key " + itemText(*item, "fingerprint") + " generated and authorised for " +
                             text::quote(itemText(*item, "username"));
    PrintSuccess(kResource, {json::Value(std::move(*item))}, text);
    return ok();
  });
}

// An empty username asks for the keys of every account. Finding none is a success that prints "0
// key(s)".
Status runList(Command&, const Args&) {
  return withDB([](db::Handle& h) -> Status {
    auto items = sshkey::listSSHKeys(h, listUsername);
    if (!items) return fail(std::move(items.error()));
    const std::string text = std::to_string(items->size()) + " key(s)";
    PrintSuccess(kResource, *items, text);
    return ok();
  });
}

Status runDelete(Command&, const Args&) {
  return withDB([](db::Handle& h) -> Status {
    // A failed deletion returns here, so "key removed" is printed only after the store reported
    // success.
    if (auto st = sshkey::deleteSSHKey(h, deleteFlags.username, deleteFlags.id); !st) return st;
    // deleteSSHKey returns no record, just a status, so the item is put together from the flags
    // the caller gave.
    PrintSuccess(kResource, {json::Fields{{"id", deleteFlags.id}, {"username", deleteFlags.username}}},
                 "key removed");
    return ok();
  });
}

// Failures here are printed as they come (no AppError): sshd only reads
// standard output, the operator reads the journal.
Status runAuthorized(Command&, const Args& args) {
  auto h = installedDB();
  if (!h) return fail(std::move(h.error()));
  // at(0) relies on exact_args = 1 in the registration of this command.
  auto keys = sshkey::authorizedKeys(*h, args.at(0));
  // Closed before the result is checked, so the handle is released on failure too, and before any
  // output, so a slow reader doesn't keep the database open.
  h->close();
  if (!keys) return fail(std::move(keys.error()));
  // In an authorized_keys line "restrict" is the option that turns off forwarding, terminal
  // allocation and the like. The space after it ends the options, so each entry must begin with
  // the key type. An account without keys prints nothing and still succeeds; a failed write stops
  // the loop.
  for (const std::string& key : *keys)
    if (auto st = writeStdout("restrict " + key + "\n"); !st) return st;
  return ok();
}

const Registrar reg([](Tree& t) {
  Command& g = t.group("sshKey");

  Command& create = g.add({.use = "create", .short_help = "Authorise an SSH public key for an account", .run = runCreate});
  create.flags().str(&createFlags.username, "username", "", kUsernameHelp);
  create.flags().str(&createFlags.label, "label", "", kLabelHelp);
  create.flags().str(&createFlags.key, "key", "", "the public key, as in an authorized_keys line");
  create.flags().str(&createFlags.access, "access", "", kAccessHelp);

  Command& generate = g.add({.use = "generate",
                             .short_help = "Generate an SSH key pair, authorise its public half for an account or "
                                           "one of its accesses, return the private half once",
                             .run = runGenerate});
  generate.flags().str(&generateFlags.username, "username", "", kUsernameHelp);
  generate.flags().str(&generateFlags.access, "access", "", kAccessHelp);
  generate.flags().str(&generateFlags.label, "label", "", kLabelHelp);

  Command& list = g.add({.use = "list",
                         .short_help = "List the SSH keys of an account (of every account when --username is omitted)",
                         .run = runList});
  // Shares its help text with the other commands, but here the flag may be left out to list every
  // account.
  list.flags().str(&listUsername, "username", "", kUsernameHelp);

  Command& del = g.add({.use = "delete", .short_help = "Remove an SSH key of an account", .run = runDelete});
  del.flags().str(&deleteFlags.username, "username", "", kUsernameHelp);
  del.flags().str(&deleteFlags.id, "id", "", "key id");

  // The username is a positional argument, unlike the flags of the other commands. exact_args
  // guarantees it is there when runAuthorized reads it, and hidden keeps the command out of the
  // operator's way.
  g.add({.use = "authorized <username>",
         .short_help = "Print the authorized_keys lines of an enabled account (used by sshd)",
         .hidden = true,
         .run = runAuthorized,
         .exact_args = 1});
});

}  // namespace

}  // namespace pelmora::cmd
