// What the `package` commands do, apart from binding flags and printing:
// each checks its request, opens the database through the given opener,
// does its work and returns the result items with their message, or the
// command's failure (an AppError).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/value.h"
#include "core/report.h"
#include "internal/db/db.h"
#include "internal/db/opener.h"
#include "internal/quota/quota.h"

namespace pelmora::package {

// How a command opens its database (db::Open in the executable); the
// command closes the handle before it returns.
using Opener = db::Opener;

// The largest value the limit columns hold (INT UNSIGNED).
inline constexpr uint64_t kMaxLimit = 4294967295u;

// 1 to 64 characters of a-z, 0-9, "_" and "-", not beginning with "_" or "-".
bool validPackageName(std::string_view name);

struct CreateRequest {
  std::string name{};
  uint64_t diskMB = 10240;
  uint64_t maxAccesses = 10;
  std::string protocols{};  // the --protocols text; empty: all
  uint64_t maxShares = 50;
  uint64_t downKbps = 0;
  uint64_t upKbps = 0;
};

// Only what was given on the command line is set.
struct UpdateRequest {
  std::string name{};
  std::optional<uint64_t> diskMB{};
  std::optional<uint64_t> maxAccesses{};
  std::optional<std::string> protocols{};  // given empty: all protocols
  std::optional<uint64_t> maxShares{};
  std::optional<uint64_t> downKbps{};
  std::optional<uint64_t> upKbps{};
};

Result<Report> Create(const CreateRequest& req, const Opener& open);
// Refused while an account uses the package.
Result<Report> Delete(std::string_view name, const Opener& open);
Result<Report> List(const Opener& open);
// Saves what was given, then applies the package's disk limit to all its
// accounts through `q` (quotas being off is reported as quota_enforced
// false, not as a failure).
Result<Report> Update(const UpdateRequest& req, const Opener& open, quota::Quota& q);

}  // namespace pelmora::package
