#include "cmd/helpers.h"

#include <cerrno>
#include <optional>

#include "core/text/go.h"
#include "core/text/utf8.h"

namespace pelmora::cmd {

Result<db::Handle> installedDB() { return db::Open(); }

Status withDB(const DBWork& fn) { return db::withDB(installedDB, fn); }

Status withDB(const db::Opener& open, const DBWork& fn) { return db::withDB(open, fn); }

namespace {

// One read(2), retried on EINTR; 0 at the end of input or on a failure,
// which the readers treat alike.
size_t readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
}

}  // namespace

std::string readStdinLine(int fd) {
  std::string line;
  char buf[4096];
  for (;;) {
    size_t n = readSome(fd, buf, sizeof buf);
    if (n == 0) break;
    std::string_view chunk(buf, n);
    size_t lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      break;
    }
    line.append(chunk);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::vector<std::string> readStdinLines(size_t n, int fd) {
  constexpr size_t maxLine = 65535;
  std::vector<std::string> out;
  out.reserve(n);
  std::string pending;  // read but not yet split
  bool eof = false;
  char buf[4096];
  while (out.size() < n) {
    size_t lf = pending.find('\n');
    if (lf == std::string::npos) {
      if (pending.size() > maxLine) break;  // too long: stop silently
      if (!eof) {
        size_t got = readSome(fd, buf, sizeof buf);
        if (got == 0)
          eof = true;
        else
          pending.append(buf, got);
        continue;
      }
      if (pending.empty()) break;
      // The last line, without a final line feed.
      if (pending.back() == '\r') pending.pop_back();
      out.push_back(text::trimSpace(pending));
      pending.clear();
      continue;
    }
    if (lf > maxLine) break;
    std::string_view line(pending.data(), lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(text::trimSpace(line));
    pending.erase(0, lf + 1);
  }
  out.resize(n);
  return out;
}

std::string clip(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    text::Rune r = text::decodeRune(s);
    if (r.r < 0x20 || r.r == 0x7F)
      out.push_back(' ');
    else if (r.r == text::RuneError && r.size == 1)
      text::appendRune(out, text::RuneError);
    else
      out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  if (out.size() > n) out.resize(n);
  return out;
}

std::string lineText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    text::Rune r = text::decodeRune(s);
    if (r.r < 0x20 || (r.r >= 0x7F && r.r <= 0x9F) || r.r == 0x2028 || r.r == 0x2029)
      out.push_back(' ');
    else if (r.r == text::RuneError && r.size == 1)
      text::appendRune(out, text::RuneError);
    else
      out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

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
      text::Rune r = text::decodeRune(s_.substr(i));
      if (r.r == text::RuneError && r.size == 1) return std::nullopt;  // invalid UTF-8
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
      text::Rune r = text::decodeRune(s_.substr(i));
      if (r.r == text::RuneError && r.size == 1) return std::nullopt;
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

}  // namespace pelmora::cmd
