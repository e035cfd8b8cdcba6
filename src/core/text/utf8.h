// UTF-8 as Go reads it: a byte that does not start a valid encoding (bad
// lead byte, truncated sequence, overlong form, surrogate, past U+10FFFF)
// decodes as U+FFFD with width 1, so each such byte counts on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmora::text {

inline constexpr char32_t RuneError = 0xFFFD;

struct Rune {
  char32_t r;   // RuneError for an invalid byte
  size_t size;  // bytes taken: 1 for an invalid byte, 0 only for empty input
};

// The first character of s (Go's utf8.DecodeRuneInString).
Rune decodeRune(std::string_view s);

// Appends the UTF-8 encoding of r (U+FFFD for a surrogate or past U+10FFFF).
void appendRune(std::string& out, char32_t r);

bool validUtf8(std::string_view s);

// Number of characters, an invalid byte counting as one.
size_t runeCount(std::string_view s);

// s with every invalid byte replaced by U+FFFD (one per byte, as Go's
// string([]rune(s)) does).
std::string sanitizeUtf8(std::string_view s);

// The longest prefix of s of at most n bytes that does not end inside a
// character; invalid bytes are single characters here.
std::string cutUtf8(std::string_view s, size_t n);

}  // namespace pelmora::text
