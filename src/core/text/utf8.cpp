/*
 * Walks UTF-8 text one character at a time, with decodeRune as the single judge of what is valid.
 * The other readers loop by dropping the size it returns, which is at least 1 for non-empty input,
 * so they end. An invalid byte is recognised by RuneError together with size 1, since a real
 * U+FFFD takes three bytes.
 */
#include "core/text/utf8.h"

namespace pelmora::text {

Rune decodeRune(std::string_view s) {
  if (s.empty()) return {RuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Lead byte decides the length and the allowed range of the second byte,
  // which is what rules out overlong forms, surrogates and > U+10FFFF.
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r = 0;
  // 0xC0 and 0xC1 are left out because they could encode nothing but ASCII in two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {RuneError, 1};
  }
  if (s.size() < n) return {RuneError, 1};
  for (size_t i = 1; i < n; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    // Width 1 even when later bytes matched, so the caller decodes those again on their own.
    if (b < l || b > h) return {RuneError, 1};
    // Six bits per continuation byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

void appendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = RuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const Rune d = decodeRune(s);
    if (d.r == RuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeRune(s).size);
    n++;
  }
  return n;
}

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  // A first estimate: an invalid byte grows from one byte to three.
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune d = decodeRune(s);
    if (d.r == RuneError && d.size == 1)
      appendRune(out, RuneError);
    else
      out.append(s.substr(0, d.size));
    s.remove_prefix(d.size);
  }
  return out;
}

std::string cutUtf8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t i = 0;
  while (i < s.size()) {
    const size_t w = decodeRune(s.substr(i)).size;
    if (i + w > n) break;
    i += w;
  }
  return std::string(s.substr(0, i));
}

}  // namespace pelmora::text
