/*
 * Checks the text helpers against literal results, most of them given as Go would print them:
 * quoting, UTF-8 cutting and repair, numbers, lists, durations, RFC 3339 times and white-space
 * trimming. Nearly every test walks a table of input and expected output and uses EXPECT, so one
 * wrong row does not hide the rows after it. The tests share no data. The local-offset test does
 * change the process's TZ variable, and has to put it back for whatever runs later.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "core/text/go.h"
#include "core/text/utf8.h"

namespace pelmora::text {
namespace {

using namespace std::chrono_literals;

TEST(Quote, AsGoStrconvQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"alice", R"("alice")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<&>'", R"("<&>'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\u00e9 \u4e16 \U0001F600 \uFFFD", "\"caf\u00e9 \u4e16 \U0001F600 \uFFFD\""},
      // Non-printable characters beyond ASCII: C1 control, no-break space,
      // soft hyphen, zero-width space, line separator, BOM, unassigned,
      // private use in the basic and a supplementary plane.
      {"\u0085\u00a0\u00ad\u200b\u2028\ufeff", R"("\u0085\u00a0\u00ad\u200b\u2028\ufeff")"},
      {"\u0378\ue000\U000F0000", R"("\u0378\ue000\U000f0000")"},
      // Invalid bytes one by one, in lower-case hex.
      {"a\xff\xe2\x82z", R"("a\xff\xe2\x82z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

TEST(Quote, ARuneAsGoStrconvQuoteRune) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'x', "'x'"},         {U'\'', R"('\'')"},  {U'\\', R"('\\')"},           {U'"', "'\"'"},
      {U'\n', R"('\n')"},    {0x00, R"('\x00')"}, {0x7f, R"('\x7f')"},          {0x85, R"('\u0085')"},
      {0xa0, R"('\u00a0')"}, {0xe9, "'\u00e9'"},  {0xF0000, R"('\U000f0000')"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteRune(in), want) << want;
}

TEST(Utf8, CutNeverSplitsACharacter) {
  // Characters end at bytes 2, 4, 7 and 11 after the single-byte a, so a limit of 3 falls back to
  // 2, 6 to 4 and 10 to 7.
  const std::string mixed = "ab\u00e9\u4e16\U0001F600";  // 2 + 2 + 3 + 4 bytes
  const std::vector<std::pair<size_t, std::string>> cases = {
      {0, ""}, {1, "a"}, {2, "ab"}, {3, "ab"}, {4, "ab\u00e9"}, {6, "ab\u00e9"},
      {7, "ab\u00e9\u4e16"}, {10, "ab\u00e9\u4e16"}, {11, mixed}, {100, mixed},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(cutUtf8(mixed, n), want) << n;
  // Invalid bytes are one-byte characters and may be cut between.
  EXPECT_EQ(cutUtf8("a\xff\xfe" "b", 2), "a\xff");
  // The truncated sequence \xe2\x82 counts as two one-byte characters, so a cut between them is
  // allowed.
  EXPECT_EQ(cutUtf8("a\xe2\x82", 2), "a\xe2");
}

TEST(Utf8, ValidityAndRepair) {
  EXPECT_TRUE(validUtf8(""));
  EXPECT_TRUE(validUtf8("caf\u00e9 \U0010FFFF"));
  // In order: a byte that cannot lead, two overlong forms, a surrogate, a value past U+10FFFF, a
  // lead byte beyond the range, a truncated sequence and a lone continuation byte.
  for (const char* bad : {"\xff", "\xc0\x80", "\xe0\x80\x80", "\xed\xb0\x80", "\xf4\x90\x80\x80",
                          "\xf5\x80\x80\x80", "\xe2\x82", "\x80"})
    EXPECT_FALSE(validUtf8(bad)) << bad;
  // One replacement per byte, not per broken sequence: \xe2\x82 gives two.
  EXPECT_EQ(sanitizeUtf8("a\xe2\x82" "b\xff"), "a\uFFFD\uFFFD" "b\uFFFD");
  EXPECT_EQ(sanitizeUtf8("ok \u00e9"), "ok \u00e9");
  EXPECT_EQ(runeCount("a\u00e9\U0001F600\xff"), 4u);
  std::string s;
  appendRune(s, 0x1F600);
  // A surrogate has no UTF-8 form, so U+FFFD is appended instead.
  appendRune(s, 0xD800);
  EXPECT_EQ(s, "\U0001F600\uFFFD");
}

// The rows fix where the exponent form begins: 999999 and 0.0001 stay plain, 1e6 and 0.00001 do
// not. The digits are the fewest that read back as the same double, which is why 0.1 + 0.2 needs
// seventeen. Comparing texts also lets NaN be checked, since NaN equals nothing, itself included.
TEST(FormatFloat, AsGoPercentV) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},           {-0.0, "-0"},         {1, "1"},
      {10240, "10240"},   {999999, "999999"},   {123456.7, "123456.7"},
      {1e6, "1e+06"},     {1048576, "1.048576e+06"}, {1234567.8, "1.2345678e+06"},
      {-2.5, "-2.5"},     {0.1, "0.1"},         {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"},  {1e21, "1e+21"},
      {1e100, "1e+100"},  {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(formatFloat(v), want) << want;
}

TEST(ListText, AsGoPercentV) {
  EXPECT_EQ(listText(std::vector<std::string>{"mariadb-dump", "mysqldump"}), "[mariadb-dump mysqldump]");
  EXPECT_EQ(listText(std::vector<std::string>{}), "[]");
  EXPECT_EQ(listText(std::vector<int>{22, 2078}), "[22 2078]");
  // vector<bool> hands out proxy objects instead of bool references, so it needs a row of its own.
  EXPECT_EQ(listText(std::vector<bool>{true, false}), "[true false]");
  EXPECT_EQ(listText(std::vector<const char*>{"a"}), "[a]");
  EXPECT_EQ(boolText(false), "false");
}

// Hours are the largest unit, and once a unit is shown the smaller ones follow even when zero, as
// in 1h0m0s. Below one second the unit drops to ms, µs or ns. The last row is the one value whose
// magnitude does not fit int64_t, so it cannot simply be negated.
TEST(Duration, TextAsGo) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0s, "0s"},
      {45s, "45s"},
      {83s, "1m23s"},
      {3605s, "1h0m5s"},
      {3600s, "1h0m0s"},
      {100h, "100h0m0s"},
      {1500ms, "1.5s"},
      {61s + 10ms, "1m1.01s"},
      {250ms, "250ms"},
      {1ms + 500us, "1.5ms"},
      {3us, "3\u00B5s"},
      {7ns, "7ns"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(durationText(d), want) << want;
}

// Halves round away from zero: 83.5s gives 84s and -1.5s gives -2s. A zero or negative unit leaves
// the value alone. The largest value is about 2562047h47m, whose nearest hour lies out of range,
// so the result stays at the limit; the smallest behaves likewise.
TEST(Duration, RoundAsGo) {
  struct Case {
    std::chrono::nanoseconds d, m, want;
  };
  const std::vector<Case> cases = {
      {83400ms, 1s, 83s},
      {83500ms, 1s, 84s},
      {-1500ms, 1s, -2s},
      {-1400ms, 1s, -1s},
      {1234ms, 0s, 1234ms},
      {1234ms, -1s, 1234ms},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), 1h,
       std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), 1h,
       std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) EXPECT_EQ(roundDuration(c.d, c.m), c.want) << durationText(c.d);
  EXPECT_EQ(durationText(roundDuration(83456ms, 1s)), "1m23s");
}

TEST(Rfc3339, UtcWithZ) {
  using std::chrono::system_clock;
  EXPECT_EQ(rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  // 2024-02-29 23:59:59.999: fractions are dropped, not rounded.
  EXPECT_EQ(rfc3339(system_clock::time_point{1709251199999ms}), "2024-02-29T23:59:59Z");
  // One millisecond before the epoch belongs to the second before it; cutting toward zero would
  // print 1970.
  EXPECT_EQ(rfc3339(system_clock::time_point{-1ms}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339(system_clock::time_point{4102444800s}), "2100-01-01T00:00:00Z");
}

TEST(Rfc3339, LocalZoneOffset) {
  using std::chrono::system_clock;
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  const system_clock::time_point t{1709251199s};  // 2024-02-29T23:59:59Z
  // POSIX zone texts count hours west of Greenwich as positive, so CET-1 is +01:00 and 3:30 is
  // -03:30.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"UTC", "2024-02-29T23:59:59Z"},
      {"CET-1", "2024-03-01T00:59:59+01:00"},
      {"<-0330>3:30", "2024-02-29T20:29:59-03:30"},
      {"<+0530>-5:30", "2024-03-01T05:29:59+05:30"},
  };
  for (const auto& [tz, want] : cases) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    EXPECT_EQ(rfc3339Local(t), want) << tz;
  }
  // An unset TZ means the system's zone and an empty one means UTC, so the two are restored
  // differently.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Rfc3339, Parse) {
  using std::chrono::system_clock;
  // Rows with an offset name the same instant as the first row, in other local times. A comma may
  // start the fraction, and digits past the ninth are dropped.
  const std::vector<std::pair<std::string, system_clock::time_point>> good = {
      {"2026-12-31T23:59:00Z", system_clock::time_point{1798761540s}},
      {"2026-12-31T23:59:00.5Z", system_clock::time_point{1798761540s + 500ms}},
      {"2026-12-31T23:59:00,123456789123Z", system_clock::time_point{1798761540s + 123456789ns}},
      {"2027-01-01T01:29:00+01:30", system_clock::time_point{1798761540s}},
      {"2026-12-31T20:59:00-03:00", system_clock::time_point{1798761540s}},
      {"2024-02-29T00:00:00Z", system_clock::time_point{1709164800s}},
  };
  for (const auto& [in, want] : good) {
    auto got = parseRfc3339(in);
    // ASSERT leaves the test here, so an empty result is not dereferenced below.
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // Near misses: lower-case t or z, a missing or colon-less offset, hour 24, second 60, days the
  // month does not have, an empty fraction, trailing text and a one-digit month.
  for (const char* bad :
       {"", "2026-12-31", "2026-12-31 23:59:00Z", "2026-12-31t23:59:00Z", "2026-12-31T23:59:00",
        "2026-12-31T23:59:00z", "2026-12-31T23:59:00+0100", "2026-12-31T23:59:00+01", "2026-12-31T24:00:00Z",
        "2026-12-31T23:60:00Z", "2026-12-31T23:59:60Z", "2026-04-31T00:00:00Z", "2025-02-29T00:00:00Z",
        "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z", "2026-12-31T23:59:00.Z", "2026-12-31T23:59:00Zx",
        "2026-12-31T23:59:00+24:00", "+2026-12-31T23:59:00Z", "2026-1-31T23:59:00Z"})
    EXPECT_FALSE(parseRfc3339(bad).has_value()) << bad;
}

TEST(TrimSpace, AsGo) {
  // White space beyond ASCII takes two or three bytes in UTF-8, so trimming must step over whole
  // characters, from the end too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u2028\u0085", "x"},
      {"\u2000\u200ax\u202f\u205f\u1680", "x"},
      // Zero-width space and BOM are not white space; invalid bytes stop it.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {" \xff ", "\xff"},
      {"line\n", "line"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

}  // namespace
}  // namespace pelmora::text
