// The `notification` commands. The customer space's inbox commands bind
// their own flags to these shared values, set the panel to "user" and the
// username to their account, then run the same handlers: the handlers read
// panel, username, id and unread only from here, when they run.
#pragma once

#include <string>

#include "cmd/command.h"
#include "core/error.h"

namespace pelmora::cmd {

extern std::string notificationPanel;
extern std::string notificationUsername;
extern std::string notificationID;
extern bool notificationListUnread;

// Binds --panel and --username of an inbox command.
void notificationFlags(Command& c);

Status notificationList(Command& c, const Args& args);
Status notificationCount(Command& c, const Args& args);
Status notificationMarkRead(Command& c, const Args& args);
Status notificationMarkAllRead(Command& c, const Args& args);
Status notificationDelete(Command& c, const Args& args);

}  // namespace pelmora::cmd
