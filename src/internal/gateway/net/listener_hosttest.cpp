// The connection layer on its own, with a small line protocol of the
// test's making: what a protocol other than HTTP needs of it (a TLS start in
// the middle of a plain connection, reads under a deadline).
#include "internal/gateway/net/listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "support/hosttest_util.h"

namespace pelmora::gateway::net {
namespace {

using namespace std::chrono_literals;
using http::hosttest::TempDir;
using Clock = std::chrono::steady_clock;

// A listener served by a thread of its own.
struct Running {
  std::unique_ptr<Listener> listener;
  std::thread thread;
  Running(ListenerSettings s, ConnHandler serve) {
    auto l = Listener::Listen("127.0.0.1:0", std::move(s), std::move(serve));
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
  ASSERT_TRUE(http::hosttest::makePair(cert, key, "upgrade.test"));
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

}  // namespace
}  // namespace pelmora::gateway::net
