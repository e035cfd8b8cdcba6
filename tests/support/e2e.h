// Helpers of the end-to-end tests that drive the built binary's commands
// against the installed system: JSON runs, the one item of an envelope, and
// whole-file reads and writes.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pelmora::support {

// The envelope of `pelmora args... --output=json`, expecting exit status
// want; a null document when the output is not JSON.
nlohmann::json runJSON(const std::vector<std::string>& args, int want = 0);

// The one item of a success's results[resource], or null.
nlohmann::json item(const nlohmann::json& doc, const std::string& resource);

// The error key of a failure envelope, "<success>" for a success.
std::string keyOf(const nlohmann::json& doc);

std::string slurp(const std::filesystem::path& p);
// Writes data to p, making its parent folders.
void spit(const std::filesystem::path& p, const std::string& data);

}  // namespace pelmora::support
