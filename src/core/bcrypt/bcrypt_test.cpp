/*
 * Checks hashing and verification through the public functions alone: the form of a hash, the
 * prefixes accepted, and the inputs that Hash refuses or Verify never matches.
 */
#include "core/bcrypt/bcrypt.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::bcrypt {
namespace {

TEST(Bcrypt, HashesAtCostTenAndVerifies) {
  auto h = Hash("correct horse");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->substr(0, 7), "$2b$10$");
  // 7 characters of prefix and cost, 22 of salt and 31 of digest.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(Verify(*h, "correct horse"));
  EXPECT_FALSE(Verify(*h, "correct horsE"));
  EXPECT_FALSE(Verify(*h, ""));

  auto again = Hash("correct horse");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *h);  // a fresh salt each time
}

TEST(Bcrypt, VerifiesTheOtherPrefixes) {
  // Cost 4 is the lowest allowed and keeps the test quick.
  auto h = Hash("pw", 4);
  ASSERT_TRUE(h);
  for (const char* prefix : {"$2a$", "$2y$"}) {
    // substr(4) drops "$2b$", so only the prefix differs.
    const std::string other = prefix + h->substr(4);
    EXPECT_TRUE(Verify(other, "pw")) << other;
    EXPECT_FALSE(Verify(other, "pW")) << other;
  }
}

TEST(Bcrypt, RefusesWhatItCannotHashFaithfully) {
  EXPECT_TRUE(Hash(std::string(72, 'a'), 4));
  EXPECT_FALSE(Hash(std::string(73, 'a'), 4));
  EXPECT_FALSE(Hash(std::string("a\0b", 3), 4));
  EXPECT_FALSE(Hash("pw", 3));
  EXPECT_FALSE(Hash("pw", 32));
}

TEST(Bcrypt, NeverMatchesOtherSchemesOrGarbage) {
  auto h = Hash("pw", 4);
  ASSERT_TRUE(h);
  EXPECT_FALSE(Verify("", "pw"));
  EXPECT_FALSE(Verify("$1$abc$xyz", "pw"));
  EXPECT_FALSE(Verify("$6$salt$hash", "pw"));
  EXPECT_FALSE(Verify("$2b$04$short", "pw"));
  EXPECT_FALSE(Verify(h->substr(0, 59), "pw"));
  // The explicit length keeps the NUL; cut there, the password would be "pw" and match.
  EXPECT_FALSE(Verify(*h, std::string("pw\0x", 4)));
}

}  // namespace
}  // namespace pelmora::bcrypt
