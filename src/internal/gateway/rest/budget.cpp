/*
 * Lends bytes against two bounds, the total and one key's share, both counted under one mutex. A
 * Hold changes its own figure only once the Budget has agreed: growTo waits in take until both
 * bounds allow it, while shrinkTo and release return bytes through give. Holds keep a bare
 * pointer, so the Budget must outlive them.
 */
#include "internal/gateway/rest/budget.h"

#include <algorithm>

namespace pelmora::gateway::rest {

Budget::Hold& Budget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    // What this hold has goes back to its own budget first; overwriting b_ and n_ before that
    // would leave those bytes counted for good.
    release();
    b_ = o.b_;
    key_ = std::move(o.key_);
    n_ = o.n_;
    o.b_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}

bool Budget::Hold::growTo(uint64_t n) {
  if (!b_) return false;
  n = std::min(n, b_->share_);
  if (n <= n_) return true;
  if (!b_->take(key_, n - n_)) return false;
  n_ = n;
  return true;
}

void Budget::Hold::shrinkTo(uint64_t n) {
  if (!b_ || n >= n_) return;
  b_->give(key_, n_ - n);
  n_ = n;
}

void Budget::Hold::release() {
  if (b_ && n_ > 0) b_->give(key_, n_);
  n_ = 0;
}

bool Budget::take(const std::string& key, uint64_t n) {
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + wait_;
  auto fits = [&] {
    auto it = byKey_.find(key);
    const uint64_t mine = it == byKey_.end() ? 0 : it->second;
    return used_ + n <= total_ && mine + n <= share_;
  };
  if (!cv_.wait_until(lock, until, fits)) return false;
  used_ += n;
  byKey_[key] += n;
  return true;
}

void Budget::give(const std::string& key, uint64_t n) {
  {
    std::lock_guard lock(mu_);
    used_ -= n;
    auto it = byKey_.find(key);
    if (it != byKey_.end() && (it->second -= n) == 0) byKey_.erase(it);
  }
  // Waiters differ in key and amount, so all are woken: a single one might still not fit while
  // another would.
  cv_.notify_all();
}

uint64_t Budget::inUse() {
  std::lock_guard lock(mu_);
  return used_;
}

uint64_t Budget::inUse(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  return it == byKey_.end() ? 0 : it->second;
}

}  // namespace pelmora::gateway::rest
