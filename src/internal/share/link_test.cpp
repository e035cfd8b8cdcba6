/*
 * Pins the exact results of the share link functions with tables of inputs and expected outputs,
 * one test per function or rule. Most tests loop over a local Case array and print the input or
 * the case name on a mismatch, so a failing row can be found without a debugger. The expected
 * strings include the error messages and the stored forms, so a change of wording or of canonical
 * form shows up here. The tests share no state and can run in any order.
 */
#include "internal/share/link.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/text/utf8.h"

namespace pelmora::share {
namespace {

// The rows with ".." show that climbing stops at the root: "a/../../b" drops "a", ignores the
// second "..", and ends as "b". Blanks are part of a name and stay.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {".", ""},
      {"..", ""},
      {"../../etc/passwd", "etc/passwd"},
      {"a//b/./c/", "a/b/c"},
      {"/docs/", "docs"},
      {"a/b/../c", "a/c"},
      {"a/../../b", "b"},
      {"a\\..\\b", "a\\..\\b"},  // only "/" separates
      {"...", "..."},
      {"  x ", "  x "},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(ParseIPs, CanonicalList) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"10.1.2.3/8; 192.168.1.7 ,::ffff:10.0.0.1", "10.0.0.0/8,192.168.1.7,10.0.0.1"},
      {"", ""},
      {" \t\r\n,;", ""},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8::1/32\n2001:db8::1/32", "2001:db8::/32,2001:db8::/32"},  // duplicates stay
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"1.1.1.1,,2.2.2.2", "1.1.1.1,2.2.2.2"},
  };
  for (const auto& c : cases) {
    auto got = ParseIPs(c.in);
    // Has to be an ASSERT: the next line dereferences the result, which holds no value after a
    // failure.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Each message quotes just the offending field, not the whole list. The rows cover a host name, a
// prefix longer than the 32 bits of IPv4, an address with a zone, and bytes that need escaping in
// the quoted text.
TEST(ParseIPs, Refusals) {
  struct Case {
    std::string in, msg;
  } cases[] = {
      {"10.0.0.1, example.org", "\"example.org\" is not an IP address or a network"},
      {"10.0.0.0/33", "\"10.0.0.0/33\" is not an IP address or a network"},
      {"fe80::1%eth0", "\"fe80::1%eth0\" is not an IP address or a network"},
      {"caf\xc3\xa9\x01", "\"caf\xc3\xa9\\x01\" is not an IP address or a network"},  // quoted as %q
  };
  for (const auto& c : cases) {
    auto got = ParseIPs(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.msg);
  }
}

TEST(ParseIPs, AtMostFifty) {
  // Each address is followed by a comma, so a tail becomes one more entry, while an empty tail
  // leaves a trailing comma that adds none. many(50) therefore gives exactly 50 entries.
  auto many = [](int n, const std::string& tail = "") {
    std::string s;
    for (int i = 0; i < n; ++i) s += "10.0.0." + std::to_string(i) + ",";
    return s + tail;
  };
  EXPECT_TRUE(ParseIPs(many(50)));
  auto over = ParseIPs(many(51));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "at most 50 addresses or networks");
  // A bad entry is named even past the count.
  auto bad = ParseIPs(many(60, "nope"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "\"nope\" is not an IP address or a network");
}

TEST(IPAllowed, Table) {
  struct Case {
    const char* list;
    const char* ip;
    bool want;
  } cases[] = {
      {"", "203.0.113.9", true},
      {"  ", "203.0.113.9", true},
      {"", "not an address", true},
      {"10.0.0.0/8", "10.200.1.1", true},
      {"10.0.0.0/8", "::ffff:10.200.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "garbage", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "::ffff:192.168.1.7", true},
      {"::ffff:192.168.1.7", "192.168.1.7", true},  // an old mapped entry
      {"192.168.1.7", "192.168.1.8", false},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "10.0.0.1", false},        // IPv4 never matches an IPv6 network
      {"0.0.0.0/0", "2001:db8::1", false},  // nor the reverse
      {"0.0.0.0/0", "10.0.0.1", true},
      {"junk,10.0.0.1", "10.0.0.1", true},  // entries that are neither are skipped
      {"1.1.1.1, 2.2.2.2", "2.2.2.2", true},
      {"2001:db8::1", "2001:DB8:0::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IPAllowed(c.list, c.ip), c.want) << c.list << " / " << c.ip;
}

TEST(Usable, RulesInOrder) {
  // Taken once and used both in the rows and in the call, so that "expiry at now" tests exact
  // equality and not a clock that has moved on.
  const auto now = std::chrono::system_clock::now();
  // The default time point is the clock's epoch, long before `now`.
  const auto past = std::chrono::system_clock::time_point{};
  // Designated initializers must follow the order in which Link declares its fields. Fields left
  // out keep their defaults, and Enabled defaults to false, so each row that is to get past the
  // first rule sets it. The rows where two reasons apply fix which one is reported; the 1048576
  // and 1048575 byte rows fix the edge of a 1 MB total.
  struct Case {
    const char* name;
    Link link;
    bool usable;
    const char* reason;
  } cases[] = {
      {"plain download", {.Kind = "download", .Enabled = true}, true, ""},
      {"disabled beats expired", {.Kind = "download", .ExpiresAt = past, .Enabled = false}, false, "disabled"},
      {"expired beats exhausted",
       {.Kind = "download", .ExpiresAt = past, .MaxDownloads = 1, .Downloads = 1, .Enabled = true},
       false,
       "expired"},
      {"expiry at now", {.Kind = "download", .ExpiresAt = now, .Enabled = true}, false, "expired"},
      {"expiry after now",
       {.Kind = "download", .ExpiresAt = now + std::chrono::seconds(1), .Enabled = true},
       true,
       ""},
      {"no download limit", {.Kind = "download", .MaxDownloads = 0, .Downloads = 1000000, .Enabled = true}, true, ""},
      {"downloads left", {.Kind = "download", .MaxDownloads = 3, .Downloads = 2, .Enabled = true}, true, ""},
      {"downloads used up", {.Kind = "download", .MaxDownloads = 3, .Downloads = 3, .Enabled = true}, false, "exhausted"},
      {"download limits ignore upload counters",
       {.Kind = "download", .MaxFiles = 1, .FilesCount = 5, .MaxTotalMB = 1, .BytesTotal = MiB, .Enabled = true},
       true,
       ""},
      {"upload ignores download counters",
       {.Kind = "upload", .MaxDownloads = 1, .Downloads = 1, .Enabled = true},
       true,
       ""},
      {"files used up", {.Kind = "upload", .MaxFiles = 2, .FilesCount = 2, .Enabled = true}, false, "exhausted"},
      {"files left", {.Kind = "upload", .MaxFiles = 2, .FilesCount = 1, .Enabled = true}, true, ""},
      {"total reached",
       {.Kind = "upload", .MaxTotalMB = 1, .BytesTotal = 1048576, .Enabled = true},
       false,
       "exhausted"},
      {"total one byte short", {.Kind = "upload", .MaxTotalMB = 1, .BytesTotal = 1048575, .Enabled = true}, true, ""},
      {"file size and speed never exhaust",
       {.Kind = "upload", .MaxFileMB = 1, .MaxKbps = 1, .BytesTotal = 1ull << 40, .Enabled = true},
       true,
       ""},
  };
  for (const auto& c : cases) {
    const auto u = c.link.Usable(now);
    EXPECT_EQ(u.usable, c.usable) << c.name;
    // The reason is compared as well, since a link refused for the wrong cause would pass the
    // check above.
    EXPECT_EQ(u.reason, c.reason) << c.name;
  }
}

TEST(SafeName, Table) {
  const std::string letters250(250, 'a');
  // 25 bytes with the dot, over the 20 that are kept whole, so the name is cut as if it had no
  // extension.
  const std::string ext25 = "." + std::string(24, 'b');
  // 199 ASCII bytes then "é": byte 200 falls inside the character.
  const std::string splitAt200 = std::string(199, 'x') + "\xc3\xa9" + std::string(10, 'y');
  // With ".txt" kept, 196 bytes remain for the stem. The three-byte euro sign takes bytes 196 to
  // 198, so the cut would split it; it is dropped whole and the result is 195 + 4 = 199 bytes.
  const std::string splitBeforeExt = std::string(195, 'x') + "\xe2\x82\xac" + std::string(10, 'y') + ".txt";
  // The literals around "byte" are split because a hex escape takes in every hex digit after it,
  // and "b" is one. In the last row the 9 bytes of ".pelmora-" and 191 letters fill the 200 byte
  // limit, and the underscore then makes 201.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"..\\..\\evil.txt", "evil.txt"},
      {"a/b/c.txt", "c.txt"},
      {"dir\\", "file"},
      {" .. ", "file"},
      {".", "file"},
      {"", "file"},
      {"\x01\x1f\x7f", "file"},
      {"re\tport\n.pdf", "report.pdf"},
      {"  spaced  ", "spaced"},
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {".pelmora-tmp-x", "_.pelmora-tmp-x"},
      {"x.pelmora-tmp", "x.pelmora-tmp"},
      {letters250 + ".txt", std::string(196, 'a') + ".txt"},
      {letters250 + ext25, letters250.substr(0, 200)},
      {letters250, letters250.substr(0, 200)},
      {std::string(200, 'a'), std::string(200, 'a')},
      {splitAt200, std::string(199, 'x')},
      {splitBeforeExt, std::string(195, 'x') + ".txt"},
      {".pelmora-" + letters250, "_.pelmora-" + letters250.substr(0, 191)},
  };
  for (const auto& c : cases) {
    const std::string got = SafeName(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_TRUE(text::validUtf8(got)) << c.in;
    // 200 bytes plus the underscore put before a reserved name.
    EXPECT_LE(got.size(), 201u);
  }
}

TEST(Token, FortyAlphanumericsKeyedBySha256) {
  auto t = NewToken();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 40u);
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold.
  for (char c : *t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *t;
  // The well-known SHA-256 result for "abc". It also fixes the lowercase hex form, on which
  // finding a stored digest depends.
  EXPECT_EQ(TokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace pelmora::share
