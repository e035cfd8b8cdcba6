#include "core/text/line_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::text {
namespace {

TEST(Clip, CleansThenCutsBytes) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"a\tb\nc", 100, "a b c"},
      {"\xe2\x82\xac" "abc", 2, "\xe2\x82"},  // the cut may fall inside a character
      {"\x7f\x01x", 10, "  x"},
      {"ok\xff", 10, "ok\xef\xbf\xbd"},       // an invalid byte becomes U+FFFD
      {"ok\xff", 3, "ok\xef"},
      {"\xc3\xa9t\xc3\xa9", 100, "\xc3\xa9t\xc3\xa9"},
      {"\xc2\x85", 10, "\xc2\x85"},           // U+0085 is kept
      {"", 5, ""},
      {"abcdef", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.n), c.want) << "input: " << c.in;
}

// A stored path with a tab or a line break once split or added lines of a
// list's text output.
TEST(LineText, ControlCharactersAndLineSeparatorsBecomeSpaces) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"docs/a\tb", "docs/a b"},
      {"x\ny\r\nz", "x y  z"},
      {std::string("n\0ul", 4), "n ul"},
      {"\x1b[31mred", " [31mred"},
      {"del\x7f", "del "},
      {"c1\xc2\x85next", "c1 next"},  // U+0085, a line break to some readers
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls ps "},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // text stays whole, never cut
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lineText(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace pelmora::text
