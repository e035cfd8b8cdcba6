// The connection layer on its own, with a small line protocol of the
// test's making: what a protocol other than HTTP needs of it (a TLS start in
// the middle of a plain connection, reads under a deadline).
#include "internal/net/listener.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <ranges>
#include <set>
#include <thread>

#include "internal/identity/runas.h"
#include "internal/identity/runas_internal.h"
#include "support/gateway/hosttest_util.h"

namespace pelmora::net {
namespace {

using namespace std::chrono_literals;
using identity::RunAs;
using identity::ThreadRetired;
using gateway::http::hosttest::TempDir;
namespace detail = identity::detail;
namespace hosttest = gateway::http::hosttest;
using Clock = std::chrono::steady_clock;

// A listener served by a thread of its own.
struct Running {
  std::unique_ptr<Listener> listener;
  std::thread thread;
  Running(ListenerSettings s, ConnHandler serve) {
    start(Listener::Listen("127.0.0.1:0", std::move(s), std::move(serve)));
  }
  Running(ListenerSettings s, SessionOpener open) {
    start(Listener::ListenParking("127.0.0.1:0", std::move(s), std::move(open)));
  }
  Running(const std::string& address, ListenerSettings s, ConnHandler serve) {
    start(Listener::Listen(address, std::move(s), std::move(serve)));
  }
  void start(Result<std::unique_ptr<Listener>> l) {
    if (!l) {
      ADD_FAILURE() << l.error().message();
      return;
    }
    listener = std::move(*l);
    thread = std::thread([this] { (void)listener->Run(); });
  }
  ~Running() {
    if (listener) listener->Shutdown();
    if (thread.joinable()) thread.join();
  }
};

// Reads one CRLF-ended line within the deadline; the line without its end,
// or nothing.
std::optional<std::string> readLine(Conn& c, std::string& buf, Clock::time_point deadline) {
  size_t n = 0;
  auto ec = c.once(
      deadline,
      [&](auto& s, auto&& done) { asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n", done); }, &n);
  if (ec) return std::nullopt;
  std::string line = buf.substr(0, n - 2);
  buf.erase(0, n);
  return line;
}

bool writeLine(Conn& c, const std::string& line) {
  const std::string out = line + "\r\n";
  return !c.writeAll(asio::buffer(out), Clock::now() + 5s);
}

// A blocking client whose reads give up after 10 s.
struct Client {
  asio::io_context ioc;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> tls{ioc, ctx};
  tcp::socket& sock = tls.next_layer();
  std::string buf;

  explicit Client(uint16_t port) {
    beast::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  template <class Stream>
  std::string line(Stream& s) {
    beast::error_code ec;
    size_t n = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n", ec);
    if (ec) return "<" + ec.message() + ">";
    std::string l = buf.substr(0, n - 2);
    buf.erase(0, n);
    return l;
  }
  template <class Stream>
  void send(Stream& s, const std::string& l) {
    beast::error_code ec;
    asio::write(s, asio::buffer(l + "\r\n"), ec);
  }
};

TEST(NetConn, TurnsToTLSInTheMiddleOfAPlainConnection) {
  PELMORA_REQUIRE_TOOL("openssl");
  TempDir dir;
  const auto cert = dir.path / "cert.pem", key = dir.path / "key.pem";
  ASSERT_TRUE(hosttest::makePair(cert, key, "upgrade.test"));
  asio::ssl::context server(asio::ssl::context::tls_server);
  server.use_certificate_chain_file(cert.string());
  server.use_private_key_file(key.string(), asio::ssl::context::pem);

  std::promise<std::string> seen;
  Running r({.name = "lines"}, [&](Conn& c) {
    std::string buf, log = c.remote().value_or("?").substr(0, 10) + ";";
    writeLine(c, "220 ready");
    auto deadline = Clock::now() + 5s;
    if (readLine(c, buf, deadline) != "AUTH TLS") return seen.set_value(log + "no AUTH");
    writeLine(c, "234 go ahead");
    if (auto ec = c.startTLS(server, deadline)) return seen.set_value(log + "handshake: " + ec.message());
    log += c.tls() ? "tls;" : "plain;";
    auto cmd = readLine(c, buf, deadline);
    writeLine(c, "200 " + cmd.value_or("?"));
    seen.set_value(log + cmd.value_or("no line"));
    c.close(true);
  });
  ASSERT_TRUE(r.listener);

  Client cl(r.listener->port());
  EXPECT_EQ(cl.line(cl.sock), "220 ready");
  cl.send(cl.sock, "AUTH TLS");
  EXPECT_EQ(cl.line(cl.sock), "234 go ahead");
  cl.ctx.set_verify_mode(asio::ssl::verify_none);
  beast::error_code ec;
  cl.tls.handshake(asio::ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << ec.message();
  cl.send(cl.tls, "PBSZ 0");
  EXPECT_EQ(cl.line(cl.tls), "200 PBSZ 0");
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "127.0.0.1:;tls;PBSZ 0");
}

TEST(NetConn, AReadEndsAtItsDeadline) {
  std::promise<std::pair<beast::error_code, Clock::duration>> ended;
  Running r({.name = "lines"}, [&](Conn& c) {
    std::string buf;
    const auto t0 = Clock::now();
    size_t n = 0;
    auto ec = c.once(
        t0 + 300ms,
        [&](auto& s, auto&& done) { asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n", done); }, &n);
    ended.set_value({ec, Clock::now() - t0});
  });
  ASSERT_TRUE(r.listener);
  Client cl(r.listener->port());
  const std::string partial = "no end of line";
  asio::write(cl.sock, asio::buffer(partial));
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [ec, took] = f.get();
  EXPECT_EQ(ec, beast::error::timeout) << ec.message();
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  // The connection is gone once its handler returns.
  EXPECT_EQ(cl.line(cl.sock), "<End of file>");
}

// The kept timer of onceKeepingTimer outlives the wait that armed it. A
// later wait with a later deadline must not be cut at the old expiry; a
// plain once in between takes the timer over; and a wait whose deadline is
// earlier than the one kept is still cut at its own.
TEST(NetConn, AKeptTimerBoundsEveryWaitByItsOwnDeadline) {
  struct Step {
    bool kept;  // onceKeepingTimer, else once
    std::chrono::milliseconds limit;
  };
  // Lines a-e come (b only after 700 ms, past the first wait's expiry);
  // nothing comes in the last wait.
  const std::vector<Step> steps = {{true, 400ms},  {true, 1500ms}, {true, 5000ms},
                                   {false, 1000ms}, {true, 5000ms}, {true, 300ms}};
  struct Seen {
    beast::error_code ec;
    Clock::duration took;
    std::string line;
  };
  std::promise<std::vector<Seen>> ended;
  Running r({.name = "lines"}, [&](Conn& c) {
    std::vector<Seen> seen;
    std::string buf;
    for (const Step& st : steps) {
      const auto t0 = Clock::now();
      size_t n = 0;
      auto read = [&](auto& s, auto&& done) { asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n", done); };
      auto ec = st.kept ? c.onceKeepingTimer(t0 + st.limit, read, &n) : c.once(t0 + st.limit, read, &n);
      std::string line = ec ? "" : buf.substr(0, n - 2);
      if (!ec) buf.erase(0, n);
      seen.push_back({ec, Clock::now() - t0, line});
      if (ec) break;
    }
    ended.set_value(seen);
  });
  ASSERT_TRUE(r.listener);
  Client cl(r.listener->port());
  cl.send(cl.sock, "a");
  std::this_thread::sleep_for(700ms);
  cl.send(cl.sock, "b\r\nc\r\nd\r\ne");
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  auto seen = f.get();
  ASSERT_EQ(seen.size(), steps.size());
  const char* lines[] = {"a", "b", "c", "d", "e"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(seen[i].ec) << seen[i].ec.message();
    EXPECT_EQ(seen[i].line, lines[i]);
  }
  EXPECT_GE(seen[1].took, 600ms) << "the second wait did not wait for its line";
  EXPECT_EQ(seen[5].ec, beast::error::timeout) << seen[5].ec.message();
  EXPECT_GE(seen[5].took, 290ms);
  EXPECT_LT(seen[5].took, 2s) << "the last wait outlived its own deadline";
}

// --- The worker pool of a parking listener ---

// The test's line protocol as a session: each turn reads what the peer sent
// and answers every complete line through answer(line), then parks for
// `idle`; a line "quit" ends the connection. Reads are bounded by the
// deadline the connection was parked with, as a protocol's must be.
struct LineSession : Resumable {
  using Answer = std::function<std::string(const std::string&)>;
  Conn& c;
  std::chrono::milliseconds idle;
  Answer answer;
  Clock::time_point until;
  std::string buf;

  LineSession(Conn& conn, std::chrono::milliseconds first, std::chrono::milliseconds idleFor, Answer a)
      : c(conn), idle(idleFor), answer(std::move(a)), until(Clock::now() + first) {}

  std::optional<Clock::time_point> resume() override {
    do {
      std::array<char, 4096> tmp;
      size_t n = 0;
      auto ec = c.sync(until, [&](auto& s, beast::error_code& e) { n = s.read_some(asio::buffer(tmp), e); });
      if (ec) {
        c.close(false);
        return std::nullopt;
      }
      buf.append(tmp.data(), n);
      for (size_t eol; (eol = buf.find("\r\n")) != std::string::npos;) {
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        if (line == "quit" || !writeLine(c, answer(line))) {
          c.close(true);
          return std::nullopt;
        }
      }
    } while (c.holdsUnread());
    until = Clock::now() + idle;
    return until;
  }
};

SessionOpener lines(std::chrono::milliseconds first, std::chrono::milliseconds idle, LineSession::Answer answer) {
  return [=](Conn& c) {
    auto s = std::make_unique<LineSession>(c, first, idle, answer);
    const auto until = s->until;
    return Opened{std::move(s), until};
  };
}

std::string echo(const std::string& line) { return "got " + line; }

long fsuidNow() { return ::syscall(SYS_setfsuid, -1); }

// Waits until cond holds or 5 s have passed.
template <class Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 250 && !cond(); ++i) std::this_thread::sleep_for(20ms);
  return cond();
}

// A parked connection keeps the deadline its session gave: the wait for the
// first bytes (nothing comes), and the idle wait after an answer, each end
// at their own deadline and not before; a peer that keeps coming back
// within the idle limit stays, however long that takes in all.
TEST(NetPool, AParkedConnectionKeepsTheDeadlineOfItsWait) {
  Running r({.name = "lines"}, lines(500ms, 800ms, echo));
  ASSERT_TRUE(r.listener);
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> sendAfter;  // pauses before each line
    std::chrono::milliseconds closedAfterLast;         // the deadline that then ends it
  };
  const std::vector<Case> cases = {
      {"first bytes never come", {}, 500ms},
      {"idle after one answer", {100ms}, 800ms},
      {"kept alive past both limits", {300ms, 600ms, 600ms, 600ms}, 800ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client cl(r.listener->port());
    auto last = Clock::now();
    int i = 0;
    for (auto pause : tc.sendAfter) {
      std::this_thread::sleep_for(pause);
      const std::string line = "l" + std::to_string(i++);
      cl.send(cl.sock, line);
      EXPECT_EQ(cl.line(cl.sock), "got " + line);
      last = Clock::now();
    }
    EXPECT_EQ(cl.line(cl.sock), "<End of file>");
    const auto took = Clock::now() - last;
    EXPECT_GE(took, tc.closedAfterLast - 20ms);
    EXPECT_LT(took, tc.closedAfterLast + 1500ms);
  }
  EXPECT_TRUE(eventually([&] { return r.listener->connections() == 0; }));
}

// Parked connections hold no thread: many kept-alive connections served
// one after another leave the pool at its few workers, all of them parked.
TEST(NetPool, ParkedConnectionsHoldNoThread) {
  Running r({.name = "lines", .poolMinWorkers = 2}, lines(10s, 10s, echo));
  ASSERT_TRUE(r.listener);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 60; ++i) {
    clients.push_back(std::make_unique<Client>(r.listener->port()));
    auto& cl = *clients.back();
    cl.send(cl.sock, "hi " + std::to_string(i));
    ASSERT_EQ(cl.line(cl.sock), "got hi " + std::to_string(i));
  }
  EXPECT_TRUE(eventually([&] { return r.listener->parked() == 60; })) << r.listener->parked();
  EXPECT_EQ(r.listener->connections(), 60u);
  EXPECT_LE(r.listener->workers(), 3u);
}

// Each turn runs wholly on one thread: the thread that takes the
// connection from the epoll set is the one that switches to the account,
// reads and answers under RunAs, and is back at root before and after.
// Concurrent connections and several requests each, so that turns land on
// different workers and the pool grows.
TEST(NetPool, EveryTurnRunsOnOneThreadUnderRunAs) {
  PELMORA_REQUIRE_ROOT();
  constexpr int kNobody = 65534;
  std::mutex mu;
  std::vector<std::string> faults;
  std::set<long> threads;
  struct TurnSession : Resumable {
    Conn& c;
    std::mutex& mu;
    std::vector<std::string>& faults;
    std::set<long>& threads;
    Clock::time_point until = Clock::now() + 10s;
    std::string buf;
    TurnSession(Conn& conn, std::mutex& m, std::vector<std::string>& f, std::set<long>& t)
        : c(conn), mu(m), faults(f), threads(t) {}
    void fault(std::string what) {
      std::lock_guard lock(mu);
      faults.push_back(std::move(what));
    }
    std::optional<Clock::time_point> resume() override {
      const long tid = ::gettid();
      {
        std::lock_guard lock(mu);
        threads.insert(tid);
      }
      if (fsuidNow() != 0) fault("a turn began off root");
      bool open = true;
      auto st = RunAs(kNobody, kNobody, [&]() -> Status {
        if (::gettid() != tid) fault("the work ran on another thread");
        if (fsuidNow() != kNobody) fault("the work ran without the account's identity");
        std::array<char, 1024> tmp;
        size_t n = 0;
        auto ec = c.sync(until, [&](auto& s, beast::error_code& e) { n = s.read_some(asio::buffer(tmp), e); });
        if (ec) {
          open = false;
          return ok();
        }
        buf.append(tmp.data(), n);
        for (size_t eol; (eol = buf.find("\r\n")) != std::string::npos;) {
          std::string line = buf.substr(0, eol);
          buf.erase(0, eol + 2);
          if (!writeLine(c, "got " + line)) open = false;
        }
        return ok();
      });
      if (!st) fault("RunAs: " + st.error().message());
      if (::gettid() != tid) fault("the turn ended on another thread");
      if (fsuidNow() != 0) fault("a turn ended off root");
      if (!open) {
        c.close(false);
        return std::nullopt;
      }
      until = Clock::now() + 10s;
      return until;
    }
  };
  Running r({.name = "lines", .poolMinWorkers = 1}, SessionOpener([&](Conn& c) {
              return Opened{std::make_unique<TurnSession>(c, mu, faults, threads), Clock::now() + 10s};
            }));
  ASSERT_TRUE(r.listener);
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      Client cl(r.listener->port());
      for (int j = 0; j < 8; ++j) {
        const std::string line = std::to_string(i) + "." + std::to_string(j);
        cl.send(cl.sock, line);
        if (cl.line(cl.sock) == "got " + line) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (i % 3)));
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 16 * 8);
  std::lock_guard lock(mu);
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_GE(threads.size(), 1u);
}

// A worker whose identity could not be restored ends after its turn: the
// connection it served goes on with other workers, and no later turn, of
// that connection or another, runs on the retired thread. (The restore
// fails through the test seam only: the thread really stays root.)
TEST(NetPool, ARetiredWorkerNeverServesAnotherConnection) {
  PELMORA_REQUIRE_ROOT();
  std::mutex mu;
  long retiredTid = 0;
  std::vector<long> after;
  auto answer = [&](const std::string& line) -> std::string {
    std::lock_guard lock(mu);
    if (line == "retire") {
      // A kernel that takes the switch to the account but refuses the way
      // back, as far as this thread's RunAs can tell.
      static thread_local long fakeUid = 0;
      detail::fsIdCall = [](long call, long id) -> long {
        if (call != SYS_setfsuid) return ::syscall(call, id);
        if (id != -1 && id != 0) fakeUid = id;
        return fakeUid;
      };
      (void)RunAs(65534, 65534, [] { return ok(); });
      retiredTid = ThreadRetired() ? ::gettid() : -1;
      return "retired";
    }
    if (retiredTid != 0) after.push_back(::gettid());
    return "got " + line;
  };
  Running r({.name = "lines", .poolMinWorkers = 1}, lines(10s, 10s, answer));
  ASSERT_TRUE(r.listener);
  Client first(r.listener->port());
  first.send(first.sock, "retire");
  ASSERT_EQ(first.line(first.sock), "retired");
  ASSERT_GT(retiredTid, 0) << "the seam did not retire the thread";
  // The same connection, then others, each several times.
  for (int j = 0; j < 5; ++j) {
    first.send(first.sock, "again");
    EXPECT_EQ(first.line(first.sock), "got again");
  }
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 10; ++i) {
    others.push_back(std::make_unique<Client>(r.listener->port()));
    for (int j = 0; j < 3; ++j) {
      others.back()->send(others.back()->sock, "x");
      EXPECT_EQ(others.back()->line(others.back()->sock), "got x");
    }
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(after.size(), 35u);
  for (long t : after) EXPECT_NE(t, retiredTid) << "a retired thread served again";
}

// Pins the calling thread, and the listener's threads it starts, to one
// CPU of its mask, and puts the mask back at the end.
struct OneCpu {
  cpu_set_t old;
  bool pinned = false;
  OneCpu() {
    if (::sched_getaffinity(0, sizeof old, &old) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &old)) {
        CPU_SET(c, &one);
        break;
      }
    }
    pinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCpu() {
    if (pinned) (void)::sched_setaffinity(0, sizeof old, &old);
  }
};

// Spins on the CPU (state R, so the pool sees a busy worker, not a stuck
// one) for the given time.
void spin(std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  volatile uint64_t spins = 0;
  while (Clock::now() < until) spins = spins + 1;
}

// Workers busy on the CPU are not multiplied: turns that keep every CPU the
// process has running (here one) are slow to come back, but they are not
// stuck, and more threads would only contend for the same CPU.
TEST(NetPool, WorkersRunningOnEveryCpuAreNotMultiplied) {
  // The listener's threads inherit the mask of the thread that starts them.
  OneCpu cpu;
  ASSERT_TRUE(cpu.pinned);
  auto answer = [](const std::string& line) -> std::string {
    // 40 ms of work on the CPU, not waiting.
    spin(40ms);
    return "got " + line;
  };
  Running r({.name = "lines", .poolMinWorkers = 1}, lines(10s, 10s, answer));
  ASSERT_TRUE(r.listener);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<Client>(r.listener->port()));
  for (int round = 0; round < 4; ++round) {
    for (auto& cl : clients) cl->send(cl->sock, "work");
    for (auto& cl : clients) EXPECT_EQ(cl->line(cl->sock), "got work");
  }
  EXPECT_LE(r.listener->workers(), 2u);
}

// A slow client never starves the others: with every worker held by a turn
// that does not move, the pool grows and another connection is answered
// long before the held turn ends.
TEST(NetPool, AStuckWorkerDoesNotStarveOtherConnections) {
  std::atomic<bool> release{false};
  auto answer = [&](const std::string& line) -> std::string {
    if (line == "hold") {
      auto until = Clock::now() + 5s;
      while (Clock::now() < until && !release) std::this_thread::sleep_for(10ms);
      return "released";
    }
    return "got " + line;
  };
  Running r({.name = "lines", .poolMinWorkers = 1}, lines(10s, 10s, answer));
  ASSERT_TRUE(r.listener);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(r.listener->port()));
    held.back()->send(held.back()->sock, "hold");
  }
  std::this_thread::sleep_for(100ms);
  Client other(r.listener->port());
  const auto t0 = Clock::now();
  other.send(other.sock, "hi");
  EXPECT_EQ(other.line(other.sock), "got hi");
  EXPECT_LT(Clock::now() - t0, 2s) << "the other connection waited for a held worker";
  EXPECT_GE(r.listener->workers(), 4u);
  release = true;
  for (auto& cl : held) EXPECT_EQ(cl->line(cl->sock), "released");
}

// Workers held by peers that do not move multiply only while the listener's
// thread budget has places: the budget is shared with HTTP/2's stream
// threads, and the two together may not take the daemon past it.
TEST(NetPool, GrowsNoFurtherThanItsThreadBudget) {
  std::atomic<bool> release{false};
  auto answer = [&](const std::string& line) -> std::string {
    if (line == "hold") {
      auto until = Clock::now() + 10s;
      while (Clock::now() < until && !release) std::this_thread::sleep_for(10ms);
      return "released";
    }
    return "got " + line;
  };
  auto budget = std::make_shared<ThreadBudget>(3);
  Running r({.name = "lines", .threads = budget, .poolMinWorkers = 1}, lines(20s, 20s, answer));
  ASSERT_TRUE(r.listener);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<Client>(r.listener->port()));
    held.back()->send(held.back()->sock, "hold");
  }
  EXPECT_TRUE(eventually([&] { return r.listener->workers() == 3; }));
  // Time for the pool to try again and again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.listener->workers(), 3u);
  EXPECT_EQ(budget->used(), 3u);
  release = true;
  for (auto& cl : held) EXPECT_EQ(cl->line(cl->sock), "released") << "a held connection was dropped";
}

// The stop closes parked connections at once (the grace is for requests in
// flight), while a connection in the middle of a turn may finish it.
TEST(NetPool, StopClosesParkedConnectionsAtOnceAndLetsATurnFinish) {
  std::promise<void> inTurn;
  std::atomic<bool> sawStop{false};
  auto answer = [&](const std::string& line) -> std::string {
    if (line != "slow") return "got " + line;
    inTurn.set_value();
    // Busy with the peer's request until the stop shows.
    auto until = Clock::now() + 5s;
    while (Clock::now() < until && !sawStop) std::this_thread::sleep_for(10ms);
    return "finished";
  };
  Running r({.name = "lines", .shutdownGrace = 10s}, lines(10s, 10s, answer));
  ASSERT_TRUE(r.listener);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<Client>(r.listener->port()));
    idle.back()->send(idle.back()->sock, "hi");
    ASSERT_EQ(idle.back()->line(idle.back()->sock), "got hi");
  }
  Client busy(r.listener->port());
  busy.send(busy.sock, "slow");
  ASSERT_EQ(inTurn.get_future().wait_for(5s), std::future_status::ready);

  const auto t0 = Clock::now();
  r.listener->Shutdown();
  for (auto& cl : idle) EXPECT_EQ(cl->line(cl->sock), "<End of file>");
  EXPECT_LT(Clock::now() - t0, 1s) << "parked connections waited for the grace";
  EXPECT_TRUE(eventually([&] { return r.listener->connections() == 1; })) << r.listener->connections();
  sawStop = true;
  EXPECT_EQ(busy.line(busy.sock), "finished");
  EXPECT_EQ(busy.line(busy.sock), "<End of file>");
  r.thread.join();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(r.listener->connections(), 0u);
  EXPECT_TRUE(eventually([&] { return r.listener->workers() == 0; })) << r.listener->workers();
}

// The cap counts parked connections like busy ones: past it a connection
// is closed as soon as it is accepted, and one that ends makes room.
TEST(NetPool, TheConnectionCapCountsParkedConnections) {
  Running r({.name = "lines", .maxConnections = 3}, lines(10s, 10s, echo));
  ASSERT_TRUE(r.listener);
  std::vector<std::unique_ptr<Client>> in;
  for (int i = 0; i < 3; ++i) {
    in.push_back(std::make_unique<Client>(r.listener->port()));
    in.back()->send(in.back()->sock, "hi");
    ASSERT_EQ(in.back()->line(in.back()->sock), "got hi");
  }
  ASSERT_TRUE(eventually([&] { return r.listener->parked() == 3; }));
  for (int i = 0; i < 2; ++i) {
    Client past(r.listener->port());
    EXPECT_EQ(past.line(past.sock), "<End of file>") << "a connection past the cap was kept";
  }
  in[0]->send(in[0]->sock, "quit");
  EXPECT_EQ(in[0]->line(in[0]->sock), "<End of file>");
  ASSERT_TRUE(eventually([&] { return r.listener->connections() == 2; }));
  Client next(r.listener->port());
  next.send(next.sock, "hi");
  EXPECT_EQ(next.line(next.sock), "got hi");
  for (auto& cl : in | std::views::drop(1)) {
    cl->send(cl->sock, "still");
    EXPECT_EQ(cl->line(cl->sock), "got still");
  }
}

// Connections that become readable while the only worker is busy are taken
// together by its next wake: each is answered, and each then waits for its
// peer until its own idle deadline, not the deadline of the one served
// before it nor the moment the batch was taken.
TEST(NetPool, ABatchOfReadyConnectionsKeepsEachOnesDeadline) {
  OneCpu cpu;
  ASSERT_TRUE(cpu.pinned);
  auto answer = [](const std::string& line) -> std::string {
    if (line == "spin") spin(300ms);
    return "got " + line;
  };
  Running r({.name = "lines", .poolMinWorkers = 1}, lines(10s, 700ms, answer));
  ASSERT_TRUE(r.listener);
  Client busy(r.listener->port());
  std::vector<std::unique_ptr<Client>> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(std::make_unique<Client>(r.listener->port()));
  busy.send(busy.sock, "spin");
  std::this_thread::sleep_for(50ms);
  // Staggered, so that the idle deadlines differ by their answers' times.
  for (int i = 0; i < 5; ++i) batch[i]->send(batch[i]->sock, "b" + std::to_string(i));
  EXPECT_EQ(busy.line(busy.sock), "got spin");
  std::vector<Clock::time_point> answered;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(batch[i]->line(batch[i]->sock), "got b" + std::to_string(i));
    answered.push_back(Clock::now());
  }
  // One more request on the third of them moves its deadline on alone.
  std::this_thread::sleep_for(400ms);
  batch[2]->send(batch[2]->sock, "again");
  EXPECT_EQ(batch[2]->line(batch[2]->sock), "got again");
  answered[2] = Clock::now();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batch[i]->line(batch[i]->sock), "<End of file>");
    const auto took = Clock::now() - answered[i];
    EXPECT_GE(took, 700ms - 20ms);
    EXPECT_LT(took, 700ms + 1000ms);
  }
}

// A connection queued behind a turn that holds its worker (the batch's
// first connection waits on something other than the CPU) is served by
// another worker long before that turn ends.
TEST(NetPool, AConnectionQueuedBehindAHeldTurnIsServedByAnotherWorker) {
  OneCpu cpu;
  ASSERT_TRUE(cpu.pinned);
  std::atomic<bool> release{false};
  auto answer = [&](const std::string& line) -> std::string {
    if (line == "spin") spin(300ms);
    if (line == "hold") {
      const auto until = Clock::now() + 5s;
      while (Clock::now() < until && !release) std::this_thread::sleep_for(10ms);
    }
    return "got " + line;
  };
  Running r({.name = "lines", .poolMinWorkers = 1}, lines(10s, 10s, answer));
  ASSERT_TRUE(r.listener);
  Client busy(r.listener->port()), held(r.listener->port());
  std::vector<std::unique_ptr<Client>> behind;
  for (int i = 0; i < 3; ++i) behind.push_back(std::make_unique<Client>(r.listener->port()));
  busy.send(busy.sock, "spin");
  std::this_thread::sleep_for(50ms);
  // Ready in this order while the worker spins: the held one comes first
  // in the batch, the others are queued behind it.
  held.send(held.sock, "hold");
  std::this_thread::sleep_for(10ms);
  for (auto& cl : behind) cl->send(cl->sock, "hi");
  EXPECT_EQ(busy.line(busy.sock), "got spin");
  const auto t0 = Clock::now();
  for (auto& cl : behind) EXPECT_EQ(cl->line(cl->sock), "got hi");
  EXPECT_LT(Clock::now() - t0, 2s) << "the queued connections waited for the held turn";
  EXPECT_FALSE(release.load());
  release = true;
  EXPECT_EQ(held.line(held.sock), "got hold");
}

// A request that comes while the turn before it still runs (and another
// worker sees the socket become readable meanwhile) is left for the next
// turn: the park that follows wakes the connection again at once.
TEST(NetPool, ARequestThatCameDuringTheTurnBeforeWakesTheConnectionAtItsPark) {
  auto answer = [](const std::string& line) -> std::string {
    if (line == "slow") std::this_thread::sleep_for(300ms);
    return "got " + line;
  };
  Running r({.name = "lines", .poolMinWorkers = 3}, lines(10s, 10s, answer));
  ASSERT_TRUE(r.listener);
  Client cl(r.listener->port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    cl.send(cl.sock, "slow");
    std::this_thread::sleep_for(100ms);
    cl.send(cl.sock, "next");
    EXPECT_EQ(cl.line(cl.sock), "got slow");
    const auto t0 = Clock::now();
    EXPECT_EQ(cl.line(cl.sock), "got next");
    EXPECT_LT(Clock::now() - t0, 1s);
  }
}

// Bytes that come while a connection's turn runs, read by that turn or left
// for the next, never leave a worker waiting in a read of a connection that
// has nothing to read: every connection ends up parked again. The session reads once, dawdles, and takes what came
// meanwhile (as a turn reading a body does); the clients send their lines
// in two pieces, the second often during the turn.
TEST(NetPool, BytesThatComeDuringATurnLeaveNoWorkerWaitingInARead) {
  struct Dawdling : Resumable {
    Conn& c;
    Clock::time_point until = Clock::now() + 10s;
    std::string buf;
    explicit Dawdling(Conn& conn) : c(conn) {}
    bool readSome() {
      std::array<char, 256> tmp;
      size_t n = 0;
      auto ec = c.sync(until, [&](auto& s, beast::error_code& e) { n = s.read_some(asio::buffer(tmp), e); });
      if (ec) return false;
      buf.append(tmp.data(), n);
      return true;
    }
    std::optional<Clock::time_point> resume() override {
      if (!readSome()) {
        c.close(false);
        return std::nullopt;
      }
      std::this_thread::sleep_for(2ms);
      while (c.readable())
        if (!readSome()) break;
      for (size_t eol; (eol = buf.find("\r\n")) != std::string::npos;) {
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        if (!writeLine(c, "got " + line)) {
          c.close(false);
          return std::nullopt;
        }
      }
      until = Clock::now() + 10s;
      return until;
    }
  };
  Running r({.name = "lines", .poolMinWorkers = 2},
            SessionOpener([](Conn& c) { return Opened{std::make_unique<Dawdling>(c), Clock::now() + 10s}; }));
  ASSERT_TRUE(r.listener);
  constexpr int kClients = 12, kLines = 40;
  std::atomic<int> answered{0};
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < kClients; ++i) conns.push_back(std::make_unique<Client>(r.listener->port()));
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client& cl = *conns[i];
      for (int j = 0; j < kLines; ++j) {
        const std::string line = std::to_string(i) + "." + std::to_string(j);
        beast::error_code ec;
        asio::write(cl.sock, asio::buffer(line.substr(0, 2)), ec);
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (j % 4)));
        cl.send(cl.sock, line.substr(2));
        if (cl.line(cl.sock) == "got " + line) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kLines);
  EXPECT_TRUE(eventually([&] { return r.listener->parked() == kClients; })) << r.listener->parked();
}

// Bytes the TLS layer has already taken from the socket show in
// holdsUnread: two records that arrived together, of which a read returns
// the first, leave the second there with nothing more to come on the
// socket. A session that parked then would wait for a request it has.
TEST(NetConn, HoldsUnreadSeesRecordsTheTLSLayerTookFromTheSocket) {
  PELMORA_REQUIRE_TOOL("openssl");
  TempDir dir;
  const auto cert = dir.path / "cert.pem", key = dir.path / "key.pem";
  ASSERT_TRUE(hosttest::makePair(cert, key, "pending.test"));
  asio::ssl::context server(asio::ssl::context::tls_server);
  server.use_certificate_chain_file(cert.string());
  server.use_private_key_file(key.string(), asio::ssl::context::pem);

  std::promise<std::vector<std::string>> seen;
  std::promise<void> bothSent;
  auto sent = bothSent.get_future().share();
  Running r({.name = "lines"}, [&](Conn& c) {
    std::vector<std::string> log;
    auto deadline = Clock::now() + 5s;
    if (c.startTLS(server, deadline)) return seen.set_value({"handshake failed"});
    log.push_back(c.holdsUnread() ? "after handshake: holds" : "after handshake: empty");
    writeLine(c, "ready");
    (void)sent.wait_for(5s);
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 2; ++i) {
      // One record's worth: a read takes every record that fits, so a
      // larger buffer would take both at once.
      std::array<char, 3> tmp;
      size_t n = 0;
      auto ec = c.sync(deadline, [&](auto& s, beast::error_code& e) { n = s.read_some(asio::buffer(tmp), e); });
      log.push_back(ec ? ec.message() : std::string(tmp.data(), n) + (c.holdsUnread() ? ": holds" : ": empty"));
    }
    seen.set_value(log);
  });
  ASSERT_TRUE(r.listener);
  Client cl(r.listener->port());
  cl.ctx.set_verify_mode(asio::ssl::verify_none);
  beast::error_code ec;
  cl.tls.handshake(asio::ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(cl.line(cl.tls), "ready");
  // Both records in one segment.
  int on = 1, off = 0;
  ::setsockopt(cl.sock.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  asio::write(cl.tls, asio::buffer(std::string("one")), ec);
  asio::write(cl.tls, asio::buffer(std::string("two")), ec);
  ::setsockopt(cl.sock.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  bothSent.set_value();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"after handshake: empty", "one: holds", "two: empty"}));
}

// Guards the answers that waited about 40 ms for the client's delayed ACK:
// every accepted socket sends its segments at once.
// Each client holds at most its share of the listener and is told so; a
// peer that stands for many (a trusted proxy) is held only to the total.
TEST(NetListener, EachClientHasItsShareAndAProxyStandsForMany) {
  ListenerSettings s{.name = "lines",
                     .maxPerClient = 2,
                     .standsForMany = [](const netutil::IP& ip) { return ip.String() == "127.0.0.3"; },
                     .refusalLine = "no room\r\n"};
  Running r("127.0.0.1:0", s, [](Conn& c) {
    if (!writeLine(c, "hi")) return;
    std::string buf;
    while (readLine(c, buf, Clock::now() + 20s)) {
    }
  });
  ASSERT_TRUE(r.listener);
  const uint16_t port = r.listener->port();
  auto greeted = [](hosttest::RawClient& c) {
    std::string got;
    return c.connected() && c.readUntil(got, "hi\r\n", 5s);
  };
  std::vector<std::unique_ptr<hosttest::RawClient>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<hosttest::RawClient>(port, "127.0.0.2"));
    ASSERT_TRUE(greeted(*open.back())) << i;
  }
  {
    hosttest::RawClient third(port, "127.0.0.2");
    std::string got;
    EXPECT_TRUE(third.readUntilClosed(got, 5s)) << "the third of one client stays open";
    EXPECT_EQ(got, "no room\r\n");
  }
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<hosttest::RawClient>(port, "127.0.0.3"));
    EXPECT_TRUE(greeted(*open.back())) << "the proxy's connection " << i;
  }
  // A place given back is its client's again.
  open.erase(open.begin());
  ASSERT_TRUE(eventually([&] { return r.listener->connections() == 5; }));
  hosttest::RawClient again(port, "127.0.0.2");
  EXPECT_TRUE(greeted(again));
}

TEST(NetListener, AcceptedSocketsSendWithoutDelay) {
  std::atomic<int> noDelay{-1};
  Running r({}, [&](Conn& c) {
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(c.socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0) noDelay = v != 0;
    (void)writeLine(c, "hello");
  });
  ASSERT_TRUE(r.listener);
  Client cl(r.listener->port());
  EXPECT_EQ(cl.line(cl.sock), "hello");
  EXPECT_EQ(noDelay.load(), 1);
}

TEST(NetListener, Addresses) {
  auto serveNothing = [](Conn&) {};
  for (const std::string bad : {"127.0.0.1", "127.0.0.1:", "::1", "[::1]", "[::1", "127.0.0.1:99999",
                                "127.0.0.1:8x", "127.0.0.1:-1", "localhost:0", "[127.0.0.1:0"}) {
    auto l = Listener::Listen(bad, {}, serveNothing);
    ASSERT_FALSE(l) << bad;
    EXPECT_EQ(l.error().message().rfind("listen tcp " + bad + ": ", 0), 0u) << l.error().message();
  }
  for (const std::string good : {"127.0.0.1:0", ":0"}) {
    auto l = Listener::Listen(good, {}, serveNothing);
    ASSERT_TRUE(l) << good << ": " << l.error().message();
    EXPECT_NE((*l)->port(), 0) << good;
  }
}

// Connects to the unix socket at path and returns the first line the
// server sends (without its end), or "<error>". Only system calls: it also
// runs in a forked child of this threaded process.
std::string unixLine(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "<socket>";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "<connect>";
  }
  char buf[256];
  size_t have = 0;
  while (have < sizeof buf) {
    const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (std::string_view(buf, have).find("\r\n") != std::string_view::npos) break;
  }
  ::close(fd);
  const std::string_view got(buf, have);
  const size_t end = got.find("\r\n");
  return end == std::string_view::npos ? "<read>" : std::string(got.substr(0, end));
}

// A daemon that serves a unix socket tells its callers apart by the uid the
// kernel gives for the peer: the peer of each connection, not the server's
// own nor the previous caller's.
TEST(NetListener, AUnixSocketConnectionKnowsItsPeer) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  const std::string path = (dir.path / "peer.sock").string();
  auto answer = [](Conn& c) {
    auto cred = c.peerCredentials();
    (void)writeLine(c, cred ? c.remote().value_or("?") + " " + std::to_string(cred->uid) + " " +
                                  std::to_string(cred->gid) + " " + std::to_string(cred->pid)
                            : "failed: " + cred.error().message());
  };
  {
    Running r(path, {}, answer);
    ASSERT_TRUE(r.listener);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Another account connects: the socket file must let it.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    EXPECT_EQ(unixLine(path), "unix " + std::to_string(::getuid()) + " " + std::to_string(::getgid()) + " " +
                                  std::to_string(::getpid()));

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const std::string line = unixLine(path);
      (void)!::write(out[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become nobody";
    EXPECT_EQ(got, "unix 65534 65534 " + std::to_string(child));

    // A second listener on the same path is refused and leaves the first's
    // socket in place.
    auto again = Listener::Listen(path, {}, answer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message().rfind("listen unix " + path + ": bind: ", 0), 0u) << again.error().message();
    EXPECT_EQ(unixLine(path).rfind("unix ", 0), 0u);
  }
  // The stop takes the socket file away with the socket.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(NetListener, ATCPConnectionHasNoPeerCredentials) {
  Running r({}, [](Conn& c) {
    auto cred = c.peerCredentials();
    (void)writeLine(c, cred ? "credentials" : cred.error().message());
  });
  ASSERT_TRUE(r.listener);
  Client cl(r.listener->port());
  EXPECT_EQ(cl.line(cl.sock), "peer credentials: not a unix-socket connection");
}

TEST(NetListener, UnixSocketPaths) {
  auto serveNothing = [](Conn&) {};
  const std::string tooLong = "/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  auto l = Listener::Listen(tooLong, {}, serveNothing);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "listen unix " + tooLong + ": unix socket path too long");
  TempDir dir;
  const std::string missing = (dir.path / "no-such-folder" / "x.sock").string();
  l = Listener::Listen(missing, {}, serveNothing);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "listen unix " + missing + ": bind: No such file or directory");
}

}  // namespace
}  // namespace pelmora::net
