// The temporary files an interrupted upload leaves in a storage.
//
// Every writer of the gateway puts its bytes in a ".pelmora-tmp-" file
// beside the target and renames it into place; a daemon killed in the
// middle leaves that file behind, and nothing else would ever remove it. At
// start the daemon sweeps every account's storage once, in the background,
// and removes the files older than a day whose names only our writers make:
// a younger one may still belong to an upload another process runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "internal/identity/runas.h"
#include "internal/linuxuser/passwd.h"

namespace pelmora::gateway {

// Younger leftovers stay.
inline constexpr std::chrono::hours LeftoverAge{24};

// Whether a name is one our writers give a temporary file: the prefix and
// 16 lower-case hexadecimal digits (the folder layer's writes) or 12 letters
// and digits (the link pages' uploads).
bool leftoverName(std::string_view name);

struct LeftoverOptions {
  std::string homeRoot = "/home";
  // nullopt: no Linux user of that name. Empty: the host's user database.
  std::function<Result<std::optional<linuxuser::PasswdEntry>>(const std::string&)> lookupUser{};
  // The identity switch; empty: identity::RunAs.
  identity::RunAsFunc runAs{};
  WallClock now{};
  // Ends the sweep early (the daemon stops).
  std::stop_token stop{};
};

struct LeftoverResult {
  int64_t removed = 0;
  // Each account whose sweep stopped on a failure, with it; the other
  // accounts were still swept.
  std::vector<Error> failures;
};

// Sweeps <homeRoot>/<name>/storage of each named account as that account,
// at any depth, never following a link nor entering another mounted file
// system.
LeftoverResult RemoveLeftovers(const std::vector<std::string>& accounts, const LeftoverOptions& opt);

}  // namespace pelmora::gateway
