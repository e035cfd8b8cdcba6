/*
 * Makes base32 secrets, writes them into an otpauth URI and checks submitted codes. A check
 * divides the clock's seconds into steps, and code turns the secret and a step number into six
 * digits by way of decodeSecret and HMAC-SHA-1. VerifyStep compares the result for the current
 * step and its two neighbours with the trimmed input. No state is kept between calls, so refusing
 * a code that was already used is up to the caller, by means of the returned step.
 */
#include "core/totp/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <span>

namespace pelmora::totp {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kSecretBytes = 20;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string encodeBase32(std::span<const unsigned char> data) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : data) {
    // Old bits may shift out at the top: at most 4 are pending before a byte is added, so the low
    // 12 are what counts.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right: the byte 0xFF gives 31 and then 11100, which
  // is 28, so "74". The 20 bytes of a new secret make exactly 32 symbols and skip this.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// A URL path segment: "/", ";", ",", "?" and the space are escaped with
// every other byte outside the kept set.
std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The colon is kept, so the one between issuer and label shows unescaped in the URI.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')
      out += static_cast<char>(c);
    else
      percent(out, c);
  }
  return out;
}

std::string escapeQueryComponent(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // A literal + is escaped as %2B, which keeps it apart from the + that stands for a space.
    if (unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      percent(out, c);
  }
  return out;
}

// Compares all six bytes whatever their content, so the time taken does not
// tell where a difference lies.
bool sameCode(std::string_view a, std::string_view b) {
  // The loop reads Digits bytes of both texts, so the lengths must be settled first.
  if (a.size() != Digits || b.size() != Digits) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < Digits; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

Result<std::string> GenerateSecret(const secret::RandomSource& random) {
  std::array<unsigned char, kSecretBytes> bytes{};
  // Stops before encoding, or the zero-filled array would become the secret.
  if (auto st = random(bytes); !st) return std::unexpected(st.error());
  return encodeBase32(bytes);
}

std::string ProvisioningURI(std::string_view secret, std::string_view label, std::string_view issuer) {
  std::string fullLabel = std::string(issuer) + ":" + std::string(label);
  // In byte order of the names.
  const std::pair<std::string_view, std::string_view> params[] = {
      {"algorithm", "SHA1"}, {"digits", "6"}, {"issuer", issuer}, {"period", "30"}, {"secret", secret}};
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    query += escapeQueryComponent(name) + "=" + escapeQueryComponent(value);
  }
  return "otpauth://totp/" + escapePathSegment(fullLabel) + "?" + query;
}

Result<std::string> decodeSecret(std::string_view secret) {
  std::string text;
  for (char c : trimSpace(secret)) {
    if (c == ' ') continue;
    text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  size_t symbols = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r') continue;
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return fail("illegal base32 data in the secret");
    // Eight symbols carry 40 bits, five whole bytes; fewer than 8 bits are pending before each
    // symbol, so 32 bits are enough.
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    ++symbols;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Without padding a last group of 1, 3 or 6 symbols cannot end a whole
  // byte: such a text was cut.
  const size_t tail = symbols % 8;
  if (tail == 1 || tail == 3 || tail == 6) return fail("illegal base32 data in the secret: truncated");
  return out;
}

Result<std::string> code(std::string_view secret, int64_t counter) {
  auto key = decodeSecret(secret);
  if (!key) return std::unexpected(key.error());
  std::array<unsigned char, 8> msg{};
  auto c = static_cast<uint64_t>(counter);
  // Filled from the end, since the HMAC message is the counter as eight big-endian bytes: counter
  // 1 is seven zero bytes and then 01.
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<size_t>(i)] = static_cast<unsigned char>(c & 0xff);
    c >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg.data(), msg.size(), mac.data(), &macLen) ||
      macLen != 20)
    return fail("HMAC-SHA-1 failed");
  // The low four bits of the last byte choose where to read. The offset is at most 15, so the four
  // bytes end at index 18 of 20; masking the top bit leaves a 31-bit value.
  const size_t off = mac[19] & 0x0f;
  const uint32_t value = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
                         (static_cast<uint32_t>(mac[off + 2]) << 8) | static_cast<uint32_t>(mac[off + 3]);
  char buf[8];
  // Leading zeros belong to the code: 42 becomes "000042".
  std::snprintf(buf, sizeof buf, "%06u", value % 1000000U);
  return std::string(buf);
}

Match VerifyStep(std::string_view secret, std::string_view submitted, const WallClock& now) {
  submitted = trimSpace(submitted);
  if (submitted.size() != Digits) return {};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  // Whole steps since the epoch: seconds 30 to 59 are all step 1.
  const int64_t t = seconds / StepSeconds;
  for (int64_t offset : {int64_t{0}, int64_t{-1}, int64_t{1}}) {
    auto computed = code(secret, t + offset);
    // The secret is the same for every offset, so one that does not decode ends the check at once.
    if (!computed) return {};
    // Callers must look at ok, because step 0 is also what a failed match reports.
    if (sameCode(*computed, submitted)) return {t + offset, true};
  }
  return {};
}

bool Verify(std::string_view secret, std::string_view submitted, const WallClock& now) {
  return VerifyStep(secret, submitted, now).ok;
}

}  // namespace pelmora::totp
