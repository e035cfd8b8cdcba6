// The `smtp` commands: the one relay e-mail deliveries go through
// (internal/webhook).
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/webhook/commands.h"

namespace pelmora::cmd {

namespace {

// Filled through the addresses registered below and read when runSet runs. Omitted flags carry
// their registered defaults, not stored values: a set without --port hands over 587, whatever port
// was configured before.
webhook::SMTPSetRequest setFlags;

Status runGet(Command&, const Args&) { return PrintReport("smtp", webhook::SMTPGet(installedDB)); }

Status runSet(Command&, const Args&) {
  // The password is not part of setFlags, which holds just the wish to read one. SMTPSet gets the
  // means instead: a function that opens the database and one that reads a number of lines from
  // stdin.
  const webhook::Env env{.open = installedDB,
                         .readLines = [](size_t n) { return readStdinLines(n); },
                         .secretKey = {}};
  return PrintReport("smtp", webhook::SMTPSet(setFlags, env));
}

const Registrar reg([](Tree& t) {
  Command& g = t.group("smtp");
  g.add({.use = "get", .short_help = "Show the SMTP relay (never the password)", .run = runGet});
  Command& set = g.add({.use = "set",
                        .short_help = "Replace the SMTP relay; the password is read from stdin with "
                                      "--password-stdin, kept when not given, removed with --clear-password",
                        .run = runSet});
  FlagSet& f = set.flags();
  f.str(&setFlags.host, "host", "", "SMTP server");
  f.i64(&setFlags.port, "port", 587, "SMTP port");
  f.str(&setFlags.encryption, "encryption", "starttls", "\"none\", \"starttls\" or \"tls\"");
  f.str(&setFlags.username, "username", "", "login (optional)");
  f.str(&setFlags.fromAddress, "fromAddress", "", "the \"From:\" address");
  // Only a switch: a password given as a flag value would be visible in the process list.
  f.boolean(&setFlags.passwordStdin, "password-stdin", false, "read the password from stdin");
  f.boolean(&setFlags.clearPassword, "clear-password", false, "remove the stored password");
});

}  // namespace

}  // namespace pelmora::cmd
