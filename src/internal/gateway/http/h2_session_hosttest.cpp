// HTTP/2 on a TLS listener, with real clients: curl and nghttp for what
// users run, Debian's python3-h2 for the frames no client sends on purpose
// (resets in the middle, streams past the limit, a stalled reader).
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/gateway/http/h2_session.h"
#include "internal/gateway/http/server.h"
#include "internal/net/account_share.h"
#include "internal/net/authenticated.h"
#include "support/clients/h2client.h"
#include "support/clients/python.h"
#include "support/gateway/hosttest_util.h"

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
    if (r.path == "/slow") {
      // 1 MiB over about 1.6 s.
      std::string chunk(65536, 's');
      w.header().set("Content-Length", std::to_string(16 * chunk.size()));
      for (int i = 0; i < 16; ++i) {
        if (w.writeString(chunk).ec || w.flush()) return;
        std::this_thread::sleep_for(100ms);
      }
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

// h2 only on TLS 1.3 or a TLS 1.2 ECDHE AEAD suite (RFC 7540 9.2); other
// suites fall back to http/1.1 instead of failing the handshake.
TEST(H2, OffersH2OnlyWithTheSuitesHttp2Allows) {
  PELMORA_REQUIRE_TOOL("openssl");
  TempDir dir;
  RunningServer srv(echo(), quick(), h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  const std::string at = "127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    std::vector<std::string> args;
    std::string alpn;
  };
  for (const Case& c : std::vector<Case>{{{"-tls1_3"}, "h2"},
                                         {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, "h2"},
                                         {{"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, "h2"},
                                         {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, "http/1.1"}}) {
    std::vector<std::string> args = {"s_client", "-connect", at, "-alpn", "h2,http/1.1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    support::ProcessOptions noInput;
    noInput.stdinData = "";
    auto r = support::runProcess("openssl", args, noInput);
    EXPECT_NE(r.out.find("ALPN protocol: " + c.alpn + "\n"), std::string::npos) << c.args.back() << "\n" << r.out;
  }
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


// The script's standard output, after the client prelude; port is argv[1].
std::string h2script(uint16_t port, const std::string& body) {
  auto r = testsupport::runPython(std::string(support::H2ClientPrelude) + "\nport = int(sys.argv[1])\n" + body, {},
                                  {std::to_string(port)});
  if (!r) return "python: " + r.error().message();
  return r->out + (r->status == 0 ? "" : "exit " + std::to_string(r->status) + ": " + r->err);
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A handler that holds each request until released, counting how many it
// holds at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0, served = 0;
  std::vector<std::string> readErrors;

  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      {
        std::unique_lock lock(mu);
        most = std::max(most, ++running);
        cv.notify_all();  // for holding()
        cv.wait_for(lock, 10s, [&] { return open; });
      }
      char buf[16384];
      uint64_t total = 0;
      while (true) {
        IoResult res = r.read(buf);
        if (res.ec) {
          std::lock_guard lock(mu);
          readErrors.push_back(r.path + ": " + res.ec.message());
          --running;
          return;
        }
        if (res.n == 0) break;
        total += res.n;
      }
      w.writeHeader(r.method == "PUT" ? 201 : 200);
      w.writeString(std::to_string(total));
      std::lock_guard lock(mu);
      --running;
      ++served;
    };
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Waits until n requests are held at once (or 20 s went by), then holds
  // them a while longer, so that any past a cap would have shown up too: a
  // loaded machine may take well over a second to bring the clients' streams
  // in, which a fixed wait mistook for the cap.
  void releaseOnceHolding(int n) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 20s, [&] { return running >= n; });
    }
    std::this_thread::sleep_for(500ms);
    release();
  }
};

// A reset in the middle of an upload fails that handler's read and nothing
// else: the streams beside it finish.
TEST(H2Frames, AResetInTheMiddleOfAnUploadEndsOnlyThatStream) {
  PELMORA_REQUIRE_PYTHON("h2");
  TempDir dir;
  Gate gate;
  gate.release();
  RunningServer srv(gate.handler(), quick(), h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  std::string out = h2script(srv.port(), R"PY(
s, c = conn(port)
for sid in (1, 3, 5):
    req(c, sid, "PUT", "/f%d" % sid, port, [("content-length", "200000")], end=False)
    c.send_data(sid, b"x" * 16000)
flush(s, c)
time.sleep(0.3)
c.reset_stream(3, error_code=h2.errors.ErrorCodes.CANCEL)
for sid in (1, 5):
    c.send_data(sid, b"y" * 16000)
flush(s, c)
time.sleep(0.2)
# The rest of the bodies, as the windows allow.
left = {1: 200000 - 32000, 5: 200000 - 32000}
status = {}
while left:
    for sid in list(left):
        n = min(left[sid], c.local_flow_control_window(sid), 16000)
        if n > 0:
            c.send_data(sid, b"z" * n, end_stream=(n == left[sid]))
            left[sid] -= n
            if left[sid] == 0:
                del left[sid]
    flush(s, c)
    for e in events(s, c, 0.2) or []:
        if isinstance(e, h2.events.ResponseReceived):
            status[e.stream_id] = dict(e.headers)[":status"]
seen = until(s, c, lambda ev: len(status) + len([e for e in ev if isinstance(e, h2.events.ResponseReceived)]) >= 2)
for e in seen:
    if isinstance(e, h2.events.ResponseReceived):
        status[e.stream_id] = dict(e.headers)[":status"]
print("status", sorted(status.items()))
)PY");
  EXPECT_EQ(out, "status [(1, '201'), (5, '201')]\n");
  std::lock_guard lock(gate.mu);
  ASSERT_EQ(gate.readErrors.size(), 1u);
  EXPECT_EQ(gate.readErrors[0].rfind("/f3: ", 0), 0u) << gate.readErrors[0];
  EXPECT_EQ(gate.served, 2);
}

// A client that stops reading one stream has it cut at the stall limit;
// the stream beside it is served whole.
TEST(H2Frames, AStreamNobodyReadsIsCutAtTheStallLimit) {
  PELMORA_REQUIRE_PYTHON("h2");
  TempDir dir;
  RunningServer srv(echo(), quick(), h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  std::string out = h2script(srv.port(), R"PY(
s, c = conn(port)
c.increment_flow_control_window(64 * 1024 * 1024)
req(c, 1, "GET", "/big", port)
req(c, 3, "GET", "/big", port)
flush(s, c)
got = {1: 0, 3: 0}
ended, reset = set(), {}
t0 = time.time()
while time.time() - t0 < 20 and not (3 in ended and 1 in reset):
    evs = events(s, c, 0.5)
    if evs is None:
        break
    for e in evs:
        if isinstance(e, h2.events.DataReceived):
            got[e.stream_id] += len(e.data)
            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id) if e.stream_id == 3 else None
        elif isinstance(e, h2.events.StreamEnded):
            ended.add(e.stream_id)
        elif isinstance(e, h2.events.StreamReset):
            reset[e.stream_id] = time.time() - t0
    flush(s, c)
print("stream3", got[3], 3 in ended)
print("stream1", 1 in reset, got[1] <= 65535, 2 < reset.get(1, 0) < 10)
)PY");
  EXPECT_EQ(out, "stream3 8388608 True\nstream1 True True True\n");
}

// Headers past the limit get 431, a slow preface is cut at the header
// time-out, and neither touches another connection.
TEST(H2Frames, OversizedHeadersAndASlowPrefaceAreRefusedAlone) {
  PELMORA_REQUIRE_PYTHON("h2");
  TempDir dir;
  RunningServer srv(echo(), quick(), h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  std::string out = h2script(srv.port(), R"PY(
# A connection that never sends its preface.
import threading
slow_end = {}
def slow():
    ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="x")
    t0 = time.time()
    t.settimeout(10)
    try:
        while t.recv(4096):
            pass
    except Exception:
        pass
    slow_end["t"] = time.time() - t0
th = threading.Thread(target=slow); th.start()

s, c = conn(port)
big = [("x-fill-%d" % i, "v" * 1000) for i in range(70)]
req(c, 1, "GET", "/", port, big)
req(c, 3, "GET", "/ok", port)
flush(s, c)
status = {}
for e in until(s, c, lambda ev: len([x for x in ev if isinstance(x, h2.events.StreamEnded)]) >= 2):
    if isinstance(e, h2.events.ResponseReceived):
        status[e.stream_id] = dict(e.headers)[":status"]
print("status", sorted(status.items()))
th.join()
print("slow preface cut", 1.5 < slow_end["t"] < 6)
)PY");
  EXPECT_EQ(out, "status [(1, '431'), (3, '200')]\nslow preface cut True\n");
}

// Streams past the per-connection limit are refused (clients retry them);
// no more handlers ever run at once than the limit.
TEST(H2Frames, StreamsPastTheLimitAreRefused) {
  PELMORA_REQUIRE_PYTHON("h2");
  TempDir dir;
  Gate gate;
  Settings st = quick();
  st.h2MaxStreams = 10;
  RunningServer srv(gate.handler(), st, h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  std::thread opener([&] { gate.releaseOnceHolding(10); });
  // Sent before the server's SETTINGS are read, so the client does not
  // hold itself to the limit.
  std::string out = h2script(srv.port(), R"PY(
s, c = conn(port, wait_settings=False)
for i in range(30):
    req(c, 1 + 2 * i, "GET", "/n%d" % i, port)
flush(s, c)
refused, ok = 0, 0
for e in until(s, c, lambda ev: len([x for x in ev if isinstance(x, (h2.events.StreamEnded, h2.events.StreamReset))]) >= 30, 15):
    if isinstance(e, h2.events.StreamReset):
        refused += e.error_code in (h2.errors.ErrorCodes.REFUSED_STREAM, h2.errors.ErrorCodes.PROTOCOL_ERROR)
    elif isinstance(e, h2.events.StreamEnded):
        ok += 1
print(ok, refused)
)PY");
  opener.join();
  EXPECT_EQ(out, "10 20\n");
  std::lock_guard lock(gate.mu);
  EXPECT_EQ(gate.most, 10);
}

// The listener-wide cap on stream threads holds across connections.
TEST(H2Frames, TheListenerCapsStreamThreadsAcrossConnections) {
  PELMORA_REQUIRE_PYTHON("h2");
  TempDir dir;
  Gate gate;
  Settings st = quick();
  st.h2MaxStreamThreads = 6;
  RunningServer srv(gate.handler(), st, h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  std::thread opener([&] { gate.releaseOnceHolding(6); });
  std::string out = h2script(srv.port(), R"PY(
pairs = [conn(port) for _ in range(2)]
for s, c in pairs:
    for i in range(5):
        req(c, 1 + 2 * i, "GET", "/n%d" % i, port)
    flush(s, c)
ok, refused = 0, 0
for s, c in pairs:
    for e in until(s, c, lambda ev: len([x for x in ev if isinstance(x, (h2.events.StreamEnded, h2.events.StreamReset))]) >= 5, 15):
        if isinstance(e, h2.events.StreamReset):
            refused += e.error_code == h2.errors.ErrorCodes.REFUSED_STREAM
        elif isinstance(e, h2.events.StreamEnded):
            ok += 1
print(ok, refused)
)PY");
  opener.join();
  EXPECT_EQ(out, "6 4\n");
  std::lock_guard lock(gate.mu);
  EXPECT_EQ(gate.most, 6);
}

// Holds requests for /hold until released (at most 20 s), counting how many
// it holds at once, and answers any other path at once. A request naming an
// account in X-Account first takes that account's place, as the
// account-request path does once the credentials are accepted, and is
// answered 503 past the account's share.
struct Holder {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int holding = 0, most = 0;

  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (const std::string a = r.header("X-Account"); !a.empty() && !net::takeAccountShare(a)) {
        w.writeHeader(503);
        return;
      }
      if (r.path == "/hold") {
        std::unique_lock lock(mu);
        most = std::max(most, ++holding);
        cv.wait_for(lock, 20s, [&] { return open; });
        --holding;
        cv.notify_all();
      }
      w.writeString("ok");
    };
  }
  void release() {
    std::unique_lock lock(mu);
    open = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return holding == 0; });
  }
};

// Reads every connection of pairs until done(events) or the timeout.
constexpr const char* kGather = R"PY(
def gather(pairs, done, timeout=10):
    seen = []
    end = time.time() + timeout
    while time.time() < end and not done(seen):
        for s, c in pairs:
            seen.extend(events(s, c, 0.05) or [])
    return seen
def resets(ev):
    return len([e for e in ev if isinstance(e, h2.events.StreamReset) and e.error_code == h2.errors.ErrorCodes.REFUSED_STREAM])
def statuses(ev):
    return sorted(dict(e.headers)[":status"] for e in ev if isinstance(e, h2.events.ResponseReceived))
)PY";

// One client that holds its share of the listener's stream threads (here
// 4 of 16) over two connections that never read has every further stream
// refused at once, also on a connection of its own; another client is
// served meanwhile. Its streams once took every thread, and every other
// client's stream was refused.
TEST(H2Frames, OneClientHoldsOnlyItsShareOfTheStreamThreads) {
  PELMORA_REQUIRE_PYTHON("h2");
  TempDir dir;
  Holder holder;
  Settings st = quick();
  st.h2MaxStreamThreads = 16;
  st.h2StreamThreadsPerClient = 4;
  RunningServer srv(holder.handler(), st, h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  std::string out = h2script(srv.port(), std::string(kGather) + R"PY(
pairs = [conn(port, window=0) for _ in range(2)]
t0 = time.time()
for s, c in pairs:
    for i in range(10):
        req(c, 1 + 2 * i, "GET", "/hold", port)
    flush(s, c)
ev = gather(pairs, lambda ev: resets(ev) >= 16)
print("refused", resets(ev), time.time() - t0 < 5)
s, c = conn(port)
req(c, 1, "GET", "/hold", port)
flush(s, c)
print("same client", resets(until(s, c, lambda ev: resets(ev) >= 1, 5)))
s, c = conn(port, source="127.0.0.2")
req(c, 1, "GET", "/other", port)
flush(s, c)
print("other client", statuses(until(s, c, lambda ev: any(isinstance(e, h2.events.StreamEnded) for e in ev), 5)))
)PY");
  EXPECT_EQ(out, "refused 16 True\nsame client 1\nother client ['200']\n");
  holder.release();
  EXPECT_EQ(holder.most, 4);
}

// A client that keeps to its share finds it taken, now and then, by the
// tasks of streams it has seen answered, which are still winding down: its
// next stream waits for one of them instead of being refused.
TEST(H2Frames, AClientAtItsShareIsNotRefusedForTasksWindingDown) {
  PELMORA_REQUIRE_TOOL("h2load");
  TempDir dir;
  Settings st = quick();
  st.h2StreamThreadsPerClient = 4;
  RunningServer srv(echo(), st, h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  auto r = support::runProcess("h2load", {"-n", "2000", "-c", "1", "-m", "4", srv.url("/", true)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << r.out;
}

// An account holds at most its share of the stream threads across its
// addresses, counted once its request knows it: past it, its request is
// answered busy while another account is served; the places come back as
// its requests end.
TEST(H2Frames, AnAccountHoldsOnlyItsShareAcrossItsAddresses) {
  PELMORA_REQUIRE_PYTHON("h2");
  TempDir dir;
  Holder holder;
  Settings st = quick();
  st.h2MaxStreamThreads = 32;
  st.h2StreamThreadsPerClient = 4;
  st.h2StreamThreadsPerAccount = 6;
  RunningServer srv(holder.handler(), st, h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  std::string out = h2script(srv.port(), std::string(kGather) + R"PY(
pairs = [conn(port, window=0, source=a) for a in ("127.0.0.1", "127.0.0.2")]
for s, c in pairs:
    for i in range(4):
        req(c, 1 + 2 * i, "GET", "/hold", port, [("x-account", "alice")])
    flush(s, c)
ev = gather(pairs, lambda ev: statuses(ev).count("503") >= 2, 5)
print("alice", statuses(ev).count("503"), resets(ev))
s, c = conn(port, source="127.0.0.3")
req(c, 1, "GET", "/other", port, [("x-account", "bob")])
flush(s, c)
print("bob", statuses(until(s, c, lambda ev: any(isinstance(e, h2.events.StreamEnded) for e in ev), 5)))
)PY");
  EXPECT_EQ(out, "alice 2 0\nbob ['200']\n");
  holder.release();
  EXPECT_EQ(holder.most, 6);
  std::string again = h2script(srv.port(), R"PY(
s, c = conn(port)
for i in range(6):
    req(c, 1 + 2 * i, "GET", "/again", port, [("x-account", "alice")])
flush(s, c)
ev = until(s, c, lambda ev: len([e for e in ev if isinstance(e, h2.events.StreamEnded)]) >= 6, 5)
print(sorted(set(dict(e.headers)[":status"] for e in ev if isinstance(e, h2.events.ResponseReceived))))
)PY");
  EXPECT_EQ(again, "['200']\n") << "alice's places were given back";
}

// Rapid reset: a burst of streams opened and reset at once ends that
// connection with a GOAWAY and piles up no threads; another connection is
// served all along.
TEST(H2Frames, ARapidResetBurstIsRefusedWithoutHarmingOthers) {
  PELMORA_REQUIRE_PYTHON("h2");
  TempDir dir;
  Gate gate;
  gate.release();
  RunningServer srv(gate.handler(), quick(), h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  const size_t before = threadCount();
  const size_t workersBefore = srv.server().workers();
  std::string out = h2script(srv.port(), R"PY(
other_s, other_c = conn(port)
s, c = conn(port)
for i in range(2000):
    sid = 1 + 2 * i
    req(c, sid, "GET", "/r", port)
    c.reset_stream(sid, error_code=h2.errors.ErrorCodes.CANCEL)
    if i % 100 == 99:
        try:
            flush(s, c)
        except OSError:
            break
try:
    flush(s, c)
except OSError:
    pass
goaway = None
for e in until(s, c, lambda ev: any(isinstance(x, h2.events.ConnectionTerminated) for x in ev), 10):
    if isinstance(e, h2.events.ConnectionTerminated):
        goaway = e.error_code
print("goaway", goaway is not None)
req(other_c, 1, "GET", "/still", port)
flush(other_s, other_c)
st = [dict(e.headers)[":status"] for e in until(other_s, other_c, lambda ev: any(isinstance(x, h2.events.StreamEnded) for x in ev)) if isinstance(e, h2.events.ResponseReceived)]
print("other", st)
)PY");
  EXPECT_EQ(out, "goaway True\nother ['200']\n");
  std::lock_guard lock(gate.mu);
  EXPECT_LE(gate.most, 100) << "threads per connection stay within the stream limit";
  // The last stream threads may still be on their way out on a loaded
  // machine: they must be gone within moments, not stay. A worker the
  // connection pool grew meanwhile (a busy machine) stays its idle time and
  // is no stream's.
  auto allowed = [&] {
    const size_t w = srv.server().workers();
    return before + 2 + (w > workersBefore ? w - workersBefore : 0);
  };
  size_t now = threadCount();
  for (int i = 0; i < 100 && now > allowed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = threadCount();
  }
  EXPECT_LE(now, allowed()) << "the stream threads ended with their streams";
}

// An HTTP/2 connection that never carried an authenticated request kept its
// place for the whole idle time: it gets the header time-out instead.
TEST(H2Frames, AnUnauthenticatedConnectionIdlesOnlyTheHeaderTime) {
  PELMORA_REQUIRE_PYTHON("h2");
  TempDir dir;
  auto inner = echo();
  Settings st = quick();
  st.headerTimeout = 1s;
  st.idleTimeout = 8s;
  RunningServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/auth") net::markAuthenticated();
        inner(w, r);
      },
      st, h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  std::string out = h2script(srv.port(), R"PY(
for path in ["/", "/auth"]:
    s, c = conn(port)
    req(c, 1, "GET", path, port)
    flush(s, c)
    until(s, c, lambda ev: any(isinstance(x, h2.events.StreamEnded) for x in ev))
    t0 = time.time()
    while time.time() - t0 < 20:
        if events(s, c, 0.5) is None:
            break
    print(path, time.time() - t0)
)PY");
  std::istringstream in(out);
  std::string path;
  double plain = -1, authed = -1;
  in >> path >> plain >> path >> authed;
  ASSERT_EQ(path, "/auth") << out;
  EXPECT_GE(plain, 0.5) << out;
  EXPECT_LT(plain, 5) << "an unauthenticated connection had the idle time: " << out;
  EXPECT_GE(authed, 6) << "an authenticated connection lost its idle time: " << out;
}

// Stopping: GOAWAY at once, the download in flight completes, then the
// listener returns.
TEST(H2Frames, StopSendsGoawayAndLetsTheDownloadFinish) {
  PELMORA_REQUIRE_PYTHON("h2");
  TempDir dir;
  std::promise<void> begun;
  auto inner = echo();
  RunningServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") begun.set_value();
        inner(w, r);
      },
      quick(), h2TLS(dir));
  ASSERT_TRUE(srv.ok());
  std::thread stopper([&] {
    begun.get_future().wait_for(20s);
    std::this_thread::sleep_for(300ms);
    srv.server().Shutdown();
  });
  std::string out = h2script(srv.port(), R"PY(
s, c = conn(port)
c.increment_flow_control_window(64 * 1024 * 1024)
req(c, 1, "GET", "/slow", port)
flush(s, c)
got, goaway, ended = 0, None, False
t0 = time.time()
while time.time() - t0 < 15 and not ended:
    evs = events(s, c, 0.5)
    if evs is None:
        break
    for e in evs:
        if isinstance(e, h2.events.DataReceived):
            got += len(e.data)
            c.acknowledge_received_data(e.flow_controlled_length, 1)
        elif isinstance(e, h2.events.ConnectionTerminated):
            goaway = (e.error_code, got < 1048576)
        elif isinstance(e, h2.events.StreamEnded):
            ended = True
    flush(s, c)
print(goaway, got, ended)
)PY");
  stopper.join();
  EXPECT_EQ(out, "(<ErrorCodes.NO_ERROR: 0>, True) 1048576 True\n") << "GOAWAY in the middle, then the rest";
  srv.join();
  EXPECT_TRUE(srv.result().has_value());
}

}  // namespace
}  // namespace pelmora::gateway::http
