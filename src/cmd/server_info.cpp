// `server info`: one snapshot of the host for the admin panel's dashboard
// (internal/sysinfo).
#include <string>

#include "cmd/command.h"
#include "cmd/output.h"
#include "internal/sysinfo/commands.h"

namespace pelmora::cmd {

namespace {

Status runInfo(Command&, const Args&) {
  sysinfo::InfoInputs in;
  in.version = std::string(Version);
  return PrintReport("server", sysinfo::InfoReport(in));
}

const Registrar reg([](Tree& t) {
  t.group("server").add({.use = "info",
                         .short_help = "Show hostname, IPs, OS/kernel, CPU, uptime, load and CPU/RAM/disk usage "
                                       "\u2014 takes ~250ms (a real CPU sample)",
                         .run = runInfo});
});

}  // namespace

}  // namespace pelmora::cmd
