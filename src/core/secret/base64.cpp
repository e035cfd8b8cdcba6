/*
 * Converts bytes to Base64 text and back in two variants that share one encoder and one decoder,
 * told apart only by an alphabet and a padding flag. Decoding looks each character up in a table
 * derived from the same alphabet string the encoder indexes, so the two directions cannot drift
 * apart. Text that breaks a rule gives nullopt, never a partial result.
 */
#include "core/secret/base64.h"

#include <array>
#include <cstdint>

namespace pelmora::secret {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Going through uint8_t matters where char is signed: 0xfb would otherwise widen to 0xfffffffb
    // and overwrite the bits of its neighbours.
    std::uint32_t v = (std::uint32_t(std::uint8_t(data[i])) << 16) |
                      (std::uint32_t(std::uint8_t(data[i + 1])) << 8) | std::uint8_t(data[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, and the missing low bits stay zero. "f" is 0x66, so v is 0x660000 and
  // the characters are 25 and 32, "Zg".
  std::uint32_t v = std::uint32_t(std::uint8_t(data[i])) << 16;
  if (rest == 2) v |= std::uint32_t(std::uint8_t(data[i + 1])) << 8;
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::array<std::int8_t, 256> reverseOf(std::string_view alphabet) {
  std::array<std::int8_t, 256> rev{};
  rev.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) rev[std::uint8_t(alphabet[i])] = std::int8_t(i);
  return rev;
}

std::optional<std::string> decode(std::string_view text, const std::array<std::int8_t, 256>& rev, bool pad) {
  if (pad) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two signs are stripped. In "Z===" one stays behind and fails the table lookup below,
    // as "=" is in neither alphabet.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    text.remove_suffix(padding);
  }
  // A lone character carries only 6 bits: never a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // Only the low `bits` bits of acc are still unread, 12 at the most; older ones shift out of the
  // unsigned value harmlessly.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::int8_t v = rev[std::uint8_t(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  // Leftover bits of the last character must be zero, so every byte string
  // has exactly one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Built on the first call and shared afterwards; the language makes that initialisation
// thread-safe.
const std::array<std::int8_t, 256>& stdReverse() {
  static const auto rev = reverseOf(kStd);
  return rev;
}

const std::array<std::int8_t, 256>& urlReverse() {
  static const auto rev = reverseOf(kURL);
  return rev;
}

}  // namespace

std::string EncodeStdBase64(std::string_view data) { return encode(data, kStd, true); }
std::optional<std::string> DecodeStdBase64(std::string_view text) { return decode(text, stdReverse(), true); }

std::string EncodeRawURLBase64(std::string_view data) { return encode(data, kURL, false); }
std::optional<std::string> DecodeRawURLBase64(std::string_view text) { return decode(text, urlReverse(), false); }

}  // namespace pelmora::secret
