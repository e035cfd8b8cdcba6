/*
 * Checks session and pending tokens from both ends: what the mint functions write, and what the
 * verify functions accept or refuse. The helpers split a token at its dots and glue it back, so a
 * test can change one field and leave the others as minted. Times are passed in as fixed instants,
 * so no test depends on the clock. The last test runs a Python script that rebuilds the key and
 * MAC on its own, which pins the token format and not just agreement between our own two
 * functions.
 */
#include "internal/session/session.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "core/secret/base64.h"
#include "internal/secretbox/secretbox.h"
#include "support/clients/python.h"

namespace pelmora::session {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// 64 hex digits, so 32 raw bytes. The Python script receives the same text as its first argument
// and must arrive at the same session key.
const std::string kSecretHex = "8f1da3e9ab77fd9ee4d04ef514320b698df477cfe3cae39c0d911f0736a84db1";

// Key takes the raw secret, so the hex is parsed first; passing the hex text itself would derive
// another key than the script does.
std::string sessionKey() { return Key(secretbox::ParseKey(kSecretHex).value()); }

// The milliseconds are added on top, so at(kNow, 999) still lies within second kNow. The boundary
// tests rely on this.
std::chrono::system_clock::time_point at(std::int64_t seconds, std::int64_t millis = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

// An empty field in the middle is kept, but getline yields nothing after a final dot: "a.b." gives
// two fields, not three. Cases that need a trailing dot therefore append it to the token text.
std::vector<std::string> fields(const std::string& token) {
  std::vector<std::string> out;
  std::stringstream in(token);
  for (std::string f; std::getline(in, f, '.');) out.push_back(f);
  return out;
}

// Puts a dot before each field but the first, so an emptied last field still leaves its dot in the
// token.
std::string join(const std::vector<std::string>& f) {
  std::string s;
  for (std::size_t i = 0; i < f.size(); ++i) s += (i ? "." : "") + f[i];
  return s;
}

// The loop variable is unsigned so that a byte such as 0xfb gives the indexes 15 and 11 ("fb"); as
// a signed char it could be negative and index outside the table. Lower case matches what Python's
// bytes.hex() prints, which the interop test compares as text.
std::string toHex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

constexpr std::int64_t kNow = 1'700'000'000;

TEST(SessionKey, ThirtyTwoBytesFixedPerSecretKey) {
  std::string k = sessionKey();
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k, sessionKey());
  EXPECT_NE(k, Key(std::string(32, '\0')));
  // The derived key must differ from the secret it came from, though both are 32 bytes long.
  EXPECT_NE(k, secretbox::ParseKey(kSecretHex).value());
}

TEST(Mint, TokenLayoutAndLifetimes) {
  struct Case {
    const char* name;
    std::string (*mint)(std::string_view, std::string_view, std::chrono::system_clock::time_point);
    const char* version;
    std::int64_t lifetime;
  };
  // The lifetimes are written out in seconds (20 * 60 and 5 * 60) instead of being read from the
  // header constants, so a change to a constant fails here.
  const Case cases[] = {{"session", Mint, "v1", 1200}, {"pending", MintPending, "p1", 300}};
  for (const auto& c : cases) {
    // Fractions of the current second are dropped.
    std::string token = c.mint(sessionKey(), "alice", at(kNow, 999));
    auto f = fields(token);
    ASSERT_EQ(f.size(), 4u) << token;
    EXPECT_EQ(f[0], c.version) << c.name;
    // Five bytes are 40 bits, which take seven base64 letters; the usual "=" is left off.
    EXPECT_EQ(f[1], "YWxpY2U") << c.name;
    EXPECT_EQ(f[2], std::to_string(kNow + c.lifetime)) << c.name;
    // A 32-byte MAC is 256 bits: 42 letters carry 252 of them and a 43rd the last four.
    EXPECT_EQ(f[3].size(), 43u) << c.name;
    EXPECT_EQ(f[3].find_first_of("=+/"), std::string::npos) << c.name;
  }
  EXPECT_NE(Mint(sessionKey(), "alice", at(kNow)), Mint(Key("other"), "alice", at(kNow)));
}

// Expiry is compared in whole seconds. A token minted at kNow + 0.5 s expires at kNow + 1200, is
// still good at kNow + 1200.999 and is refused from kNow + 1201.
TEST(Verify, ValidDuringTheExpirySecondThenExpired) {
  std::string key = sessionKey();
  struct Case {
    const char* name;
    std::string (*mint)(std::string_view, std::string_view, std::chrono::system_clock::time_point);
    Result<std::string> (*verify)(std::string_view, std::string_view, std::chrono::system_clock::time_point);
    std::int64_t lifetime;
  };
  const Case cases[] = {{"session", Mint, Verify, 1200}, {"pending", MintPending, VerifyPending, 300}};
  for (const auto& c : cases) {
    std::string token = c.mint(key, "alice", at(kNow, 500));
    std::int64_t expiry = kNow + c.lifetime;
    // kNow - 10 lies before the minting. The token holds no issue time, so an earlier clock does
    // not make it invalid.
    for (auto when : {at(kNow - 10), at(kNow), at(expiry - 1), at(expiry), at(expiry, 999)}) {
      auto got = c.verify(key, token, when);
      ASSERT_TRUE(got) << c.name << " " << got.error().message();
      EXPECT_EQ(*got, "alice");
    }
    for (auto when : {at(expiry + 1), at(expiry + 86400)}) {
      auto got = c.verify(key, token, when);
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(ErrExpired)) << c.name;
      // The two sentinels must stay distinct, so that a caller can tell a token that ran out from
      // one that was not genuine.
      EXPECT_FALSE(got.error().is(ErrInvalid)) << c.name;
      EXPECT_EQ(got.error().message(), "expired session token");
    }
  }
}

TEST(Verify, UsernamesRoundTripWhateverTheirCharacters) {
  // The names include the token's own separator ".", the "|" that joins the MAC's input, bytes
  // that are not UTF-8 and the empty name. The s suffix on the one with a NUL keeps its full
  // length; a plain literal would end at the NUL.
  const std::string names[] = {"bob", "", "a.b.c", "x|1700001200", "ünï user/+=", "\xfb\xff", "tab\there\0nul"s,
                               std::string(300, 'n')};
  for (const auto& name : names) {
    auto got = Verify(sessionKey(), Mint(sessionKey(), name, at(kNow)), at(kNow));
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, name);
    auto pending = VerifyPending(sessionKey(), MintPending(sessionKey(), name, at(kNow)), at(kNow));
    ASSERT_TRUE(pending) << name;
    EXPECT_EQ(*pending, name);
  }
}

// The MAC covers the parsed number written out afresh, not the text in the token. A plus sign or
// leading zeros thus leave the MAC valid, and the script does the same with str(int(exp)).
TEST(Verify, ExpiryIsCheckedAsANumberNotItsSpelling) {
  std::string key = sessionKey();
  auto f = fields(Mint(key, "alice", at(kNow)));
  std::string e = f[2];
  for (std::string spelling : {"+" + e, "0" + e, "000" + e, "+00" + e}) {
    auto g = f;
    g[2] = spelling;
    auto got = Verify(key, join(g), at(kNow));
    ASSERT_TRUE(got) << spelling;
    EXPECT_EQ(*got, "alice");
  }
  // Before 1970 the number is negative; its sign and zeros parse the same way.
  auto neg = fields(Mint(key, "alice", at(-3000)));
  // -3000 + 1200 = -1800, and the check below runs in that last valid second.
  ASSERT_EQ(neg[2], "-1800");
  for (std::string spelling : {"-1800", "-01800"}) {
    auto g = neg;
    g[2] = spelling;
    EXPECT_TRUE(Verify(key, join(g), at(-1800))) << spelling;
  }
}

TEST(Verify, MalformedOrForgedTokensAreInvalid) {
  std::string key = sessionKey();
  std::string token = Mint(key, "user", at(kNow));
  auto f = fields(token);
  ASSERT_EQ(f[1], "dXNlcg");
  // Works on a copy of the good token's fields, so a case differs from a valid token in the one
  // field it names.
  auto with = [&](std::size_t i, std::string v) {
    auto g = f;
    g[i] = std::move(v);
    return join(g);
  };
  std::string odd = Mint(key, "\xfb\xff", at(kNow));
  // These two bytes encode to both letters that differ between the alphabets. "+/8" is the same
  // value in the standard one, so that case fails for its alphabet and not for a changed name.
  ASSERT_EQ(fields(odd)[1], "-_8");
  std::string mac = f[3];
  std::string flipped = mac;
  // Picks a letter that is sure to differ. Position 10 is used because the 43rd letter has two
  // spare bits, and a change there need not alter the decoded bytes.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

  // Some cases break the form and others only the content. 9223372036854775808 is one more than a
  // signed 64-bit number can hold, while kNow + 1201 parses well but is a second later than the
  // expiry that was signed.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"one field", "v1"},
      {"three fields", f[0] + "." + f[1] + "." + f[2]},
      {"five fields", token + ".x"},
      {"five fields, empty last", token + "."},
      {"other version", with(0, "v2")},
      {"version case", with(0, "V1")},
      {"pending version", with(0, "p1")},
      {"field 2 not base64url", with(1, "us@r")},
      {"field 2 padded", with(1, "dXNlcg==")},
      {"field 2 one pad", with(1, "dXNlcg=")},
      {"field 2 standard alphabet", [&] { auto g = fields(odd); g[1] = "+/8"; return join(g); }()},
      {"field 2 other name", with(1, "dXNlcw")},
      {"field 3 empty", with(2, "")},
      {"field 3 letters", with(2, "abc")},
      {"field 3 trailing letter", with(2, f[2] + "a")},
      {"field 3 spaces", with(2, " " + f[2])},
      {"field 3 hex", with(2, "0x10")},
      {"field 3 exponent", with(2, "1.7e9")},
      {"field 3 underscore", with(2, "1_700_001_200")},
      {"field 3 sign only", with(2, "+")},
      {"field 3 two signs", with(2, "+-" + f[2])},
      {"field 3 overflow", with(2, "9223372036854775808")},
      {"field 3 other number", with(2, std::to_string(kNow + 1201))},
      {"mac altered", with(3, flipped)},
      {"mac cut", with(3, mac.substr(0, 42))},
      {"mac longer", with(3, mac + "A")},
      {"mac padded", with(3, mac + "=")},
      {"mac empty", with(3, "")},
      {"mac of another key", Mint(Key("another secret key"), "user", at(kNow))},
  };
  for (const auto& [name, bad] : cases) {
    // Checked at the minting second, so none of these refusals can come from a genuine token
    // having run out.
    auto got = Verify(key, bad, at(kNow));
    ASSERT_FALSE(got) << name << ": " << bad;
    EXPECT_TRUE(got.error().is(ErrInvalid)) << name;
    EXPECT_EQ(got.error().message(), "invalid session token") << name;
  }
}

// The token is both altered and past its 1200 seconds. ErrInvalid has to win, because an expiry
// without a valid MAC proves nothing.
TEST(Verify, ExpiredTokenWithWrongMacIsInvalidNotExpired) {
  auto f = fields(Mint(sessionKey(), "user", at(kNow)));
  f[3][0] = f[3][0] == 'A' ? 'B' : 'A';
  auto got = Verify(sessionKey(), join(f), at(kNow + 5000));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrInvalid));
}

TEST(Verify, SessionAndPendingTokensNeverCrossVerify) {
  std::string key = sessionKey();
  std::string session = Mint(key, "alice", at(kNow));
  std::string pending = MintPending(key, "alice", at(kNow));
  auto a = VerifyPending(key, session, at(kNow));
  auto b = Verify(key, pending, at(kNow));
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_TRUE(a.error().is(ErrInvalid));
  EXPECT_TRUE(b.error().is(ErrInvalid));
  // Relabelled, the MAC text still differs.
  auto relabelled = fields(pending);
  // Name, expiry and MAC stay as minted. The MAC's input begins with "pending2fa" for one kind and
  // "v1" for the other, so swapping the label cannot make it match.
  relabelled[0] = "v1";
  EXPECT_TRUE(Verify(key, join(relabelled), at(kNow)).error().is(ErrInvalid));
  relabelled = fields(session);
  relabelled[0] = "p1";
  EXPECT_TRUE(VerifyPending(key, join(relabelled), at(kNow)).error().is(ErrInvalid));
}

// Another process (here Python's hmac) that knows the secret key and the
// fixed label mints tokens we accept, and checks the ones we mint.
const char* kPythonSession = R"(
import base64, hashlib, hmac, sys
secret = bytes.fromhex(sys.argv[1])
skey = hmac.new(secret, b"pelmora-session-v1", hashlib.sha256).digest()
def enc(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def dec(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
prefix = {"v1": b"v1", "p1": b"pending2fa"}
for line in sys.stdin:
    words = line.split()
    if words[0] == "mint":
        kind, user, exp = words[1], bytes.fromhex(words[2]) if len(words) > 3 else b"", int(words[-1])
        mac = hmac.new(skey, prefix[kind] + b"|" + user + b"|" + str(exp).encode(), hashlib.sha256).digest()
        print(kind + "." + enc(user) + "." + str(exp) + "." + enc(mac))
    else:
        kind, user, exp, mac = words[1].split(".")
        user = dec(user)
        want = enc(hmac.new(skey, prefix[kind] + b"|" + user + b"|" + str(int(exp)).encode(), hashlib.sha256).digest())
        print(("ok" if hmac.compare_digest(want, mac) else "bad") + " " + kind + " " + user.hex() + " " + exp)
)";

TEST(SessionInterop, TokensMintedByPythonVerifyAndOursVerifyInPython) {
  PELMORA_REQUIRE_PYTHON("hmac", "hashlib", "base64");
  const std::string names[] = {"alice", "ünï/+=", "\xfb\xff", "x"};
  // 600 seconds matches neither lifetime: the verifiers must go by the signed expiry and not
  // assume one of their own.
  const std::int64_t expiry = kNow + 600;

  std::string input;
  // Names travel as hex because the script splits its input at whitespace. The order, v1 then p1
  // for each name, is the order in which the replies are read back.
  for (const auto& n : names)
    for (const char* kind : {"v1", "p1"}) input += "mint "s + kind + " " + toHex(n) + " " + std::to_string(expiry) + "\n";
  auto minted = testsupport::runPython(kPythonSession, input, {kSecretHex});
  ASSERT_TRUE(minted) << minted.error().message();
  ASSERT_EQ(minted->status, 0) << minted->err;
  std::istringstream lines(minted->out);
  for (const auto& n : names) {
    std::string session, pending;
    ASSERT_TRUE(std::getline(lines, session) && std::getline(lines, pending));
    EXPECT_EQ(Verify(sessionKey(), session, at(expiry)), n) << session;
    EXPECT_EQ(VerifyPending(sessionKey(), pending, at(expiry)), n) << pending;
    EXPECT_TRUE(Verify(sessionKey(), session, at(expiry + 1)).error().is(ErrExpired));
    EXPECT_TRUE(Verify(sessionKey(), pending, at(expiry)).error().is(ErrInvalid));
  }

  // Second pass, the other way round: the script recomputes the MAC of our tokens and echoes kind,
  // name and expiry, so a wrongly encoded field shows up too.
  input.clear();
  for (const auto& n : names) {
    input += "check " + Mint(sessionKey(), n, at(kNow)) + "\n";
    input += "check " + MintPending(sessionKey(), n, at(kNow)) + "\n";
  }
  auto checked = testsupport::runPython(kPythonSession, input, {kSecretHex});
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_EQ(checked->status, 0) << checked->err;
  // A new stream also clears the position and end-of-input state left by the first reply.
  lines = std::istringstream(checked->out);
  for (const auto& n : names) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "ok v1 " + toHex(n) + " " + std::to_string(kNow + 1200));
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "ok p1 " + toHex(n) + " " + std::to_string(kNow + 300));
  }
}

}  // namespace
}  // namespace pelmora::session
