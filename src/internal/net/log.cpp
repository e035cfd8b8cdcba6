/*
 * Escapes log text byte by byte, then hands the result to text::StderrLine.
 */
#include "internal/net/log.h"

#include <string>

namespace pelmora::net {

std::string oneLine(std::string_view line) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size());
  // Unsigned, so UTF-8 bytes from 0x80 up pass the 0x20 test and stay as they are.
  for (unsigned char c : line) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        // High four bits first: 0x1b gives 1, then b.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  return out;
}

void logLine(std::string_view line) { text::StderrLine(oneLine(line)); }

}  // namespace pelmora::net
