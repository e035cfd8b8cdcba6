// `tls sync`: the certificate step of `db migrate`, on demand from a root
// shell (after the operator replaced the pair by hand, say).
#include "cmd/command.h"
#include "cmd/output.h"
#include "core/json/value.h"
#include "internal/tlscert/tlscert.h"

namespace pelmora::cmd {

namespace {

// The step reports nothing, so neither does the command: it has done its
// part once the step has run, whatever the step found.
Status runSync(Command&, const Args&) {
  tlscert::tlsMigrate();
  PrintSuccess("tls", {json::Fields{{"done", true}}}, "certificate checked");
  return ok();
}

const Registrar reg([](Tree& t) {
  t.group("tls").add({.use = "sync",
                      .short_help = "Name the server in its self-signed certificate if it does not, and publish "
                                    "the public part for download",
                      .run = runSync});
});

}  // namespace

}  // namespace pelmora::cmd
