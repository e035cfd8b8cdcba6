/*
 * Tests the secretbox functions from key parsing up to the base64 text form. Most tests seal a
 * value and open it again, or damage the input and look at the error. The last one exchanges
 * values with Python in both directions, which pins the byte layout itself and not merely that
 * Seal and Open agree with each other. Keys come from two fixed hexadecimal texts, while nonces
 * are random, so sealed bytes are compared by length and by what they open to, never with a
 * constant.
 */
#include "internal/secretbox/secretbox.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/secret/base64.h"
#include "support/clients/python.h"

namespace pelmora::secretbox {
namespace {

using namespace std::string_literals;

// Byte i of the parsed key has the value i, which lets the test below check the order of the bytes
// with a plain loop.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string key() { return ParseKey(kHex).value(); }
std::string otherKey() { return ParseKey(std::string(64, 'f')).value(); }

// The loop variable is unsigned char so that bytes from 0x80 up give a table index from 0 to 15:
// 0xc3 yields 12 and 3, thus "c3".
std::string toHex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(ParseKey, AcceptsExactly64HexDigitsOfEitherCase) {
  auto lower = ParseKey(kHex);
  ASSERT_TRUE(lower);
  ASSERT_EQ(lower->size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(static_cast<unsigned char>((*lower)[i]), i);

  // Only the first 12 digits are replaced, so the text stays 64 long and carries the letters a to
  // f in both cases.
  std::string mixed = "ABCDEFabcdef" + kHex.substr(12);
  auto m = ParseKey(mixed);
  ASSERT_TRUE(m);
  EXPECT_EQ(toHex(*m), "abcdefabcdef" + kHex.substr(12));

  // The first five fail on length (0, 63, 62, 65 and 66). The other four are exactly 64 long and
  // fail on a character, which shows that neither blanks, a line break nor a 0x prefix is
  // tolerated.
  const std::string bad[] = {"", kHex.substr(0, 63), kHex.substr(0, 62), kHex + "0", kHex + "00",
                             "g" + kHex.substr(1), " " + kHex.substr(1), kHex.substr(0, 63) + "\n",
                             "0x" + kHex.substr(2)};
  for (const auto& text : bad) {
    auto got = ParseKey(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(),
              "SECRET_KEY must be 64 hexadecimal characters; run the installer again to generate it");
  }
}

TEST(Seal, TwoSealsOfOneSecretDifferAndBothOpen) {
  auto a = Seal(key(), "s3cret");
  auto b = Seal(key(), "s3cret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The nonce is compared on its own, since it is the part that has to be fresh.
  EXPECT_NE(a->substr(0, kNonceSize), b->substr(0, kNonceSize));
  EXPECT_EQ(a->size(), 6 + kOverhead);
  EXPECT_EQ(Open(key(), *a), "s3cret");
  EXPECT_EQ(Open(key(), *b), "s3cret");
}

TEST(Seal, KeyLengthDecidesTheCipherAndOthersFail) {
  for (std::size_t n : {16u, 24u, 32u}) {
    std::string k(n, 'k');
    auto sealed = Seal(k, "x");
    ASSERT_TRUE(sealed) << n;
    EXPECT_EQ(Open(k, *sealed), "x") << n;
  }
  // 31 and 33 are the neighbours of a valid length: a key is neither padded nor cut to fit.
  for (std::size_t n : {0u, 5u, 31u, 33u}) {
    auto sealed = Seal(std::string(n, 'k'), "x");
    ASSERT_FALSE(sealed) << n;
    EXPECT_NE(sealed.error().message().find("invalid AES key size"), std::string::npos);
  }
}

TEST(Open, EmptySecretAndLengthLimit) {
  auto empty = Seal(key(), "");
  ASSERT_TRUE(empty);
  // 12 bytes of nonce, no ciphertext and 16 bytes of tag, the smallest value that Open accepts.
  ASSERT_EQ(empty->size(), 28u);
  auto opened = Open(key(), *empty);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "");

  // 12 is a nonce alone and 27 is one byte below the minimum, so the slicing in Open is never
  // reached.
  for (std::size_t n : {0u, 1u, 12u, 27u}) {
    auto got = Open(key(), empty->substr(0, n));
    ASSERT_FALSE(got) << n;
    EXPECT_EQ(got.error().message(), "sealed value is too short") << n;
  }
}

TEST(Open, AnyAlteredByteWrongKeyOrCutFailsToOpen) {
  auto sealed = Seal(key(), "a secret of some length");
  ASSERT_TRUE(sealed);
  // Checks that a reason follows the prefix as well, because a failed tag check queues no OpenSSL
  // error and depends on the fallback text.
  auto expectCannotOpen = [](const Result<std::string>& got, const std::string& what) {
    ASSERT_FALSE(got) << what;
    EXPECT_TRUE(got.error().message().starts_with("cannot open the sealed value: ")) << got.error().message();
    EXPECT_GT(got.error().message().size(), std::string_view("cannot open the sealed value: ").size());
  };
  // Flips the lowest and then the highest bit at each position, so nonce, ciphertext and tag are
  // all covered.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    for (unsigned char flip : {0x01, 0x80}) {
      std::string altered = *sealed;
      altered[i] = static_cast<char>(altered[i] ^ flip);
      expectCannotOpen(Open(key(), altered), "byte " + std::to_string(i));
    }
  }
  expectCannotOpen(Open(otherKey(), *sealed), "other key");
  // The sealed value is 51 bytes (23 + 28). Without the last one it is still long enough, but the
  // split moves: 22 bytes count as ciphertext and the tag starts one byte early, so it is the tag
  // check that refuses it.
  expectCannotOpen(Open(key(), sealed->substr(0, sealed->size() - 1)), "last byte cut");
  expectCannotOpen(Open(key(), *sealed + "x"), "byte added");
}

TEST(SealText, ThousandByteHeaderValue) {
  std::string value(1000, 'h');
  auto sealed = Seal(key(), value);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 1028u);
  auto text = SealText(key(), value);
  ASSERT_TRUE(text);
  // Base64 turns each started group of 3 bytes into 4 characters: 1028 bytes make 343 groups,
  // hence 1372.
  EXPECT_EQ(text->size(), 1372u);
  EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(OpenText(key(), *text), value);
}

TEST(SealText, FailureOfSealIsReturned) {
  EXPECT_FALSE(SealText("short", "x"));
}

TEST(OpenText, WhatDoesNotDecodeOrOpenIsThePlainValue) {
  auto underOther = SealText(otherKey(), "sealed elsewhere");
  ASSERT_TRUE(underOther);
  auto sealedEmpty = SealText(key(), "");
  ASSERT_TRUE(sealedEmpty);
  // An empty result here is the opened secret, not the fallback, which would have returned the
  // base64 text.
  EXPECT_EQ(OpenText(key(), *sealedEmpty), "");

  const std::string plain[] = {
      "",                                       // decodes to nothing: too short
      "hunter2",                                // not base64
      "Bearer abc.def",                         // not base64
      "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=",   // decodes, does not open
      "QUJD",                                   // decodes, too short
      *underOther,                              // opens only under the other key
      std::string("with\0nul", 8),
  };
  for (const auto& stored : plain) EXPECT_EQ(OpenText(key(), stored), stored) << stored;
}

// The sealed layout is what any AES-GCM implementation reads: checked
// against Python's cryptography package in both directions.
TEST(SecretboxInterop, PythonOpensOursAndWeOpenPythons) {
  PELMORA_REQUIRE_PYTHON("cryptography.hazmat.primitives.ciphers.aead");

  // The s suffix keeps the NUL bytes, the last one included; a plain literal would end at the
  // first.
  const std::string secrets[] = {"", "p", "p\xc3\xa4ss w\0rd\0"s, std::string(1000, 'z')};
  const char* openScript = R"(
import base64, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.stdin.readline().strip())
for line in sys.stdin:
    blob = base64.b64decode(line.strip(), validate=True)
    print(AESGCM(key).decrypt(blob[:12], blob[12:], None).hex())
)";
  // Both scripts read the key as the first line and then one value per line. Secrets travel as
  // hexadecimal on the Python side, so NUL bytes cannot disturb the lines and an empty secret is
  // simply an empty line.
  std::string input = kHex + "\n";
  for (const auto& s : secrets) input += SealText(key(), s).value() + "\n";
  auto opened = testsupport::runPython(openScript, input);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->status, 0) << opened->err;
  std::istringstream lines(opened->out);
  for (const auto& s : secrets) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, toHex(s));
  }

  const char* sealScript = R"(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.stdin.readline().strip())
for line in sys.stdin:
    nonce = os.urandom(12)
    print(base64.b64encode(nonce + AESGCM(key).encrypt(nonce, bytes.fromhex(line.strip()), None)).decode())
)";
  input = kHex + "\n";
  for (const auto& s : secrets) input += toHex(s) + "\n";
  auto sealed = testsupport::runPython(sealScript, input);
  ASSERT_TRUE(sealed) << sealed.error().message();
  ASSERT_EQ(sealed->status, 0) << sealed->err;
  // A new stream replaces the old one, so no end-of-file state is carried over from the first
  // half.
  lines = std::istringstream(sealed->out);
  for (const auto& s : secrets) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    auto raw = secret::DecodeStdBase64(line);
    ASSERT_TRUE(raw) << line;
    EXPECT_EQ(Open(key(), *raw), s);
    EXPECT_EQ(OpenText(key(), line), s);
    // With the wrong key the text decodes but does not open, so it is returned unchanged.
    EXPECT_EQ(OpenText(otherKey(), line), line);
  }
}

}  // namespace
}  // namespace pelmora::secretbox
