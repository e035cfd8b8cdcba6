// The `quota` commands: disk quotas of the accounts (internal/quota).
#include <utility>

#include "cmd/command.h"
#include "cmd/output.h"
#include "internal/db/db.h"
#include "internal/quota/commands.h"

namespace pelmora::cmd {

namespace {

Result<db::Handle> openInstalled() { return db::Open(); }

Status print(Result<quota::Report> r) {
  if (!r) return fail(std::move(r.error()));
  PrintSuccess("quota", r->items, r->text);
  return ok();
}

Status runStatus(Command&, const Args&) {
  quota::Quota q;
  return print(quota::StatusReport(q));
}

Status runUsage(Command&, const Args&) {
  quota::Quota q;
  return print(quota::UsageReport(openInstalled, q));
}

Status runSync(Command&, const Args&) {
  quota::Quota q;
  return print(quota::SyncReport(openInstalled, q));
}

Status runCheck(Command&, const Args&) {
  quota::Quota q;
  return print(quota::CheckReport(openInstalled, q));
}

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
