// What every action of the customer space (`portal ...`) shares.
#pragma once

#include <string>

#include "core/error.h"

namespace pelmora::cmd {

// The account the action is for: the `portal` group's --account value. Every
// portal action calls this first; an empty value is refused, so no action
// ever runs for "any account" by accident.
Result<std::string> portalAccount();

}  // namespace pelmora::cmd
