// Whether a handler can tell that its client has left, over a real
// connection: long work (a hash of a large file) asks between two pieces and
// stops, instead of going on for a minute for nobody.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/gateway/http/server.h"
#include "support/gateway/hosttest_util.h"

namespace pelmora::gateway::http {
namespace {

using namespace hosttest;
using namespace std::chrono_literals;

std::shared_ptr<asio::ssl::context> tlsOf(const TempDir& dir) {
  const fs::path cert = dir.path / "cert.pem", key = dir.path / "key.pem";
  if (!makePair(cert, key, "gateway.test")) return nullptr;
  auto r = NewCertReloader(cert.string(), key.string());
  if (!r) return nullptr;
  auto ctx = (*r)->Config({"h2", "http/1.1"});
  return ctx ? *ctx : nullptr;
}

// A handler that works until its client is gone (at most 60 s), and says
// how long its client was there and whether it ever looked gone before.
struct Patient {
  std::atomic<bool> started{false};
  std::atomic<bool> noticed{false};
  std::chrono::steady_clock::time_point at{};
  Handler handler() {
    return [this](ResponseWriter& w, Request&) {
      started = true;
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < until) {
        if (w.clientGone()) {
          at = std::chrono::steady_clock::now();
          noticed = true;
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    };
  }
};

TEST(ClientGone, AClientThatGivesUpIsSeenGone) {
  PELMORA_REQUIRE_TOOL("curl");
  PELMORA_REQUIRE_TOOL("openssl");
  TempDir dir;
  struct Case {
    std::string name;
    bool tls;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", false, {"--http1.1"}},
      {"HTTP/1.1 over TLS", true, {"--http1.1"}},
      {"HTTP/2", true, {"--http2"}},
  };
  for (const Case& c : cases) {
    Patient p;
    Settings s;
    s.name = "test";
    RunningServer srv(p.handler(), s, c.tls ? tlsOf(dir) : nullptr);
    ASSERT_TRUE(srv.ok()) << c.name;
    std::vector<std::string> args = c.args;
    // The client gives up after a second, as one that no longer waits.
    args.insert(args.end(), {"-k", "--max-time", "1", "-o", "/dev/null", srv.url("/", c.tls)});
    const auto start = std::chrono::steady_clock::now();
    (void)curl(args);
    const auto left = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.started) << c.name;
    EXPECT_GE(left - start, 900ms) << c.name << ": the client was there for its second";
    const auto until = left + 30s;
    while (!p.noticed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(p.noticed) << c.name;
    EXPECT_GE(p.at - start, 900ms) << c.name << ": not gone while it waited";
    // Within a second of leaving; more room on a loaded machine.
    EXPECT_LT(p.at - left, 5s) << c.name;
  }
}

}  // namespace
}  // namespace pelmora::gateway::http
