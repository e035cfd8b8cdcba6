// The XML of WebDAV: request bodies read with their namespaces resolved,
// and the text our answers are written with.
//
// pugixml does not know namespaces, so every element and attribute name is
// resolved here against the xmlns declarations in scope. A prefix that is
// not declared, or is bound to the empty name (which XML namespaces forbid),
// makes the body malformed: such a request is answered 400, never read with
// a guessed namespace.
//
// Bodies become a small tree of our own (Element) so that the handler never
// touches pugixml, and a client's fragment (a lock owner) can be written
// back with its namespaces declared where they are used, whatever prefixes
// the client chose.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace pelmora::gateway::webdav {

inline constexpr std::string_view DAVNS = "DAV:";

// An expanded name: the namespace ("" for none) and the local part.
struct Name {
  std::string ns;
  std::string local;
  bool operator==(const Name&) const = default;
  auto operator<=>(const Name&) const = default;
};

inline bool isDAV(const Name& n, std::string_view local) { return n.ns == DAVNS && n.local == local; }

// One node of a parsed body: an element, or text when isText.
struct Element {
  bool isText = false;
  std::string text;  // the text of a text node
  Name name;
  std::vector<std::pair<Name, std::string>> attrs;  // without the xmlns declarations
  std::vector<Element> children;

  // The element children, in order.
  std::vector<const Element*> elements() const;
  // The first element child with this name; null when none.
  const Element* child(std::string_view ns, std::string_view local) const;
};

// How deep a body may nest before it is refused.
inline constexpr size_t MaxDepth = 64;

// The document element of body. Failures: not well-formed, an undeclared
// or empty-bound prefix, nesting past MaxDepth, no document element.
Result<Element> parseXML(std::string_view body);

// Text escaped for element content and attribute values. Characters XML
// cannot carry (most controls, invalid UTF-8) become U+FFFD.
std::string escapeXML(std::string_view s);

// The element written back with its namespaces declared on it: each element
// declares its own default namespace (xmlns="" for none), namespaced
// attributes get a prefix declared beside them.
std::string serialize(const Element& e);
// The children of e written the same way (an owner's content).
std::string serializeChildren(const Element& e);

// An empty element of this name in our answers: DAV: names as "D:local",
// others with their namespace as the default one ("<x xmlns="urn:a"/>").
// With content, the element wraps it.
std::string emptyElement(const Name& n);
std::string openTag(const Name& n);
std::string closeTag(const Name& n);

}  // namespace pelmora::gateway::webdav
