#include "core/text/email.h"

#include <optional>
#include <string>

#include "core/text/utf8.h"

namespace pelmora::text {

namespace {

// A parser of one RFC 5322 address (mailbox), enough of the grammar to tell
// a bare addr-spec from the forms around it: display names, angle brackets,
// comments, quoted local parts and folding white space. It yields the bare
// address ("local@domain", quotes removed) of what it parsed.
class AddressParser {
 public:
  explicit AddressParser(std::string_view s) : s_(s) {}

  // The address, or nothing when s is not exactly one mailbox.
  std::optional<std::string> parseSingle() {
    auto addr = parseMailbox();
    if (!addr) return std::nullopt;
    if (!skipCFWS()) return std::nullopt;
    if (!s_.empty()) return std::nullopt;  // a list, a group or trailing text
    return addr;
  }

 private:
  std::string_view s_;

  bool consume(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  void skipSpace() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t')) s_.remove_prefix(1);
  }
  // Comments nest; a backslash quotes the next character.
  bool consumeComment() {
    int depth = 1;
    while (!s_.empty() && depth > 0) {
      char c = s_.front();
      if (c == '\\' && s_.size() > 1)
        s_.remove_prefix(1);
      else if (c == '(')
        depth++;
      else if (c == ')')
        depth--;
      s_.remove_prefix(1);
    }
    return depth == 0;
  }
  bool skipCFWS() {
    skipSpace();
    while (consume('(')) {
      if (!consumeComment()) return false;
      skipSpace();
    }
    return true;
  }

  static bool isAtext(char32_t r, bool dot) {
    switch (r) {
      case '.':
        return dot;
      case '(': case ')': case '<': case '>': case '[': case ']':
      case ':': case ';': case '@': case '\\': case ',': case '"':
        return false;
      default:
        return (r >= '!' && r <= '~') || r >= 0x80;  // visible ASCII, or UTF-8 (RFC 6532)
    }
  }

  // dot-atom (or, permissive, any run of atext and dots).
  std::optional<std::string> consumeAtom(bool dot, bool permissive) {
    size_t i = 0;
    while (i < s_.size()) {
      Rune r = decodeRune(s_.substr(i));
      if (r.r == RuneError && r.size == 1) return std::nullopt;  // invalid UTF-8
      if (!isAtext(r.r, dot)) break;
      i += r.size;
    }
    if (i == 0) return std::nullopt;
    std::string_view atom = s_.substr(0, i);
    if (!permissive &&
        (atom.front() == '.' || atom.back() == '.' || atom.find("..") != std::string_view::npos))
      return std::nullopt;
    s_.remove_prefix(i);
    return std::string(atom);
  }

  // '"' qcontent* '"' with its quotes and escapes removed.
  std::optional<std::string> consumeQuotedString() {
    size_t i = 1;  // past the opening quote
    std::string out;
    bool escaped = false;
    for (;;) {
      if (i >= s_.size()) return std::nullopt;  // unclosed
      Rune r = decodeRune(s_.substr(i));
      if (r.r == RuneError && r.size == 1) return std::nullopt;
      bool printable = (r.r >= '!' && r.r <= '~') || r.r >= 0x80 || r.r == ' ' || r.r == '\t';
      if (escaped) {
        if (!printable) return std::nullopt;
        out.append(s_.substr(i, r.size));
        escaped = false;
      } else if (r.r == '"') {
        break;
      } else if (r.r == '\\') {
        escaped = true;
      } else if (printable) {
        out.append(s_.substr(i, r.size));
      } else {
        return std::nullopt;
      }
      i += r.size;
    }
    s_.remove_prefix(i + 1);
    return out;
  }

  // local-part "@" domain; the parser is left where it was on failure.
  std::optional<std::string> consumeAddrSpec() {
    std::string_view orig = s_;
    auto restore = [&] {
      s_ = orig;
      return std::nullopt;
    };
    skipSpace();
    if (s_.empty()) return restore();
    std::optional<std::string> local;
    if (s_.front() == '"') {
      local = consumeQuotedString();
      if (local && local->empty()) local.reset();
    } else {
      local = consumeAtom(true, false);
    }
    if (!local || !consume('@')) return restore();
    skipSpace();
    if (s_.empty()) return restore();
    auto domain = consumeAtom(true, false);
    if (!domain) return restore();
    return *local + "@" + *domain;
  }

  // One or more words (atoms or quoted strings) with CFWS between them.
  bool consumePhrase() {
    int words = 0;
    for (;;) {
      if (words > 0 && !skipCFWS()) return false;
      skipSpace();
      if (s_.empty()) break;
      std::optional<std::string> w =
          s_.front() == '"' ? consumeQuotedString() : consumeAtom(true, true);
      if (!w) break;
      words++;
    }
    return words > 0;
  }

  // mailbox = addr-spec [comment] / [display-name] "<" addr-spec ">".
  // Groups are not addresses here.
  std::optional<std::string> parseMailbox() {
    skipSpace();
    if (s_.empty()) return std::nullopt;
    if (auto spec = consumeAddrSpec()) {
      skipSpace();
      if (!s_.empty() && s_.front() == '(') {
        s_.remove_prefix(1);
        if (!consumeComment()) return std::nullopt;
      }
      return spec;
    }
    if (s_.front() != '<' && !consumePhrase()) return std::nullopt;
    skipSpace();
    if (!consume('<')) return std::nullopt;
    auto spec = consumeAddrSpec();
    if (!spec || !consume('>')) return std::nullopt;
    return spec;
  }
};

}  // namespace

Status validEmail(std::string_view s) {
  if (!s.empty() && s.size() < 256) {
    auto addr = AddressParser(s).parseSingle();
    if (addr && *addr == s) return ok();
  }
  return fail("validation_error", "invalid_email", "--email must be a plain email address");
}

}  // namespace pelmora::text
