// Log lines of the gateway's connection layer and of everything above it.
//
// The daemon has no syslog to write to: its lines go to standard error,
// where the service manager keeps them. A failure that can repeat at the
// rate of connections (a refused connection, a failing accept, a
// certificate that keeps not loading) goes through a ThrottledLine, so a
// flood of events stays a trickle of lines that says how many it held back.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::gateway::net {

// One line on standard error with the date and time in front
// ("2024/05/01 13:45:10 webdav: ...").
void logLine(std::string_view line);

// At most one line per interval; the lines in between are counted and the
// next written line says how many there were. Safe to call from any thread.
class ThrottledLine {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ThrottledLine(Clock::duration every) : every_(every) {}

  // The text to write for line at now, or nothing when it is held back.
  std::optional<std::string> next(std::string_view line, Clock::time_point now);
  // next, written with logLine.
  void write(std::string_view line, Clock::time_point now = Clock::now());

 private:
  const Clock::duration every_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_;
  uint64_t held_ = 0;
};

}  // namespace pelmora::gateway::net
