// Two small commands of the `account` group that serve the panels: a
// file-service token so an operator can browse an account's files, and the
// owner's e-mail address.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/report.h"
#include "internal/db/opener.h"

namespace pelmora::account {

// How long a file-service token is good for, as the answer's "expires_in".
inline constexpr int64_t FilesTokenSeconds = 1200;

struct FilesTokenRequest {
  std::string username{};
  // A fresh token during a visit already written down: no activity row.
  bool renew = false;
  // --actor ("admin:<operator>", or empty for a root shell).
  std::string actor{};
  // --client-ip, the operator's address.
  std::string clientIP{};
};

// The customer-space session token of the account, minted for the name as
// stored (the database matches names without regard to case, and only the
// stored name is a Linux user the explorer can serve). sessionKey gives the
// token key or its AppError ("secret_key_unavailable").
Result<Report> FilesToken(const FilesTokenRequest& req, const db::Opener& open,
                          const std::function<Result<std::string>()>& sessionKey, WallClock now = {});

// Stores a bare address; the same address twice succeeds both times.
Result<Report> SetEmail(std::string_view username, std::string_view email, const db::Opener& open);

}  // namespace pelmora::account
