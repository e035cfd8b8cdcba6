// Text forms the system's messages share: they follow Go's formatting
// (%q, %v of booleans, lists and floats, durations, RFC 3339 times), so each
// has one implementation here.
#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/utf8.h"

namespace pelmora::text {

// %q: Go's strconv.Quote. Double quotes; \" \\ \a \b \f \n \r \t \v;
// other controls and DEL as \xNN; other non-printable characters as \uNNNN or
// \UNNNNNNNN; each invalid UTF-8 byte as \xNN; printable characters as they are.
std::string quote(std::string_view s);

// %q of a rune: Go's strconv.QuoteRune for a valid code point. Single
// quotes; \' \\ and, for what is not printable, the escapes of quote.
std::string quoteRune(char32_t r);

// Go's strconv.IsPrint: categories L, M, N, P, S and the ASCII space.
bool isPrint(char32_t r);

// %v of a bool.
inline std::string boolText(bool b) { return b ? "true" : "false"; }

// %v of a float64 (strconv 'g' with the shortest digits): plain for decimal
// exponents -4..5, else exponent form: 10240, 0.5, 1e+06, 1.048576e+06, 1e-05.
std::string formatFloat(double v);

// %v of one list element.
inline std::string valueText(const std::string& s) { return s; }
inline std::string valueText(std::string_view s) { return std::string(s); }
inline std::string valueText(const char* s) { return s; }
inline std::string valueText(bool b) { return boolText(b); }
inline std::string valueText(double d) { return formatFloat(d); }
template <std::integral I>
requires(!std::same_as<I, bool>) std::string valueText(I i) { return std::to_string(i); }

// %v (and %s) of a slice: "[a b]", "[]" when empty.
template <class T>
std::string listText(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out.push_back(' ');
    out += valueText(items[i]);
  }
  out.push_back(']');
  return out;
}

// Go's Duration.Round: to the nearest multiple of m, halves away from zero;
// m <= 0 leaves d unchanged.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

// Go's Duration.String: "1h0m5s", "1m23s", "45s", "0s", "1.5s", "250ms", "3µs".
// Round first (roundDuration(d, 1s)) where a message wants whole seconds.
std::string durationText(std::chrono::nanoseconds d);

// RFC 3339 in UTC with whole seconds and "Z": "2024-03-05T07:08:09Z"
// (fractions are dropped, as Go's time.RFC3339 layout does).
std::string rfc3339(std::chrono::system_clock::time_point t);

// RFC 3339 in the process's local zone (TZ) with whole seconds: the offset as
// "+01:00", or "Z" when it is zero, as Go writes a local time.
std::string rfc3339Local(std::chrono::system_clock::time_point t);

// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction ("." or "," and digits,
// kept to the nanosecond), then "Z" or "+HH:MM"/"-HH:MM", as Go's
// time.Parse(time.RFC3339, s) accepts it; ranges are checked (no 24:00, no
// second 60, no 31 April). Empty when s is not such a time.
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s);

// Go's strings.TrimSpace: drops leading and trailing Unicode white space
// (ASCII \t \n \v \f \r and space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string trimSpace(std::string_view s);

// Go's unicode.IsSpace.
bool isSpace(char32_t r);

}  // namespace pelmora::text
