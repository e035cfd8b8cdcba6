/*
 * Turns a queued JSON payload into the texts of a delivery, and cleans failure texts for storing.
 * decodePayload yields the event and the parameters in the shape that getQuery, postBody and
 * composeMessage take. getQuery and composeMessage write values through paramText, while postBody
 * leaves them to json::Compact, so the same number can look different in a query and in a body.
 * composeMessage mixes CR LF and bare LF line ends, which smtpData makes uniform for the wire. The
 * functions keep no state between calls.
 */
#include "internal/webhook/format.h"

#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/text/go.h"
#include "core/text/utf8.h"

namespace pelmora::webhook {

namespace {

// Copies the parsed tree recursively. Integers become json::Float too, and that decides their
// later text: 1048576 reaches the Float branch of paramText and gives 1.048576e+06, where the
// int64_t branch would give 1048576. Beyond 2^53 a double no longer holds each integer exactly.
json::Value fromNlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return json::Float{j.get<double>()};
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::array: {
      json::Array a;
      for (const auto& e : j) a.push_back(fromNlohmann(e));
      return a;
    }
    case nlohmann::json::value_t::object: {
      json::Fields f;
      for (const auto& [k, v] : j.items()) f.set(k, fromNlohmann(v));
      return f;
    }
    default:
      return nullptr;
  }
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's QueryUnescape: "+" is a space, %XX a byte; a bad escape fails.
std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" has size 3
      // and goes on.
      if (i + 2 >= s.size()) return std::nullopt;
      const int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      // "%3A" gives 3 * 16 + 10 = 58, the colon.
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Swaps byte for byte, so the length stays and CR LF becomes two spaces. Bytes from 0x80 up are
// kept, which leaves UTF-8 characters whole.
std::string controlsToSpaces(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

}  // namespace

Result<Payload> decodePayload(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return fail("decoding the payload: the payload is not a JSON object");
    Payload p;
    // A missing or null "event" is no failure and leaves the text empty; "params" is handled alike
    // below.
    if (auto it = j.find("event"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return fail("decoding the payload: \"event\" is not a text");
      p.event = it->get<std::string>();
    }
    if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return fail("decoding the payload: \"params\" is not an object");
      p.params = fromNlohmann(*it).as<json::Fields>();
    }
    return p;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("decoding the payload: ") + e.what());
  }
}

std::string paramText(const json::Value& v) {
  struct {
    std::string operator()(std::nullptr_t) const { return "<nil>"; }
    std::string operator()(bool b) const { return text::boolText(b); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(json::Float f) const { return text::formatFloat(f.v); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const json::Array& a) const {
      std::string out = "[";
      for (size_t i = 0; i < a.size(); i++) {
        if (i) out.push_back(' ');
        out += paramText(a[i]);
      }
      return out + "]";
    }
    // Go's %v of a map: keys sorted.
    std::string operator()(const json::Object& o) const {
      // The std::map supplies the key order: {"b":1,"a":[2,3]} becomes map[a:[2 3] b:1].
      std::map<std::string, const json::Value*> sorted;
      for (const auto& [k, val] : o.entries()) sorted[k] = &val;
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, val] : sorted) {
        if (!first) out.push_back(' ');
        first = false;
        out += k + ":" + paramText(*val);
      }
      return out + "]";
    }
    // The cast selects the Object overload. Without it the call would pick this same overload
    // again and never end.
    std::string operator()(const json::Fields& f) const { return (*this)(static_cast<const json::Object&>(f)); }
    std::string operator()(const json::Record& r) const { return (*this)(static_cast<const json::Object&>(r)); }
  } visit;
  return std::visit(visit, v.storage());
}

std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that the byte 0xC3 gives the indexes 12 and 3 ("%C3"); a signed char could be
  // negative here.
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string getQuery(std::string_view rawQuery, std::string_view event, const json::Fields& params) {
  // Go's ParseQuery: pairs split at "&", a pair with ";" or a bad escape is
  // dropped, a name keeps every value it was given.
  std::map<std::string, std::vector<std::string>> values;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = formUnescape(pair.substr(0, eq));
    // A name without "=" gets an empty value, so "flag" comes out as "flag=". Only the first "="
    // splits: "a=b=c" has the value "b=c".
    auto val = formUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !val) continue;
    values[*key].push_back(*val);
  }
  // These assignments replace the whole list of a name, unlike the push_back above, so they have
  // to come after the URL's own pairs are read.
  values["event"] = {std::string(event)};
  for (const auto& [k, v] : params.entries()) values[k] = {paramText(v)};

  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += formEscape(k) + "=" + formEscape(v);
    }
  }
  return out;
}

std::string postBody(std::string_view event, const json::Fields& params) {
  return json::Compact(json::Fields{{"event", std::string(event)}, {"params", params}});
}

std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The flag looks at the previous character only, so a digit ends the upper case as a letter
    // does: "x--a9b" becomes "X--A9b".
    upper = c == '-';
  }
  return out;
}

std::string composeMessage(std::string_view to, std::string_view from, std::string_view event,
                           const json::Fields& params) {
  const std::string ev = controlsToSpaces(event);
  std::string msg = "To: " + std::string(to) + "\r\nFrom: " + std::string(from) +
                    "\r\nSubject: [pelmora] " + ev +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  // The empty line before this ended the header block. Body lines end in a bare LF, which smtpData
  // later turns into CR LF.
  msg += "Event: " + ev + "\n\n";
  std::map<std::string, const json::Value*> sorted;
  for (const auto& [k, v] : params.entries()) sorted[k] = &v;
  for (const auto& [k, v] : sorted) {
    std::string value = paramText(*v);
    for (char& c : value)
      if (c == '\r' || c == '\n') c = ' ';
    msg += controlsToSpaces(k) + ": " + value + "\n";
  }
  return msg;
}

std::string smtpData(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 16 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); i++) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      // CR LF counts as one line end; without this step the LF would add an empty line.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') i++;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = false;
  }
  // The closing "." needs a line of its own, so an unfinished last line is ended first. An empty
  // message is still at a line start and gives just ".\r\n".
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

std::string storedError(std::string_view t) {
  // The cut comes last because U+FFFD takes 3 bytes where the bad byte took one; a text cut first
  // could grow past 500 again.
  std::string clean = text::sanitizeUtf8(t);
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text::cutUtf8(clean, 500);
}

}  // namespace pelmora::webhook
