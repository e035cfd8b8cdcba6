/*
 * Splits a raw query string into pairs, keeps each as sent next to its decoded form, and looks
 * values up by decoded name.
 */
#include "internal/gateway/http/query.h"

#include <algorithm>

#include "internal/gateway/http/message.h"

namespace pelmora::gateway::http {

std::optional<std::string> queryUnescape(std::string_view s) {
  // A "+" is never part of a %XX escape, so turning it into a space first
  // leaves "%2B" to decode to a plus afterwards.
  std::string spaced(s);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return percentDecode(spaced);
}

Query Query::Parse(std::string_view rawQuery) {
  Query q;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    // Without the npos test, amp + 1 would wrap to 0 and the last piece would be parsed forever.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.empty()) continue;

    QueryPair p;
    const size_t eq = piece.find('=');
    p.rawName = std::string(piece.substr(0, eq));
    // The same wrap would copy the whole piece into rawValue when there is no "=".
    if (eq != std::string_view::npos) {
      p.rawValue = std::string(piece.substr(eq + 1));
      p.hasValue = true;
    }
    auto name = queryUnescape(p.rawName);
    auto value = queryUnescape(p.rawValue);
    if (name && value) {
      p.name = std::move(*name);
      p.value = std::move(*value);
      p.decoded = true;
    } else {
      q.malformed_ = true;
    }
    q.pairs_.push_back(std::move(p));
  }
  return q;
}

std::optional<std::string> Query::get(std::string_view name) const {
  // Pairs that failed to decode are passed over, so "a=%zz&a=2" gives "2" for a.
  for (const QueryPair& p : pairs_)
    if (p.decoded && p.name == name) return p.value;
  return std::nullopt;
}

}  // namespace pelmora::gateway::http
