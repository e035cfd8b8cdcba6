// The `activity` commands: the accounts' history (internal/activity).
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/activity/commands.h"
#include "internal/geoip/geoip.h"

namespace pelmora::cmd {

namespace {

// Lists, prunes and collects the accounts' events by handing each command to a report function and
// printing what comes back under one key. The registrar binds the list flags to the shared
// listFlags, which the parser fills before runList passes it on whole; prune and collect take no
// flags. installedDB is passed uncalled, so opening the database is left to the report.
activity::ListFilter listFlags;

Status print(Result<Report> r) { return PrintReport("activity", std::move(r)); }

Status runList(Command&, const Args&) {
  geoip::Tables countries{std::string(geoip::DataDir)};
  return print(activity::ListReport(installedDB, listFlags, countries));
}

Status runPrune(Command&, const Args&) { return print(activity::PruneReport(installedDB)); }

Status runCollect(Command&, const Args&) { return print(activity::CollectReport(installedDB, {})); }

const Registrar reg([](Tree& t) {
  Command& g = t.group("activity");
  Command& list = g.add({.use = "list", .short_help = "List events, newest first", .run = runList});
  list.flags().str(&listFlags.account, "account", "", "only this account");
  list.flags().str(&listFlags.source, "source", "", "only this protocol (sftp, ftp, webdav, s3, rest, smb, share, panel...)");
  list.flags().str(&listFlags.action, "action", "", "only this action");
  list.flags().u64(&listFlags.limit, "limit", 100, "how many (500 at most)");
  // Pages run downwards by id: if one page ends at id 801, --before 801 starts the next without
  // repeating that event.
  list.flags().u64(&listFlags.before, "before", 0, "only the events with an id under this one (next page)");
  g.add({.use = "prune", .short_help = "Delete the events older than 90 days", .run = runPrune});
  g.add({.use = "collect",
         .short_help = "Read the system journal for what sshd, sftp-server and Samba saw, and add it to the "
                       "accounts' history (run every minute)",
         .run = runCollect});
});

}  // namespace

}  // namespace pelmora::cmd
