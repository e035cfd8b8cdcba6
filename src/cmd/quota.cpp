// The `quota` commands: disk quotas of the accounts (internal/quota).
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/db/db.h"
#include "internal/quota/commands.h"

namespace pelmora::cmd {

namespace {


// Gives the four commands below one result name, "quota". The report is taken by value and moved
// on, so a handler can pass its call's result straight in.
Status print(Result<Report> r) { return PrintReport("quota", std::move(r)); }

// The one handler here that passes no database; the other three hand over installedDB together
// with the Quota object.
Status runStatus(Command&, const Args&) {
  quota::Quota q;
  return print(quota::StatusReport(q));
}

Status runUsage(Command&, const Args&) {
  quota::Quota q;
  return print(quota::UsageReport(installedDB, q));
}

Status runSync(Command&, const Args&) {
  quota::Quota q;
  return print(quota::SyncReport(installedDB, q));
}

Status runCheck(Command&, const Args&) {
  quota::Quota q;
  return print(quota::CheckReport(installedDB, q));
}

// The handlers have internal linkage and nothing else names reg, so this object is their only way
// into the tree. Removing it would still compile but leave `quota` without its commands.
const Registrar reg([](Tree& t) {
  Command& g = t.group("quota");
  g.add({.use = "status", .short_help = "Whether disk quotas are enforced on this server", .run = runStatus});
  g.add({.use = "usage", .short_help = "Disk used and allowed per account, in MB", .run = runUsage});
  g.add({.use = "sync", .short_help = "Apply every account's package limit to the file system", .run = runSync});
  g.add({.use = "check",
         .short_help = "Notify the administrators of the accounts at 80 % of their disk limit or full "
                       "(once a day each)",
         .run = runCheck});
});

}  // namespace

}  // namespace pelmora::cmd
