// The customer space's self-service actions (internal/portal/self_service)
// and its inbox, which runs the `notification` commands' handlers on the
// account's own inbox.
#include <optional>
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/notification.h"
#include "cmd/output.h"
#include "cmd/portal.h"
#include "core/runner/runner.h"
#include "internal/portal/self_service.h"

namespace pelmora::cmd {

namespace {

// One set of variables for several commands: nameFlag serves the four access commands that take a
// name, labelFlag and keyAccessFlag both key commands. A run executes one command, and every
// binding has the default "".
std::string nameFlag, protocolFlag, pathFlag, stateFlag, labelFlag, keyFlag, keyAccessFlag, keyIDFlag, kindFlag;
// Create passes its value straight on, so leaving the flag out means writes are allowed. Update
// has its own variable and looks at it only when the flag was typed.
bool createReadOnly = false, updateReadOnly = false;
// The flags of activityList write directly into this filter, which is then passed on whole.
activity::ListFilter activityFlags;

// The installed host: its user programs, Samba, quotas and country data.
struct InstalledHost {
  // Members are built in the order they are declared, and `host` below takes the addresses of
  // `users`, `quota` and `countries`; it has to stay after them.
  linuxuser::Users users{runner::system()};
  quota::Quota quota{runner::system()};
  geoip::Tables countries{std::string(geoip::DataDir)};
  // Holds pointers into this object, and the usage callback captures `this`. A copied or moved
  // InstalledHost would still point at the old one, so each handler keeps it as a local and passes
  // `h.host` on while `h` is alive.
  portal::Host host{.access = access::HostEnv(users),
                    .users = &users,
                    .usage = [this] { return quota.UsageAll(); },
                    .countries = &countries};
};

// Runs an action for the --account of the group, printed under resource.
template <class F>
Status forAccount(std::string_view resource, F&& action) {
  // The account is settled before the action is called, so anything done inside the action, such
  // as reading standard input, does not happen for an empty account. The action runs at once and
  // is not stored, which is why the handlers can capture their locals by reference.
  auto account = portalAccount();
  if (!account) return fail(account.error());
  return PrintReport(resource, std::forward<F>(action)(*account));
}

// `h` is declared outside the lambda so that it is still alive when forAccount prints the result.
Status runAccount(Command&, const Args&) {
  InstalledHost h;
  return forAccount("account", [&](const std::string& a) { return portal::AccountView(portalDeps(), h.host, a); });
}

// Works from the database alone, so no InstalledHost is built; the SSH key actions do the same.
Status runAccesses(Command&, const Args&) {
  return forAccount("access", [&](const std::string& a) { return portal::Accesses(portalDeps(), a); });
}

Status runActivity(Command&, const Args&) {
  InstalledHost h;
  return forAccount("activity",
                    [&](const std::string& a) { return portal::ActivityList(portalDeps(), h.host, a, activityFlags); });
}

Status runAccessCreate(Command&, const Args&) {
  InstalledHost h;
  return forAccount("access", [&](const std::string& a) {
    return portal::AccessCreate(portalDeps(), h.host, a,
                                {.name = nameFlag, .protocol = protocolFlag, .path = pathFlag, .readOnly = createReadOnly});
  });
}

Status runAccessUpdate(Command& c, const Args&) {
  InstalledHost h;
  // Three outcomes: `--read-only` forbids writes, `--read-only=false` allows them, and leaving the
  // flag out gives nullopt. With `--state=disable` alone, readOnly is therefore nullopt and only
  // the state is set; without `--state`, stateFlag is passed as "".
  const std::optional<bool> readOnly = c.changed("read-only") ? std::optional<bool>(updateReadOnly) : std::nullopt;
  return forAccount("access", [&](const std::string& a) {
    return portal::AccessUpdate(portalDeps(), h.host, a, nameFlag, readOnly, stateFlag);
  });
}

Status runAccessDelete(Command&, const Args&) {
  InstalledHost h;
  return forAccount("access",
                    [&](const std::string& a) { return portal::AccessDelete(portalDeps(), h.host, a, nameFlag); });
}

Status runAccessReset(Command&, const Args&) {
  InstalledHost h;
  return forAccount("access", [&](const std::string& a) {
    return portal::AccessResetPassword(portalDeps(), h.host, a, nameFlag);
  });
}

Status runKeys(Command&, const Args&) {
  return forAccount("sshKey", [&](const std::string& a) { return portal::SshKeys(portalDeps(), a); });
}

// The access, the label and the key are all strings passed by position, so a swap would compile.
// An empty access ties the key to the whole account.
Status runKeyAdd(Command&, const Args&) {
  return forAccount("sshKey", [&](const std::string& a) {
    return portal::SshKeyAdd(portalDeps(), a, keyAccessFlag, labelFlag, keyFlag);
  });
}

// Takes no key text, because the pair is made by the call and its private half comes back in the
// report.
Status runKeyGenerate(Command&, const Args&) {
  return forAccount("sshKey", [&](const std::string& a) {
    return portal::SshKeyGenerate(portalDeps(), a, keyAccessFlag, labelFlag);
  });
}

Status runKeyDelete(Command&, const Args&) {
  return forAccount("sshKey", [&](const std::string& a) { return portal::SshKeyDelete(portalDeps(), a, keyIDFlag); });
}

// The password is read inside the action, after the account check and the check of the kind.
// `--kind=root` thus goes on with an empty password and is refused as `invalid_password_kind`
// without waiting for input.
Status runPasswordReset(Command&, const Args&) {
  InstalledHost h;
  return forAccount("password", [&](const std::string& a) {
    // A kind that is refused anyway needs no password: nothing waits on
    // standard input for it.
    const bool known = kindFlag == "panel" || kindFlag == "ssh";
    return portal::PasswordReset(portalDeps(), h.host, a, kindFlag, known ? readStdinLine() : std::string());
  });
}

// One inbox action: the `notification` handler, on the inbox of the panel
// "user" and the --account.
Handler portalInbox(Handler handler) {
  // portalInbox itself runs while the tree is being filled, before any flag is parsed. The account
  // is therefore looked up in the returned closure, which runs with the command and owns the
  // wrapped handler.
  return [handler = std::move(handler)](Command& c, const Args& args) -> Status {
    auto account = portalAccount();
    if (!account) return fail(account.error());
    // The inbox is chosen through these shared variables, so both must be set before the handler
    // is called. The notif commands below bind no flag to either, which leaves `--account` as the
    // one way to choose an inbox.
    notificationPanel = "user";
    notificationUsername = *account;
    return handler(c, args);
  };
}

// The name means two things, depending on the command: by this text, account alice creates an
// access with `--name=photos` and later updates or deletes it as `alice-photos`.
constexpr const char* kNameHelp =
    "access name (the login for update/delete/reset, the part after <account>- for create)";
constexpr const char* kLabelHelp = "a name to recognise the key";
constexpr const char* kKeyAccessHelp = "tie the key to this sftp/scp/rsync access (default: the whole account)";

// Flags are bound by address to the variables above or to those of the notification module, so a
// handler finds its values there without taking them from its Command argument.
const Registrar reg([](Tree& t) {
  Command& g = t.group("portal");
  g.add({.use = "account", .short_help = "The account's own details: package and limits", .run = runAccount});
  g.add({.use = "accesses", .short_help = "The account's accesses", .run = runAccesses});

  Command& activity =
      g.add({.use = "activityList", .short_help = "The account's recent activity, newest first", .run = runActivity});
  activity.flags().str(&activityFlags.source, "source", "", "only this protocol");
  activity.flags().str(&activityFlags.action, "action", "", "only this action");
  // Without flags the filter asks for 100 entries and a `before` of 0, the value of a first page.
  activity.flags().u64(&activityFlags.limit, "limit", 100, "how many");
  activity.flags().u64(&activityFlags.before, "before", 0, "the next page");

  Command& create = g.add({.use = "accessCreate",
                           .short_help = "Create an access on the account (password shown once)",
                           .run = runAccessCreate});
  create.flags().str(&nameFlag, "name", "", kNameHelp);
  create.flags().str(&protocolFlag, "protocol", "", "protocol");
  create.flags().str(&pathFlag, "path", "", "folder inside the storage");
  create.flags().boolean(&createReadOnly, "read-only", false, "forbid writes");

  Command& update =
      g.add({.use = "accessUpdate",
             .short_help = "Change the read-only switch or the state of one of the account's accesses",
             .run = runAccessUpdate});
  update.flags().str(&nameFlag, "name", "", kNameHelp);
  // The default false does not mean "allow writes" here: runAccessUpdate asks changed() first and
  // ignores the value of a flag that was not typed.
  update.flags().boolean(&updateReadOnly, "read-only", false, "forbid (true) or allow (false) writes");
  update.flags().str(&stateFlag, "state", "", "\"enable\" or \"disable\"");

  g.add({.use = "accessDelete",
         .short_help = "Delete one of the account's accesses (its files stay)",
         .run = runAccessDelete})
      .flags()
      .str(&nameFlag, "name", "", kNameHelp);
  g.add({.use = "accessResetPassword",
         .short_help = "Generate a new password for one of the account's accesses (shown once)",
         .run = runAccessReset})
      .flags()
      .str(&nameFlag, "name", "", kNameHelp);

  g.add({.use = "sshKeys", .short_help = "The account's SSH keys", .run = runKeys});
  Command& add =
      g.add({.use = "sshKeyAdd", .short_help = "Authorise an SSH public key for the account", .run = runKeyAdd});
  add.flags().str(&labelFlag, "label", "", kLabelHelp);
  add.flags().str(&keyFlag, "key", "", "the public key");
  add.flags().str(&keyAccessFlag, "access", "", kKeyAccessHelp);
  Command& generate = g.add({.use = "sshKeyGenerate",
                             .short_help = "Generate an SSH key pair for the account (or one of its accesses): the "
                                           "public half is authorised, the private half is returned once",
                             .run = runKeyGenerate});
  generate.flags().str(&labelFlag, "label", "", kLabelHelp);
  generate.flags().str(&keyAccessFlag, "access", "", kKeyAccessHelp);
  g.add({.use = "sshKeyDelete", .short_help = "Remove one of the account's SSH keys", .run = runKeyDelete})
      .flags()
      .str(&keyIDFlag, "id", "", "key id");

  g.add({.use = "passwordReset",
         .short_help = "Generate a new panel or SSH password for the account (current panel password on stdin)",
         .run = runPasswordReset})
      .flags()
      .str(&kindFlag, "kind", "", "\"panel\" or \"ssh\"");

  // Bound to the notification module's own variable, since the wrapped handler comes from there
  // and knows nothing of this file's flags.
  g.add({.use = "notifList", .short_help = "The account's notifications", .run = portalInbox(notificationList)})
      .flags()
      .boolean(&notificationListUnread, "unread", false, "only the unread ones");
  g.add({.use = "notifCount", .short_help = "How many notifications are unread", .run = portalInbox(notificationCount)});
  // notifRead and notifDelete fill the same notificationID; only the handler decides what happens
  // to that notification.
  g.add({.use = "notifRead", .short_help = "Mark one notification as read", .run = portalInbox(notificationMarkRead)})
      .flags()
      .str(&notificationID, "id", "", "notification id");
  g.add({.use = "notifReadAll",
         .short_help = "Mark every notification as read",
         .run = portalInbox(notificationMarkAllRead)});
  g.add({.use = "notifDelete", .short_help = "Delete one notification", .run = portalInbox(notificationDelete)})
      .flags()
      .str(&notificationID, "id", "", "notification id");
});

}  // namespace

}  // namespace pelmora::cmd
