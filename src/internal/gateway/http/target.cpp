/*
 * Reduces an absolute target to its path and query, so that one split and one percent-decoding
 * serve it and the origin form alike.
 */
#include "internal/gateway/http/target.h"

namespace pelmora::gateway::http {

bool parseTarget(Request& r) {
  std::string_view t = r.target;
  if (t == "*") {
    r.path = r.rawPath = "*";
    return true;
  }
  if (!t.empty() && t.front() != '/') {
    // The absolute form: a scheme, "://", an authority, then the path.
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    size_t slash = t.find('/', scheme + 3);
    size_t query = t.find('?', scheme + 3);
    if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash)) {
      t = query == std::string_view::npos ? std::string_view("/") : t.substr(query);
      r.rawPath = "/";
      if (query != std::string_view::npos) r.rawQuery = std::string(t.substr(1));
      r.path = "/";
      return true;
    }
    t = t.substr(slash);
  }
  if (t.empty()) return false;
  // Split before decoding, so an escaped "%3F" stays in the path: "/a%3Fb?x=1" gives path "/a?b".
  size_t q = t.find('?');
  r.rawPath = std::string(t.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  auto decoded = percentDecode(r.rawPath);
  // By now rawPath and rawQuery are already overwritten.
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

}  // namespace pelmora::gateway::http
