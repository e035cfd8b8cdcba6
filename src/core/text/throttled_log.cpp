/*
 * Decides per key whether a line is written or merely counted, and adds that count to the key's
 * next written line. The decision is made under the mutex and the output happens after it is
 * released, so lines of different keys may reach the sink at the same time or out of order.
 */
#include "core/text/throttled_log.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace pelmora::text {

ThrottledLog::ThrottledLog(std::chrono::nanoseconds interval, Sink sink, SteadyClock clock)
    : interval_(interval), sink_(std::move(sink)), clock_(std::move(clock)) {}

bool ThrottledLog::write(std::string_view key, std::string_view line) {
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  uint64_t held = 0;
  {
    std::lock_guard lock(mu_);
    // Inserts when the key is new and otherwise leaves its record untouched, so fresh marks a
    // key's first line.
    auto [it, fresh] = seen_.try_emplace(std::string(key), Seen{.at = now});
    if (!fresh) {
      if (now - it->second.at < interval_) {
        ++it->second.held;
        return false;
      }
      held = it->second.held;
      it->second = Seen{.at = now};
    }
  }
  // Written outside the lock: a slow standard error must not hold up the
  // other keys' callers.
  std::string out(line);
  if (held > 0) out += " (" + std::to_string(held) + " more like this not shown)";
  if (sink_)
    sink_(out);
  else
    StderrLine(out);
  return true;
}

void StderrLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out = std::string(stamp) + " " + std::string(line) + "\n";
  // A single call for the whole line keeps lines of several threads from mixing.
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

bool LogThrottled(std::string_view key, std::string_view line) {
  // Never destroyed: threads may still log while the process exits.
  static ThrottledLog* const log = new ThrottledLog(ThrottleInterval);
  return log->write(key, line);
}

}  // namespace pelmora::text
