// HTTP/2 on a TLS listener, with real clients: curl and nghttp for what
// users run, Debian's python3-h2 for the frames no client sends on purpose
// (resets in the middle, streams past the limit, a stalled reader).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/gateway/http/h2_session.h"
#include "internal/gateway/http/server.h"
#include "support/h2client.h"
#include "support/hosttest_util.h"

namespace pelmora::gateway::http {
namespace {

using namespace hosttest;
using namespace std::chrono_literals;

Settings quick() {
  Settings s;
  s.name = "test";
  s.headerTimeout = 2s;
  s.idleTimeout = 3s;
  s.stallTimeout = 3s;
  s.shutdownGrace = 3s;
  return s;
}

// A TLS context offering what Serve offers.
std::shared_ptr<asio::ssl::context> h2TLS(const TempDir& dir) {
  const fs::path cert = dir.path / "cert.pem", key = dir.path / "key.pem";
  if (!makePair(cert, key, "gateway.test")) return nullptr;
  auto r = NewCertReloader(cert.string(), key.string());
  if (!r) return nullptr;
  auto ctx = (*r)->Config({"h2", "http/1.1"});
  return ctx ? *ctx : nullptr;
}

// Answers GET with the request as the handler saw it, and PUT with the
// byte count and sum of the body it read.
Handler echo() {
  return [](ResponseWriter& w, Request& r) {
    if (r.method == "PUT" || r.method == "POST") {
      uint64_t total = 0, sum = 0;
      char buf[16384];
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
      w.writeHeader(201);
      w.writeString(std::to_string(total) + " " + std::to_string(sum) + " " + std::to_string(r.contentLength));
      return;
    }
    if (r.path == "/big") {
      // 8 MiB of a known pattern, past every window and queue.
      std::string chunk(65536, '\0');
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
      w.header().set("Content-Length", std::to_string(128 * chunk.size()));
      for (int i = 0; i < 128; ++i)
        if (w.writeString(chunk).ec) return;
      return;
    }
    if (r.path == "/short") {
      w.header().set("Content-Length", "100");
      w.writeString("only ten b");
      return;
    }
    w.header().set("Content-Type", "text/plain");
    w.header().set("Connection", "keep-alive");
    w.header().set("X-Seen", r.header("Host") + "|" + r.target + "|" + r.path + "|" + r.rawQuery + "|" +
                                 std::to_string(r.version) + "|" + std::to_string(r.contentLength));
    w.writeString("hello " + r.method + " " + r.path + "\n");
  };
}

TEST(H2, CurlNegotiatesHttp2AndTheHandlerSeesTheUsualRequest) {
  PELMORA_REQUIRE_TOOL("curl");
  TempDir dir;
  RunningServer srv(echo(), quick(), h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  auto r = curl({"-k", "--http2", "-D", "-", "-w", "|%{http_version}", srv.url("/a%20b?x=1", true)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/2 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x-seen: 127.0.0.1:" + std::to_string(srv.port()) + "|/a%20b?x=1|/a b|x=1|20|0"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("connection:"), std::string::npos) << "connection-specific fields are dropped: " << r.out;
  EXPECT_NE(r.out.find("content-length: 15"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hello GET /a b\n|2"), std::string::npos) << r.out;

  auto h1 = curl({"-k", "--http1.1", "-o", "/dev/null", "-w", "%{http_version}", srv.url("/", true)});
  EXPECT_EQ(h1.out, "1.1") << h1.err;
}

TEST(H2, UploadsAndDownloadsPastTheWindows) {
  PELMORA_REQUIRE_TOOL("curl");
  TempDir dir;
  RunningServer srv(echo(), quick(), h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  const fs::path file = dir.path / "upload.bin";
  std::string data(9 * 1024 * 1024 + 7, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>((i * 7919) & 0xff);
    sum += static_cast<unsigned char>(data[i]);
  }
  std::ofstream(file, std::ios::binary) << data;
  auto up = curl({"-k", "--http2", "-T", file.string(), "-w", "|%{http_code}|%{http_version}", srv.url("/up", true)});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, std::to_string(data.size()) + " " + std::to_string(sum) + " " + std::to_string(data.size()) +
                        "|201|2");

  auto down = curl({"-k", "--http2", "-o", (dir.path / "big").string(), "-w", "%{http_code}|%{size_download}",
                    srv.url("/big", true)});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "200|8388608");

  // A body short of its Content-Length is no complete answer.
  auto shortBody = curl({"-k", "--http2", "-o", "/dev/null", srv.url("/short", true)});
  EXPECT_NE(shortBody.status, 0) << shortBody.out;
}

}  // namespace
}  // namespace pelmora::gateway::http
