#include "internal/gateway/http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/daemon/signal_stop.h"
#include "internal/gateway/http/proxy.h"
#include "internal/gateway/http/serve_content.h"
#include "internal/net/authenticated.h"
#include "support/gateway/hosttest_util.h"

namespace pelmora::gateway::http {
namespace {

using namespace hosttest;
using namespace std::chrono_literals;

// Polls cond until it holds or the time has passed; whether it held.
template <class Cond>
bool eventuallyTrue(Cond cond, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Settings quickSettings() {
  Settings s;
  s.name = "test";
  s.headerTimeout = 1s;
  s.idleTimeout = 2s;
  s.stallTimeout = 5s;
  s.shutdownGrace = 3s;
  return s;
}

Handler hello() {
  return [](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/plain");
    w.writeString("hello " + r.method + " " + r.path + "\n");
  };
}

std::shared_ptr<asio::ssl::context> testTLS(const TempDir& dir) {
  const fs::path cert = dir.path / "cert.pem", key = dir.path / "key.pem";
  if (!makePair(cert, key, "gateway.test")) return nullptr;
  auto r = NewCertReloader(cert.string(), key.string());
  if (!r) return nullptr;
  auto ctx = (*r)->Config();
  return ctx ? *ctx : nullptr;
}

TEST(ServerSettings, ProductionDefaults) {
  Settings s;
  EXPECT_EQ(s.headerTimeout, 15s);
  EXPECT_EQ(s.idleTimeout, 120s);
  EXPECT_EQ(s.shutdownGrace, 30s);
  EXPECT_EQ(s.maxHeaderBytes, 65536u);
  EXPECT_EQ(s.maxConnections, 1024u);
  EXPECT_EQ(s.certLookInterval, 30s);
  EXPECT_EQ(DrainLimit, 268435456u);
}

// Many clients asking at once keep every worker busy without holding one:
// the pool keeps a worker per CPU the process may use, or it would stay at
// two however many CPUs there are.
TEST(Server, KeepsAWorkerPerUsableCpu) {
  auto s = Server::Listen("127.0.0.1:0", hello(), quickSettings());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->workers(), std::max<size_t>(2, net::UsableCpus()));
}

TEST(Server, ServesOverTLSAndKeepsTheConnection) {
  PELMORA_REQUIRE_TOOL("curl");
  PELMORA_REQUIRE_TOOL("openssl");
  TempDir dir;
  RunningServer srv(hello(), quickSettings(), testTLS(dir));
  ASSERT_TRUE(srv.ok());
  auto r = curl({"-k", "-w", "|%{http_code}|%{num_connects}|%{http_version}\n", srv.url("/a%20b?x=1", true),
                 srv.url("/second", true)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello GET /a b\n|200|1|1.1\nhello GET /second\n|200|0|1.1\n");
}

Handler counter();

// Uploads over TLS take the synchronous body path; two on one connection,
// one with a length and one chunked, both arrive whole.
TEST(Server, StreamsRequestBodiesOverTLS) {
  PELMORA_REQUIRE_TOOL("curl");
  PELMORA_REQUIRE_TOOL("openssl");
  TempDir dir;
  const fs::path file = dir.path / "upload.bin";
  std::string data(3 * 1024 * 1024 + 11, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 13 % 251);
    sum += static_cast<unsigned char>(data[i]);
  }
  std::ofstream(file, std::ios::binary) << data;
  RunningServer srv(counter(), quickSettings(), testTLS(dir));
  ASSERT_TRUE(srv.ok());
  const std::string want = std::to_string(data.size()) + " " + std::to_string(sum);
  auto r = curl({"-k", "--http1.1", "-w", "|%{num_connects}\n", "-T", file.string(), srv.url("/a", true), "--next",
                 "-k", "--http1.1", "-w", "|%{num_connects}\n", "-H", "Transfer-Encoding: chunked", "-T",
                 file.string(), srv.url("/b", true)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want + " " + std::to_string(data.size()) + "|1\n" + want + " -1|0\n");
}

TEST(Server, PeerAddressIsCanonicalOnADualStackListener) {
  PELMORA_REQUIRE_TOOL("curl");
  std::mutex mu;
  std::vector<std::string> seen;
  RunningServer srv(
      [&](ResponseWriter& w, Request& r) {
        std::lock_guard lock(mu);
        seen.push_back(r.remoteAddr);
        w.writeString("ok");
      },
      quickSettings(), nullptr, ":0");
  ASSERT_TRUE(srv.ok());
  const std::string port = std::to_string(srv.port());
  ASSERT_EQ(curl({"http://127.0.0.1:" + port + "/"}).status, 0);
  bool v6 = curl({"http://[::1]:" + port + "/"}).status == 0;
  std::lock_guard lock(mu);
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("127.0.0.1:", 0), 0u) << seen[0];
  if (v6) {
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].rfind("[::1]:", 0), 0u) << seen[1];
  }
}

// Reads the whole body in small pieces and answers with what it got.
Handler counter() {
  return [](ResponseWriter& w, Request& r) {
    uint64_t total = 0, sum = 0;
    char buf[4096];
    while (true) {
      IoResult res = r.read(buf);
      if (res.ec) {
        w.writeHeader(400);
        w.writeString("read: " + res.ec.message());
        return;
      }
      if (res.n == 0) break;
      for (size_t i = 0; i < res.n; ++i) sum += static_cast<unsigned char>(buf[i]);
      total += res.n;
    }
    w.writeString(std::to_string(total) + " " + std::to_string(sum) + " " + std::to_string(r.contentLength));
  };
}

TEST(Server, StreamsRequestBodies) {
  PELMORA_REQUIRE_TOOL("curl");
  TempDir dir;
  const fs::path file = dir.path / "upload.bin";
  std::string data(5 * 1024 * 1024 + 3, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7 % 256);
    sum += static_cast<unsigned char>(data[i]);
  }
  std::ofstream(file, std::ios::binary) << data;
  RunningServer srv(counter(), quickSettings());
  ASSERT_TRUE(srv.ok());
  const std::string want = std::to_string(data.size()) + " " + std::to_string(sum);

  // With a length (curl asks for 100 Continue first: the server must send it).
  auto t0 = std::chrono::steady_clock::now();
  auto r = curl({"-T", file.string(), "-H", "Expect: 100-continue", "--expect100-timeout", "20", srv.url("/up")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want + " " + std::to_string(data.size()));
  EXPECT_LT(secondsSince(t0), 10.0) << "the 100 Continue did not come";
  // Chunked.
  r = curl({"-T", file.string(), "-H", "Transfer-Encoding: chunked", srv.url("/up")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want + " -1");
}

// A body with a Content-Length is read straight from the stream, past the
// parser: it must end exactly where its length says (the next request on
// the connection stays intact), arrive whole when it trickles in, and fail
// (not end quietly) when the client goes away before its end.
TEST(Server, BodiesOfAKnownLengthEndWhereTheirLengthSays) {
  RunningServer srv(counter(), quickSettings());
  ASSERT_TRUE(srv.ok());
  {
    // Three requests in one piece: two bodies, then a request without one.
    RawClient c(srv.port());
    ASSERT_TRUE(c.connected());
    c.send("PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
           "PUT /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
           "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got;
    EXPECT_TRUE(c.readUntilClosed(got, 5s));
    size_t a = got.find("\r\n\r\n5 532 5"), b = got.find("\r\n\r\n3 294 3"), last = got.find("\r\n\r\n0 0 0");
    EXPECT_NE(a, std::string::npos) << got;
    EXPECT_NE(b, std::string::npos) << got;
    EXPECT_NE(last, std::string::npos) << got;
    EXPECT_TRUE(a < b && b < last) << got;
  }
  {
    // A body in pieces with pauses between them, the head split as well.
    RawClient c(srv.port());
    ASSERT_TRUE(c.connected());
    for (std::string piece : {"PUT /t HTTP/1.1\r\nHost: x\r\nCont", "ent-Length: 6\r\n\r\nab", "cd", "ef"}) {
      ASSERT_TRUE(c.send(piece));
      std::this_thread::sleep_for(60ms);
    }
    std::string got;
    EXPECT_TRUE(c.readUntil(got, "6 597 6", 3s)) << got;
  }
}

// A body that streams in while its request is served raises no wake-up of
// another worker: each piece would have woken one for nothing (they are
// the turn's to read). Both kinds of body on one kept-alive connection: the
// head comes with the first piece, and the other pieces, with pauses, only
// once the handler has read from the body (so no piece can come before the
// turn reached its body, however slow the machine); the request after them
// is served as usual.
TEST(Server, ABodyStreamingInWakesNoOtherWorker) {
  std::atomic<int> firstReads{0};
  RunningServer srv(
      [&](ResponseWriter& w, Request& r) {
        uint64_t total = 0;
        char buf[4096];
        while (true) {
          IoResult res = r.read(buf);
          if (total == 0 && res.n > 0) ++firstReads;
          if (res.ec) {
            w.writeHeader(400);
            w.writeString("read: " + res.ec.message());
            return;
          }
          if (res.n == 0) break;
          total += res.n;
        }
        w.writeString(std::to_string(total) + " " + std::to_string(r.contentLength));
      },
      quickSettings());
  ASSERT_TRUE(srv.ok());
  RawClient c(srv.port());
  ASSERT_TRUE(c.connected());
  const std::string piece(16384, 'x');
  struct Case {
    std::string head, framed, want;
  };
  const Case cases[] = {
      {"PUT /known HTTP/1.1\r\nHost: x\r\nContent-Length: 98304\r\n\r\n", piece, "98304 98304"},
      {"PUT /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "4000\r\n" + piece + "\r\n", "98304 -1"},
  };
  int expectReads = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.head);
    ASSERT_TRUE(c.send(k.head + k.framed));
    ++expectReads;
    for (int i = 0; i < 1000 && firstReads.load() < expectReads; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(firstReads.load(), expectReads);
    std::this_thread::sleep_for(20ms);
    const uint64_t before = srv.server().strayWakes();
    for (int i = 1; i < 6; ++i) {
      std::this_thread::sleep_for(30ms);
      ASSERT_TRUE(c.send(k.framed));
    }
    if (k.framed != piece) {
      ASSERT_TRUE(c.send("0\r\n\r\n"));
    }
    std::string got;
    EXPECT_TRUE(c.readUntil(got, k.want, 5s)) << got;
    EXPECT_EQ(srv.server().strayWakes() - before, 0u);
  }
  // A client that asked for 100 Continue sends its whole body the moment
  // the 100 comes (as curl and the S3 SDKs do): the connection must have
  // left the set before the 100 went out. Many uploads, since the bytes
  // race the turn's next step.
  const uint64_t before = srv.server().strayWakes();
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.send("PUT /continued HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 65536\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(c.readUntil(got, "100 Continue\r\n\r\n", 5s)) << got;
    for (int p = 0; p < 4; ++p) ASSERT_TRUE(c.send(piece));
    ASSERT_TRUE(c.readUntil(got, "65536 65536", 5s)) << got;
  }
  EXPECT_EQ(srv.server().strayWakes() - before, 0u);
  ASSERT_TRUE(c.send("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(c.readUntilClosed(got, 5s));
  EXPECT_NE(got.find("\r\n\r\n0 0"), std::string::npos) << got;
}

TEST(Server, AKnownLengthBodyCutShortIsAnError) {
  std::promise<std::string> seen;
  std::atomic<bool> once{false};
  RunningServer srv(
      [&](ResponseWriter& w, Request& r) {
        char buf[64];
        std::string result = "complete";
        for (;;) {
          IoResult res = r.read(buf);
          if (res.ec) {
            result = "error";
            break;
          }
          if (res.n == 0) break;
        }
        if (!once.exchange(true)) seen.set_value(result);
        w.writeString(result);
      },
      quickSettings());
  ASSERT_TRUE(srv.ok());
  auto answer = seen.get_future();
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.connected());
    c.send("PUT /cut HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcd");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "error");
}

TEST(Server, StreamsAnswersOfUnknownLength) {
  PELMORA_REQUIRE_TOOL("curl");
  RunningServer srv(
      [](ResponseWriter& w, Request&) {
        std::string piece(10000, 'x');
        for (int i = 0; i < 300; ++i) {
          piece[0] = static_cast<char>('a' + i % 26);
          if (w.writeString(piece).ec) return;
        }
      },
      quickSettings());
  ASSERT_TRUE(srv.ok());
  auto r = curl({"-D", "-", srv.url("/")});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t split = r.out.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string head = r.out.substr(0, split), body = r.out.substr(split + 4);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_EQ(body.size(), 3000000u);
  EXPECT_EQ(body[0], 'a');
  EXPECT_EQ(body[2990000], static_cast<char>('a' + 299 % 26));

  // HTTP/1.0 has no chunks: the end of the answer is the end of the connection.
  r = curl({"--http1.0", "-D", "-", srv.url("/")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Connection: close"), std::string::npos);
  EXPECT_EQ(r.out.size() - r.out.find("\r\n\r\n") - 4, 3000000u);
}

TEST(Server, RefusesOverlongHeadersBeforeTheHandler) {
  PELMORA_REQUIRE_TOOL("curl");
  std::atomic<int> calls{0};
  RunningServer srv(
      [&](ResponseWriter& w, Request&) {
        ++calls;
        w.writeString("ok");
      },
      quickSettings());
  ASSERT_TRUE(srv.ok());
  auto r = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "X-Big: " + std::string(60000, 'a'), srv.url()});
  EXPECT_EQ(r.out, "200");
  r = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "X-Big: " + std::string(70000, 'a'), srv.url()});
  EXPECT_EQ(r.out, "431");
  // Many small fields add up the same way.
  std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
  for (int i = 0; i < 40; ++i) {
    args.push_back("-H");
    args.push_back("X-F" + std::to_string(i) + ": " + std::string(2000, 'b'));
  }
  args.push_back(srv.url());
  r = curl(args);
  EXPECT_EQ(r.out, "431");
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, CutsSlowHeadersAndIdleConnections) {
  std::atomic<int> calls{0};
  RunningServer srv(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        // What the account-request path does once credentials were accepted.
        if (r.path == "/auth") net::markAuthenticated();
        w.writeString("ok");
      },
      quickSettings());
  ASSERT_TRUE(srv.ok());

  // A head that never ends, and one dripping a byte at a time: the time-out
  // counts from the start of the head, not from the last byte.
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.connected());
    auto t0 = std::chrono::steady_clock::now();
    c.send("GET / HTTP/1.1\r\nHost: x\r\n");
    std::string got;
    EXPECT_TRUE(c.readUntilClosed(got, 5s));
    EXPECT_GE(secondsSince(t0), 0.8);
    EXPECT_LT(secondsSince(t0), 2.5);
    EXPECT_EQ(got, "");
  }
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.connected());
    auto t0 = std::chrono::steady_clock::now();
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefghijklmnopqrstuvwxyz\r\n\r\n";
    bool cut = false;
    for (char ch : req) {
      if (!c.send(std::string(1, ch))) {
        cut = true;
        break;
      }
      std::string got;
      if (c.readUntilClosed(got, 150ms)) {
        cut = true;
        break;
      }
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(secondsSince(t0), 2.5);
  }
  // A kept-alive connection whose request authenticated is closed after the
  // idle time, not the header time.
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.connected());
    c.send("GET /auth HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    ASSERT_TRUE(c.readUntil(got, "ok", 2s));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.readUntilClosed(got, 5s));
    EXPECT_GE(secondsSince(t0), 1.7);
    EXPECT_LT(secondsSince(t0), 3.5);
  }
  // Without credentials (a 401, a public page) a connection held its place
  // for the whole idle time: it gets the header time, even after an
  // answered request, and its worker's next connection starts unmarked.
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.connected());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    ASSERT_TRUE(c.readUntil(got, "ok", 2s));
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    got.clear();
    ASSERT_TRUE(c.readUntil(got, "ok", 2s));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.readUntilClosed(got, 5s));
    EXPECT_GE(secondsSince(t0), 0.8);
    EXPECT_LT(secondsSince(t0), 1.7) << "an unauthenticated connection had the idle time";
  }
  EXPECT_EQ(calls.load(), 3);
}

// Behind nginx one kept-alive connection carries the requests of many
// clients, authenticated or not: it keeps the idle time.
TEST(Server, WithoutTheShortIdleEveryKeptAliveConnectionHasTheIdleTime) {
  Settings s = quickSettings();
  s.shortIdleUntilAuthenticated = false;
  RunningServer srv(hello(), s);
  ASSERT_TRUE(srv.ok());
  RawClient c(srv.port());
  ASSERT_TRUE(c.connected());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  ASSERT_TRUE(c.readUntil(got, "hello", 2s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.readUntilClosed(got, 5s));
  EXPECT_GE(secondsSince(t0), 1.7);
}

// The first flight of a TLS client (its ClientHello), made with OpenSSL on
// memory buffers so that a test can send it and then go quiet.
std::string firstFlightOfAClient() {
  std::string out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (ssl) {
    BIO* rb = BIO_new(BIO_s_mem());
    BIO* wb = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rb, wb);
    SSL_set_tlsext_host_name(ssl, "gateway.test");
    (void)SSL_connect(ssl);
    char* data = nullptr;
    const long n = BIO_get_mem_data(wb, &data);
    if (n > 0) out.assign(data, static_cast<size_t>(n));
    SSL_free(ssl);
  }
  if (ctx) SSL_CTX_free(ctx);
  return out;
}

size_t tasksOfThisProcess() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

// Clients that stop in the middle of their TLS handshake wait parked, not
// on a worker each: the other clients are served at once, the process
// gains no thread per stalled handshake, and each is closed at the header
// time-out, which counts from the connection's start.
TEST(Server, StalledHandshakesHoldNoWorkerAndEndAtTheHeaderTimeout) {
  PELMORA_REQUIRE_TOOL("curl");
  PELMORA_REQUIRE_TOOL("openssl");
  TempDir dir;
  // The header time-out leaves a loaded machine room to serve the other
  // client before the stalled ones are dropped.
  Settings settings = quickSettings();
  settings.headerTimeout = 3s;
  RunningServer srv(hello(), settings, testTLS(dir));
  ASSERT_TRUE(srv.ok());
  const std::string hello = firstFlightOfAClient();
  ASSERT_FALSE(hello.empty());
  // The pool may grow while handshakes are being computed, by at most about
  // a worker per CPU; a thread per stalled handshake would be more than
  // that, so there are well more handshakes than CPUs.
  const size_t cpus = std::max(1U, std::thread::hardware_concurrency());
  const size_t count = std::max<size_t>(20, 3 * cpus);
  const size_t before = tasksOfThisProcess();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (size_t i = 0; i < count; ++i) {
    stalled.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->send(hello));
  }
  auto r = curl({"-k", "-w", "|%{http_code}\n", srv.url("/other", true)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello GET /other\n|200\n");
  EXPECT_LT(secondsSince(t0), 2.5) << "the other client waited for the stalled handshakes";
  EXPECT_LT(tasksOfThisProcess(), before + cpus + 2) << "stalled handshakes hold threads";
  for (auto& c : stalled) {
    std::string got;
    EXPECT_TRUE(c->readUntilClosed(got, 8s));
    EXPECT_FALSE(got.empty()) << "the server's flight of the handshake";
  }
  EXPECT_GE(secondsSince(t0), 2.9);
  EXPECT_LT(secondsSince(t0), 6.0);
}

TEST(Server, AnswersMalformedRequestsWith400) {
  RunningServer srv(hello(), quickSettings());
  ASSERT_TRUE(srv.ok());
  for (const std::string req : {"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                                "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"}) {
    SCOPED_TRACE(req);
    RawClient c(srv.port());
    ASSERT_TRUE(c.connected());
    c.send(req);
    std::string got;
    EXPECT_TRUE(c.readUntilClosed(got, 3s));
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
  }
  // HTTP/1.0 needs no Host.
  RawClient c(srv.port());
  c.send("GET /old HTTP/1.0\r\n\r\n");
  std::string got;
  EXPECT_TRUE(c.readUntilClosed(got, 3s));
  EXPECT_NE(got.find("hello GET /old"), std::string::npos) << got;
}

TEST(Server, LeftoverBodiesAndDrain) {
  PELMORA_REQUIRE_TOOL("curl");
  TempDir dir;
  const fs::path small = dir.path / "small", big = dir.path / "big";
  std::ofstream(small) << std::string(100000, 's');
  std::ofstream(big) << std::string(3 * 1024 * 1024, 'b');
  RunningServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/drain") drain(w, r);
        w.writeString("done");
      },
      quickSettings());
  ASSERT_TRUE(srv.ok());
  const std::string fmt = "|%{http_code}|%{num_connects}\n";
  // A small unread rest is thrown away and the connection stays.
  auto r = curl({"-H", "Expect:", "-T", small.string(), "-w", fmt, srv.url("/ignore"), "-T", small.string(),
                 srv.url("/ignore")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "done|200|1\ndone|200|0\n");
  // drain reads a big rest so the connection stays as well.
  r = curl({"-H", "Expect:", "-T", big.string(), "-w", fmt, srv.url("/drain"), "-T", big.string(), srv.url("/drain")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "done|200|1\ndone|200|0\n");
  // A big unread rest closes the connection instead; the answer still
  // arrives.
  r = curl({"-H", "Expect:", "-T", big.string(), "-w", fmt, srv.url("/ignore")});
  EXPECT_NE(r.out.find("done|200|1"), std::string::npos) << r.out << r.err;
}

// One address held every place of a listener (1,024 bare connections) and
// turned every other client away.
TEST(Server, OneClientHoldsAtMostItsShareOfTheConnections) {
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 4096 && lim.rlim_max > lim.rlim_cur) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, 1300u) << "too few descriptors for the test";
  Settings s = quickSettings();
  s.headerTimeout = 30s;
  RunningServer srv(hello(), s);
  ASSERT_TRUE(srv.ok());
  ASSERT_EQ(s.maxPerClient, 64u);
  ASSERT_EQ(s.maxConnections, 1024u);

  std::vector<std::unique_ptr<RawClient>> all;
  for (int i = 0; i < 64; ++i) {
    all.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(all.back()->connected());
  }
  ASSERT_TRUE(eventuallyTrue([&] { return srv.server().connections() == 64; }, 10s));
  // The 65th is closed at once, and so is every one after it.
  for (int i = 64; i < 1100; ++i) {
    all.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(all.back()->connected()) << i;
  }
  std::string got;
  EXPECT_TRUE(all[64]->readUntilClosed(got, 5s)) << "the 65th stays open";
  EXPECT_EQ(got, "");
  for (size_t i = 65; i < all.size(); ++i) {
    ASSERT_TRUE(all[i]->readUntilClosed(got, 5s)) << "connection " << i + 1 << " stays open";
  }
  EXPECT_EQ(srv.server().connections(), 64u);
  // Another client is served beside them, and so are the 64 held ones.
  RawClient other(srv.port(), "127.0.0.2");
  ASSERT_TRUE(other.connected());
  other.send("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  got.clear();
  EXPECT_TRUE(other.readUntilClosed(got, 5s));
  EXPECT_NE(got.find("hello GET /other"), std::string::npos) << got;
  all[0]->send("GET /first HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  got.clear();
  EXPECT_TRUE(all[0]->readUntilClosed(got, 5s));
  EXPECT_NE(got.find("hello GET /first"), std::string::npos) << got;
  // Once one of the 64 is gone, its client may open another.
  ASSERT_TRUE(eventuallyTrue([&] { return srv.server().connections() == 63; }, 10s));
  RawClient again(srv.port());
  again.send("GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  got.clear();
  EXPECT_TRUE(again.readUntilClosed(got, 5s));
  EXPECT_NE(got.find("hello GET /again"), std::string::npos) << got;
}

TEST(Server, ClosesConnectionsPastTheLimit) {
  Settings s = quickSettings();
  s.maxConnections = 2;
  s.headerTimeout = 10s;
  RunningServer srv(hello(), s);
  ASSERT_TRUE(srv.ok());
  auto a = std::make_unique<RawClient>(srv.port());
  auto b = std::make_unique<RawClient>(srv.port());
  ASSERT_TRUE(a->connected() && b->connected());
  for (int i = 0; i < 100 && srv.server().connections() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(srv.server().connections(), 2u);
  RawClient third(srv.port());
  ASSERT_TRUE(third.connected());
  std::string got;
  EXPECT_TRUE(third.readUntilClosed(got, 2s)) << "the third connection stays open";
  EXPECT_EQ(got, "");
  a.reset();
  for (int i = 0; i < 100 && srv.server().connections() > 1; ++i) std::this_thread::sleep_for(20ms);
  RawClient fourth(srv.port());
  fourth.send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  got.clear();
  EXPECT_TRUE(fourth.readUntilClosed(got, 3s));
  EXPECT_NE(got.find("hello GET /x"), std::string::npos) << got;
}

// On /big a download of `pieces` writes of 100 KiB, one every `gap`; "ok"
// on every other path.
Handler slowDownload(int pieces, std::chrono::milliseconds gap, std::atomic<int>* started = nullptr) {
  return [=](ResponseWriter& w, Request& r) {
    if (r.path != "/big") {
      w.writeString("ok");
      return;
    }
    if (started) ++*started;
    w.header().set("Content-Length", std::to_string(pieces * 102400));
    std::string piece(102400, 'd');
    for (int i = 0; i < pieces; ++i) {
      if (w.writeString(piece).ec) return;
      w.flush();
      std::this_thread::sleep_for(gap);
    }
  };
}

TEST(Server, StopLetsARunningDownloadFinish) {
  PELMORA_REQUIRE_TOOL("curl");
  std::atomic<int> started{0};
  RunningServer srv(slowDownload(10, 200ms, &started), quickSettings());
  ASSERT_TRUE(srv.ok());
  // An idle kept-alive connection is closed at once by the stop.
  RawClient idle(srv.port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer;
  ASSERT_TRUE(idle.readUntil(answer, "ok", 2s));

  auto download = std::async(std::launch::async, [&] {
    return curl({"-o", "/dev/null", "-w", "%{http_code} %{size_download}", srv.url("/big")});
  });
  for (int i = 0; i < 200 && started < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.load(), 1);
  auto t0 = std::chrono::steady_clock::now();
  srv.server().Shutdown();
  std::this_thread::sleep_for(100ms);
  auto refused = curl({"--max-time", "3", "-o", "/dev/null", "-w", "%{http_code}", srv.url("/new")});
  EXPECT_NE(refused.status, 0) << "a new connection was served after the stop";

  auto r = download.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200 1024000");
  srv.join();
  EXPECT_TRUE(srv.result()) << srv.result().error().message();
  EXPECT_GE(secondsSince(t0), 1.2) << "Run returned before the download ended";
  EXPECT_LT(secondsSince(t0), 6.0);
  std::string got;
  EXPECT_TRUE(idle.readUntilClosed(got, 1s));
}

// A client that sends one request and then reads nothing, over TCP or TLS.
class StalledClient {
 public:
  StalledClient(uint16_t port, bool tls) : tls_(tls) {
    tcp::socket& sock = tls_stream_.next_layer();
    beast::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return;
    const std::string req = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    if (tls_) {
      tls_stream_.handshake(asio::ssl::stream_base::client, ec);
      if (!ec) asio::write(tls_stream_, asio::buffer(req), ec);
    } else {
      asio::write(sock, asio::buffer(req), ec);
    }
    ok_ = !ec;
  }
  bool ok() const { return ok_; }

 private:
  static asio::ssl::context clientContext() {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_verify_mode(asio::ssl::verify_none);
    return c;
  }
  bool tls_;
  asio::io_context ioc_;
  asio::ssl::context ctx_ = clientContext();
  asio::ssl::stream<tcp::socket> tls_stream_{ioc_, ctx_};
  bool ok_ = false;
};

// An endless answer; reports how the handler's writes ended and how long
// after the first one.
struct EndlessAnswer {
  std::atomic<bool> writing{false};
  std::promise<std::pair<std::error_code, std::chrono::milliseconds>> ended;

  Handler handler() {
    return [this](ResponseWriter& w, Request&) {
      const std::string piece(1 << 20, 'e');
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < 4096; ++i) {
        writing = true;
        IoResult r = w.writeString(piece);
        if (r.ec) {
          ended.set_value({r.ec, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t0)});
          return;
        }
      }
      ended.set_value({std::error_code(), 0ms});
    };
  }
};

// An endless answer to a client that never reads it, over TCP or TLS.
struct StalledDownload {
  StalledDownload(Settings s, const std::shared_ptr<asio::ssl::context>& tls)
      : srv(answer.handler(), std::move(s), tls), client(srv.port(), tls != nullptr) {}
  bool ok() const { return srv.ok() && client.ok(); }

  EndlessAnswer answer;
  RunningServer srv;
  StalledClient client;
};

TEST(Server, AWriteTheClientNeverTakesEndsAtTheStallLimit) {
  TempDir dir;
  auto tls = testTLS(dir);
  ASSERT_TRUE(tls);
  for (bool useTLS : {false, true}) {
    SCOPED_TRACE(useTLS ? "TLS" : "TCP");
    Settings s = quickSettings();
    s.stallTimeout = 2s;
    StalledDownload d(s, useTLS ? tls : nullptr);
    ASSERT_TRUE(d.ok());
    auto f = d.answer.ended.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "the write never gave up";
    auto [ec, took] = f.get();
    EXPECT_TRUE(ec) << "a write into a full window reported success";
    EXPECT_GE(took, 1900ms);
  }
}

TEST(Server, StopCutsAWriteTheClientNeverTakes) {
  TempDir dir;
  auto tls = testTLS(dir);
  ASSERT_TRUE(tls);
  for (bool useTLS : {false, true}) {
    SCOPED_TRACE(useTLS ? "TLS" : "TCP");
    Settings s = quickSettings();
    s.stallTimeout = 60s;
    s.shutdownGrace = 1s;
    StalledDownload d(s, useTLS ? tls : nullptr);
    ASSERT_TRUE(d.ok());
    for (int i = 0; i < 200 && !d.answer.writing; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);  // the window is full by now
    auto took = d.srv.stop();
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4000ms);
    auto f = d.answer.ended.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get().first);
  }
}

TEST(Server, StopCutsWhatOutlivesTheGrace) {
  PELMORA_REQUIRE_TOOL("curl");
  Settings s = quickSettings();
  s.shutdownGrace = 1s;
  std::atomic<int> started{0};
  RunningServer srv(slowDownload(50, 100ms, &started), s);
  ASSERT_TRUE(srv.ok());
  auto download = std::async(std::launch::async, [&] {
    return curl({"-o", "/dev/null", "-w", "%{size_download}", srv.url("/big")});
  });
  for (int i = 0; i < 200 && started < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.load(), 1);
  auto took = srv.stop();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4000ms);
  auto r = download.get();
  EXPECT_NE(r.status, 0) << "the download was not cut";
  EXPECT_TRUE(srv.result());
}

TEST(Server, SigtermStopsServe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        daemon::SignalStop signals;
        std::thread killer([] {
          std::this_thread::sleep_for(300ms);
          ::kill(::getpid(), SIGTERM);
        });
        Status st = Serve(signals.token(), "127.0.0.1:0", hello(), {.settings = quickSettings()});
        killer.join();
        std::_Exit(st && signals.signal() == SIGTERM ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Server, FromNginxOnTheLocalListener) {
  PELMORA_REQUIRE_TOOL("curl");
  RunningServer srv(FromNginx(
                        [](ResponseWriter& w, Request& r) {
                          w.writeString(clientIP(r) + " space=" + r.header("X-Pelmora-Space") +
                                        " proxy=" + r.header("X-Pelmora-Proxy"));
                        },
                        [] { return std::string("k3y-value"); }),
                    quickSettings());
  ASSERT_TRUE(srv.ok());
  auto with = [&](const std::string& key) {
    return curl({"-H", "X-Pelmora-Proxy: " + key, "-H", "X-Real-IP: 203.0.113.9", "-H", "X-Pelmora-Space: admin",
                 srv.url("/_files/list")})
        .out;
  };
  EXPECT_EQ(with("k3y-value"), "203.0.113.9 space=admin proxy=");
  EXPECT_EQ(with("k3y-valuf"), "127.0.0.1 space= proxy=");
  EXPECT_EQ(with(""), "127.0.0.1 space= proxy=");
}

TEST(Server, ServesFileContentOverTheWire) {
  PELMORA_REQUIRE_TOOL("curl");
  PELMORA_REQUIRE_TOOL("openssl");
  TempDir dir;
  const fs::path file = dir.path / "data.bin";
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('A' + i % 23);
  std::ofstream(file, std::ios::binary) << data;
  RunningServer srv(
      [&](ResponseWriter& w, Request& r) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        ::fstat(fd, &st);
        serveContent(w, r, restDownload("data bin.bin", "\"v1\""), fileContent(fd, st));
        ::close(fd);
      },
      quickSettings(), testTLS(dir));
  ASSERT_TRUE(srv.ok());
  const std::string url = srv.url("/data", true);

  auto r = curl({"-k", url});
  EXPECT_EQ(r.out, data);
  r = curl({"-k", "-r", "100-199", "-w", "|%{http_code}", url});
  EXPECT_EQ(r.out, data.substr(100, 100) + "|206");
  r = curl({"-k", "-r", "0-1,299998-", "-D", "-", url});
  EXPECT_NE(r.out.find("Content-Type: multipart/byteranges; boundary="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Content-Range: bytes 299998-299999/300000\r\nContent-Type: application/octet-stream\r\n\r\n" +
                       data.substr(299998)),
            std::string::npos);
  r = curl({"-k", "-r", "300000-", "-D", "-", "-o", "/dev/null", url});
  EXPECT_NE(r.out.find("HTTP/1.1 416"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Content-Range: bytes */300000"), std::string::npos) << r.out;
  r = curl({"-k", "-I", url});
  EXPECT_NE(r.out.find("Content-Length: 300000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Content-Disposition: attachment; filename=\"data bin.bin\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ETag: \"v1\""), std::string::npos) << r.out;
  r = curl({"-k", "-H", "If-None-Match: \"v1\"", "-w", "%{http_code}", url});
  EXPECT_EQ(r.out, "304");
  r = curl({"-k", "-H", "If-Match: \"v0\"", "-w", "%{http_code}", "-o", "/dev/null", url});
  EXPECT_EQ(r.out, "412");
}

TEST(Server, ListenFailures) {
  RunningServer first(hello(), quickSettings());
  ASSERT_TRUE(first.ok());
  auto again = Server::Listen("127.0.0.1:" + std::to_string(first.port()), hello(), quickSettings());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("already in use"), std::string::npos)
      << again.error().message();
  EXPECT_FALSE(Server::Listen("127.0.0.1", hello(), quickSettings()));
  EXPECT_FALSE(Server::Listen("127.0.0.1:99999", hello(), quickSettings()));
  EXPECT_FALSE(Server::Listen("nohost:80", hello(), quickSettings()));

  std::stop_source stop;
  bool told = false;
  Status st = Serve(stop.get_token(), "127.0.0.1:0", hello(),
                    {.settings = quickSettings(),
                     .tls = CertFiles{.certFile = "/nonexistent/cert.pem", .keyFile = "/nonexistent/key.pem"},
                     .onListening = [&](uint16_t) { told = true; }});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("/nonexistent/cert.pem"), std::string::npos);
  EXPECT_TRUE(st.error().is(ErrCertUnavailable));
  EXPECT_FALSE(told) << "told a port for a listener that never listened";
}

}  // namespace
}  // namespace pelmora::gateway::http
