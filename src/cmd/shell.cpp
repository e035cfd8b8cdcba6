// `shell`: the entry sshd reaches through the installer's login-shell
// wrapper. It hands the client's command line to the login shell, which
// replaces this process by the transfer tool; whatever comes back is a
// refusal or a failure that the client sees as one line.
#include <string>

#include "cmd/command.h"
#include "internal/sshshell/sshshell.h"

namespace pelmora::cmd {

namespace {

Status runShell(Command& c, const Args&) {
  Status s = sshshell::Run(c.stringFlag("command"));
  if (s) return ok();  // not reached: Run returns only when it fails
  return fail("permission_denied", "ssh_command_not_allowed", s.error().message());
}

const Registrar reg([](Tree& t) { t.group("shell").setRun(runShell); });

}  // namespace

}  // namespace pelmora::cmd
