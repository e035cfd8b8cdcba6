/*
 * Registers the notification inbox commands and runs them against the database. The parser fills
 * four shared variables, and each handler passes runInbox an action that does the real work.
 * runInbox validates the inbox, opens the database, runs the action and prints the result. Since
 * the variables have external linkage, other commands can set them and call the same handlers, but
 * they must do so before the handler starts.
 */
#include "cmd/notification.h"

#include <functional>
#include <utility>

#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/db/opener.h"
#include "internal/notify/inbox.h"

namespace pelmora::cmd {

// The same default is given again in notificationFlags; keep the two equal, so that the value is
// the same before and after a parse.
std::string notificationPanel = "admin";
std::string notificationUsername;
std::string notificationID;
bool notificationListUnread = false;

namespace {

using Action = std::function<Result<notify::InboxResult>(db::Handle&, const notify::Inbox&)>;

// Checks the inbox (and the id when one is needed), opens the database, runs
// the action and prints its result.
Status runInbox(bool needID, const Action& action) {
  // Built once, so the check and the action work on the same panel and owner.
  const notify::Inbox inbox{.panel = notificationPanel, .username = notificationUsername};
  if (auto st = notify::CheckInbox(inbox); !st) return st;
  if (needID) {
    // Checked after the inbox: a markRead with neither username nor id reports the missing
    // username.
    if (auto st = notify::CheckID(notificationID); !st) return st;
  }

  // Capturing by reference is fine here because the action's result is what withDB returns, so the
  // lambda has run before this frame ends.
  auto res = db::withDB(
      installedDB, [&](db::Handle& h) { return action(h, inbox); }, "connection_failed");
  // Nothing is printed on failure; the error goes back to the caller, as it does from the two
  // checks above.
  if (!res) return fail(std::move(res.error()));

  PrintSuccess("notification", res->items, res->text);
  return ok();
}

const Registrar reg([](Tree& t) {
  Command& g = t.group("notification");

  Command& list = g.add({.use = "list",
                         .short_help = "List an inbox, most recent first (read notifications "
                                       "older than 30 days are dropped)",
                         .run = notificationList});
  notificationFlags(list);
  list.flags().boolean(&notificationListUnread, "unread", false, "only the unread ones");

  Command& count = g.add({.use = "count",
                          .short_help = "Number of unread notifications (for the badge)",
                          .run = notificationCount});
  notificationFlags(count);

  Command& markRead = g.add({.use = "markRead",
                             .short_help = "Mark one notification as read",
                             .run = notificationMarkRead});
  notificationFlags(markRead);
  // delete binds its --id to the same variable. One command runs per parse, so the two do not
  // meet.
  markRead.flags().str(&notificationID, "id", "", "notification id");

  Command& markAll = g.add({.use = "markAllRead",
                            .short_help = "Mark every unread notification of the inbox as read",
                            .run = notificationMarkAllRead});
  notificationFlags(markAll);

  Command& del = g.add({.use = "delete",
                        .short_help = "Delete one notification",
                        .run = notificationDelete});
  notificationFlags(del);
  del.flags().str(&notificationID, "id", "", "notification id");
});

}  // namespace

// Each command here calls this, so panel and username are bound first and come first in its flag
// list.
void notificationFlags(Command& c) {
  c.flags().str(&notificationPanel, "panel", "admin", "which panel (admin|user)");
  c.flags().str(&notificationUsername, "username", "", "the inbox's owner");
}

Status notificationList(Command&, const Args&) {
  // Copied into the lambda, so the action uses the value as it was when the handler started.
  const bool unread = notificationListUnread;
  return runInbox(false, [unread](db::Handle& h, const notify::Inbox& in) {
    return notify::ListInbox(h, in, unread);
  });
}

Status notificationCount(Command&, const Args&) {
  // CountUnread already has the signature of an Action, so it needs no lambda; MarkAllRead is
  // passed the same way.
  return runInbox(false, notify::CountUnread);
}

Status notificationMarkRead(Command&, const Args&) {
  const std::string id = notificationID;
  return runInbox(true, [id](db::Handle& h, const notify::Inbox& in) {
    return notify::MarkRead(h, in, id);
  });
}

Status notificationMarkAllRead(Command&, const Args&) {
  return runInbox(false, notify::MarkAllRead);
}

Status notificationDelete(Command&, const Args&) {
  const std::string id = notificationID;
  return runInbox(true, [id](db::Handle& h, const notify::Inbox& in) {
    return notify::DeleteNotification(h, in, id);
  });
}

}  // namespace pelmora::cmd
