// How many walks of a whole tree (PROPFIND with Depth: infinity) one account
// runs at once: a third waits for a place, then the handler answers 503 with
// Retry-After.
#pragma once

#include <chrono>
#include <cstddef>

#include "internal/gateway/account_slots.h"

namespace pelmora::gateway::webdav {

inline constexpr size_t WalksPerAccount = 2;
inline constexpr std::chrono::milliseconds WalkWait = std::chrono::seconds(30);

class WalkSlots : public AccountSlots {
 public:
  explicit WalkSlots(size_t perAccount = WalksPerAccount, std::chrono::milliseconds wait = WalkWait)
      : AccountSlots(perAccount, wait) {}
};

}  // namespace pelmora::gateway::webdav
