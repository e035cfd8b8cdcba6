// Small text and file helpers the two halves of the collection share.
#pragma once

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/ascii.h"

namespace pelmora::debugreport::detail {

// A section body built line by line, each ending with a newline.
class Lines {
 public:
  Lines& operator<<(std::string_view line) {
    text_.append(line);
    text_ += '\n';
    return *this;
  }
  std::string str() const { return text_; }

 private:
  std::string text_;
};

// The white-space separated words of s.
inline std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && text::isSpaceASCII(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !text::isSpaceASCII(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// s cut at every newline; an empty text is one empty line.
inline std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The paths matching pattern, in byte order (not the locale's).
inline std::vector<std::string> globSorted(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pelmora::debugreport::detail
