/*
 * Cuts a client's bytes into command lines, then splits and parses them. One append can bring
 * several lines, so next is called until it stops answering Line, and what remains waits in the
 * buffer for the bytes after it.
 */
#include "internal/gateway/ftp/command.h"

#include <charconv>

namespace pelmora::gateway::ftp {

LineBuffer::Next LineBuffer::next(std::string& line) {
  size_t nl = buf_.find('\n');
  // A full buffer without a line feed has no room() left, so waiting for more would never end.
  if (nl == std::string::npos) return buf_.size() >= Capacity ? Next::TooLong : Next::NeedMore;
  line.assign(buf_, 0, nl);
  buf_.erase(0, nl + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return Next::Line;
}

void LineBuffer::append(std::string_view data) { buf_.append(data.substr(0, room())); }

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

CommandLine splitCommand(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {upperASCII(line), ""};
  return {upperASCII(line.substr(0, sp)), std::string(line.substr(sp + 1))};
}

std::optional<int64_t> parseOffset(std::string_view arg) {
  // from_chars accepts a minus sign, so "-0" would pass as 0 without this check.
  if (arg.empty() || arg.front() < '0' || arg.front() > '9') return std::nullopt;
  int64_t off = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), off);
  if (ec != std::errc() || end != arg.data() + arg.size()) return std::nullopt;
  return off;
}

bool optsUTF8(std::string_view arg) {
  size_t start = arg.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  arg.remove_prefix(start);
  return upperASCII(arg.substr(0, arg.find_first_of(" \t"))) == "UTF8";
}

}  // namespace pelmora::gateway::ftp
