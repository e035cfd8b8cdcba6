// Places per account for work that keeps a thread and a CPU busy for as long
// as the customer's data is large (a hash of a big file, a walk of a whole
// tree). One client may send 64 such requests over HTTP/1.1 or 100 on each
// HTTP/2 connection, and an account may have several accesses: without a
// share, one account could take every thread of a listener. The account's
// further requests wait for a place while their client is there, up to the
// wait, and are then refused by their handler; another account's never wait
// for this one's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pelmora::gateway {

class AccountSlots {
 public:
  AccountSlots(size_t perAccount, std::chrono::milliseconds wait) : perAccount_(perAccount), wait_(wait) {}
  AccountSlots(const AccountSlots&) = delete;
  AccountSlots& operator=(const AccountSlots&) = delete;

  // One running piece of work; its place is free again when the slot goes.
  class Slot {
   public:
    Slot(AccountSlots* s, std::string account) : s_(s), account_(std::move(account)) {}
    Slot(Slot&& o) noexcept : s_(o.s_), account_(std::move(o.account_)) { o.s_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        if (s_) s_->give(account_);
        s_ = o.s_;
        account_ = std::move(o.account_);
        o.s_ = nullptr;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (s_) s_->give(account_);
    }

   private:
    AccountSlots* s_;
    std::string account_;
  };

  // A place for the account (its name as stored, the same over all its
  // accesses); nothing when the wait ran out, or when gone said the client
  // left first (it is asked every few tenths of a second).
  std::optional<Slot> take(const std::string& account, const std::function<bool()>& gone);
  // The account's places taken now.
  size_t running(const std::string& account);

 private:
  void give(const std::string& account);

  const size_t perAccount_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Only accounts with a place taken.
  std::map<std::string, size_t> running_;
};

}  // namespace pelmora::gateway
