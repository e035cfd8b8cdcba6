// The `apiToken` commands: the tokens of the HTTP API (internal/api).
#include <cstdint>
#include <string>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/api/commands.h"

namespace pelmora::cmd {

namespace {

// Creates, revokes and lists the HTTP API's tokens, and lists the scopes they can be limited to.
// Parsing writes the flags into these file-wide variables, then the chosen handler passes them as
// typed to an api report and prints the result.
struct {
  std::string name, scope;
  int64_t expiresInDays = 0;
} tokenCreateFlags;
std::string tokenDeleteName;

// Create, delete and list share this one way to reach the database; the function itself is handed
// over, not an open connection.
api::TokenDeps tokenDeps() { return {.open = installedDB}; }

Status runTokenCreate(Command&, const Args&) {
  return PrintReport("api_token", api::CreateReport(tokenDeps(), tokenCreateFlags.name, tokenCreateFlags.scope,
                                                    tokenCreateFlags.expiresInDays));
}
Status runTokenDelete(Command&, const Args&) {
  return PrintReport("api_token", api::DeleteReport(tokenDeps(), tokenDeleteName));
}
Status runTokenList(Command&, const Args&) { return PrintReport("api_tokens", api::ListReport(tokenDeps())); }
// The list of scopes takes no TokenDeps, so it is given no access to the database from here.
Status runTokenScopes(Command&, const Args&) { return PrintReport("api_scopes", api::ScopesReport()); }

constexpr const char* kTokenNameHelp = "token name";

const Registrar reg([](Tree& t) {
  Command& g = t.group("apiToken");
  Command& create = g.add(
      {.use = "create",
       .short_help = "Create an API token limited to --scope (comma-separated command.action entries); shown once",
       .run = runTokenCreate});
  create.flags().str(&tokenCreateFlags.name, "name", "", kTokenNameHelp);
  create.flags().str(&tokenCreateFlags.scope, "scope", "",
                     "what the token may run, e.g. \"account.list,account.create,package.*\" (see apiToken scopes)");
  // Zero is both the default and the value for no expiry, so a token created without this flag
  // never expires; 30 makes it last 30 days.
  create.flags().i64(&tokenCreateFlags.expiresInDays, "expires-in-days", 0, "expire after this many days (0 = never)");
  g.add({.use = "delete", .short_help = "Revoke an API token", .run = runTokenDelete})
      .flags()
      .str(&tokenDeleteName, "name", "", kTokenNameHelp);
  g.add({.use = "list",
         .short_help = "List API tokens (never the token values: only their hash is stored)",
         .run = runTokenList});
  g.add({.use = "scopes",
         .short_help = "List every command.action an API token can be scoped to",
         .run = runTokenScopes});
});

}  // namespace

}  // namespace pelmora::cmd
