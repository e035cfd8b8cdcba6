// The `update check` and `update apply` commands: releases of pelmora from
// the release service (internal/selfupdate).
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/selfupdate/commands.h"
#include "internal/selfupdate/updater.h"

namespace pelmora::cmd {

namespace {

// Both handlers ignore the command and its arguments. Version and installedDB are passed on
// uncalled or unchanged, so whether and when the database is opened is up to the report.
Status runCheck(Command&, const Args&) {
  const selfupdate::Updater u = update::newUpdater();
  return PrintReport("update", update::CheckReport(u, Version, installedDB));
}

Status runApply(Command&, const Args&) {
  const selfupdate::Updater u = update::newUpdater();
  return PrintReport("update", update::ApplyReport(u, Version, {.open = installedDB}));
}

// Constructing this namespace-scope object hands the commands over. Nothing else refers to the two
// handlers, so a command not added here cannot be reached.
const Registrar reg([](Tree& t) {
  Command& update = t.group("update");
  update.add({.use = "check", .short_help = "Ask the release service for a newer release", .run = runCheck});
  update.add({.use = "apply",
              .short_help = "Download, verify and install the newest release, then restart the services",
              .run = runApply});
});

}  // namespace

}  // namespace pelmora::cmd
