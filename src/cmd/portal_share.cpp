// The customer space's share actions: the same operations as `share`, each
// held to the one account the `portal` group's --account names. A link of
// another account answers exactly like a missing one.
#include <string>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/portal.h"
#include "cmd/share.h"

namespace pelmora::cmd {

namespace {

share::Env hostEnv() { return share::HostEnv(); }

ShareFlags createFlags;
ShareFlags updateFlags;
std::string deleteID;

// The account filter is never empty here: an empty one would reach every
// account's links.
Status runList(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  return PrintShare(share::List(*account, Audience::Portal, installedDB, hostEnv()));
}

Status runCreate(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  auto spec = createFlags.spec(*account, std::chrono::system_clock::now());
  if (!spec) return fail(spec.error());
  return PrintShare(share::Create(*spec, installedDB, hostEnv()));
}

Status runUpdate(Command& c, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  auto ch = updateFlags.changes(c, std::chrono::system_clock::now());
  if (!ch) return fail(ch.error());
  return PrintShare(share::Update(updateFlags.id, *account, *ch, installedDB, hostEnv()));
}

Status runDelete(Command&, const Args&) {
  auto account = portalAccount();
  if (!account) return fail(account.error());
  return PrintShare(share::Delete(deleteID, *account, installedDB));
}

const Registrar reg([](Tree& t) {
  Command& g = t.group("portal");

  g.add({.use = "shareList", .short_help = "The account's public links", .run = runList});

  Command& create =
      g.add({.use = "shareCreate", .short_help = "Create a public link on the account's storage", .run = runCreate});
  createFlags.bind(create, ShareFlags::Use::Create);

  Command& update = g.add({.use = "shareUpdate", .short_help = "Change one of the account's links", .run = runUpdate});
  updateFlags.bind(update, ShareFlags::Use::Update);

  Command& del = g.add({.use = "shareDelete", .short_help = "Delete one of the account's links", .run = runDelete});
  del.flags().str(&deleteID, "id", "", "link id");
});

}  // namespace

}  // namespace pelmora::cmd
