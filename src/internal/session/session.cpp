/*
 * Makes and checks signed tokens of the form version.username.expiry.mac, with the username and
 * the MAC in unpadded URL-safe base64. Key derives the signing key from the installation's secret,
 * and the same derived key has to be given to minting and verifying. Sessions and pending
 * second-factor logins share one implementation and differ only in their Kind. Nothing is stored,
 * so a token stays valid until its expiry or until the key changes.
 */
#include "internal/session/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <vector>

#include "core/secret/base64.h"
#include "core/text/ascii.h"

namespace pelmora::session {

namespace {

// Fixed for the life of the installation: changing it invalidates every
// outstanding token.
constexpr std::string_view kKeyLabel = "pelmora-session-v1";
// Stops the build when an edit adds or loses a character of the label.
static_assert(kKeyLabel.size() == 18);

struct Kind {
  std::string_view version;
  std::string_view macPrefix;
  std::chrono::seconds lifetime;
};

// The two kinds differ both in the visible version and in the MAC's prefix, so a pending token is
// refused as a session even if its first part is rewritten to v1.
constexpr Kind kSession{"v1", "v1|", kSessionLifetime};
constexpr Kind kPending{"p1", "pending2fa|", kPendingLifetime};

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kNoKey = 0;
  // An empty view may carry a null pointer, so a real address goes with the zero length.
  const void* keyBytes = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  // Whole seconds, rounded down also before 1970.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// For a session of alice expiring at 1700000000 the text is "v1|alice|1700000000". A bar inside
// the username causes no ambiguity, because the expiry is what follows the last one.
std::string macText(const Kind& kind, std::string_view username, std::int64_t expiry) {
  std::string text(kind.macPrefix);
  text += username;
  text += '|';
  text += std::to_string(expiry);
  return text;
}

std::string encodedMac(std::string_view key, const Kind& kind, std::string_view username, std::int64_t expiry) {
  return secret::EncodeRawURLBase64(hmacSha256(key, macText(kind, username, expiry)));
}

// A signed decimal as a 64-bit integer: an optional "+" or "-", then at least
// one digit (leading zeros allowed), nothing else.
bool parseInt64(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto parsed = text::parseUnsigned<std::uint64_t>(s);
  if (!parsed) return false;
  std::uint64_t magnitude = *parsed;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // The negative range reaches one further than the positive: 9223372036854775808 is valid only
    // with a minus sign, and is assigned directly because its positive form does not fit in int64.
    if (magnitude > kMaxPositive + 1) return false;
    out = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

// Empty parts are kept, so "a..b" gives three and an empty string gives one. The views point into
// the caller's text.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

std::string mint(const Kind& kind, std::string_view key, std::string_view username,
                 std::chrono::system_clock::time_point now) {
  std::int64_t expiry = unixSeconds(now) + kind.lifetime.count();
  std::string token(kind.version);
  token += '.';
  // The encoding's alphabet has no dot, so whatever the username contains, the token splits into
  // exactly four parts.
  token += secret::EncodeRawURLBase64(username);
  token += '.';
  token += std::to_string(expiry);
  token += '.';
  token += encodedMac(key, kind, username, expiry);
  return token;
}

Result<std::string> verify(const Kind& kind, std::string_view key, std::string_view token,
                           std::chrono::system_clock::time_point now) {
  auto invalid = [] { return fail(Error(ErrInvalid)); };
  auto parts = splitDots(token);
  if (parts.size() != 4 || parts[0] != kind.version) return invalid();
  auto username = secret::DecodeRawURLBase64(parts[1]);
  if (!username) return invalid();
  std::int64_t expiry = 0;
  if (!parseInt64(parts[2], expiry)) return invalid();
  // The MAC covers the number, not its spelling.
  std::string want = encodedMac(key, kind, *username, expiry);
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not reveal how many leading characters matched.
  if (want.size() != parts[3].size() || CRYPTO_memcmp(want.data(), parts[3].data(), want.size()) != 0)
    return invalid();
  // Tested only after the MAC, so ErrExpired is reported just for tokens that were really issued.
  // The expiry second itself still counts as valid.
  if (expiry < unixSeconds(now)) return fail(Error(ErrExpired));
  return std::move(*username);
}

}  // namespace

// The secret is the HMAC key and the label the message; the result is 32 raw bytes, not text.
std::string Key(std::string_view secretKey) { return hmacSha256(secretKey, kKeyLabel); }

std::string Mint(std::string_view key, std::string_view username, std::chrono::system_clock::time_point now) {
  return mint(kSession, key, username, now);
}

Result<std::string> Verify(std::string_view key, std::string_view token, std::chrono::system_clock::time_point now) {
  return verify(kSession, key, token, now);
}

std::string MintPending(std::string_view key, std::string_view username, std::chrono::system_clock::time_point now) {
  return mint(kPending, key, username, now);
}

Result<std::string> VerifyPending(std::string_view key, std::string_view token,
                                  std::chrono::system_clock::time_point now) {
  return verify(kPending, key, token, now);
}

}  // namespace pelmora::session
