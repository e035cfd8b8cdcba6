/*
 * Caps the slots an account holds at once: take counts one up or waits up to wait_, give counts
 * one down and wakes waiters.
 */
#include "internal/gateway/account_slots.h"

#include <algorithm>

namespace pelmora::gateway {

std::optional<AccountSlots::Slot> AccountSlots::take(const std::string& account, const std::function<bool()>& gone) {
  const auto until = std::chrono::steady_clock::now() + wait_;
  std::unique_lock lock(mu_);
  for (;;) {
    size_t& n = running_[account];
    if (n < perAccount_) {
      ++n;
      return Slot(this, account);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    cv_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(200)));
    // gone runs unlocked so others can take and give meanwhile; give may erase the entry, so n is
    // looked up afresh each round.
    lock.unlock();
    const bool left = gone && gone();
    lock.lock();
    if (left) break;
  }
  if (running_[account] == 0) running_.erase(account);
  return std::nullopt;
}

size_t AccountSlots::running(const std::string& account) {
  std::lock_guard lock(mu_);
  auto it = running_.find(account);
  return it == running_.end() ? 0 : it->second;
}

void AccountSlots::give(const std::string& account) {
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(account);
    if (it != running_.end() && --it->second == 0) running_.erase(it);
  }
  // Waiters of all accounts share cv_, so waking just one could pick an account still full.
  cv_.notify_all();
}

}  // namespace pelmora::gateway
