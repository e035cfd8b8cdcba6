// ASCII text as the wire formats read it: header names, tokens, methods,
// numbers in headers and query strings.
//
// None of these look at the locale (std::tolower and std::isspace do, and a
// server's locale must not change how a request is read). Bytes past 0x7F
// are never letters, spaces or digits here, so UTF-8 passes through as is.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pelmora::text {

constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// s with 'A'-'Z' turned into 'a'-'z'; every other byte unchanged.
inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool isSpaceASCII(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// s without the ASCII white space at either end.
constexpr std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && isSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceASCII(s.back())) s.remove_suffix(1);
  return s;
}

// Equal when ASCII letters are compared without regard to case ("Content-Type"
// and "content-type"); other bytes must match exactly.
constexpr bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

constexpr bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// A character of an HTTP token (RFC 9110 tchar): letters, digits and
// !#$%&'*+-.^_`|~.
constexpr bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// A non-empty run of token characters (a method, a header name, ...).
constexpr bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// A decimal number that is the whole of s: one or more digits, nothing else
// (no sign, no blanks, no "0x"); nothing when it does not fit in T. Leading
// zeros are allowed ("007" is 7), as Content-Length and Range allow them.
template <std::unsigned_integral T>
std::optional<T> parseUnsigned(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace pelmora::text
