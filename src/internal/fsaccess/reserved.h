// Names the system keeps for itself inside a customer's storage: every
// entry whose name begins with ".pelmora-" (the temporary files of an
// upload, the trash). No protocol lets a customer name one, so a client can
// neither read a half-written upload nor write over the system's own files.
#pragma once

#include <string_view>

namespace pelmora::fsaccess {

inline constexpr std::string_view ReservedPrefix = ".pelmora-";

// Whether one entry's name is the system's.
constexpr bool reservedName(std::string_view name) { return name.starts_with(ReservedPrefix); }

// Whether a segment of the "/"-separated path begins with ".pelmora-".
constexpr bool reservedPath(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    if (seg.starts_with(ReservedPrefix)) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace pelmora::fsaccess
