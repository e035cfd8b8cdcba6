#include "internal/daemon/signal_stop.h"

#include <ctime>

namespace pelmora::daemon {

SignalStop::SignalStop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  waiter_ = std::thread([this, set] {
    const timespec step{0, 200 * 1000 * 1000};
    while (!done_) {
      int s = sigtimedwait(&set, nullptr, &step);
      if (s > 0) {
        sig_ = s;
        src_.request_stop();
      }
    }
  });
}

SignalStop::~SignalStop() {
  done_ = true;
  if (waiter_.joinable()) waiter_.join();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A signal that came after the waiter ended would kill the process the
  // moment the mask is lifted: take it here.
  const timespec none{0, 0};
  while (sigtimedwait(&set, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace pelmora::daemon
