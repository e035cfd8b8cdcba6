// What the `apiToken` commands do: create, revoke and list the tokens that
// `api exec` accepts, and show what a token can be scoped to. A token is
// shown once, in the answer of the command that made it; only its SHA-256
// digest is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/report.h"
#include "core/secret/secret.h"
#include "internal/db/opener.h"

namespace pelmora::api {

// What the commands reach outside themselves; tests hand in their own.
struct TokenDeps {
  db::Opener open;
  secret::RandomSource random = secret::SecureRandom;
  WallClock now = [] { return std::chrono::system_clock::now(); };
};

inline constexpr int TokenLength = 64;

// The expiry `days` calendar days after `now` as the DATETIME text of UTC
// ("YYYY-MM-DD HH:MM:SS"), counted in days so that no time point overflows;
// "validation_error" / "invalid_expires_in_days" when it would fall in the
// year 10000 or later (the database's DATETIME ends with 9999). days >= 0.
Result<std::string> expiryAfterDays(std::chrono::system_clock::time_point now, int64_t days);

// The name is only checked for being empty; the scope by parseAPIScope;
// expiresInDays 0 never expires. Inserts one row after every check passed.
Result<Report> CreateReport(const TokenDeps& d, const std::string& name, const std::string& scope,
                            int64_t expiresInDays);
Result<Report> DeleteReport(const TokenDeps& d, const std::string& name);
// Never the token nor its digest.
Result<Report> ListReport(const TokenDeps& d);
// Every command of the allow-list with its actions, by command name.
Report ScopesReport();

}  // namespace pelmora::api
