/*
 * Resolves both paths with realpath and compares the results as text, so an answer holds only for
 * the moment of the look-up.
 */
#include "internal/fsaccess/within.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

namespace pelmora::fsaccess {

std::optional<std::string> RealPath(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

bool ResolvesWithin(const std::string& dir, const std::string& path) {
  auto d = RealPath(dir);
  if (!d) return false;
  auto p = RealPath(path);
  if (!p) return false;
  if (*p == *d) return true;
  // The root folder itself: everything lies beneath it.
  std::string prefix = *d == "/" ? "/" : *d + "/";
  // The slash ending prefix keeps siblings out: for /data/a, /data/a/x matches but /data/ab does
  // not.
  return p->compare(0, prefix.size(), prefix) == 0;
}

}  // namespace pelmora::fsaccess
