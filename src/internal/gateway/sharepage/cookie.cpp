/*
 * Issues and checks the value that keeps a password-protected link unlocked, holding no state on
 * the server. Issuing picks an expiry and signs it with the link's id; checking reads the expiry
 * back out of the value, signs it again and compares the whole text. Both go through the same
 * signing step, so a change to its format ends the cookies already given.
 */
#include "internal/gateway/sharepage/cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "internal/gateway/http/message.h"

namespace pelmora::gateway::sharepage {

namespace {

std::optional<int64_t> parseInt64(std::string_view s) {
  // from_chars takes a minus sign but no plus, so one plus is dropped first.
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters fail the parse: "12x" gives nothing, not 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string cookieName(std::string_view linkId) { return "pelmora_share_" + std::string(linkId.substr(0, 8)); }

std::string sign(std::string_view key, std::string_view linkId, int64_t expiry) {
  const std::string exp = std::to_string(expiry);
  const std::string msg = "share:" + std::string(linkId) + ":" + exp;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = exp + ".";
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

bool cookieValueValid(std::string_view key, std::string_view linkId, std::string_view value,
                      std::chrono::system_clock::time_point now) {
  size_t dot = value.find('.');
  if (dot == std::string_view::npos) return false;
  auto expiry = parseInt64(value.substr(0, dot));
  if (!expiry) return false;
  const int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (*expiry < nowSec) return false;
  // Built from the parsed number, so only its plain decimal spelling can match: "+8200" or "08200"
  // parses but differs from "8200" here.
  const std::string want = sign(key, linkId, *expiry);
  // CRYPTO_memcmp reads want.size() bytes from both sides, so the lengths must agree first.
  if (want.size() != value.size()) return false;
  return CRYPTO_memcmp(want.data(), value.data(), want.size()) == 0;
}

std::string unlockCookie(std::string_view key, std::string_view linkId, std::string_view token,
                         std::chrono::system_clock::time_point now) {
  // Rounded down to whole seconds so the signed expiry and Expires name the same moment: 1000.9
  // gives 8200.
  const auto expiry = std::chrono::floor<std::chrono::seconds>(now) + UnlockLifetime;
  const int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  return cookieName(linkId) + "=" + sign(key, linkId, exp) + "; Path=/s/" + std::string(token) +
         "; Expires=" + http::httpDate(expiry) + "; Secure; HttpOnly; SameSite=Strict";
}

}  // namespace pelmora::gateway::sharepage
