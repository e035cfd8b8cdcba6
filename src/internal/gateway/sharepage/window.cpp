/*
 * Counts failed tries per key and tells when a key has reached the limit. noteFailure appends the
 * time of a failure to the list of a key built by failureKey, and tooManyFailures drops what has
 * expired before it counts. Both rely on prune, which expects its caller to hold mu_.
 */
#include "internal/gateway/sharepage/window.h"

#include "core/netutil/ip.h"
#include "core/secret/secret.h"
#include "core/text/go.h"

namespace pelmora::gateway::sharepage {

std::string failureKey(std::string_view ip, std::string_view token) {
  std::string addr(ip);
  // Text that does not parse as an address goes into the key as it came, untrimmed.
  if (auto parsed = netutil::ParseIP(text::trimSpace(ip))) {
    if (parsed->is4()) {
      addr = parsed->String();
    } else {
      netutil::Network net{*parsed, 64};
      auto b = parsed->bytes();
      for (size_t i = 8; i < 16; ++i) b[i] = 0;
      net.addr = netutil::IP::v6(b);
      addr = net.String();
    }
  }
  return addr + "|" + secret::Hash(token).substr(0, 16);
}

FailureWindow::FailureWindow(WallClock now, size_t cap) : now_(std::move(now)), cap_(cap) {}

std::chrono::system_clock::time_point FailureWindow::now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

bool FailureWindow::prune(
    std::unordered_map<std::string, std::deque<std::chrono::system_clock::time_point>>::iterator it,
    std::chrono::system_clock::time_point now) {
  // Times are appended as they occur, so the oldest is in front; a failure exactly 600 seconds old
  // is dropped.
  auto& list = it->second;
  while (!list.empty() && now - list.front() >= FailureWindowLength) list.pop_front();
  if (list.empty()) {
    // The erase invalidates it, so a caller must not use it after false.
    failures_.erase(it);
    return false;
  }
  return true;
}

bool FailureWindow::tooManyFailures(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return false;
  if (!prune(it, now())) return false;
  // Failures at 0, 10, 20, 30 and 40 seconds block the key until second 600, when the first
  // expires and four remain.
  return it->second.size() >= FailuresAllowed;
}

void FailureWindow::noteFailure(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto t = now();
  if (failures_.size() > cap_) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      // Taken first, because prune may erase the element it points to.
      auto next = std::next(it);
      prune(it, t);
      it = next;
    }
    if (failures_.size() > cap_) failures_.clear();
  }
  failures_[key].push_back(t);
}

size_t FailureWindow::size() const {
  std::lock_guard lock(mu_);
  return failures_.size();
}

}  // namespace pelmora::gateway::sharepage
