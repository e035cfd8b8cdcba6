// The WebDAV If header: lists of conditions on lock tokens and entity tags.
//
//   If: (<opaquelocktoken:a> ["etag"]) (Not <DAV:no-lock>)
//   If: <https://host/dir/file> (<opaquelocktoken:a>)
//
// The header holds when one of its lists holds; a list holds when every one
// of its conditions does. A list without a resource tag is about the
// request's own resource. The tokens named anywhere in the header are the
// lock tokens the request submits.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::gateway::webdav {

struct Condition {
  bool negate = false;
  // Exactly one of the two is set: a state token (without the angle
  // brackets) or an entity tag as sent, quotes included.
  std::string token;
  std::string etag;
};

struct IfList {
  // The resource tag as sent, without the angle brackets; "" for the
  // request's resource.
  std::string resource;
  std::vector<Condition> conditions;
};

struct IfHeader {
  std::vector<IfList> lists;

  // Every state token named in the header.
  std::set<std::string> tokens() const;
};

// Nothing for a header that does not follow the grammar (a 400).
std::optional<IfHeader> parseIf(std::string_view value);

// Entity tags compared as a weak comparison does: W/ is ignored on both.
bool sameETag(std::string_view a, std::string_view b);

}  // namespace pelmora::gateway::webdav
