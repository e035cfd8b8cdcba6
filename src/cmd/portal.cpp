/*
 * Turns the `portal` group's flags and the installed system into what customer-space handlers pass
 * on. portalDeps hands over the database opener and sessionKey as functions, so building it
 * neither opens the database nor reads the key.
 */
#include "cmd/portal.h"

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "internal/db/db.h"
#include "internal/session/session.h"

namespace pelmora::cmd {

Result<std::string> portalAccount() {
  if (portalAccountFlag.empty()) return fail("validation_error", "account_required", "--account is required");
  return portalAccountFlag;
}

Result<std::string> sessionKey() {
  auto secret = db::SecretKey();
  if (!secret) return fail("system_error", "secret_key_unavailable", secret.error().message());
  return session::Key(*secret);
}

portal::Deps portalDeps() {
  return portal::Deps{.open = installedDB, .sessionKey = sessionKey, .clientIP = clientIPFlag, .actor = actorFlag};
}

}  // namespace pelmora::cmd
