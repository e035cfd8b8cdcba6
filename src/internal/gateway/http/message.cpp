#include "internal/gateway/http/message.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "internal/gateway/net/log.h"

namespace pelmora::gateway::http {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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
  if (pos + 8 > s.size() || s[pos + 2] != ':' || s[pos + 5] != ':') return false;
  h = digits(s, pos, 2);
  m = digits(s, pos + 3, 2);
  sec = digits(s, pos + 6, 2);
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
  std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::optional<int64_t> parseContentLength(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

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

std::string httpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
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

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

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
