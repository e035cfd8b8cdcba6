#include "internal/gateway/rest/budget.h"

#include <algorithm>

namespace pelmora::gateway::rest {

Budget::Hold& Budget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    b_ = o.b_;
    n_ = o.n_;
    o.b_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}

bool Budget::Hold::growTo(uint64_t n) {
  if (!b_) return false;
  n = std::min(n, b_->total_);
  if (n <= n_) return true;
  if (!b_->take(n - n_)) return false;
  n_ = n;
  return true;
}

void Budget::Hold::shrinkTo(uint64_t n) {
  if (!b_ || n >= n_) return;
  b_->give(n_ - n);
  n_ = n;
}

void Budget::Hold::release() {
  if (b_ && n_ > 0) b_->give(n_);
  n_ = 0;
}

bool Budget::take(uint64_t n) {
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + wait_;
  if (!cv_.wait_until(lock, until, [&] { return used_ + n <= total_; })) return false;
  used_ += n;
  return true;
}

void Budget::give(uint64_t n) {
  {
    std::lock_guard lock(mu_);
    used_ -= n;
  }
  cv_.notify_all();
}

uint64_t Budget::inUse() {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace pelmora::gateway::rest
