// The memory the daemon lets JSON bodies hold at once.
//
// A base64 upload holds its body and then its decoded bytes (up to about
// 48 MiB), and any number of them may run at once; without a bound a few
// clients could pin the daemon's memory. Each JSON body takes from one
// Budget (256 MiB for the daemon) the bytes it really holds, as it comes to
// hold them: a request that would pass the total waits for others to give
// theirs back, up to the wait (30 s), and is then refused (503).
//
// Each account (the key of a hold) may hold at most its share of the total
// (a quarter, or one request at its largest where that is more), so the
// requests of one account, over however many accesses and tokens, never
// leave the others waiting: the rest of the total stays for them (counted
// per access, three tokens of one account held all 256 MiB). A request
// never takes more than the share, so one alone always gets in. Only a
// request whose token was checked takes from the budget, so the account's
// share bounds every client too.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace pelmora::gateway::rest {

inline constexpr uint64_t JSONBudgetBytes = 256ull << 20;
inline constexpr std::chrono::seconds JSONBudgetWait{30};
// One request at its largest: a body of 48 MiB and the value scanned out of
// it.
inline constexpr uint64_t JSONRequestMost = 2 * 50331648ull + 2;

// The share of one account in a budget of total bytes.
constexpr uint64_t shareOf(uint64_t total) { return std::min(total, std::max(total / 4, JSONRequestMost)); }

class Budget {
 public:
  // share 0: shareOf(total).
  Budget(uint64_t total, std::chrono::milliseconds wait, uint64_t share = 0)
      : total_(total), share_(share == 0 ? shareOf(total) : std::min(share, total)), wait_(wait) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // What one request holds; given back when it ends.
  class Hold {
   public:
    Hold() = default;
    Hold(Budget* b, std::string key) : b_(b), key_(std::move(key)) {}
    Hold(Hold&& o) noexcept : b_(o.b_), key_(std::move(o.key_)), n_(o.n_) { o.b_ = nullptr, o.n_ = 0; }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // Takes enough more for the request to hold n bytes in all (n is capped
    // at the share); false when the wait ran out (what is held stays held).
    bool growTo(uint64_t n);
    // Gives back what is held above n.
    void shrinkTo(uint64_t n);
    uint64_t held() const { return n_; }
    void release();

   private:
    Budget* b_ = nullptr;
    std::string key_;
    uint64_t n_ = 0;
  };

  // A hold of the account named key.
  Hold hold(std::string key = {}) { return Hold(this, std::move(key)); }

  uint64_t inUse();
  // What the holds of key have taken.
  uint64_t inUse(const std::string& key);
  uint64_t total() const { return total_; }
  uint64_t share() const { return share_; }

 private:
  bool take(const std::string& key, uint64_t n);
  void give(const std::string& key, uint64_t n);

  const uint64_t total_;
  const uint64_t share_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t used_ = 0;
  // Only keys that hold something.
  std::map<std::string, uint64_t> byKey_;
};

}  // namespace pelmora::gateway::rest
