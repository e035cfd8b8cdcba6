#include "internal/gateway/files/paths.h"

#include "internal/fsaccess/path.h"

namespace pelmora::gateway::files {

namespace {

// The system's own names (trash, temporary files, upload staging) are
// never the customer's to name.
bool reserved(std::string_view clean) {
  size_t i = 0;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string_view::npos) j = clean.size();
    if (clean.substr(i, j - i).starts_with(".pelmora-")) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> validPath(std::string_view p) {
  if (p.empty() || p.size() > MaxPathBytes || p.find('\0') != std::string_view::npos) return std::nullopt;
  std::string clean = fsaccess::cleanAbsolute(p);
  if (reserved(clean)) return std::nullopt;
  return clean;
}

}  // namespace pelmora::gateway::files
