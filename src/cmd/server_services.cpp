// The `server` commands that watch and handle the host: services, packages,
// the APT index refresh and the reboot (core/syspackages).
#include <utility>

#include "cmd/command.h"
#include "cmd/output.h"
#include "core/syspackages/commands.h"

namespace pelmora::cmd {

namespace {

// The four handlers work alike: each gives runner::system() to one syspackages report function and
// returns the Status of PrintReport unchanged, so a failure needs no handling here. Command and
// arguments go unused, as none of these commands has flags.
Status runServices(Command&, const Args&) {
  return PrintReport("service", syspackages::ServicesReport(runner::system()));
}
Status runPackages(Command&, const Args&) {
  return PrintReport("packages", syspackages::PackagesReport(runner::system()));
}
// Reports under "server", the same name the reboot uses; services and packages have names of their
// own.
Status runAptUpdate(Command&, const Args&) {
  return PrintReport("server", syspackages::AptUpdateReport(runner::system()));
}
Status runReboot(Command&, const Args&) { return PrintReport("server", syspackages::RebootReport(runner::system())); }

// Exists for its constructor, which keeps the lambda until Registrar::applyAll runs it on a tree.
// The lambda holds no state, so it can fill more than one tree.
const Registrar reg([](Tree& t) {
  Command& g = t.group("server");
  g.add({.use = "services",
         .short_help = "State of the services the product relies on (read only)",
         .run = runServices});
  g.add({.use = "packages",
         .short_help = "Versions of the system packages the server stands on, and which have a newer version "
                       "available (run `server aptUpdate` first for a fresh index); never installs anything and "
                       "shows no advisories",
         .run = runPackages});
  // Running this first matters to `packages`, whose newer versions are judged by the index this
  // refreshes.
  g.add({.use = "aptUpdate",
         .short_help = "Refresh the system's APT package index (`apt-get update`) \u2014 never installs or upgrades "
                       "anything: an upgrade can change PHP, the database or the kernel under a running server, so "
                       "it stays a shell decision",
         .run = runAptUpdate});
  g.add({.use = "reboot",
         .short_help = "Reboot the server in a few seconds (the answer is sent before it goes down) \u2014 admin "
                       "panel only, never exposed over the API",
         .run = runReboot});
});

}  // namespace

}  // namespace pelmora::cmd
