// `broker serve`: the daemon the web panels' commands go through, started by
// systemd as pelmora-broker. It prints nothing while it runs and ends on
// SIGTERM or SIGINT (status 0) once the running requests have finished.
#include <signal.h>

#include <chrono>
#include <string>

#include "cmd/command.h"
#include "internal/broker/broker.h"
#include "internal/db/db.h"
#include "internal/daemon/signal_stop.h"
#include "internal/session/session.h"

namespace pelmora::cmd {

namespace {

Status runServe(Command&, const Args&) {
  // Before any thread exists, so every later thread waits for no signal of
  // its own; a client that leaves early never ends the daemon.
  daemon::SignalStop signals;
  ::signal(SIGPIPE, SIG_IGN);

  auto secret = db::SecretKey();
  if (!secret) return fail("system_error", "secret_key_unavailable", secret.error().message());
  // Derived once at start: a new secret key takes effect at the next start.
  const std::string key = session::Key(*secret);

  broker::Config config{
      .Dir = "/run/pelmora",
      .Run = broker::ExecRun("/usr/local/bin/pelmora"),
      .PeerUID = broker::PeerUIDFromSocket,
      .Lookup = broker::lookupUser,
      .Timeout = std::chrono::milliseconds(0),
      .VerifySession =
          [key](std::string_view token) { return session::Verify(key, token, std::chrono::system_clock::now()); },
  };
  if (auto served = broker::Serve(signals.token(), config); !served)
    return fail("system_error", "broker_failed", served.error().message());
  return ok();
}

const Registrar reg([](Tree& t) {
  t.group("broker").add({.use = "serve", .short_help = "Serve the apps' sockets until stopped", .run = runServe});
});

}  // namespace

}  // namespace pelmora::cmd
