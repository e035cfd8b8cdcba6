// The `loginHistory` commands: the panels' sign-in record
// (internal/loginhistory).
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/loginhistory/commands.h"

namespace pelmora::cmd {

namespace {

// list and record both take --panel and --username, so each has its own struct and parsing one
// command does not fill the other's fields.
struct {
  std::string panel, username, currentSessionID;
} listFlags;
struct {
  std::string panel, username, ip, userAgent, sessionID;
} recordFlags;
std::string revokeID, deleteID;

Status print(Result<Report> r) { return PrintReport("loginHistory", std::move(r)); }

// Shared frame of the four handlers: it builds the country tables, hands them to f together with
// the function that opens the database, and prints the report f returns. installedDB is passed,
// not called, so opening is left to the report function. The tables are a local of this call, so
// nothing f returns may still refer to them.
template <class F>
Status withDeps(F&& f) {
  geoip::Tables countries{std::string(geoip::DataDir)};
  return print(f(loginhistory::Deps{.open = installedDB, .countries = countries}));
}

Status runList(Command&, const Args&) {
  return withDeps([](const loginhistory::Deps& d) {
    return loginhistory::ListReport(d, listFlags.panel, listFlags.username, listFlags.currentSessionID);
  });
}
Status runRecord(Command&, const Args&) {
  return withDeps([](const loginhistory::Deps& d) {
    // All five arguments are strings, so the compiler would not notice two of them swapped; keep
    // them in the order RecordReport expects.
    return loginhistory::RecordReport(d, recordFlags.panel, recordFlags.username, recordFlags.ip,
                                      recordFlags.userAgent, recordFlags.sessionID);
  });
}
Status runRevoke(Command&, const Args&) {
  return withDeps([](const loginhistory::Deps& d) { return loginhistory::RevokeReport(d, revokeID); });
}
Status runDelete(Command&, const Args&) {
  return withDeps([](const loginhistory::Deps& d) { return loginhistory::DeleteReport(d, deleteID); });
}

// The lambda runs when the registrations are applied to a tree, not when this object is
// constructed. The pointers it binds must therefore refer to variables that live as long as the
// program.
const Registrar reg([](Tree& t) {
  Command& g = t.group("loginHistory");
  Command& list = g.add({.use = "list",
                         .short_help = "A user's successful logins of the last 15 days, newest first; "
                                       "--currentSessionId flags the caller's own session",
                         .run = runList});
  // The default is empty rather than a panel name, so leaving the flag out reaches ListReport as
  // an empty string.
  list.flags().str(&listFlags.panel, "panel", "", "admin or user");
  list.flags().str(&listFlags.username, "username", "", "whose history");
  list.flags().str(&listFlags.currentSessionID, "currentSessionId", "", "the caller's own PHP session id");
  Command& record = g.add({.use = "record",
                           .short_help = "Record one successful login; a first login from another country than the "
                                         "last one notifies the administrators",
                           .run = runRecord});
  record.flags().str(&recordFlags.panel, "panel", "", "admin or user");
  record.flags().str(&recordFlags.username, "username", "", "who logged in");
  record.flags().str(&recordFlags.ip, "ip", "", "the visitor's address");
  record.flags().str(&recordFlags.userAgent, "userAgent", "", "the browser's User-Agent");
  record.flags().str(&recordFlags.sessionID, "sessionId", "", "the PHP session id of this login");
  // add returns the new command, so its single flag can be bound in the same expression. revoke
  // and delete bind --id to separate variables.
  g.add({.use = "revoke",
         .short_help = "End a logged-in session: delete its PHP session file and mark the entry revoked (idempotent)",
         .run = runRevoke})
      .flags()
      .str(&revokeID, "id", "", "login entry id");
  g.add({.use = "delete", .short_help = "Remove one entry (does not end a live session: see revoke)", .run = runDelete})
      .flags()
      .str(&deleteID, "id", "", "login entry id");
});

}  // namespace

}  // namespace pelmora::cmd
