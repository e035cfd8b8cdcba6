/*
 * Turns runes, strings, floats, durations and times into the text used in messages, and reads RFC
 * 3339 times back. The quoting functions decode UTF-8 one rune at a time and share appendEscape
 * for what is not printable. Durations are formatted with integer arithmetic, fracText splitting
 * off the fraction and leaving the whole units behind. The functions keep no state between calls,
 * though rfc3339Local depends on the process's time zone.
 */
#include "core/text/go.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace pelmora::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly that many digits, highest first, padding with zeros and dropping higher bits:
// 0xE9 with 4 digits gives "00e9".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out.push_back(kHex[(v >> s) & 0xF]);
}

// The fraction of v / 10^prec as ".123" without trailing zeros (nothing when
// it is zero), and v / 10^prec.
std::string fracText(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = v % 10;
    // Digits come out lowest first, so zeros are skipped until the first non-zero one and kept
    // from then on. With v = 1050 and prec = 3 the digits 0, 5, 0 give ".05" and leave v at 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

// The escape of a rune that is not printable: \a \b \f \n \r \t \v, other
// controls and DEL as \xNN, the rest as \uNNNN or \UNNNNNNNN.
void appendEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // Controls with a letter of their own have already returned above, so a newline never becomes
  // \x0a, while 0x01 becomes \x01.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

// Only the single quote and the backslash need a backslash here; a double quote stays bare, the
// reverse of quote.
std::string quoteRune(char32_t r) {
  std::string out = "'";
  if (r == '\'' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
  } else if (isPrint(r)) {
    appendRune(out, r);
  } else {
    appendEscape(out, r);
  }
  out.push_back('\'');
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const Rune d = decodeRune(s);
    const char32_t r = d.r;
    // The size separates a broken byte from a genuine U+FFFD in the text, which takes three bytes
    // and goes on to the branches below.
    if (r == RuneError && d.size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(0, d.size));
    } else {
      appendEscape(out, r);
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest digits in exponent form tell the decimal exponent; C++ and
  // Go agree on this form ("1.048576e+06", two exponent digits at least).
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // A view into buf, so the exponent has to be read, and the text copied if it is returned, before
  // buf is reused for the fixed form.
  std::string_view t(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = t.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so only "+" is stepped over: "1e+06" is read from
  // "06", "1e-05" from "-05".
  std::from_chars(t.data() + e + (t[e + 1] == '+' ? 2 : 1), t.data() + t.size(), exp);
  if (v == 0) exp = 0;
  // 100000 has exponent 5 and prints in full; 1000000 has exponent 6 and stays "1e+06".
  if (exp < -4 || exp >= 6) return std::string(t);
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  using std::chrono::nanoseconds;
  const int64_t dn = d.count(), mn = m.count();
  if (mn <= 0) return d;
  // Doubles in unsigned arithmetic, as twice a remainder may not fit in int64_t.
  auto lessThanHalf = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  // The remainder takes the sign of dn, so the negative branch flips it. For -1500 rounded to
  // 1000, r becomes 500, which is not less than half, and the result is -1500 - 1000 + 500 =
  // -2000.
  int64_t r = dn % mn;
  if (dn < 0) {
    r = -r;
    if (lessThanHalf(r, mn)) return nanoseconds(dn + r);
    if (dn >= std::numeric_limits<int64_t>::min() + mn - r) return nanoseconds(dn - mn + r);
    return nanoseconds(std::numeric_limits<int64_t>::min());
  }
  if (lessThanHalf(r, mn)) return nanoseconds(dn - r);
  if (dn <= std::numeric_limits<int64_t>::max() - (mn - r)) return nanoseconds(dn + mn - r);
  return nanoseconds(std::numeric_limits<int64_t>::max());
}

std::string durationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Through unsigned so that the most negative value negates correctly.
  uint64_t u = neg ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    // Zero is always shown in seconds, not in the smallest unit.
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1'000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\u00B5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // fracText also divides u down to whole units, so it must run before u is printed: 1500 gives
    // ".5" and leaves 1, for "1.5" microseconds.
    const std::string frac = fracText(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // Leaves whole seconds in u, then builds the text from the right. 3605 seconds gives "5s",
    // then "0m5s" from 60 minutes, then "1h0m5s"; zero minutes are kept once there are hours.
    const std::string frac = fracText(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floors instead of truncating toward zero, so half a second before 1970 becomes 23:59:59 of the
  // previous day and the time within the day is never negative.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const time_t secs = system_clock::to_time_t(floor<seconds>(t));
  std::tm tm{};
  // localtime_r fails when the year does not fit in tm; the time is then given in UTC.
  if (::localtime_r(&secs, &tm) == nullptr) return rfc3339(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // Splits the magnitude and writes the sign separately: an offset of -5400 seconds gives 1 hour
  // and 30 minutes, printed as "-01:30".
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s) {
  using namespace std::chrono;
  // Reads exactly n digits, with no sign or blank, and checks the length first, so short input
  // ends in an empty result.
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  auto at = [&](size_t pos, char c) { return pos < s.size() && s[pos] == c; };
  int y, mo, d, h, mi, sec;
  if (!num(0, 4, y) || !at(4, '-') || !num(5, 2, mo) || !at(7, '-') || !num(8, 2, d) || !at(10, 'T') ||
      !num(11, 2, h) || !at(13, ':') || !num(14, 2, mi) || !at(16, ':') || !num(17, 2, sec))
    return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  // A separator without a digit after it is not consumed, and the zone check below then refuses
  // the text.
  if ((at(pos, '.') || at(pos, ',')) && pos + 1 < s.size() && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    pos++;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, not rounded. Shorter fractions are padded
      // below, so ".5" becomes 500000000.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        digits++;
      }
      pos++;
    }
    for (; digits < 9; digits++) nanos *= 10;
  }
  int offset = 0;  // seconds east of UTC
  // UTC keeps the offset at zero. Either zone form must end exactly at the end of s, which refuses
  // trailing text.
  if (at(pos, 'Z') && pos + 1 == s.size()) {
  } else if ((at(pos, '+') || at(pos, '-')) && pos + 6 == s.size() && at(pos + 3, ':')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years, so 29 February 2023 is refused before the date is
  // converted to days.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // The offset is east of UTC and is subtracted: 10:00:00+02:00 is 08:00:00 UTC.
  const auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - seconds{offset};
  return time_point_cast<system_clock::duration>(tp + nanoseconds{nanos});
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // U+200B, the zero width space, lies just past this range and does not count as white space.
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const Rune d = decodeRune(s.substr(begin));
    // A broken byte decodes to RuneError, which is not white space, so trimming stops there and
    // keeps it.
    if (!isSpace(d.r)) break;
    begin += d.size;
  }
  // Walk forward from there, remembering where the last non-space character
  // ended, since UTF-8 is awkward to decode backwards.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    const Rune d = decodeRune(s.substr(i));
    i += d.size;
    // For "a b " end moves to 1, then 3, and the last blank leaves it there. If s is all white
    // space the loop never runs and the result is empty.
    if (!isSpace(d.r)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace pelmora::text
