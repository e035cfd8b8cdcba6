// What every action of the customer space (`portal ...`) shares.
#pragma once

#include <string>

#include "core/error.h"
#include "internal/portal/deps.h"

namespace pelmora::cmd {

// The account the action is for: the `portal` group's --account value. Every
// portal action calls this first; an empty value is refused, so no action
// ever runs for "any account" by accident.
Result<std::string> portalAccount();

// The key that signs and checks customer-space session tokens, derived from
// the installation secret key at each call (so a new secret key takes effect
// at once); "system_error" / "secret_key_unavailable" when that key cannot be
// read.
Result<std::string> sessionKey();

// The installed system's database, keys and clock, with the --client-ip
// and --actor of this run, for the customer-space command modules.
portal::Deps portalDeps();

}  // namespace pelmora::cmd
