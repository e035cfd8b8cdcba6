#include "core/text/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::text {
namespace {

TEST(ASCII, LowerTouchesOnlyASCIILetters) {
  EXPECT_EQ(lowerASCII("Content-TYPE: X-Amz-Date"), "content-type: x-amz-date");
  // Bytes of UTF-8 ("Ä" is C3 84) and the ones next to the letter ranges
  // stay: a locale-aware lower-casing would change them.
  EXPECT_EQ(lowerASCII("\xC3\x84@[`{"), "\xC3\x84@[`{");
  EXPECT_EQ(lowerASCII(""), "");
}

TEST(ASCII, Trim) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\tvalue\r\n", "value"},
      {"x", "x"},
      // A no-break space (C2 A0) is not ASCII white space.
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimASCII(in), want) << '"' << in << '"';
}

TEST(ASCII, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"Basic", "bASIC", true},
      {"x-amz-content-sha256", "X-Amz-Content-SHA256", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      // '@' and '`' sit next to the letters: folding by masking bit 0x20
      // would make them equal.
      {"@", "`", false},
      {"[", "{", false},
      // Non-ASCII bytes compare exactly: "Ä" (C3 84) is not "ä" (C3 A4).
      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(hasPrefixFold("Basic dXNlcjpwYXNz", "basic "));
  EXPECT_FALSE(hasPrefixFold("Basi", "basic "));
}

TEST(ASCII, Token) {
  for (std::string_view ok : {"GET", "PROPFIND", "x-amz-date", "!#$%&'*+-.^_`|~09azAZ"})
    EXPECT_TRUE(isToken(ok)) << ok;
  for (std::string_view bad : {"", "a b", "a:b", "a\tb", "(a)", "a/b", "\"a\"", "a,b", "\xC3\xA4", "a\x7f"})
    EXPECT_FALSE(isToken(bad)) << bad;
}

TEST(ASCII, ParseUnsigned) {
  struct Case {
    std::string_view in;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"007", 7},
      {"1048576", 1048576},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the top
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUnsigned<uint64_t>(c.in), c.want) << '"' << c.in << '"';
  // The range is the type's.
  EXPECT_EQ(parseUnsigned<uint16_t>("65535"), uint16_t{65535});
  EXPECT_EQ(parseUnsigned<uint16_t>("65536"), std::nullopt);
}

}  // namespace
}  // namespace pelmora::text
