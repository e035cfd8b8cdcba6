#include "internal/gateway/net/log.h"

#include <cstdio>
#include <ctime>

namespace pelmora::gateway::net {

void logLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // One write per line, so lines of concurrent connections never mix.
  std::string out = std::string(stamp) + " " + std::string(line) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> ThrottledLine::next(std::string_view line, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (last_ && now - *last_ < every_) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  std::string out(line);
  if (held_ > 0) out += " (" + std::to_string(held_) + " more since the last such line)";
  held_ = 0;
  return out;
}

void ThrottledLine::write(std::string_view line, Clock::time_point now) {
  if (auto out = next(line, now)) logLine(*out);
}

}  // namespace pelmora::gateway::net
