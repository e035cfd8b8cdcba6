/*
 * Turns raw request text into values the REST handlers can use, reporting bad input through an
 * empty optional, a default or false rather than an exception of its own. The functions share no
 * state and can be called in any order. Base64 decoding runs in two passes per form: dataLength
 * checks the whole text through digitOf, and only then does decodeBase64 overwrite it.
 */
#include "internal/gateway/rest/parse.h"

#include <cstdio>

#include "core/text/ascii.h"
#include "core/text/go.h"
#include "internal/fsaccess/path.h"

namespace pelmora::gateway::rest {

std::optional<std::string> restPath(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos || raw.find('\\') != std::string_view::npos) return std::nullopt;
  std::string clean = fsaccess::cleanName(raw);
  if (clean == ".") return clean;
  size_t start = 0;
  // Visits each segment, the last included: for "a/b" start goes 0, 2, 4, and 4 exceeds the size
  // 3, which ends the loop. The match is by prefix, so a longer name that begins with
  // ReservedPrefix is refused too.
  while (start <= clean.size()) {
    size_t slash = clean.find('/', start);
    if (slash == std::string::npos) slash = clean.size();
    if (std::string_view(clean).substr(start, slash - start).starts_with(fsaccess::ReservedPrefix)) return std::nullopt;
    start = slash + 1;
  }
  return clean;
}

bool queryBool(const http::Query& q, std::string_view name, bool def) {
  auto v = q.get(name);
  if (!v || v->empty()) return def;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (*v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (*v == f) return false;
  return def;
}

std::string methodOverride(std::string_view method, std::string_view overrideHeader, const http::Query& q) {
  if (method != "POST") return std::string(method);
  std::string want(overrideHeader);
  // The fallback is chosen before trimming, so a header of blanks alone still hides "_method" and
  // the result is POST.
  if (want.empty()) want = q.get("_method").value_or("");
  want = text::trimSpace(want);
  for (char& c : want)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (want == "PUT" || want == "PATCH" || want == "DELETE") return want;
  return "POST";
}

std::string restEtag(const fsaccess::FileInfo& fi) {
  // Two 64-bit values take at most 32 hex digits, so with quotes, dash and NUL 36 bytes suffice.
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(fi.mtimeNanos()),
                static_cast<unsigned long long>(fi.size));
  return buf;
}

namespace {

// The 6-bit value of c in the alphabet, or -1.
int digitOf(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// How many data characters text has in this form, or nothing when the form
// does not read it whole. Bits left over in the last character are not
// looked at, as the common decoders do not.
std::optional<size_t> dataLength(std::string_view text, bool url, bool padded) {
  size_t n = text.size();
  size_t pads = 0;
  if (padded) {
    if (n % 4 != 0) return std::nullopt;
    while (pads < 2 && pads < n && text[n - 1 - pads] == '=') ++pads;
  }
  const size_t m = n - pads;
  // A lone character left after groups of four carries 6 bits, too few for a byte.
  if (padded ? (pads == 0 ? m % 4 != 0 : m % 4 != 4 - pads) : m % 4 == 1) return std::nullopt;
  for (size_t i = 0; i < m; ++i)
    if (digitOf(text[i], url) < 0) return std::nullopt;
  return m;
}

}  // namespace

bool decodeBase64(std::string& text) {
  size_t w = 0;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') text[w++] = c;
  text.resize(w);

  struct Form {
    bool url, padded;
  };
  for (Form f : {Form{false, true}, Form{false, false}, Form{true, true}, Form{true, false}}) {
    auto m = dataLength(text, f.url, f.padded);
    // Nothing has been written yet, so the next form sees the same text.
    if (!m) continue;
    // The output never overtakes the input: 4 characters give 3 bytes.
    uint32_t acc = 0;
    int bits = 0;
    size_t out = 0;
    for (size_t i = 0; i < *m; ++i) {
      // Old bits shifted off the top of acc were already output. "TWE=" has m = 3: 19 and 22 give
      // 1238, and 1238 >> 4 is 77, 'M'; adding 4 gives 'a', with 2 bits left unused.
      acc = (acc << 6) | static_cast<uint32_t>(digitOf(text[i], f.url));
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        text[out++] = static_cast<char>((acc >> bits) & 0xff);
      }
    }
    text.resize(out);
    return true;
  }
  return false;
}

}  // namespace pelmora::gateway::rest
