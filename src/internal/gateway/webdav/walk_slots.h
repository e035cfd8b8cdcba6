// How many walks of a whole tree (PROPFIND with Depth: infinity) one account
// runs at once. Such a walk keeps a thread and a CPU busy for as long as the
// tree is large, and one client may send 64 of them over HTTP/1.1 or 100 on
// each HTTP/2 connection: without a share, one account could take every
// thread of the listener. The account's other walks wait for a place while
// their client is there, up to the wait, and are then refused (the handler
// answers 503 with Retry-After); another account's walks never wait for
// this one's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pelmora::gateway::webdav {

inline constexpr size_t WalksPerAccount = 2;
inline constexpr std::chrono::milliseconds WalkWait = std::chrono::seconds(30);

class WalkSlots {
 public:
  explicit WalkSlots(size_t perAccount = WalksPerAccount, std::chrono::milliseconds wait = WalkWait)
      : perAccount_(perAccount), wait_(wait) {}
  WalkSlots(const WalkSlots&) = delete;
  WalkSlots& operator=(const WalkSlots&) = delete;

  // One running walk; its place is free again when the slot goes.
  class Slot {
   public:
    Slot(WalkSlots* s, std::string account) : s_(s), account_(std::move(account)) {}
    Slot(Slot&& o) noexcept : s_(o.s_), account_(std::move(o.account_)) { o.s_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (s_) s_->give(account_);
    }

   private:
    WalkSlots* s_;
    std::string account_;
  };

  // A place for a walk of the account; nothing when the wait ran out, or
  // when gone said the client left first (it is asked every few tenths of a
  // second).
  std::optional<Slot> take(const std::string& account, const std::function<bool()>& gone);
  // The account's walks running now.
  size_t running(const std::string& account);

 private:
  void give(const std::string& account);

  const size_t perAccount_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Only accounts with a running walk.
  std::map<std::string, size_t> running_;
};

}  // namespace pelmora::gateway::webdav
