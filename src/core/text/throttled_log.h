// Lines about a condition that can repeat for as long as it lasts (a stalled
// database, a failing disk, a certificate that will not reload): the first
// line of a key is written at once, then at most one per interval, so an
// outage shows in the log without burying it. A line written after a quiet
// spell of that key ends with how many were held back meanwhile.
//
// Safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"

namespace pelmora::text {

// The interval of the process-wide log (LogThrottled).
inline constexpr std::chrono::seconds ThrottleInterval{60};

class ThrottledLog {
 public:
  // Receives each line as written, without a line break.
  using Sink = std::function<void(std::string_view line)>;

  // An empty sink writes to standard error (StderrLine); an empty clock is
  // the steady clock.
  explicit ThrottledLog(std::chrono::nanoseconds interval, Sink sink = {}, SteadyClock clock = {});

  // Writes line unless a line of this key was written less than the
  // interval ago; says whether it was written.
  bool write(std::string_view key, std::string_view line);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point at;
    uint64_t held = 0;  // lines held back since `at`
  };

  std::chrono::nanoseconds interval_;
  Sink sink_;
  SteadyClock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
};

// One line on standard error, after the local time ("2006/01/02 15:04:05 "),
// the daemons' log format.
void StderrLine(std::string_view line);

// Writes through one process-wide ThrottledLog (ThrottleInterval, standard
// error). Keys are fixed texts naming the condition, never outside input.
bool LogThrottled(std::string_view key, std::string_view line);

}  // namespace pelmora::text
