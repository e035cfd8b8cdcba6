/*
 * Reads a request's JSON body in one forward pass over the text, without building a tree. One
 * cursor, i_, is shared by all the steps: each moves it past what it accepted, and a failed step
 * ends the whole parse, so nothing has to be rewound after a failure. The walk over the top object
 * decodes known keys into their fields and sends the values of other keys through a recursive
 * check that stores nothing. The text is only viewed and must stay alive during the call; the Body
 * owns its strings.
 */
#include "internal/gateway/rest/body.h"

#include <cstdint>
#include <algorithm>
#include <cstring>

namespace pelmora::gateway::rest {

namespace {

// Deeper nesting than any client sends is refused rather than recursed into.
constexpr int kMaxDepth = 512;

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::optional<Body> body() {
    Body b;
    blanks();
    if (i_ == s_.size()) return b;
    if (literal("null")) return b;
    if (!eat('{')) return std::nullopt;
    blanks();
    // The empty object is settled before the loop, so a brace after a comma is no way out:
    // {"a":1,} fails at the missing key.
    if (eat('}')) return b;
    for (;;) {
      blanks();
      std::string key;
      if (!eat('"') || !string(&key)) return std::nullopt;
      blanks();
      if (!eat(':')) return std::nullopt;
      blanks();
      if (!member(b, key)) return std::nullopt;
      blanks();
      if (eat(',')) continue;
      if (eat('}')) return b;
      return std::nullopt;
    }
  }

 private:
  // At most one of text and flag is set, which fixes the type the value must have; with neither,
  // the key is unknown.
  bool member(Body& b, const std::string& key) {
    std::string* text = key == "action" ? &b.action : key == "content_base64" ? &b.content : key == "to" ? &b.to : nullptr;
    std::optional<bool>* flag = key == "overwrite"   ? &b.overwrite
                                : key == "recursive" ? &b.recursive
                                : key == "parents"   ? &b.parents
                                                     : nullptr;
    // Nested objects go this way too, so an "action" inside {"other":{...}} never reaches the
    // Body.
    if (!text && !flag) return value(1);
    if (literal("null")) return true;
    if (text) {
      if (!eat('"')) return false;
      // string() appends, so a duplicate key needs a fresh target: "x" and then "eA==" must leave
      // "eA==", not "xeA==".
      std::string v;
      if (!string(&v)) return false;
      *text = std::move(v);
      return true;
    }
    if (literal("true")) return *flag = true, true;
    if (literal("false")) return *flag = false, true;
    return false;
  }

  // Any value, checked and skipped.
  bool value(int depth) {
    // Each level of nesting is a level of recursion, so this bounds the stack: 513 open brackets
    // in a member's value are refused at the last one.
    if (depth > kMaxDepth || i_ == s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') return ++i_, string(nullptr);
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      blanks();
      if (eat(close)) return true;
      for (;;) {
        blanks();
        if (c == '{') {
          if (!eat('"') || !string(nullptr)) return false;
          blanks();
          if (!eat(':')) return false;
          blanks();
        }
        if (!value(depth + 1)) return false;
        blanks();
        if (eat(',')) continue;
        return eat(close);
      }
    }
    if (literal("true") || literal("false") || literal("null")) return true;
    return number();
  }

  bool number() {
    eat('-');
    // A leading zero stands alone: of 01 only the 0 is taken, and the caller then finds 1 where it
    // needs a comma or a close.
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  // After the opening quote; out (when given) receives the decoded text.
  bool string(std::string* out) {
    if (out) {
      // Sized once up front: growing a value of tens of megabytes piece by
      // piece would hold it twice while it is copied over.
      size_t j = i_;
      while (j < s_.size() && s_[j] != '"') j += s_[j] == '\\' ? 2 : 1;
      out->reserve(std::min(j, s_.size()) - i_);
    }
    // Each turn copies a plain run and then handles the character that ended it. The unsigned cast
    // keeps bytes from 0x80 up, the parts of UTF-8, from counting as negative and so as control
    // characters.
    for (;;) {
      // The plain run up to the next quote, backslash or control character
      // goes over in one piece.
      size_t j = i_;
      while (j < s_.size() && s_[j] != '"' && s_[j] != '\\' && static_cast<unsigned char>(s_[j]) >= 0x20) ++j;
      if (out) out->append(s_.data() + i_, j - i_);
      i_ = j;
      if (i_ == s_.size()) return false;
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (i_ == s_.size()) return false;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return false;
          uint32_t r = *cp;
          if (r >= 0xD800 && r < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            auto lo = hex4();
            if (!lo) return false;
            if (*lo >= 0xDC00 && *lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              i_ = save;
            }
          }
          // A lone surrogate stands for nothing: the replacement character.
          if (r >= 0xD800 && r < 0xE000) r = 0xFFFD;
          if (out) utf8(*out, r);
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(plain);
    }
  }

  std::optional<uint32_t> hex4() {
    // i_ never passes the size, so the subtraction cannot wrap.
    if (s_.size() - i_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  // r is at most 0x10FFFF and no surrogate, as string() sees to both. 0xE9 takes two bytes: 0xC0 |
  // 3 and 0x80 | 0x29, that is C3 A9.
  static void utf8(std::string& out, uint32_t r) {
    if (r < 0x80) {
      out.push_back(char(r));
    } else if (r < 0x800) {
      out.push_back(char(0xC0 | (r >> 6)));
      out.push_back(char(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      out.push_back(char(0xE0 | (r >> 12)));
      out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(char(0x80 | (r & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (r >> 18)));
      out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(char(0x80 | (r & 0x3F)));
    }
  }

  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool literal(std::string_view w) {
    // substr shortens at the end of the text, so a cut-off "tru" compares unequal instead of
    // reading past it.
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<Body> parseBody(std::string_view text) { return Scanner(text).body(); }

}  // namespace pelmora::gateway::rest
