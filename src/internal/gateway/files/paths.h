// The paths the explorer takes from its clients.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::gateway::files {

// The longest path a client may send.
inline constexpr size_t MaxPathBytes = 4096;

// The cleaned path ("/" + path with "." and ".." resolved, "/" folded, no
// trailing "/") of a path a client sent; nothing when it is empty, holds a
// NUL byte, is longer than MaxPathBytes, or names a reserved (".pelmora-")
// element anywhere.
std::optional<std::string> validPath(std::string_view p);

}  // namespace pelmora::gateway::files
