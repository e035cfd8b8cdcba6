// `gateway serve`: the protocol gateway, started by systemd as
// pelmora-gateway. It prints nothing while it runs and ends on SIGTERM or
// SIGINT (status 0) or when a listener fails (the failure envelope).
#include <cstdio>
#include <cstdlib>

#include "cmd/command.h"
#include "internal/daemon/signal_stop.h"
#include "internal/gateway/daemon.h"
#include "internal/gateway/http/server.h"
#include "internal/gateway/privileges.h"

namespace pelmora::cmd {

namespace {

Status runServe(Command&, const Args&) {
  // Given up before any thread exists, so every thread made later (the
  // connections' among them) inherits the smaller set.
  (void)gateway::raiseOpenFileLimit();
  if (auto dropped = gateway::dropPrivilegesForDaemon(); !dropped)
    return fail("system_error", "gateway_failed", dropped.error().message());

  daemon::SignalStop signals;
  auto outcome = gateway::RunDaemon(signals.token());
  if (!outcome) return fail(outcome.error());
  std::fflush(stdout);
  if (outcome->stragglers > 0) {
    // A connection thread that outlived the grace period may still be
    // winding down: end here rather than run the exit-time destructors of
    // what it might still touch.
    std::fflush(stderr);
    std::_Exit(0);
  }
  return ok();
}

const Registrar reg([](Tree& t) {
  t.group("gateway").add({.use = "serve",
                          .short_help = "Serve WebDAV, S3, FTPS and the file explorer service until stopped",
                          .run = runServe});
});

}  // namespace

}  // namespace pelmora::cmd
