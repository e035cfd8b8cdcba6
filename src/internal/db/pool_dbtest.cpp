// A daemon's kept pool against the test server, reached through a gate of
// the test's own that can hold handshakes (a server slow to greet, as one
// swamped by a burst is) or refuse them (connections closed at once), so no
// server is ever stopped or slowed for anyone else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "support/db/testdb.h"

namespace pelmora::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP forwarder on 127.0.0.1 to the test server. Each connection it
// accepts is either closed at once (the first refuseFirst ones), or waits
// while the gate is held and is then passed on.
class Gate {
 public:
  explicit Gate(unsigned upstream) : upstream_(upstream) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 128) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "the gate cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(lfd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : conns_) t.join();
    ::close(lfd_);
  }

  unsigned port() const { return port_; }
  void refuseFirst(int n) {
    std::lock_guard lock(mu_);
    refuseFirst_ = n;
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // The most handshakes that were waiting at the gate at once.
  int mostWaiting() {
    std::lock_guard lock(mu_);
    return mostWaiting_;
  }
  // Waits until at least n connections came, at most a few seconds.
  bool waitAccepted(int n) {
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms))
      if (accepted() >= n) return true;
    return false;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;  // shut down
      }
      std::lock_guard lock(mu_);
      if (stop_) {
        ::close(c);
        return;
      }
      if (accepted_++ < refuseFirst_) {
        ::close(c);
        continue;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      mostWaiting_ = std::max(mostWaiting_, waiting_);
      cv_.wait(lock, [&] { return stop_ || !held_; });
      --waiting_;
      if (stop_) {
        ::close(c);
        return;
      }
    }
    int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_));
    if (u >= 0 && ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pump(c, u);
    if (u >= 0) ::close(u);
    ::close(c);
  }

  // Copies both ways until either side closes or the gate stops.
  void pump(int a, int b) {
    pollfd p[2] = {{.fd = a, .events = POLLIN, .revents = 0}, {.fd = b, .events = POLLIN, .revents = 0}};
    char buf[16384];
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      if (::poll(p, 2, 100) < 0 && errno != EINTR) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) return;
          off += w;
        }
      }
    }
  }

  unsigned upstream_;
  int lfd_ = -1;
  unsigned port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> conns_;
  bool stop_ = false;
  bool held_ = false;
  int refuseFirst_ = 0;
  int accepted_ = 0;
  int waiting_ = 0;
  int mostWaiting_ = 0;
};

class KeptPool : public testdb::Suite {
 protected:
  // The test server's settings through the gate.
  Settings through(const Gate& g, std::chrono::milliseconds slot) {
    Settings s = settings();
    s.port = g.port();
    s.timeouts = Timeouts{.connect = 5s, .read = 5s, .write = 5s, .slot = slot};
    return s;
  }

  // n callers at once, each one statement; the failures' texts.
  static std::vector<Error> burst(Handle& h, int n) {
    std::mutex mu;
    std::vector<Error> failures;
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i)
      ts.emplace_back([&, i] {
        auto q = h.query("SELECT ? * 2", {int64_t{i}});
        std::lock_guard lock(mu);
        if (!q)
          failures.push_back(q.error());
        else if (q->rows.size() != 1 || q->rows[0].str(0) != std::to_string(i * 2))
          failures.emplace_back("a wrong answer");
      });
    for (auto& t : ts) t.join();
    return failures;
  }
};

// Guards against the first requests of a burst paying for handshakes, and
// against the last free connection being taken with no next one on the way.
TEST_F(KeptPool, OpensItsMinimumAheadAndGrowsBeforeTheLastIsTaken) {
  Gate gate(settings().port);
  auto h = OpenWith(through(gate, 300ms));
  ASSERT_TRUE(h);
  h->keepOpen(PoolShape{.minOpen = 2, .maxOpen = 5, .maxConnecting = 2});
  ASSERT_TRUE(gate.waitAccepted(2)) << "nothing was opened ahead of need";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate.accepted(), 2) << "more than the minimum opened while nobody asked";

  // One of two taken leaves the last free one: a third is opened, and so on
  // up to the limit.
  std::vector<Conn> held;
  for (int taken = 1; taken <= 4; ++taken) {
    auto c = h->conn();
    ASSERT_TRUE(c) << taken << ": " << c.error().message();
    held.push_back(std::move(*c));
    EXPECT_TRUE(gate.waitAccepted(std::min(taken + 2, 5))) << taken << " taken: " << gate.accepted() << " opened";
  }
  auto fifth = h->conn();
  ASSERT_TRUE(fifth) << fifth.error().message();
  // All five in use: the next caller waits its bound, and nothing beyond the
  // limit is opened.
  auto sixth = h->query("SELECT 1");
  ASSERT_FALSE(sixth);
  EXPECT_TRUE(sixth.error().is(ErrTimeout)) << sixth.error().message();
  EXPECT_EQ(gate.accepted(), 5);

  // Given back, they are kept (a burst must not turn into handshakes again).
  held.clear();
  { auto drop = std::move(*fifth); }
  auto after = burst(*h, 20);
  EXPECT_TRUE(after.empty()) << after.size() << " failed, first: " << after.front().message();
  EXPECT_EQ(gate.accepted(), 5);
  h->close();
}

// Guards against requests failing only because the server was slow to
// greet under a burst: they wait within their bound, no more handshakes at
// once than the shape allows, and all succeed once the server answers; past
// the bound they fail as a time-out, and the pool works again afterwards.
TEST_F(KeptPool, ABurstWaitsForSlowHandshakesWithinItsBound) {
  struct Case {
    const char* name;
    std::chrono::milliseconds heldFor;
    std::chrono::milliseconds slot;
    bool succeed;
  };
  const Case cases[] = {
      {"back within the bound", 700ms, 4000ms, true},
      {"back past the bound", 1500ms, 500ms, false},
  };
  for (const Case& k : cases) {
    Gate gate(settings().port);
    gate.hold(true);
    auto h = OpenWith(through(gate, k.slot));
    ASSERT_TRUE(h);
    h->keepOpen(PoolShape{.minOpen = 1, .maxOpen = 4, .maxConnecting = 2});
    std::thread opener([&] {
      std::this_thread::sleep_for(k.heldFor);
      gate.hold(false);
    });
    const auto start = Clock::now();
    auto failures = burst(*h, 24);
    const auto took = Clock::now() - start;
    opener.join();
    EXPECT_LE(gate.mostWaiting(), 2) << k.name << ": handshakes at once";
    EXPECT_LE(gate.accepted(), 4) << k.name;
    if (k.succeed) {
      EXPECT_TRUE(failures.empty()) << k.name << ": " << failures.size() << " failed, first: "
                                    << failures.front().message();
    } else {
      EXPECT_EQ(failures.size(), 24u) << k.name;
      for (const Error& e : failures) EXPECT_TRUE(e.is(ErrTimeout)) << k.name << ": " << e.message();
      EXPECT_LT(took, k.slot + 1000ms) << k.name;
      auto again = burst(*h, 8);
      EXPECT_TRUE(again.empty()) << k.name << ": after the server came back: " << again.front().message();
    }
    h->close();
  }
}

// Guards against one failed handshake becoming a failed request, and
// against a refusing server holding callers for their whole bound.
TEST_F(KeptPool, AFailedHandshakeIsTriedOnceMore) {
  struct Case {
    int refused;
    bool succeed;
  };
  for (const Case k : {Case{1, true}, Case{1000, false}}) {
    Gate gate(settings().port);
    gate.refuseFirst(k.refused);
    auto h = OpenWith(through(gate, 10s));
    ASSERT_TRUE(h);
    // One connection at most: no second one opened ahead once it is taken.
    h->keepOpen(PoolShape{.minOpen = 0, .maxOpen = 1, .maxConnecting = 2});
    const auto start = Clock::now();
    auto q = h->query("SELECT 1");
    const auto took = Clock::now() - start;
    EXPECT_EQ(gate.accepted(), 2) << k.refused;
    if (k.succeed) {
      EXPECT_TRUE(q) << q.error().message();
    } else {
      ASSERT_FALSE(q);
      EXPECT_FALSE(q.error().is(ErrTimeout)) << "an outage, not a wait: " << q.error().message();
      EXPECT_NE(q.error().message().find("Lost connection"), std::string::npos) << q.error().message();
      EXPECT_LT(took, 5s);
    }
    h->close();
  }
}

}  // namespace
}  // namespace pelmora::db
