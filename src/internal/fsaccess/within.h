// Whether a stored folder still lies inside its storage.
#pragma once

#include <optional>
#include <string>

namespace pelmora::fsaccess {

// The path with every symbolic link resolved; nothing when it cannot be
// resolved (missing, say).
std::optional<std::string> RealPath(const std::string& p);

// True when path, with every symbolic link resolved, is dir (also resolved)
// or lies beneath it; false when either cannot be resolved (missing, say).
bool ResolvesWithin(const std::string& dir, const std::string& path);

}  // namespace pelmora::fsaccess
