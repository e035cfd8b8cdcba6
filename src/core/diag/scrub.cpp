#include "core/diag/scrub.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <functional>

#include "core/text/ascii.h"
#include "core/text/go.h"

namespace pelmora::diag {

namespace {

// Byte-wise matching: every pattern is ASCII, and a stray invalid UTF-8
// byte must not stop "." short of the end of a line holding a secret.
RE2::Options bytes() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// Compiled once; RE2 objects are safe to share. A key word may be followed
// by more of a name before its separator (aws_secret_access_key =,
// SECRET_KEY=), so a secret whose key word is not last is caught too.
struct Patterns {
  RE2 privateKey{R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?(?:-----END [A-Z ]*PRIVATE KEY-----|\z))", bytes()};
  RE2 header{R"((?i)((?:proxy-)?authorization|set-cookie|cookie)(\s*[:=]\s*).*)", bytes()};
  RE2 urlPassword{R"((?i)([a-z][a-z0-9+.-]*://[^/\s:@]+:)[^@\s/]+@)", bytes()};
  RE2 keyValue{
      R"re((?i)((?:pass(?:word|wd)?|secret|token|api[_-]?key|authorization|cookie|signature|credentials?|private[_-]?key)[A-Za-z0-9_-]*["']?\s*[=:]\s*["']?)([^\s"',;&}]+))re",
      bytes()};
  RE2 bearer{R"((?i)(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})", bytes()};
  RE2 dashP{R"((\s-p)\S+)", bytes()};
  RE2 logHost{
      R"((?m)^(\d{4}-\d{2}-\d{2}T\S+ |[A-Z][a-z]{2} +\d+ \d{2}:\d{2}:\d{2} )([A-Za-z0-9][A-Za-z0-9._-]*)( \(?[A-Za-z0-9_.@-]+\)?(?:\[\d+\])?:))",
      bytes()};
  RE2 email{R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+)", bytes()};
  RE2 ipv4{R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", bytes()};
  RE2 ipv6{R"((?i)\b(?:[0-9a-f]{0,4}:){1,6}:[0-9a-f:]*[0-9a-f]\b|\b(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}\b)", bytes()};
  RE2 token{R"([A-Za-z0-9+_=-]{32,})", bytes()};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Rewrites every non-overlapping match, left to right, with what fn makes
// of its groups (group 0 the whole match): for the steps whose replacement
// depends on the match, which a fixed rewrite string cannot express.
std::string replaceEach(std::string_view text, const RE2& re,
                        const std::function<std::string(const std::vector<std::string_view>&)>& fn) {
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(groups));
  std::vector<std::string_view> m(static_cast<size_t>(groups));
  std::string out;
  size_t pos = 0, copied = 0;
  const re2::StringPiece whole(text.data(), text.size());
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, pieces.data(), groups)) {
    for (size_t i = 0; i < pieces.size(); ++i) m[i] = std::string_view(pieces[i].data(), pieces[i].size());
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    const size_t end = start + m[0].size();
    out.append(text.substr(copied, start - copied));
    out += fn(m);
    copied = end;
    pos = end;
    if (end == start) {  // an empty match: step over one byte
      if (start < text.size()) out += text[start];
      copied = pos = start + 1;
    }
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

void globalReplace(std::string& text, const RE2& re, std::string_view rewrite) {
  RE2::GlobalReplace(&text, re, rewrite);
}

bool hasDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IPv4 match that is no address worth hiding: a number past 255 (a
// version such as 1.2.3.456), loopback, or the unspecified address.
bool keepIPv4(std::string_view ip) {
  if (ip.starts_with("127.") || ip == "0.0.0.0") return true;
  size_t start = 0;
  while (start <= ip.size()) {
    size_t dot = ip.find('.', start);
    if (dot == std::string_view::npos) dot = ip.size();
    unsigned n = 0;
    std::from_chars(ip.data() + start, ip.data() + dot, n);
    if (n >= 256) return true;
    start = dot + 1;
  }
  return false;
}

std::string tokens(std::string_view text) {
  return replaceEach(text, patterns().token, [](const std::vector<std::string_view>& m) {
    return hasDigit(m[0]) ? std::string("[TOKEN]") : std::string(m[0]);
  });
}

// The secret steps that precede everything else, in their fixed order.
std::string secrets(std::string_view text) {
  const Patterns& p = patterns();
  std::string out(text);
  globalReplace(out, p.privateKey, "[REDACTED PRIVATE KEY]");
  globalReplace(out, p.header, "\\1\\2[REDACTED]");
  globalReplace(out, p.urlPassword, "\\1[REDACTED]@");
  globalReplace(out, p.keyValue, "\\1[REDACTED]");
  globalReplace(out, p.bearer, "\\1 [REDACTED]");
  globalReplace(out, p.dashP, "\\1[REDACTED]");
  return out;
}

}  // namespace

void Scrubber::Add(std::string_view kind, const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    std::string trimmed = text::trimSpace(v);
    if (trimmed.size() < 3) continue;
    known_.push_back({std::move(trimmed), std::string(kind)});
  }
}

std::string Scrubber::alias(std::string_view kind, std::string_view value) {
  std::string key(kind);
  key += '\0';
  key += value;
  if (auto it = aliases_.find(key); it != aliases_.end()) return it->second;
  const uint64_t n = ++counter_[std::string(kind)];
  std::string a = std::string(kind) + "#" + std::to_string(n);
  aliases_.emplace(std::move(key), a);
  return a;
}

std::string Scrubber::RemoveSecrets(std::string_view text) { return tokens(secrets(text)); }

std::string Scrubber::Apply(std::string_view text) {
  if (!Mask) return RemoveSecrets(text);
  return tokens(maskIdentifiers(secrets(text)));
}

std::string Scrubber::maskIdentifiers(std::string text) {
  const Patterns& p = patterns();
  // Longest first, so a name inside a longer registered value (an e-mail
  // holding the account name) never breaks that value apart.
  std::vector<Known> order = known_;
  std::stable_sort(order.begin(), order.end(),
                   [](const Known& a, const Known& b) { return a.value.size() > b.value.size(); });
  for (const Known& k : order) {
    if (text.find(k.value) == std::string::npos) continue;
    const std::string a = alias(k.kind, k.value);
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(k.value, pos)) != std::string::npos; pos = hit + k.value.size()) {
      out.append(text, pos, hit - pos);
      out += a;
    }
    out.append(text, pos);
    text = std::move(out);
  }
  text = replaceEach(text, p.logHost, [this](const std::vector<std::string_view>& m) {
    return std::string(m[1]) + alias("HOST", m[2]) + std::string(m[3]);
  });
  text = replaceEach(text, p.email, [this](const std::vector<std::string_view>& m) {
    return alias("EMAIL", text::lowerASCII(m[0]));
  });
  text = replaceEach(text, p.ipv4, [this](const std::vector<std::string_view>& m) {
    return keepIPv4(m[0]) ? std::string(m[0]) : alias("IP", m[0]);
  });
  text = replaceEach(text, p.ipv6, [this](const std::vector<std::string_view>& m) {
    if (m[0] == "::1" || m[0] == "::") return std::string(m[0]);
    return alias("IPV6", text::lowerASCII(m[0]));
  });
  return text;
}

}  // namespace pelmora::diag
