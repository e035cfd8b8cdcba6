/*
 * Rounds a time down to its whole second and compares that with the second already held; on a
 * match the stored text is handed out as a view.
 */
#include "internal/gateway/http/date.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/gateway/http/message.h"

namespace pelmora::gateway::http {

std::string_view DateCache::at(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t);
  if (s.time_since_epoch().count() != second_) {
    const std::string text = httpDate(s);
    std::memcpy(text_, text.data(), std::min(text.size(), sizeof text_));
    second_ = s.time_since_epoch().count();
    ++formatted_;
  }
  return std::string_view(text_, sizeof text_);
}

std::string_view httpDateNow() {
  // One cache per thread needs no lock, but the view must not outlive the thread.
  thread_local DateCache cache;
  return cache.at(std::chrono::system_clock::now());
}

}  // namespace pelmora::gateway::http
