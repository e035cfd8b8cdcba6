// SIGTERM and SIGINT as a stop request, for every daemon of the system.
#pragma once

#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>

namespace pelmora::daemon {

// Make it on the main thread before any other thread starts: it blocks the
// two signals there (threads started afterwards inherit that) and waits for
// them on a thread of its own, so that no thread is ever interrupted by
// them. The destructor ends that thread and restores the signal mask.
class SignalStop {
 public:
  SignalStop();
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  std::stop_token token() const { return src_.get_token(); }
  // Which signal arrived (0 while none).
  int signal() const { return sig_.load(); }

 private:
  std::stop_source src_;
  sigset_t old_{};
  std::atomic<bool> done_{false};
  std::atomic<int> sig_{0};
  std::thread waiter_;
};

}  // namespace pelmora::daemon
