// The memory the daemon lets JSON bodies hold at once.
//
// A base64 upload holds its body and then its decoded bytes (up to about
// 48 MiB), and any number of them may run at once; without a bound a few
// clients could pin the daemon's memory. Each JSON body takes its bytes
// from one Budget (256 MiB for the daemon) before it holds them: a request
// that would pass the total waits for others to give theirs back, up to the
// wait (30 s), and is then refused (503). A request never takes more than
// the total, so one alone always gets in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pelmora::gateway::rest {

inline constexpr uint64_t JSONBudgetBytes = 256ull << 20;
inline constexpr std::chrono::seconds JSONBudgetWait{30};

class Budget {
 public:
  Budget(uint64_t total, std::chrono::milliseconds wait) : total_(total), wait_(wait) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // What one request holds; given back when it ends.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(Budget* b) : b_(b) {}
    Hold(Hold&& o) noexcept : b_(o.b_), n_(o.n_) { o.b_ = nullptr, o.n_ = 0; }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // Takes enough more for the request to hold n bytes in all (n is capped
    // at the total); false when the wait ran out (what is held stays held).
    bool growTo(uint64_t n);
    // Gives back what is held above n.
    void shrinkTo(uint64_t n);
    uint64_t held() const { return n_; }
    void release();

   private:
    Budget* b_ = nullptr;
    uint64_t n_ = 0;
  };

  Hold hold() { return Hold(this); }

  uint64_t inUse();
  uint64_t total() const { return total_; }

 private:
  bool take(uint64_t n);
  void give(uint64_t n);

  const uint64_t total_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t used_ = 0;
};

}  // namespace pelmora::gateway::rest
