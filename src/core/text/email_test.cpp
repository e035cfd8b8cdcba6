/*
 * Checks validEmail with addresses it must accept and others it must refuse, including the exact
 * error that each refusal carries.
 */
#include "core/text/email.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::text {
namespace {

TEST(ValidEmail, AcceptsOnlyABareAddress) {
  std::string local64(64, 'a');
  // The local part and "@" take 65 bytes and ".com" takes 4, leaving 186 for the b's: 65 + 186 + 4
  // = 255, the longest length accepted.
  std::string at255 = local64 + "@" + std::string(255 - 65 - 4, 'b') + ".com";
  ASSERT_EQ(at255.size(), 255u);
  std::string at256 = local64 + "@" + std::string(256 - 65 - 4, 'b') + ".com";
  ASSERT_EQ(at256.size(), 256u);

  const std::vector<std::string> good = {
      "user@example.com", "first.last+tag@sub.example.org", "a@b", at255,
      "o'neil!#$%&*/=?^_`{|}~-@example.com", "j\xc3\xbcrgen@example.de",
  };
  const std::vector<std::string> bad = {
      "", at256, "Jane Doe <jane@example.com>", "<jane@example.com>", "jane@example.com ",
      " jane@example.com", "jane@example.com (work)", "\"jane\"@example.com", "\"ja ne\"@example.com",
      "jane", "jane@", "@example.com", ".jane@example.com", "jane.@example.com", "ja..ne@example.com",
      "jane@example..com", "jane@example.com.", "a@b, c@d", "group: a@b;", "jane@[192.0.2.1]",
      "jane@ example.com", "ja ne@example.com", "jane@exa\nmple.com", "j\xff@example.com",
      "a@b@c", "jane@example.com\n",
  };
  for (const auto& s : good) EXPECT_TRUE(validEmail(s)) << s;
  for (const auto& s : bad) {
    auto st = validEmail(s);
    ASSERT_FALSE(st) << s;
    // Guards the dereferences of app() below.
    ASSERT_TRUE(st.error().app());
    EXPECT_EQ(st.error().app()->code, "validation_error");
    EXPECT_EQ(st.error().app()->key, "invalid_email");
    EXPECT_EQ(st.error().app()->msg, "--email must be a plain email address");
  }
}

}  // namespace
}  // namespace pelmora::text
