// Whether a stored folder still lies inside its storage.
#pragma once

#include <string>

namespace pelmora::fsaccess {

// True when path, with every symbolic link resolved, is dir (also resolved)
// or lies beneath it; false when either cannot be resolved (missing, say).
bool ResolvesWithin(const std::string& dir, const std::string& path);

}  // namespace pelmora::fsaccess
