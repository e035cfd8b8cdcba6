// The JSON body scanner against what the common decoders accept and refuse.
#include "internal/gateway/rest/body.h"

#include <gtest/gtest.h>

namespace pelmora::gateway::rest {
namespace {

TEST(ParseBody, ChecksTheWholeValueAndReadsOnlyTheTopKeys) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The bracket cases at the end differ in what refuses them: the bare 600 fail because the top
  // value is an array, the 600 under a key because they pass the depth limit of 512, and 300 stay
  // within it.
  const std::vector<Case> cases = {
      {"", true},
      {" \r\n\t", true},
      {"null", true},
      {"{}", true},
      {" { } trailing [ junk", true},
      {R"({"n":-0.5e+10,"m":0,"k":[1,2.0,{"x":[]}],"t":true,"f":false,"z":null})", true},
      {R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", true},
      {"[]", false},
      {"\"x\"", false},
      {"5", false},
      {"true", false},
      {"{", false},
      {R"({"a" 1})", false},
      {R"({"a":1,})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":-})", false},
      {R"({"a":.5})", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12G4"})", false},
      {"{\"a\":\"tab\there\"}", false},
      {R"({'a':1})", false},
      {R"({"a":tru})", false},
      {R"({"a":nul})", false},
      {R"({"to":1})", false},
      {R"({"overwrite":"true"})", false},
      {R"({"recursive":0})", false},
      {R"({"action":{}})", false},
      {R"({"parents":[]})", false},
      {std::string(600, '[') + std::string(600, ']'), false},
      {"{\"x\":" + std::string(600, '[') + std::string(600, ']') + "}", false},
      {"{\"x\":" + std::string(300, '[') + std::string(300, ']') + "}", true},
  };
  // The message is cut to 80 characters, as the bracket cases run to some 1200.
  for (const Case& c : cases) EXPECT_EQ(parseBody(c.text).has_value(), c.ok) << c.text.substr(0, 80);
}

TEST(ParseBody, FillsTheKnownKeys) {
  // The nested "action" and "overwrite" would change the result, or fail on their type, if keys
  // below the top were read.
  auto b = parseBody(R"({"action":"copy","to":"a\/b \u00e9","overwrite":true,"recursive":false,"parents":null,
    "content_base64":"x","content_base64":"eA==","other":{"action":"delete","overwrite":"no"}})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->action, "copy");
  EXPECT_EQ(b->to, "a/b \xc3\xa9");
  EXPECT_EQ(b->overwrite, true);
  EXPECT_EQ(b->recursive, false);
  // null leaves the flag without a value, unlike the false of "recursive".
  EXPECT_EQ(b->parents, std::nullopt);
  EXPECT_EQ(b->content, "eA==") << "a later duplicate wins";
  auto pair = parseBody(R"({"to":"\ud83d\ude00|\ud83d|\ude00"})");
  ASSERT_TRUE(pair);
  // The full pair becomes one character of four bytes; the lone high half and the lone low half
  // each become U+FFFD, EF BF BD.
  EXPECT_EQ(pair->to, "\xf0\x9f\x98\x80|\xef\xbf\xbd|\xef\xbf\xbd");
}

}  // namespace
}  // namespace pelmora::gateway::rest
