/*
 * Parses an If header by shortening one string_view from the front as each piece is accepted.
 * parseIf walks the top level and passes every parenthesised group to list, which reads its
 * conditions through angled and bracketed. Those two leave the view untouched when they return
 * nothing, so list can try the second after the first has declined. Any piece that fits neither
 * makes the whole parse return nothing.
 */
#include "internal/gateway/webdav/if_header.h"

#include <cctype>

#include "core/text/ascii.h"

namespace pelmora::gateway::webdav {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skipSpace(std::string_view& s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
}

// "<...>" at the start of s; the inside, or nothing.
std::optional<std::string> angled(std::string_view& s) {
  if (s.empty() || s.front() != '<') return std::nullopt;
  size_t end = s.find('>');
  // Refusing "<>" keeps every parsed token non-empty, so an empty token can mean that the
  // condition carries an entity tag.
  if (end == std::string_view::npos || end == 1) return std::nullopt;
  std::string in(s.substr(1, end - 1));
  for (char c : in)
    if (space(c) || c == '<') return std::nullopt;
  s.remove_prefix(end + 1);
  return in;
}

// "[etag]" at the start of s; the tag, or nothing.
std::optional<std::string> bracketed(std::string_view& s) {
  if (s.empty() || s.front() != '[') return std::nullopt;
  size_t i = 1;
  if (s.substr(i).starts_with("W/")) i += 2;
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  size_t close = s.find('"', i + 1);
  if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ']') return std::nullopt;
  // For ["e"] close is 3: three characters from index 1 keep the quotes, and close + 2 drops all
  // five.
  std::string tag(s.substr(1, close));
  s.remove_prefix(close + 2);
  return tag;
}

// The character after the word decides: "Not<" and "not [" count, "Nothing" does not.
bool startsNot(std::string_view s) {
  return text::hasPrefixFold(s, "not") && (s.size() == 3 || !std::isalnum(static_cast<unsigned char>(s[3])));
}

std::optional<std::vector<Condition>> list(std::string_view& s) {
  if (s.empty() || s.front() != '(') return std::nullopt;
  s.remove_prefix(1);
  std::vector<Condition> out;
  while (true) {
    skipSpace(s);
    if (s.empty()) return std::nullopt;
    if (s.front() == ')') {
      s.remove_prefix(1);
      break;
    }
    Condition c;
    if (startsNot(s)) {
      c.negate = true;
      s.remove_prefix(3);
      skipSpace(s);
    }
    if (auto t = angled(s)) {
      c.token = std::move(*t);
    } else if (auto e = bracketed(s)) {
      c.etag = std::move(*e);
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(c));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string_view bare(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

}  // namespace

std::set<std::string> IfHeader::tokens() const {
  std::set<std::string> out;
  for (const IfList& l : lists)
    for (const Condition& c : l.conditions)
      if (!c.token.empty()) out.insert(c.token);
  return out;
}

std::optional<IfHeader> parseIf(std::string_view s) {
  IfHeader h;
  skipSpace(s);
  if (s.empty()) return std::nullopt;
  // The first character settles the form for the whole header; a tag after an untagged list is
  // refused below.
  const bool tagged = s.front() == '<';
  std::string resource;
  bool haveTag = false;
  while (true) {
    skipSpace(s);
    if (s.empty()) break;
    if (s.front() == '<') {
      if (!tagged) return std::nullopt;
      auto r = angled(s);
      if (!r) return std::nullopt;
      // A tag must be followed by at least one list.
      if (haveTag && (h.lists.empty() || h.lists.back().resource != resource)) return std::nullopt;
      resource = std::move(*r);
      haveTag = true;
      skipSpace(s);
      if (s.empty() || s.front() != '(') return std::nullopt;
      continue;
    }
    auto conds = list(s);
    if (!conds) return std::nullopt;
    // The resource is copied, since several lists may follow one tag.
    h.lists.push_back(IfList{tagged ? resource : std::string(), std::move(*conds)});
  }
  if (h.lists.empty()) return std::nullopt;
  return h;
}

// Two tags that are empty once W/ is gone do not match.
bool sameETag(std::string_view a, std::string_view b) { return bare(a) == bare(b) && !bare(a).empty(); }

}  // namespace pelmora::gateway::webdav
