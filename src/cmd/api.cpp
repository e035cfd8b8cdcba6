// `api exec`: the HTTP API front's entry (internal/api). It writes the
// child's envelope itself, byte for byte; its own failures go through the
// frame like any command's.
#include <string>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "internal/api/exec.h"

namespace pelmora::cmd {

namespace {

Status runAPIExec(Command&, const Args&) {
  // One byte past the limit tells a request that is too large from one that
  // fills it exactly.
  auto answer = api::Exec({.open = installedDB}, readStdinUpTo(api::MaxRequestBytes + 1));
  if (!answer) return std::unexpected(answer.error());
  return writeStdout(*answer);
}

const Registrar reg([](Tree& t) {
  t.group("api").add({.use = "exec",
                      .short_help = "Run one HTTP API request read on stdin (reached through the broker only)",
                      .run = runAPIExec});
});

}  // namespace

}  // namespace pelmora::cmd
