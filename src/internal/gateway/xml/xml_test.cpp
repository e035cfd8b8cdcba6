#include "internal/gateway/xml/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::gateway::xml {
namespace {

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
  EXPECT_EQ(out,
            "<href xmlns=\"DAV:\">mailto:a&amp;b</href> text "
            "<who xmlns=\"urn:owner\" xmlns:a0=\"urn:owner\" a0:kind=\"x\" plain=\"y&quot;\">me</who>");
  // What we write parses back to the same names, with no prefix of the
  // client's left dangling.
  auto again = parseXML("<w>" + out + "</w>");
  ASSERT_TRUE(again) << again.error().message();
  auto kids = again->elements();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0]->name, (Name{"DAV:", "href"}));
  EXPECT_EQ(kids[1]->name, (Name{"urn:owner", "who"}));
  EXPECT_EQ(kids[1]->attrs.at(0).first, (Name{"urn:owner", "kind"}));
}

TEST(XMLReader, EscapesWhatXMLCannotCarry) {
  EXPECT_EQ(escapeXML("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;&apos;");
  EXPECT_EQ(escapeXML("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(escapeXML(std::string("x\x01y", 3)), "x\xEF\xBF\xBDy");
  EXPECT_EQ(escapeXML("bad\xFFz"), "bad\xEF\xBF\xBDz");
  EXPECT_EQ(escapeXML("tab\tnl\n"), "tab\tnl\n");
}

}  // namespace
}  // namespace pelmora::gateway::xml
