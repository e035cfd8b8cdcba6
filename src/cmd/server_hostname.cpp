// `server setHostname`: moves the panels to a new domain name
// (internal/sysinfo).
#include <string>

#include "cmd/command.h"
#include "cmd/output.h"
#include "internal/sysinfo/commands.h"

namespace pelmora::cmd {

namespace {

// Empty when --hostname is left out; the handler passes it on without a check of its own.
std::string hostnameFlag;

// Hands over the system's command runner with the name. The result goes under "server", the
// group's name, where the host test reads it.
Status runSetHostname(Command&, const Args&) {
  return PrintReport("server", sysinfo::SetHostnameReport(runner::system(), hostnameFlag));
}

// Adds to the `server` group, which the Tree constructor creates.
const Registrar reg([](Tree& t) {
  Command& c = t.group("server").add(
      {.use = "setHostname",
       .short_help = "Change the domain the admin and customer panels are served at: rewrites their nginx vhosts, "
                     "gets a certificate for it (Let's Encrypt when the current one comes from there, else \u2014 or "
                     "when that fails \u2014 a self-signed one) and keeps the Linux hostname in step",
       .run = runSetHostname});
  c.flags().str(&hostnameFlag, "hostname", "", "the new domain name of the panels, e.g. panel.example.com");
});

}  // namespace

}  // namespace pelmora::cmd
