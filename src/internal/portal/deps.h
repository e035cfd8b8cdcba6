// What the customer space's commands reach outside themselves. The command
// files hand in the installed system's; tests their own database, keys and
// clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/secret/secret.h"
#include "internal/db/opener.h"
#include "internal/logs/dir.h"
#include "internal/signin/signin.h"

namespace pelmora::portal {

struct Deps {
  db::Opener open;
  // The customer-space token key, or its AppError ("secret_key_unavailable").
  std::function<Result<std::string>()> sessionKey;
  // The installation key that seals second-factor secrets.
  signin::KeySource secretKey = db::SecretKey;
  WallClock now = [] { return std::chrono::system_clock::now(); };
  secret::RandomSource random = secret::SecureRandom;
  // --client-ip: the visitor's (or operator's) address, empty when none.
  std::string clientIP{};
  // --actor: "admin:<operator>" from the admin panel, empty from a root shell.
  std::string actor{};
  // Where autologin.log is kept.
  std::string logsDir = std::string(logs::Dir);
};

}  // namespace pelmora::portal
