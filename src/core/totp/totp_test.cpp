/*
 * Checks the one-time codes against fixed published values, against the oathtool program and at
 * their edges. The clock and the random source are passed in as functions, so a test chooses the
 * instant or the bytes itself. Codes computed directly for a step number serve as input to the
 * checks that go through the clock, which ties the two ways in to each other.
 */
#include "core/totp/totp.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "core/runner/runner.h"
#include "support/require.h"

namespace pelmora::totp {
namespace {

// "12345678901234567890", the key of the RFC's SHA-1 test values.
constexpr const char* kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The clock is frozen: each call gives the same instant, so the step under test does not depend on
// when the test runs.
WallClock at(int64_t unixSeconds) {
  return [unixSeconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)); };
}

std::string codeAt(std::string_view secret, int64_t unixSeconds) {
  // Whole division turns seconds into a step number: 59 / 30 is step 1.
  auto c = code(secret, unixSeconds / StepSeconds);
  // An error comes back in angle brackets, which no code can equal, so a failed comparison prints
  // the reason.
  return c ? *c : "<" + c.error().message() + ">";
}

TEST(Totp, CodesAgreeWithTheRFCTestValues) {
  // The codes are text because two of them begin with 0, and the times are 64-bit because
  // 20000000000 does not fit in 32 bits.
  const struct {
    int64_t t;
    const char* code;
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& c : cases) EXPECT_EQ(codeAt(kRFCSecret, c.t), c.code) << c.t;
}

TEST(Totp, CodesAgreeWithOathtool) {
  PELMORA_REQUIRE_TOOL("oathtool");
  auto secret = GenerateSecret();
  ASSERT_TRUE(secret);
  // 1700000000 and 1700000029 are less than one period apart but fall in steps 56666666 and
  // 56666667.
  for (int64_t t : {int64_t{0}, int64_t{1234567890}, int64_t{1700000000}, int64_t{1700000029}, int64_t{4102444800}}) {
    auto out = runner::system().run({.argv = {"oathtool", "--totp", "-b", *secret, "-N", "@" + std::to_string(t)}});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->status, 0) << out->err;
    EXPECT_EQ(codeAt(*secret, t) + "\n", out->out) << *secret << " at " << t;
  }
}

TEST(Totp, SecretSpellings) {
  const std::string canonical = codeAt(kRFCSecret, 1234567890);
  // Spaces and newlines may stand inside a secret, a tab just at its ends. Padding is refused, and
  // so is the digit 1, which base32 does not have.
  const struct {
    const char* secret;
    bool same;
  } cases[] = {
      {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", true},
      {"GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ", true},
      {"  \tGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n", true},
      {"GEZDGNBVGY3TQOJQ\nGEZDGNBVGY3TQOJQ", true},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====", false},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1", false},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\t", true},
      {"GEZDGNBV\tGY3TQOJQGEZDGNBVGY3TQOJQ", false},
  };
  for (const auto& c : cases) {
    auto key = decodeSecret(c.secret);
    EXPECT_EQ(key.has_value(), c.same) << c.secret;
    if (key) {
      EXPECT_EQ(*key, "12345678901234567890") << c.secret;
    }
    // A secret that cannot be decoded makes the verification false even with the right code.
    EXPECT_EQ(Verify(c.secret, canonical, at(1234567890)), c.same) << c.secret;
  }
}

TEST(Totp, WindowAndCodeForm) {
  const int64_t now = 1700000015;  // inside step 56666667
  const int64_t t = now / StepSeconds;
  auto codeOf = [](int64_t step) { return *code(kRFCSecret, step); };
  // One step either side of the current one is accepted. A refused code must also report step 0,
  // and blanks are dropped around a code but not within it.
  const struct {
    std::string submitted;
    Match want;
  } cases[] = {
      {codeOf(t), {t, true}},
      {codeOf(t - 1), {t - 1, true}},
      {codeOf(t + 1), {t + 1, true}},
      {codeOf(t - 2), {0, false}},
      {codeOf(t + 2), {0, false}},
      {"  " + codeOf(t) + " \n", {t, true}},
      {codeOf(t).substr(0, 3) + " " + codeOf(t).substr(3), {0, false}},
      {codeOf(t).substr(1), {0, false}},
      {"", {0, false}},
  };
  for (const auto& c : cases) {
    const Match m = VerifyStep(kRFCSecret, c.submitted, at(now));
    EXPECT_EQ(m.ok, c.want.ok) << "'" << c.submitted << "'";
    EXPECT_EQ(m.step, c.want.step) << "'" << c.submitted << "'";
  }
}

TEST(Totp, LeadingZerosAreNeeded) {
  // 1234567890 gives 005924 for the RFC key.
  EXPECT_TRUE(Verify(kRFCSecret, "005924", at(1234567890)));
  EXPECT_FALSE(Verify(kRFCSecret, "5924", at(1234567890)));
  // Six characters long, but still four digits once the blanks are trimmed.
  EXPECT_FALSE(Verify(kRFCSecret, "  5924", at(1234567890)));
}

TEST(Totp, TheCurrentStepWinsWhenTwoStepsShareACode) {
  // Steps 910737 and 910738 of the RFC key both give 911617.
  ASSERT_EQ(*code(kRFCSecret, 910737), "911617");
  ASSERT_EQ(*code(kRFCSecret, 910738), "911617");
  // This is the first second of step 910738, and 910737 is still inside the window, so a search
  // that took the oldest match first would report the wrong step.
  const Match m = VerifyStep(kRFCSecret, "911617", at(910738 * StepSeconds));
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(m.step, 910738);
}

TEST(Totp, GenerateSecretIsBase32Of20RandomBytes) {
  auto secret = GenerateSecret();
  ASSERT_TRUE(secret);
  // 20 bytes are 160 bits, which make exactly 32 characters of five bits, so no padding arises.
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_EQ(secret->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  auto key = decodeSecret(*secret);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 20u);

  auto fixed = GenerateSecret([](std::span<unsigned char> b) -> Status {
    std::memset(b.data(), 0xff, b.size());
    return ok();
  });
  ASSERT_TRUE(fixed);
  // With all bits set each group of five is 31, the last place in the alphabet, which is "7".
  EXPECT_EQ(*fixed, std::string(32, '7'));

  auto broken = GenerateSecret([](std::span<unsigned char>) -> Status { return fail("no entropy"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "no entropy");
}

TEST(Totp, ProvisioningURI) {
  EXPECT_EQ(ProvisioningURI("ABC", "ops", "Pelmora"),
            "otpauth://totp/Pelmora:ops?algorithm=SHA1&digits=6&issuer=Pelmora&period=30&secret=ABC");
  EXPECT_EQ(ProvisioningURI("ABC", "a b/c", "Pelmora"),
            "otpauth://totp/Pelmora:a%20b%2Fc?algorithm=SHA1&digits=6&issuer=Pelmora&period=30&secret=ABC");
  // Label and query escape differently: a space is %20 in the label but + in the query, and &
  // stays plain in the label but becomes %26 in the query.
  EXPECT_EQ(ProvisioningURI("A B", "x;y,z?$&+=@~", "My Co&"),
            "otpauth://totp/My%20Co&:x%3By%2Cz%3F$&+=@~?algorithm=SHA1&digits=6&issuer=My+Co%26&period=30&secret=A+B");
}

}  // namespace
}  // namespace pelmora::totp
