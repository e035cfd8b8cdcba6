#include "core/text/line_text.h"

#include "core/text/utf8.h"

namespace pelmora::text {

namespace {

// s with each character that breaks a line of text output written as a
// space; invalid UTF-8 becomes U+FFFD. Wide also takes the C1 controls and
// the Unicode line and paragraph separators.
std::string spaceControls(std::string_view s, bool wide) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = decodeRune(s);
    const bool control = r.r < 0x20 || r.r == 0x7F ||
                         (wide && ((r.r >= 0x80 && r.r <= 0x9F) || r.r == 0x2028 || r.r == 0x2029));
    if (control)
      out.push_back(' ');
    else if (r.r == RuneError && r.size == 1)
      appendRune(out, RuneError);
    else
      out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

std::string clip(std::string_view s, size_t n) {
  std::string out = spaceControls(s, false);
  if (out.size() > n) out.resize(n);
  return out;
}

std::string lineText(std::string_view s) { return spaceControls(s, true); }

}  // namespace pelmora::text
