/*
 * Turns a Value tree into JSON text and lays compact text out over several lines. Compact, Quote
 * and CompactItem each start an empty string and pass it by reference to the write helpers, which
 * append to it and come back to writeValue for whatever is nested. The Html choice travels down
 * the same calls, so keys and strings at every depth are escaped alike. Member order is settled
 * before writing, as a list of pointers that writeMembers prints as given. Indent knows only text,
 * so Indented is Compact plus a second pass.
 */
#include "core/json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/text/utf8.h"

namespace pelmora::json {

// Goes through set() so that entries_ holds each key once; the writers do not look for duplicates.
Object::Object(std::initializer_list<std::pair<std::string, Value>> init) {
  entries_.reserve(init.size());
  for (const auto& [k, v] : init) set(k, v);
}

// A replaced key keeps its position, which is the order a Record prints. Appending may move the
// storage, so a pointer obtained from find() must not be used after a new key is added.
Object& Object::set(std::string key, Value v) {
  if (Value* old = find(key)) {
    *old = std::move(v);
    return *this;
  }
  entries_.emplace_back(std::move(key), std::move(v));
  return *this;
}

const Value* Object::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeString(std::string& out, std::string_view s, Html html) {
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;  // first byte not yet copied
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool htmlSign = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(htmlSign && html == Html::Escape)) {
        i++;
        continue;
      }
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const text::Rune d = text::decodeRune(s.substr(i));
    // The size tells a bad byte from a genuine U+FFFD, which takes three bytes. Only one byte is
    // consumed, so decoding starts again at the very next one.
    if (d.r == text::RuneError && d.size == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Raw U+2028/U+2029 end a line in JavaScript; escape them everywhere.
    if (d.r == 0x2028 || d.r == 0x2029) {
      flush();
      // The two separators differ in the last hex digit alone: 0x2028 & 0xF is 8, 0x2029 & 0xF is
      // 9.
      out += "\\u202";
      out.push_back(kHex[d.r & 0xF]);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  flush();
  out.push_back('"');
}

// Number text of encoding/json: plain decimal, exponent form only for very
// small or very large magnitudes, with "e-07" shortened to "e-7".
void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // Not representable in JSON; the values commands produce never are.
    out += "null";
    return;
  }
  const double a = std::fabs(f);
  // Zero is excluded because it is below 1e-6 and would otherwise get an exponent. The split also
  // bounds the plain form to 21 digits before the point, which is why 64 bytes are enough.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(buf, res.ptr);
  if (exp) {
    const size_t n = t.size();
    // to_chars writes at least two exponent digits. In "1.5e-07" the '0' at n - 2 is erased;
    // "1e-10" has a '1' there and stays. Positive exponents start at 21 here, so they have no
    // leading zero.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
  }
  out += t;
}

template <class Int>
void writeInt(std::string& out, Int v) {
  // The longest results are 20 characters: the largest uint64_t, or the smallest int64_t with its
  // sign.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void writeValue(std::string& out, const Value& v, Html html);

void writeMember(std::string& out, const std::string& key, const Value& v, Html html) {
  writeString(out, key, html);
  out.push_back(':');
  writeValue(out, v, html);
}

using Entry = std::pair<std::string, Value>;

// Keys compare as unsigned bytes (char_traits<char> guarantees that).
std::vector<const Entry*> sortedEntries(const Object& o) {
  // Sorting pointers leaves o in insertion order and copies no values; the result is valid only
  // while o is alive and unchanged.
  std::vector<const Entry*> es;
  es.reserve(o.size());
  for (const auto& e : o.entries()) es.push_back(&e);
  std::sort(es.begin(), es.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  return es;
}

void writeMembers(std::string& out, const std::vector<const Entry*>& es, Html html) {
  out.push_back('{');
  bool first = true;
  for (const Entry* e : es) {
    if (!first) out.push_back(',');
    first = false;
    writeMember(out, e->first, e->second, html);
  }
  out.push_back('}');
}

// Fields and Record share a base but are separate alternatives of the variant, and that alone
// decides whether an object's keys are sorted.
void writeValue(std::string& out, const Value& v, Html html) {
  struct Visitor {
    std::string& out;
    Html html;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const { writeInt(out, i); }
    void operator()(uint64_t u) const { writeInt(out, u); }
    void operator()(Float f) const { writeFloat(out, f.v); }
    void operator()(const std::string& s) const { writeString(out, s, html); }
    void operator()(const Array& a) const {
      out.push_back('[');
      for (size_t i = 0; i < a.size(); i++) {
        if (i) out.push_back(',');
        writeValue(out, a[i], html);
      }
      out.push_back(']');
    }
    void operator()(const Fields& f) const { writeMembers(out, sortedEntries(f), html); }
    void operator()(const Record& r) const {
      std::vector<const Entry*> es;
      es.reserve(r.size());
      for (const auto& e : r.entries()) es.push_back(&e);
      writeMembers(out, es, html);
    }
  };
  std::visit(Visitor{out, html}, v.storage());
}

// The keys CompactItem places by hand. This list must match the names used there, or a key would
// be written twice or dropped.
bool isSpecialKey(std::string_view k) {
  return k == "id" || k == "state" || k == "created_at" || k == "updated_at";
}

}  // namespace

std::string Compact(const Value& v, Html html) {
  std::string out;
  writeValue(out, v, html);
  return out;
}

std::string Quote(std::string_view s, Html html) {
  std::string out;
  out.reserve(s.size() + 2);
  writeString(out, s, html);
  return out;
}

// Collects "id", then the sorted remainder, then the three closing keys; an absent key simply adds
// nothing. This order applies to the top level only, since nested objects go through writeValue.
std::string CompactItem(const Fields& f) {
  std::vector<const Entry*> es;
  es.reserve(f.size());
  for (const auto& e : f.entries())
    if (e.first == "id") es.push_back(&e);
  std::vector<const Entry*> rest;
  for (const auto& e : f.entries())
    if (!isSpecialKey(e.first)) rest.push_back(&e);
  std::sort(rest.begin(), rest.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  es.insert(es.end(), rest.begin(), rest.end());
  for (std::string_view k : {"state", "created_at", "updated_at"})
    for (const auto& e : f.entries())
      if (e.first == k) es.push_back(&e);
  std::string out;
  writeMembers(out, es, Html::Escape);
  return out;
}

// An opening bracket only sets needIndent; the next character outside whitespace decides whether a
// line break follows. For [1,[]] the '1' raises depth and breaks the line, while the inner ']'
// finds the flag still set and closes at once. Brackets must be balanced, as depth is not checked.
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool needIndent = false;  // delayed so that empty containers stay [] and {}
  bool inString = false;
  bool escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (char c : compact) {
    if (inString) {
      out.push_back(c);
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      depth++;
      newline();
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        needIndent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // A flag still set means the container was empty and depth was never raised for it, so it
        // must not be lowered.
        if (needIndent) {
          needIndent = false;
        } else {
          depth--;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Indented(const Value& v, Html html) { return Indent(Compact(v, html)); }

}  // namespace pelmora::json
