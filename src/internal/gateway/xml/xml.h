// The XML of the protocols that speak it (WebDAV, S3): request bodies read
// with their namespaces resolved, and the escaping our answers are written
// with.
//
// pugixml does not know namespaces, so every element and attribute name is
// resolved here against the xmlns declarations in scope. A prefix that is
// not declared, or is bound to the empty name (which XML namespaces forbid),
// makes the body malformed: such a request is refused, never read with a
// guessed namespace.
//
// Bodies become a small tree of our own (Element) so that no handler ever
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

namespace pelmora::gateway::xml {

// An expanded name: the namespace ("" for none) and the local part.
struct Name {
  std::string ns;
  std::string local;
  bool operator==(const Name&) const = default;
  auto operator<=>(const Name&) const = default;
};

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

// What one body may make the reader keep. The body limits of the protocols
// count bytes, but the reader keeps a node (some hundred bytes with our
// tree) for every element, attribute and text, and "<a/>" is four bytes: a
// body of a few MiB cost hundreds of MB. Each caller bounds the nodes by
// what its shape can really need.
struct Limits {
  size_t nodes = 10000;
  size_t depth = MaxDepth;
};

// Counts, from the bytes alone and before anything is built, the nodes a
// parse would keep (an upper bound: elements, attributes, texts that are not
// only blanks, CDATA sections) and how deep the elements nest. Fails past
// the limits, or on a comment, section or tag that never ends.
Status checkSize(std::string_view body, const Limits& limits);

// The document element of body. Failures: past the limits (checkSize), not
// well-formed, an undeclared or empty-bound prefix, nesting past
// limits.depth, no document element.
Result<Element> parseXML(std::string_view body, const Limits& limits = {});

// Text escaped for element content and attribute values. Characters XML
// cannot carry (most controls, invalid UTF-8) become U+FFFD.
std::string escapeXML(std::string_view s);

// The element written back with its namespaces declared on it: each element
// declares its own default namespace (xmlns="" for none), namespaced
// attributes get a prefix declared beside them.
std::string serialize(const Element& e);
// The children of e written the same way (an owner's content).
std::string serializeChildren(const Element& e);

}  // namespace pelmora::gateway::xml
