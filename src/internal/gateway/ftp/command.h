// The control connection's text: how command lines are cut from the bytes
// a client sends, and how a line splits into a verb and its argument, with
// the small argument parsers of the dialogue. Plain text work, so the fuzz
// target drives exactly what the server runs on every line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::gateway::ftp {

// The bytes read but not yet dispatched. A command line with its line feed
// must fit in Capacity bytes.
class LineBuffer {
 public:
  static constexpr size_t Capacity = 4096;

  enum class Next {
    Line,      // line holds the next command line, without its CR and LF
    NeedMore,  // no complete line yet: read at most room() bytes more
    TooLong,   // a line does not fit: the connection ends without a reply
  };

  Next next(std::string& line);
  size_t room() const { return Capacity - buf_.size(); }
  // At most room() bytes.
  void append(std::string_view data);
  // Forgets what was read (the fresh reader after AUTH TLS).
  void clear() { buf_.clear(); }

 private:
  std::string buf_;
};

// One command line as dispatch splits it: the verb upper-cased and the
// argument as it stands.
struct CommandLine {
  std::string verb;
  std::string arg;
};
CommandLine splitCommand(std::string_view line);

std::string upperASCII(std::string_view s);

// REST's offset: a decimal integer of 0 or more that fits in 64 bits.
std::optional<int64_t> parseOffset(std::string_view arg);

// OPTS: whether the first white-space-separated word is UTF8 (any case).
bool optsUTF8(std::string_view arg);

}  // namespace pelmora::gateway::ftp
