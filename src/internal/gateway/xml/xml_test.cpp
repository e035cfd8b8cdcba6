/*
 * Checks the reader and the writer through the public functions, on small literal bodies. The
 * parsing tests look at resolved names or at plain refusal, not at error texts. The counting tests
 * call checkSize on its own, so a refusal there cannot come from pugixml. The writing test goes
 * full circle: parse, write, parse again, compare names.
 */
#include "internal/gateway/xml/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::gateway::xml {
namespace {

// x has no prefix and takes urn:default although its parent is in DAV:, and b is declared on the
// very element that uses it.
TEST(XMLReader, ResolvesNamespacesWhateverThePrefix) {
  auto doc = parseXML(
      "<?xml version=\"1.0\"?>"
      "<a:propfind xmlns:a=\"DAV:\" xmlns=\"urn:default\">"
      "<a:prop><x/><b:y xmlns:b=\"urn:b\"/><z xmlns=\"\"/><a:getetag/></a:prop>"
      "</a:propfind>");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->name, (Name{"DAV:", "propfind"}));
  const Element* prop = doc->child("DAV:", "prop");
  ASSERT_NE(prop, nullptr);
  auto kids = prop->elements();
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(kids[0]->name, (Name{"urn:default", "x"}));
  EXPECT_EQ(kids[1]->name, (Name{"urn:b", "y"}));
  EXPECT_EQ(kids[2]->name, (Name{"", "z"})) << "xmlns=\"\" takes the default namespace away";
  EXPECT_EQ(kids[3]->name, (Name{"DAV:", "getetag"}));
}

TEST(XMLReader, RefusesWhatIsNoNamespacedDocument) {
  // 80 levels are past the default limit, which lets 65 elements nest; the body is well-formed, so
  // depth alone refuses it.
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "<a>";
    for (int i = 0; i < 80; ++i) s += "</a>";
    return s;
  }();
  for (const std::string& body : {
           std::string("<foo>"),                                  // not well-formed
           std::string("<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>"),
           std::string("<D:propfind><D:prop/></D:propfind>"),     // undeclared prefix
           std::string("<x:a xmlns:y=\"urn:y\"/>"),               // prefix declared elsewhere only
           std::string("<a/><b/>"),                               // two document elements
           std::string(""),
           deep,
       }) {
    EXPECT_FALSE(parseXML(body)) << body;
  }
}

TEST(XMLReader, WritesAClientFragmentBackWithItsOwnDeclarations) {
  auto doc = parseXML(
      "<D:lockinfo xmlns:D=\"DAV:\" xmlns:o=\"urn:owner\"><D:owner>"
      "<D:href>mailto:a&amp;b</D:href> text <o:who o:kind=\"x\" plain=\"y&quot;\">me</o:who>"
      "</D:owner></D:lockinfo>");
  ASSERT_TRUE(doc) << doc.error().message();
  const Element* owner = doc->child("DAV:", "owner");
  ASSERT_NE(owner, nullptr);
  const std::string out = serializeChildren(*owner);
  // kind needs the prefix a0 although who already has urn:owner as its default: without a prefix
  // it would be in no namespace.
  EXPECT_EQ(out,
            "<href xmlns=\"DAV:\">mailto:a&amp;b</href> text "
            "<who xmlns=\"urn:owner\" xmlns:a0=\"urn:owner\" a0:kind=\"x\" plain=\"y&quot;\">me</who>");
  // What we write parses back to the same names, with no prefix of the
  // client's left dangling.
  auto again = parseXML("<w>" + out + "</w>");
  // The fragment has two elements and a text at its top, so it needs a single element around it to
  // be a document.
  ASSERT_TRUE(again) << again.error().message();
  auto kids = again->elements();
  // The text between href and who is a child too, but elements() leaves it out.
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0]->name, (Name{"DAV:", "href"}));
  EXPECT_EQ(kids[1]->name, (Name{"urn:owner", "who"}));
  EXPECT_EQ(kids[1]->attrs.at(0).first, (Name{"urn:owner", "kind"}));
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The count stands for what the reader keeps: a body of four-byte elements
// was parsed whole, a node of some hundred bytes each, before any limit of
// the protocols (which count bytes) could see it.
TEST(XMLReader, CountsWhatTheReaderWouldKeepBeforeItKeepsIt) {
  struct Case {
    std::string name;
    std::string body;
    size_t fits;  // the smallest node limit that lets it through
  };
  // In the texts case r, a, its t and b make 4, as b holds a blank only. In the last case the
  // document type has two "<" for 6, then r, a and b make 9 and the trailing quote and bracket are
  // a text, 10.
  const std::vector<Case> cases = {
      {"elements", "<r>" + repeat("<a/>", 5) + "</r>", 6},
      {"attributes and namespace declarations", "<r xmlns=\"DAV:\" a='1' b=\"2\"/>", 4},
      {"a quoted = or > is no attribute and ends no tag", "<r a=\"x=y>z\" b='=/'/>", 3},
      {"texts, not the blanks between elements", "<r>\n  <a>t</a>\n  <b> </b>\n</r>", 4},
      {"CDATA is a text; its markup is not", "<r><![CDATA[<a/><b/>]]></r>", 2},
      {"comments and instructions keep nothing", "<?xml version=\"1.0\"?><!-- <a/><b/> --><r><?pi <c/>?></r>", 1},
      {"a text after the document element", "<r/>x", 2},
      {"a document type counts its inner tags as kept", "<!DOCTYPE r [<!ELEMENT r ANY>]><r/>", 7},
      {"a quote in a comment of a document type hides nothing", "<!DOCTYPE r [<!-- ' -->]><r><a/><b/></r>'>", 10},
  };
  for (const Case& c : cases) {
    // Passing at fits and failing one below it pins the count exactly.
    EXPECT_TRUE(checkSize(c.body, {.nodes = c.fits})) << c.name;
    EXPECT_FALSE(checkSize(c.body, {.nodes = c.fits - 1})) << c.name;
  }
  // These stay far below the default limits, so the missing end is what fails them.
  for (const std::string body : {"<r><!-- never ends", "<r><![CDATA[x", "<r a=\"1>", "<r", "<?xml"})
    EXPECT_FALSE(checkSize(body, {})) << body;
}

TEST(XMLReader, RefusesABodyPastItsNodesOrDepth) {
  // 9999 children and the root make 10000, exactly the default limit.
  const std::string flat = "<r>" + repeat("<a/>", 9999) + "</r>";
  auto doc = parseXML(flat);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->elements().size(), 9999u);
  EXPECT_FALSE(parseXML("<r>" + repeat("<a/>", 10000) + "</r>")) << "10,000 elements and the root";
  // The body just refused passes with one node more, so it was the limit that stopped it.
  EXPECT_TRUE(parseXML("<r>" + repeat("<a/>", 10000) + "</r>", {.nodes = 10001}));
  // 4000 elements with two attributes each count 12000, past 10000, while 4000 levels stay within
  // the depth given.
  EXPECT_FALSE(parseXML(repeat("<a b=\"\" c=\"\">", 4000) + repeat("</a>", 4000), {.nodes = 10000, .depth = 5000}))
      << "attributes count";

  // MaxDepth levels below the document element are read; one more is not,
  // and a deep body never reaches the reader.
  const auto nested = [](size_t levels) { return repeat("<a>", levels + 1) + repeat("</a>", levels + 1); };
  EXPECT_TRUE(parseXML(nested(MaxDepth)));
  EXPECT_FALSE(parseXML(nested(MaxDepth + 1)));
  EXPECT_FALSE(checkSize(nested(MaxDepth + 1), {}));
  // Each <a/> gives its level back, so depth never passes 1. parseXML would refuse these thousand
  // roots, but checkSize does not look for a single one.
  EXPECT_TRUE(checkSize(repeat("<a/>", 1000), {.nodes = 1000, .depth = 1})) << "siblings are no depth";
}

TEST(XMLReader, EscapesWhatXMLCannotCarry) {
  EXPECT_EQ(escapeXML("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;&apos;");
  EXPECT_EQ(escapeXML("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // 0x01 is valid UTF-8 but no XML character; the 0xFF below is not UTF-8 at all. Both end as
  // U+FFFD.
  EXPECT_EQ(escapeXML(std::string("x\x01y", 3)), "x\xEF\xBF\xBDy");
  EXPECT_EQ(escapeXML("bad\xFFz"), "bad\xEF\xBF\xBDz");
  EXPECT_EQ(escapeXML("tab\tnl\n"), "tab\tnl\n");
}

}  // namespace
}  // namespace pelmora::gateway::xml
