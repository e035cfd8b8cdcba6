/*
 * Pins down the exact output of the secret generators, the digest and both Base64 forms. The
 * generators take their randomness as a parameter, so most of their tests feed scripted bytes and
 * can predict each character and count how many bytes were used; a few run on the real source and
 * check only length and character set. The Base64 tests pair known encodings with lists of
 * malformed text that must be refused.
 */
#include "core/secret/secret.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/secret/base64.h"

namespace pelmora::secret {
namespace {

// Hands out the given bytes in order, then fails like a broken source.
struct ScriptedRandom {
  std::vector<unsigned char> bytes;
  std::size_t next = 0;
  std::size_t drawn() const { return next; }
  // The returned function points back at this object, which must outlive it; that is also how
  // drawn() sees the progress afterwards. A request larger than what is left uses up the remaining
  // bytes before it fails.
  RandomSource source() {
    return [this](std::span<unsigned char> buf) -> Status {
      for (auto& b : buf) {
        if (next >= bytes.size()) return fail("random source: exhausted");
        b = bytes[next++];
      }
      return ok();
    };
  }
};

TEST(GenerateAlphanumeric, NonPositiveCountGivesEmptyText) {
  for (int n : {0, -1, -40}) {
    auto got = GenerateAlphanumeric(n);
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, "") << n;
  }
}

TEST(GenerateAlphanumeric, FortyCharactersOfTheSet) {
  auto a = GenerateAlphanumeric(40);
  auto b = GenerateAlphanumeric(40);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 40u);
  EXPECT_EQ(a->find_first_not_of(kAlphabet), std::string::npos) << *a;
  // Two draws of 40 characters from 62 coincide with negligible probability, so equality would
  // mean the source repeats itself.
  EXPECT_NE(*a, *b);
}

TEST(GenerateAlphanumeric, MapsBytesModuloAndRejectsFrom248) {
  struct Case {
    std::vector<unsigned char> bytes;
    int n;
    std::string want;
    std::size_t drawn;
  };
  // The drawn count shows that no more is read than needed. For {7, 249, 8} the first round asks
  // for two bytes and loses 249, so the second asks for just one: three in all.
  const Case cases[] = {
      {{0, 9, 10, 35, 36, 61}, 6, "09AZaz", 6},
      {{62, 123, 124, 185, 186, 247}, 6, "0z0z0z", 6},
      // 248..255 are thrown away and another byte is read.
      {{248, 255, 250, 5}, 1, "5", 4},
      {{7, 249, 8}, 2, "78", 3},
  };
  for (const auto& c : cases) {
    ScriptedRandom r{c.bytes};
    auto got = GenerateAlphanumeric(c.n, r.source());
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(r.drawn(), c.drawn) << c.want;
  }
}

TEST(GenerateAlphanumeric, RandomFailureEndsWithThatFailure) {
  // The first round asks for five bytes and only three exist, so the characters already earned by
  // 1 and 2 must not come back as a short secret.
  ScriptedRandom r{{1, 2, 255}};
  auto got = GenerateAlphanumeric(5, r.source());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "random source: exhausted");
}

TEST(GenerateAlphanumeric, EveryCharacterEquallyLikelyOverAllBytes) {
  // Each of the 248 accepted byte values once: every character four times.
  ScriptedRandom r;
  // The single request for 248 bytes receives 0 to 247, all accepted; the eight rejected values at
  // the end are never reached.
  for (int b = 0; b < 256; ++b) r.bytes.push_back(static_cast<unsigned char>(b));
  auto got = GenerateAlphanumeric(248, r.source());
  ASSERT_TRUE(got);
  std::map<char, int> counts;
  for (char c : *got) ++counts[c];
  EXPECT_EQ(counts.size(), 62u);
  for (auto [c, k] : counts) EXPECT_EQ(k, 4) << c;
}

TEST(GeneratePassword, LengthIs23PlusFirstByteModFive) {
  const std::pair<unsigned char, std::size_t> cases[] = {{0, 23}, {4, 27}, {5, 23}, {253, 26}, {255, 23}};
  for (auto [first, length] : cases) {
    ScriptedRandom r{{first}};
    // Keeps the first byte and adds exactly as many as the password needs. A generator that asked
    // for a longer one would run into the exhausted source and fail.
    r.bytes.resize(1 + length, 10);  // byte 10 is "A"
    auto got = GeneratePassword(r.source());
    ASSERT_TRUE(got) << int(first);
    EXPECT_EQ(*got, std::string(length, 'A')) << int(first);
  }
}

TEST(GeneratePassword, RealSourceGivesTwentyThreeToTwentySeven) {
  for (int i = 0; i < 50; ++i) {
    auto got = GeneratePassword();
    ASSERT_TRUE(got);
    EXPECT_GE(got->size(), 23u);
    EXPECT_LE(got->size(), 27u);
    EXPECT_EQ(got->find_first_not_of(kAlphabet), std::string::npos);
  }
}

TEST(Hash, Sha256InLowercaseHex) {
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the zero byte inside the string; the next check proves that hashing
  // does not stop there.
  EXPECT_EQ(Hash(std::string("a\0b", 3)), Hash(std::string("a\0b", 3)));
  EXPECT_NE(Hash(std::string("a\0b", 3)), Hash("a"));
}

TEST(Base64, StandardWithPaddingRoundTripsAndRejectsMalformed) {
  // The last pair yields the indexes 62, 63 and 60, and so covers the two characters in which the
  // alphabets differ.
  const std::pair<std::string, std::string> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& [plain, text] : known) {
    EXPECT_EQ(EncodeStdBase64(plain), text);
    EXPECT_EQ(DecodeStdBase64(text), plain) << text;
  }
  // Covers wrong length, padding in excess or in the middle, leftover bits that are not zero
  // ("Zh==" would decode like "Zg=="), the other alphabet and white space.
  for (std::string bad : {"Zg", "Zg=", "Zm8", "Z===", "====", "Zg==Zg==", "Zh==", "Zm9=", "-_8=", "Zm 9v", "Zm9v\n"})
    EXPECT_FALSE(DecodeStdBase64(bad)) << bad;
}

TEST(Base64, RawUrlRoundTripsAndRejectsPaddingAndStandardAlphabet) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& [plain, text] : known) {
    EXPECT_EQ(EncodeRawURLBase64(plain), text);
    EXPECT_EQ(DecodeRawURLBase64(text), plain) << text;
  }
  // "Zm9vY" ends in a lone character; "Zh" and "Zm9" have the right length but carry non-zero
  // leftover bits.
  for (std::string bad : {"Zg==", "Zm8=", "+/8", "Z", "Zm9vY", "Zh", "Zm9"}) EXPECT_FALSE(DecodeRawURLBase64(bad)) << bad;
}

}  // namespace
}  // namespace pelmora::secret
