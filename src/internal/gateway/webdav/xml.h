// How WebDAV names its XML: the DAV: namespace and the element text of our
// answers. Reading bodies and escaping text are the shared XML layer's.
#pragma once

#include <string>
#include <string_view>

#include "internal/gateway/xml/xml.h"

namespace pelmora::gateway::webdav {

using xml::Element;
using xml::escapeXML;
using xml::Name;
using xml::parseXML;
using xml::serializeChildren;

inline constexpr std::string_view DAVNS = "DAV:";

inline bool isDAV(const Name& n, std::string_view local) { return n.ns == DAVNS && n.local == local; }

// An empty element of this name in our answers: DAV: names as "D:local",
// others with their namespace as the default one ("<x xmlns="urn:a"/>").
// With content, the element wraps it.
std::string emptyElement(const Name& n);
std::string openTag(const Name& n);
std::string closeTag(const Name& n);

}  // namespace pelmora::gateway::webdav
