/*
 * Helpers for reading and writing the text parts of HTTP messages: header fields, lengths, dates,
 * host and port pairs, status phrases and percent-escapes. Headers keeps its fields in one list in
 * insertion order, duplicates included, and matches names through equalFold. The
 * optional-returning parsers refuse malformed text with nullopt rather than giving a partial
 * result. Date parsing recognises one of three layouts, pulls the numbers out with digits and
 * clock, and hands them to fromFields; formatting goes the other way with its own calendar
 * arithmetic.
 */
#include "internal/gateway/http/message.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "internal/net/log.h"

namespace pelmora::gateway::http {

namespace {

// Index 0 must stay Sunday, because formatHttpDate computes its weekday index on that basis;
// dayName checks parsed text against the same table.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Zero-based, as tm_mon expects, and case-sensitive. The -1 for an unknown name is passed on
// unchecked by parseHttpDate and turned into a failure by fromFields.
int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

bool dayName(std::string_view d, bool full) {
  static constexpr const char* kFull[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  for (int i = 0; i < 7; ++i)
    if (d == (full ? kFull[i] : kDays[i])) return true;
  return false;
}

// Digits at s[pos..pos+n), or -1.
int digits(std::string_view s, size_t pos, size_t n) {
  // Checked before any indexing, so a field running past the end gives -1 instead of an
  // out-of-range read. Callers ask for at most four digits, which keeps v far from overflow.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "15:04:05" at s[pos..].
bool clock(std::string_view s, size_t pos, int& h, int& m, int& sec) {
  // The length test must come first, since it guards the two colon reads. A -1 from digits then
  // fails the range checks below, so h, m and sec are meaningful only when this returns true.
  if (pos + 8 > s.size() || s[pos + 2] != ':' || s[pos + 5] != ':') return false;
  h = digits(s, pos, 2);
  m = digits(s, pos + 3, 2);
  sec = digits(s, pos + 6, 2);
  // Second 60 is let through for leap seconds.
  return h >= 0 && h < 24 && m >= 0 && m < 60 && sec >= 0 && sec < 61;
}

std::optional<std::chrono::system_clock::time_point> fromFields(int year, int month, int day, int h, int m,
                                                                int sec) {
  if (month < 0 || day < 1 || day > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, where mktime would apply the local time zone. It also
  // normalises, so 23:59:60 becomes 00:00:00 of the next day.
  std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::optional<int64_t> parseContentLength(std::string_view s) {
  // Eighteen digits at most, leading zeros included: the largest value, 999999999999999999, fits
  // in int64_t, so the loop needs no overflow check.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    // Digits only, so signs, spaces and comma-separated lists are all refused.
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Returns the first match. An absent field and one with an empty value both give an empty string;
// has tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const Field& f : fields_)
    if (equalFold(f.name, name)) return f.value;
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_)
    if (equalFold(f.name, name)) out.push_back(f.value);
  return out;
}

bool Headers::has(std::string_view name) const {
  for (const Field& f : fields_)
    if (equalFold(f.name, name)) return true;
  return false;
}

// The first match keeps its position and the spelling of its name; only its value changes. Without
// a match the field is appended.
void Headers::set(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!equalFold(fields_[i].name, name)) continue;
    fields_[i].value = std::string(value);
    // Drop any later duplicates so the field has exactly one value.
    for (size_t j = fields_.size(); j-- > i + 1;)
      if (equalFold(fields_[j].name, name)) fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(j));
    return;
  }
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.name, name); });
}

// "[::1]:8080" gives "::1" and "8080", and "example.org:80" gives "example.org" and "80". A
// bracketed form with anything else after the bracket, even a lone colon, comes back whole as the
// host with an empty port. The port text is not checked to be numeric.
HostPort splitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string_view::npos) {
      std::string host(addr.substr(1, close - 1));
      std::string_view rest = addr.substr(close + 1);
      if (rest.size() > 1 && rest.front() == ':') return {host, std::string(rest.substr(1))};
      if (rest.empty()) return {host, ""};
    }
    return {std::string(addr), ""};
  }
  size_t colon = addr.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || addr.find(':') != colon) return {std::string(addr), ""};
  return {std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

void logLine(std::string_view line) { net::logLine(line); }

// Codes without an entry give an empty view. The views refer to string literals, so they stay
// valid for the whole run.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

namespace {

// Needs v below 100; a larger value would put a non-digit in at[0].
void twoDigits(char* at, unsigned v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
}

// The 29 bytes of the preferred form for seconds since the epoch, without
// gmtime and printf (days to the civil date as in H. Hinnant's algorithm).
void formatHttpDate(int64_t secs, char out[29]) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 second becomes day -1
  // with 86399 seconds left, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Counts days from 1 March of year 0, so a leap day falls at the end of a counted year. Day 9075
  // (6 November 1994) gives 728543.
  const int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
  // down, keeping doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. In the example era is 4 and doe 144155, giving
  // yoe 394 and doy 250.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and 153 is the length of a five-month run such as March to July.
  // For doy 250, mp is 8, so the day is 250 - 245 + 1 = 6 and the month 11.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;  // 1..12
  // January and February belong to the counted year that began the previous March, hence the added
  // 1.
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  // Clamped to four digits so that twoDigits stays in range and the output keeps its fixed width.
  const unsigned y = static_cast<unsigned>(year < 0 ? 0 : year > 9999 ? 9999 : year);
  std::memcpy(out, kDays[wday], 3);
  out[3] = ',';
  out[4] = ' ';
  twoDigits(out + 5, day);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths[month - 1], 3);
  out[11] = ' ';
  twoDigits(out + 12, y / 100);
  twoDigits(out + 14, y % 100);
  out[16] = ' ';
  twoDigits(out + 17, static_cast<unsigned>(rem / 3600));
  out[19] = ':';
  twoDigits(out + 20, static_cast<unsigned>(rem / 60 % 60));
  out[22] = ':';
  twoDigits(out + 23, static_cast<unsigned>(rem % 60));
  std::memcpy(out + 25, " GMT", 4);
}

}  // namespace

std::string httpDate(std::chrono::system_clock::time_point t) {
  char buf[29];
  // floor rather than a truncating cast, so half a second before the epoch formats as 23:59:59 and
  // not as midnight.
  formatHttpDate(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(), buf);
  // The length is passed explicitly because buf has no terminating NUL.
  return std::string(buf, sizeof buf);
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s) {
  int h = 0, m = 0, sec = 0;
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && dayName(s.substr(0, 3), false) && s[7] == ' ' &&
      s[11] == ' ' && s[16] == ' ' && s[25] == ' ' && s.substr(26) == "GMT") {
    int day = digits(s, 5, 2), year = digits(s, 12, 4);
    if (day < 0 || year < 0 || !clock(s, 17, h, m, sec)) return std::nullopt;
    return fromFields(year, monthIndex(s.substr(8, 3)), day, h, m, sec);
  }
  // Sunday, 06-Nov-94 08:49:37 GMT
  if (size_t comma = s.find(", "); comma != std::string_view::npos && dayName(s.substr(0, comma), true)) {
    // The length check comes before the fixed offsets are read. The weekday name varies in length,
    // so offsets count from after the comma.
    std::string_view r = s.substr(comma + 2);
    if (r.size() != 22 || r[2] != '-' || r[6] != '-' || r[9] != ' ' || r[18] != ' ' || r.substr(19) != "GMT")
      return std::nullopt;
    int day = digits(r, 0, 2), yy = digits(r, 7, 2);
    if (day < 0 || yy < 0 || !clock(r, 10, h, m, sec)) return std::nullopt;
    // Two-digit years as the usual convention reads them: 69-99 are 19xx.
    return fromFields(yy >= 69 ? 1900 + yy : 2000 + yy, monthIndex(r.substr(3, 3)), day, h, m, sec);
  }
  // Sun Nov  6 08:49:37 1994
  if (s.size() == 24 && s[3] == ' ' && dayName(s.substr(0, 3), false) && s[7] == ' ' && s[10] == ' ' &&
      s[19] == ' ') {
    // A one-digit day is padded with a space in this layout, so only the second column is read
    // then.
    int day = s[8] == ' ' ? digits(s, 9, 1) : digits(s, 8, 2);
    int year = digits(s, 20, 4);
    if (day < 0 || year < 0 || !clock(s, 11, h, m, sec)) return std::nullopt;
    return fromFields(year, monthIndex(s.substr(4, 3)), day, h, m, sec);
  }
  return std::nullopt;
}

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Makes a single pass, so "%2541" becomes "%41" and is not decoded again. '+' is left as it is,
// and "%00" yields a NUL byte inside the string.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must exist: "%4" fails, while in "%41" the last index is 2 and passes.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Accepts a non-empty name of visible ASCII without the separators listed below. Spaces, control
// characters such as CR and LF, DEL and bytes from 128 up are refused.
bool validFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (char ch : n) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c >= 127) return false;
    switch (c) {
      case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
      case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace pelmora::gateway::http
