// A file's content over a real plain connection, where its body goes by the
// kernel (sendfile) instead of through a buffer: the same bytes as the
// copy, a file that ends early, a client that leaves or stops reading, the
// stop, and the bandwidth limiter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include "internal/gateway/bandwidth.h"
#include "internal/gateway/http/metered.h"
#include "internal/gateway/http/serve_content.h"
#include "support/gateway/hosttest_util.h"

namespace pelmora::gateway::http {
namespace {

using namespace hosttest;
using namespace std::chrono_literals;

Settings contentSettings() {
  Settings s;
  s.name = "test";
  s.headerTimeout = 2s;
  s.idleTimeout = 2s;
  s.stallTimeout = 5s;
  s.shutdownGrace = 2s;
  return s;
}

std::string pattern(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + (i * 7 + i / 251) % 26));
  return s;
}

// How a handler hands the file to serveContent.
enum class Via {
  Copy,    // no descriptor: read into a buffer and written
  Kernel,  // the descriptor, with a reader that fails: only sendfile can give the bytes
  Both,    // the descriptor and a working reader, as fileContent gives them
};

struct FileServer {
  fs::path file;
  // Content's size as the handler states it (0: the file's).
  uint64_t claimedSize = 0;
  std::atomic<int> served{0};
  std::promise<ServeResult> last;
  std::atomic<bool> reported{false};

  Handler handler(Via via) {
    return [this, via](ResponseWriter& w, Request& r) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      ::fstat(fd, &st);
      if (claimedSize) st.st_size = static_cast<off_t>(claimedSize);
      Content c = fileContent(fd, st);
      if (via == Via::Copy) c.fd = -1;
      if (via == Via::Kernel)
        c.readAt = [](uint64_t, std::span<char>) { return IoResult{0, std::make_error_code(std::errc::io_error)}; };
      ServeResult res = serveContent(w, r, restDownload("data.bin", "\"v1\""), c);
      ::close(fd);
      ++served;
      if (!reported.exchange(true)) last.set_value(res);
    };
  }
};

// One request on a fresh connection, read until the server closes it.
std::string fetch(uint16_t port, const std::string& request) {
  RawClient c(port);
  EXPECT_TRUE(c.connected());
  c.send(request);
  std::string out;
  EXPECT_TRUE(c.readUntilClosed(out, 30s));
  return out;
}

// The answer without what differs between two runs: the Date line and the
// random multipart boundary.
std::string normalized(std::string a) {
  const size_t headEnd = a.find("\r\n\r\n");
  if (size_t d = a.find("\r\nDate: "); d != std::string::npos && d < headEnd) a.erase(d, a.find("\r\n", d + 2) - d);
  if (size_t b = a.find("boundary="); b != std::string::npos && b < headEnd) {
    b += 9;
    const std::string boundary = a.substr(b, a.find("\r\n", b) - b);
    for (size_t at; (at = a.find(boundary)) != std::string::npos;) a.replace(at, boundary.size(), "BOUNDARY");
  }
  return a;
}

TEST(ServeContentWire, TheKernelSendsTheSameAnswersAsTheCopy) {
  TempDir dir;
  FileServer copy, kernel;
  const std::string data = pattern(1 << 20 | 4321);
  copy.file = kernel.file = dir.path / "data.bin";
  std::ofstream(copy.file, std::ios::binary) << data;
  RunningServer a(copy.handler(Via::Copy), contentSettings()), b(kernel.handler(Via::Kernel), contentSettings());
  ASSERT_TRUE(a.ok() && b.ok());

  struct Case {
    std::string name, head;
    int status;
  };
  // Every body here is large enough to go by the kernel (a reader that
  // fails would show otherwise).
  for (const Case& c : std::vector<Case>{
           {"whole", "", 200},
           {"one range", "Range: bytes=65536-\r\n", 206},
           {"a suffix", "Range: bytes=-300000\r\n", 206},
           {"several ranges", "Range: bytes=0-99999,500000-599999,1000000-\r\n", 206},
           {"If-Range that holds", "Range: bytes=100000-\r\nIf-Range: \"v1\"\r\n", 206},
           {"If-Range that fails", "Range: bytes=100000-\r\nIf-Range: \"v0\"\r\n", 200},
       }) {
    SCOPED_TRACE(c.name);
    const std::string req = "GET /data HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + c.head + "\r\n";
    const std::string want = fetch(a.port(), req), got = fetch(b.port(), req);
    EXPECT_TRUE(want.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << want.substr(0, 200);
    EXPECT_GT(got.size(), 100000u);
    EXPECT_TRUE(normalized(got) == normalized(want)) << "answers differ: " << got.size() << " vs " << want.size()
                                                     << " bytes\n" << got.substr(0, 400);
  }
  // The whole file, byte for byte, through a real client.
  auto r = curl({b.url("/data")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == data);
}

TEST(ServeContentWire, KeptAliveConnectionsCarryTheNextAnswer) {
  TempDir dir;
  FileServer f;
  const std::string data = pattern(200000);
  f.file = dir.path / "data.bin";
  std::ofstream(f.file, std::ios::binary) << data;
  RunningServer srv(f.handler(Via::Kernel), contentSettings());
  ASSERT_TRUE(srv.ok());
  // curl reuses the connection for the second URL; each body must end where
  // its length says.
  auto r = curl({"-w", "|%{num_connects}", srv.url("/a"), srv.url("/b")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == data + "|1" + data + "|0") << r.out.size();
}

// A file shorter than the length its answer announced (it shrank while it
// was sent): the client sees a cut transfer, never a complete-looking one.
TEST(ServeContentWire, AFileThatEndsEarlyCutsTheAnswer) {
  PELMORA_REQUIRE_TOOL("curl");
  TempDir dir;
  FileServer f;
  f.file = dir.path / "data.bin";
  std::ofstream(f.file, std::ios::binary) << pattern(300000);
  f.claimedSize = 600000;
  RunningServer srv(f.handler(Via::Both), contentSettings());
  ASSERT_TRUE(srv.ok());
  auto r = curl({"-o", "/dev/null", "-w", "%{size_download}", srv.url("/data")});
  EXPECT_EQ(r.status, 18) << r.err;  // partial file
  EXPECT_EQ(r.out, "300000");
  auto res = f.last.get_future().get();
  EXPECT_TRUE(res.ec);
  EXPECT_EQ(res.bytes, 300000u);
}

// sendfile has no MSG_NOSIGNAL: a client that leaves in the middle raised
// SIGPIPE, which ends the whole process unless the sender blocks it.
TEST(ServeContentWire, AClientThatLeavesMidFileEndsOnlyItsAnswer) {
  TempDir dir;
  FileServer f;
  f.file = dir.path / "sparse.bin";
  { std::ofstream(f.file, std::ios::binary); }
  fs::resize_file(f.file, 256u << 20);
  RunningServer srv(f.handler(Via::Kernel), contentSettings());
  ASSERT_TRUE(srv.ok());
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.connected());
    c.send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    ASSERT_TRUE(c.readUntil(got, "\r\n\r\n", 5s));
  }  // closed with most of the answer unread: the server's next send fails
  auto done = f.last.get_future();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get().ec);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  // Still serving.
  auto r = curl({"-r", "0-99999", "-o", "/dev/null", "-w", "%{size_download}|%{http_code}", srv.url("/data")});
  EXPECT_EQ(r.out, "100000|206");
}

// A client that asks and never reads: the send into its full window gives
// up at the stall limit, and the server's stop cuts it sooner.
TEST(ServeContentWire, ASendTheClientNeverTakesEnds) {
  TempDir dir;
  struct Case {
    std::string name;
    bool stop;
  };
  for (const Case& c : std::vector<Case>{{"stall limit", false}, {"stop", true}}) {
    SCOPED_TRACE(c.name);
    FileServer f;
    f.file = dir.path / "sparse.bin";
    { std::ofstream(f.file, std::ios::binary); }
    fs::resize_file(f.file, 1u << 30);
    Settings s = contentSettings();
    s.stallTimeout = c.stop ? 60s : 2s;
    s.shutdownGrace = 1s;
    RunningServer srv(f.handler(Via::Kernel), s);
    ASSERT_TRUE(srv.ok());
    RawClient client(srv.port());
    client.send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
    auto done = f.last.get_future();
    const auto t0 = std::chrono::steady_clock::now();
    if (c.stop) {
      std::this_thread::sleep_for(500ms);  // the window is full by now
      auto took = srv.stop();
      EXPECT_LT(took, 5000ms);
    }
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the send never gave up";
    EXPECT_TRUE(done.get().ec) << "a send into a full window reported success";
    if (!c.stop) {
      EXPECT_GE(secondsSince(t0), 1.9);
    }
  }
}

// The bytes sent by the kernel still pass the limiter, in its slices, and
// are counted: with a clock that moves only when pacing sleeps, the time
// slept is the rate's exactly.
TEST(ServeContentWire, TheLimiterPacesAndCountsWhatTheKernelSends) {
  TempDir dir;
  const std::string data = pattern(1000000);
  const fs::path file = dir.path / "data.bin";
  std::ofstream(file, std::ios::binary) << data;

  std::mutex mu;
  auto clock = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  std::chrono::nanoseconds slept{0};
  int sleeps = 0;
  Pacing pacing{.now = [&] {
                  std::lock_guard l(mu);
                  return clock;
                },
                .sleep = [&](std::chrono::nanoseconds d) {
                  std::lock_guard l(mu);
                  clock += d;
                  slept += d;
                  ++sleeps;
                }};
  auto limiter = std::make_shared<Limiter>(pacing);
  limiter->SetKbps(8000);  // 1,000,000 bytes a second
  std::atomic<uint64_t> counted{0};
  std::promise<ServeResult> result;
  RunningServer srv(
      [&](ResponseWriter& w, Request& r) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        Content c = fileContent(fd, st);
        c.readAt = [](uint64_t, std::span<char>) { return IoResult{0, std::make_error_code(std::errc::io_error)}; };
        MeteredResponse out(w, Limiters{limiter}, &counted);
        result.set_value(serveContent(out, r, restDownload("data.bin", "\"v1\""), c));
        ::close(fd);
      },
      contentSettings());
  ASSERT_TRUE(srv.ok());
  auto r = curl({srv.url("/data")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == data);
  auto res = result.get_future().get();
  EXPECT_FALSE(res.ec);
  EXPECT_EQ(counted.load(), data.size());
  std::lock_guard l(mu);
  // The first 100 ms worth (the burst) pass at once; the rest at the rate.
  EXPECT_NEAR(std::chrono::duration<double>(slept).count(), 0.9, 0.02);
  EXPECT_GE(sleeps, static_cast<int>(900000 / SliceBytes) - 1) << "not paced slice by slice";
}

}  // namespace
}  // namespace pelmora::gateway::http
