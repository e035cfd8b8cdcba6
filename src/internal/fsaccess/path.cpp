/*
 * Cuts a path at its slashes, resolves the dot parts and joins what is left. cleanParts makes the
 * one pass, and the other clean functions join its parts, differing in the rule for a climb and in
 * what they give for the top. The parts are views into the caller's text, which must outlive them.
 */
#include "internal/fsaccess/path.h"

namespace pelmora::fsaccess {

std::optional<std::vector<std::string_view>> cleanParts(std::string_view p, Above above) {
  const bool absolute = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // At start == size a last empty part is cut and skipped; start then passes the size and the loop
  // ends.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
      continue;
    }
    // A kept ".." cannot be taken back by the next one: with Keep, "../.." stays two parts.
    if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    switch (above) {
      case Above::Stay: break;
      case Above::Keep:
        if (!absolute) parts.push_back(part);
        break;
      case Above::Refuse: return std::nullopt;
    }
  }
  return parts;
}

std::optional<std::string> cleanRelative(std::string_view p, Above above) {
  auto parts = cleanParts(p, above);
  if (!parts) return std::nullopt;
  std::string out;
  for (std::string_view part : *parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string cleanName(std::string_view name) {
  // Stay never yields nullopt, so the dereference holds.
  std::string out = *cleanRelative(name, Above::Stay);
  return out.empty() ? std::string(".") : out;
}

std::string cleanAbsolute(std::string_view p) {
  const auto parts = cleanParts(p, Above::Stay);
  std::string out;
  for (std::string_view part : *parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace pelmora::fsaccess
