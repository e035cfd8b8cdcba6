// The calling thread, and every thread it starts from now on, in a network
// namespace of its own with lo up and further addresses on it, so that a
// test can have clients at addresses the machine does not hold (an IPv6
// /64 of its own) without touching the machine's network. The thread goes
// back to its own namespace at the end; a server thread started meanwhile
// stays in the private one, and the test stops it before then.
//
//   support::PrivateNet net({"2001:db8:5::10", "2001:db8:5::11"});
//   ASSERT_EQ(net.error(), "");
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace pelmora::support {

class PrivateNet {
 public:
  explicit PrivateNet(const std::vector<std::string>& v6 = {}) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      error_ = "cannot make a network namespace (root needed)";
      return;
    }
    auto r = runProcess("ip", {"link", "set", "lo", "up"});
    if (r.status != 0) {
      error_ = "ip link set lo up: " + r.err;
      return;
    }
    for (const std::string& a : v6) {
      r = runProcess("ip", {"-6", "addr", "add", a + "/64", "dev", "lo", "nodad"});
      if (r.status != 0) {
        error_ = "ip -6 addr add " + a + ": " + r.err;
        return;
      }
    }
  }
  ~PrivateNet() {
    if (home_ < 0) return;
    (void)::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  PrivateNet(const PrivateNet&) = delete;
  PrivateNet& operator=(const PrivateNet&) = delete;

  const std::string& error() const { return error_; }

 private:
  int home_ = -1;
  std::string error_;
};

}  // namespace pelmora::support
