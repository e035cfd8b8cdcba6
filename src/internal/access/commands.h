// What the operator's `access` commands do, apart from binding flags and
// printing: each opens the database through the given opener, runs one
// access operation (access.h) with the host's Env and returns the result
// items with their message, or the command's failure (an AppError).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/report.h"
#include "internal/access/access.h"
#include "internal/db/opener.h"

namespace pelmora::access {

Result<Report> Create(const AccessSpec& spec, const db::Opener& open, const Env& env);
Result<Report> Delete(std::string_view login, const Owner& owner, const db::Opener& open, const Env& env);
// Every account's accesses for an empty username.
Result<Report> List(std::string_view username, const db::Opener& open);
Result<Report> ResetPassword(std::string_view login, const Owner& owner, const db::Opener& open, const Env& env);
// readOnly only when it was given; an empty state keeps the state.
Result<Report> Update(std::string_view login, const Owner& owner, std::optional<bool> readOnly,
                      std::string_view state, const db::Opener& open, const Env& env);

}  // namespace pelmora::access
