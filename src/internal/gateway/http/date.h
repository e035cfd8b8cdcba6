// The Date of answers, formatted once per second on each thread.
//
// Every answer carries a Date of the moment it is sent, to the second:
// formatting it for each one costs more than the rest of a small answer's
// head. A thread keeps the text of the second it last formatted and formats
// again only when the clock shows another second (earlier or later).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace pelmora::gateway::http {

// One thread's cache; not shared between threads.
class DateCache {
 public:
  // The HTTP date of t ("Sun, 06 Nov 1994 08:49:37 GMT"); the view stays
  // valid until the next call.
  std::string_view at(std::chrono::system_clock::time_point t);
  // How often the text was formatted (the cache's misses).
  uint64_t formatted() const { return formatted_; }

 private:
  int64_t second_ = INT64_MIN;
  char text_[29]{};
  uint64_t formatted_ = 0;
};

// The Date of an answer sent now, from this thread's cache.
std::string_view httpDateNow();

}  // namespace pelmora::gateway::http
