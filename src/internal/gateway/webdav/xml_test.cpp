#include "internal/gateway/webdav/xml.h"

#include <gtest/gtest.h>

namespace pelmora::gateway::webdav {
namespace {

TEST(DavXML, NamesInAnswers) {
  EXPECT_EQ(emptyElement({"DAV:", "getetag"}), "<D:getetag/>");
  EXPECT_EQ(emptyElement({"urn:x", "p"}), "<p xmlns=\"urn:x\"/>");
  EXPECT_EQ(emptyElement({"", "p"}), "<p xmlns=\"\"/>");
  EXPECT_EQ(openTag({"urn:a&b", "p"}) + closeTag({"urn:a&b", "p"}), "<p xmlns=\"urn:a&amp;b\"></p>");
}

}  // namespace
}  // namespace pelmora::gateway::webdav
