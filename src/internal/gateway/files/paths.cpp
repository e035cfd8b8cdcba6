/*
 * Checks a client's raw path before cleaning it, then looks for reserved names in the cleaned
 * result, the same text that callers receive.
 */
#include "internal/gateway/files/paths.h"

#include "internal/fsaccess/path.h"
#include "internal/fsaccess/reserved.h"

namespace pelmora::gateway::files {

std::optional<std::string> validPath(std::string_view p) {
  if (p.empty() || p.size() > MaxPathBytes || p.find('\0') != std::string_view::npos) return std::nullopt;
  std::string clean = fsaccess::cleanAbsolute(p);
  if (fsaccess::reservedPath(clean)) return std::nullopt;
  return clean;
}

}  // namespace pelmora::gateway::files
