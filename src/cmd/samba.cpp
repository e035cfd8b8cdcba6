// `samba sync` (an operator's repair of the shares file) and `samba check`
// (the root preexec smbd runs before it serves a generated share).
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "core/json/value.h"
#include "internal/samba/samba.h"

namespace pelmora::cmd {

namespace {

std::string checkShare;

Status runSync(Command&, const Args&) {
  return withDB([](db::Handle& h) -> Status {
    if (auto st = samba::Sync(h); !st) return fail("system_error", "samba_sync_failed", st.error().message());
    PrintSuccess("samba", {json::Fields{{"synced", true}}}, "shares synced");
    return ok();
  });
}

// Silent on success: smbd only looks at the exit status, and a failure
// reaches its log through standard error.
Status runCheck(Command&, const Args&) {
  const std::string share = checkShare;
  return withDB([&share](db::Handle& h) { return samba::Check(h, share); });
}

const Registrar reg([](Tree& t) {
  Command& g = t.group("samba");
  g.add({.use = "sync",
         .short_help = "Regenerate the shares file from the database and reload Samba",
         .run = runSync});
  Command& check = g.add({.use = "check",
                          .short_help = "Refuse a share whose folder no longer lies inside its account's storage",
                          .run = runCheck});
  check.flags().str(&checkShare, "share", "", "share name (the access login)");
});

}  // namespace

}  // namespace pelmora::cmd
