// The result envelope: every command prints one result or one failure here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/value.h"
#include "core/report.h"

namespace pelmora::cmd {

// Prints the success envelope (JSON when --output=json) or the text line.
void PrintSuccess(std::string_view resource, const std::vector<json::Value>& items,
                  std::string_view text);

// Prints a command module's report under the resource, or hands its
// failure on (the frame prints it).
Status PrintReport(std::string_view resource, Result<Report> report);

// Prints a failure: an AppError with its own code and key, anything else as
// "unknown_error" / "unexpected_error" with its text.
void PrintError(const Error& err);

// The exact bytes printJSON writes for a success or a failure (without the
// final line break); exposed for tests and for callers that must hand an
// envelope on (the broker).
std::string SuccessJSON(std::string_view resource, const std::vector<json::Value>& items);
std::string ErrorJSON(const AppError& e);

}  // namespace pelmora::cmd
