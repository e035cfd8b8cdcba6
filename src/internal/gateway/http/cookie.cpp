/*
 * Cuts each Cookie line at its semicolons into views of that line and returns at the first part
 * whose trimmed name matches, copying out just its value.
 */
#include "internal/gateway/http/cookie.h"

namespace pelmora::gateway::http {

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> cookieValue(const Request& r, std::string_view name) {
  for (const std::string& line : r.headers.values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trimSpace(rest.substr(0, semi));
      // npos + 1 wraps to 0, so without the npos case a last part that does not match would be
      // read again forever.
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(part.substr(eq + 1));
      // A lone quote is both front and back; the size check leaves it as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace pelmora::gateway::http
