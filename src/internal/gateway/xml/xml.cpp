/*
 * Turns a request body into a tree of Element and writes such a tree back as XML. parseXML runs
 * checkSize over the raw bytes, then lets pugixml build its document, then has convert copy that
 * into our tree. convert asks resolve for every name it keeps, and resolve asks lookup what the
 * prefix is bound to at that node. A failure at any of these steps goes straight up, so no partial
 * tree comes out. On the way back serialize and serializeChildren share writeElement, which makes
 * up its own prefixes because the tree keeps none.
 */
#include "internal/gateway/xml/xml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <optional>

#include "core/text/utf8.h"

namespace pelmora::gateway::xml {

namespace {

// The standard itself binds the xml prefix to this name, so lookup answers it without a
// declaration and writeElement writes xml:lang back without one.
constexpr std::string_view kXMLNS = "http://www.w3.org/XML/1998/namespace";

struct Split {
  std::string_view prefix;  // "" when none
  std::string_view local;
};

// Cuts at the first colon, so "a:b:c" gives "a" and "b:c"; resolve then refuses the colon left in
// the local part.
Split splitQName(std::string_view q) {
  size_t colon = q.find(':');
  if (colon == std::string_view::npos) return {{}, q};
  return {q.substr(0, colon), q.substr(colon + 1)};
}

// The namespace bound to prefix ("" = the default namespace) where node
// stands; nothing when a prefix is not declared.
std::optional<std::string> lookup(pugi::xml_node node, std::string_view prefix) {
  if (prefix == "xml") return std::string(kXMLNS);
  std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  // Goes from the node outwards, so the nearest declaration wins. An empty value is an answer too:
  // xmlns="" ends the walk with no namespace and hides an outer default.
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    pugi::xml_attribute a = n.attribute(attr.c_str());
    if (a) return std::string(a.value());
  }
  if (prefix.empty()) return std::string();
  return std::nullopt;
}

Result<Name> resolve(pugi::xml_node node, std::string_view qname, bool isAttribute) {
  Split s = splitQName(qname);
  if (s.local.empty() || s.local.find(':') != std::string_view::npos)
    return fail("malformed name " + std::string(qname));
  // convert sets the xmlns: declarations aside before it resolves attributes, so this meets an
  // element such as <xmlns:a>.
  if (s.prefix == "xmlns") return fail("the xmlns prefix names no element or attribute");
  // A default namespace does not apply to attributes: one without a prefix is in no namespace,
  // whatever xmlns says.
  if (s.prefix.empty() && isAttribute) return Name{"", std::string(s.local)};
  auto ns = lookup(node, s.prefix);
  if (!ns) return fail("undeclared namespace prefix " + std::string(s.prefix));
  return Name{std::move(*ns), std::string(s.local)};
}

// Calls itself once per level, so maxDepth also bounds the stack. The document element comes in at
// depth 0: a maxDepth of 64 lets 65 elements nest.
Result<Element> convert(pugi::xml_node node, size_t depth, size_t maxDepth) {
  if (depth > maxDepth) return fail("the document nests too deeply");
  Element e;
  for (pugi::xml_attribute a : node.attributes()) {
    std::string_view an = a.name();
    if (an == "xmlns") continue;
    if (an.starts_with("xmlns:")) {
      // Binding a prefix to the empty name is not allowed (only the default
      // namespace may be undeclared that way).
      if (std::string_view(a.value()).empty()) return fail("namespace prefix " + std::string(an.substr(6)) + " bound to nothing");
      continue;
    }
    // Resolved at the element that carries the attribute, so a declaration on the same tag counts
    // even when it is written after the attribute that uses it.
    auto n = resolve(node, an, true);
    if (!n) return fail(n.error());
    e.attrs.emplace_back(std::move(*n), a.value());
  }
  auto n = resolve(node, node.name(), false);
  if (!n) return fail(n.error());
  e.name = std::move(*n);
  for (pugi::xml_node c : node.children()) {
    switch (c.type()) {
      case pugi::node_element: {
        auto child = convert(c, depth + 1, maxDepth);
        if (!child) return child;
        e.children.push_back(std::move(*child));
        break;
      }
      case pugi::node_pcdata:
      case pugi::node_cdata: {
        // Plain text and CDATA become the same kind of child, so a CDATA section is written back
        // as escaped text.
        Element t;
        t.isText = true;
        t.text = c.value();
        e.children.push_back(std::move(t));
        break;
      }
      default:
        break;
    }
  }
  return e;
}

// With parse_default pugixml drops a text made of these characters alone, so checkSize need not
// count it.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the text that ends a construct ends; npos when it never does.
size_t after(std::string_view body, size_t from, std::string_view end) {
  // The result is the position just past the end: in "a-->b" the search for "-->" from 0 gives 4.
  size_t at = body.find(end, from);
  return at == std::string_view::npos ? at : at + end.size();
}

// The characters XML 1.0 allows: below 0x20 just tab, line feed and carriage return, and neither
// surrogates nor U+FFFE and U+FFFF.
bool xmlChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Local names go out unescaped, so they must already be XML names; values and texts are escaped
// here.
void writeElement(std::string& out, const Element& e) {
  if (e.isText) {
    out += escapeXML(e.text);
    return;
  }
  out += '<';
  out += e.name.local;
  // Written even when the parent has the same namespace or this one is empty. Without xmlns="" an
  // element of no namespace would fall into its parent's default.
  out += " xmlns=\"";
  out += escapeXML(e.name.ns);
  out += '"';
  // Starts again at a0 for each element, since a prefix declared on a tag shadows the same one
  // further out. Two attributes of one namespace get two prefixes.
  int prefixes = 0;
  for (const auto& [an, value] : e.attrs) {
    out += ' ';
    if (an.ns.empty()) {
      out += an.local;
    } else if (an.ns == kXMLNS) {
      out += "xml:" + an.local;
    } else {
      std::string p = "a" + std::to_string(prefixes++);
      out += "xmlns:" + p + "=\"" + escapeXML(an.ns) + "\" " + p + ":" + an.local;
    }
    out += "=\"";
    out += escapeXML(value);
    out += '"';
  }
  if (e.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const Element& c : e.children) writeElement(out, c);
  out += "</";
  out += e.name.local;
  out += '>';
}

}  // namespace

// The pointers lead into children: they hold while this Element lives and that vector is not
// changed.
std::vector<const Element*> Element::elements() const {
  std::vector<const Element*> out;
  for (const Element& c : children)
    if (!c.isText) out.push_back(&c);
  return out;
}

const Element* Element::child(std::string_view ns, std::string_view local) const {
  for (const Element& c : children)
    if (!c.isText && c.name.ns == ns && c.name.local == local) return &c;
  return nullptr;
}

// One pass over the bytes: each kind of markup sets next to the position past its end, and npos
// there means it has none. "<r a='1'>t</r>" counts 3: the element, the "=" and the text.
Status checkSize(std::string_view body, const Limits& limits) {
  size_t nodes = 0;
  size_t depth = 0;
  bool text = false;  // the text since the last markup holds more than blanks
  // Adds first and compares after, so a count equal to the limit still passes.
  auto counted = [&](size_t n) { return (nodes += n) <= limits.nodes; };
  const Error tooMany("the body holds more than " + std::to_string(limits.nodes) + " elements, attributes and texts");
  const Error unended("the body has markup that never ends");
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '<') {
      if (!blank(body[i])) text = true;
      ++i;
      continue;
    }
    // A text is counted once, when the markup after it begins, however long it is.
    if (text && !counted(1)) return fail(tooMany);
    text = false;
    const std::string_view rest = body.substr(i);
    size_t next = std::string_view::npos;
    if (rest.starts_with("<!--")) {
      next = after(body, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      if (!counted(1)) return fail(tooMany);
      next = after(body, i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      next = after(body, i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      // A document type declaration: the reader keeps nothing of it. Its
      // end is found as the reader finds it (nested brackets, quoted
      // strings, comments); and should a scan end it later than the reader
      // does, every tag and attribute in it is counted as if kept, so no
      // reading of it can hide elements from the count.
      int level = 1;
      size_t k = i + 2;
      while (k != std::string_view::npos && k < body.size() && level > 0) {
        const std::string_view at = body.substr(k);
        const char c = body[k];
        if (at.starts_with("<!--")) {
          k = after(body, k + 4, "-->");
        } else if (at.starts_with("<?")) {
          k = after(body, k + 2, "?>");
        } else if (c == '"' || c == '\'') {
          // Just the same quote character closes the string, and brackets inside it leave level
          // alone.
          k = after(body, k + 1, std::string_view(&c, 1));
        } else {
          if (c == '<') ++level;
          if (c == '>') --level;
          ++k;
        }
      }
      // When the body runs out with a bracket still open, next stays npos and the test after the
      // branches refuses it.
      if (k != std::string_view::npos && level == 0) {
        next = k;
        const std::string_view inside = body.substr(i, k - i);
        // The declaration's own "<" counts as well: <!DOCTYPE r [<!ELEMENT r ANY>]> has two, which
        // makes 6.
        if (!counted(3 * size_t(std::count(inside.begin(), inside.end(), '<')) +
                     size_t(std::count(inside.begin(), inside.end(), '='))))
          return fail(tooMany);
      }
    } else if (rest.starts_with("</")) {
      // depth is unsigned, so a stray end tag at 0 must not wrap it round to a huge value.
      if (depth > 0) --depth;
      next = after(body, i + 2, ">");
    } else {
      // A start tag: its element and each attribute ("=" outside the
      // quoted values), and one level deeper unless it closes itself.
      if (!counted(1)) return fail(tooMany);
      // The document element stands at depth 0, as parseXML counts.
      if (++depth > limits.depth + 1) return fail("the document nests too deeply");
      for (size_t k = i + 1; k < body.size(); ++k) {
        const char c = body[k];
        if (c == '"' || c == '\'') {
          // Jumps to the closing quote, so "=" and ">" inside a value are not seen.
          k = body.find(c, k + 1);
          if (k == std::string_view::npos) break;
        } else if (c == '=') {
          if (!counted(1)) return fail(tooMany);
        } else if (c == '>') {
          if (body[k - 1] == '/') --depth;
          next = k + 1;
          break;
        }
      }
    }
    if (next == std::string_view::npos) return fail(unended);
    i = next;
  }
  // A text at the very end has no markup after it to trigger its count.
  if (text && !counted(1)) return fail(tooMany);
  return ok();
}

Result<Element> parseXML(std::string_view body, const Limits& limits) {
  if (auto st = checkSize(body, limits); !st) return fail(st.error());
  // Owns the nodes and strings convert reads. The Element tree holds copies, so it outlives doc.
  pugi::xml_document doc;
  pugi::xml_parse_result res;
  try {
    res = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
  } catch (const std::exception& e) {
    return fail(std::string("parse the body: ") + e.what());
  }
  if (!res) return fail(std::string("the body is not well-formed XML: ") + res.description());
  pugi::xml_node root = doc.document_element();
  if (!root) return fail("the body has no document element");
  // One document element only: anything else after it is not a document.
  size_t elements = 0;
  // document_element gives the first element, so "<a/><b/>" would pass as a without this count.
  for (pugi::xml_node c : doc.children())
    if (c.type() == pugi::node_element) ++elements;
  if (elements != 1) return fail("the body has more than one document element");
  return convert(root, 0, limits.depth);
}

std::string escapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // The loop ends because each turn takes r.size bytes off s, so decodeRune must report at least
    // one even for bytes that do not decode.
    text::Rune r = text::decodeRune(s);
    std::string_view raw = s.substr(0, r.size);
    s.remove_prefix(r.size);
    if (r.r == text::RuneError && raw != "\xEF\xBF\xBD") {
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (r.r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // A parser turns a bare carriage return into a line feed; as a character reference it
      // survives.
      case '\r': out += "&#xD;"; break;
      default:
        if (xmlChar(r.r))
          out += raw;
        else
          out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

std::string serialize(const Element& e) {
  std::string out;
  writeElement(out, e);
  return out;
}

// The tag of e itself is left out. Its children declare their own namespaces, so the fragment can
// be placed under another parent.
std::string serializeChildren(const Element& e) {
  std::string out;
  for (const Element& c : e.children) writeElement(out, c);
  return out;
}

}  // namespace pelmora::gateway::xml
