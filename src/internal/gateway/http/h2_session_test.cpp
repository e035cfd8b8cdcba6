// The session against an in-process nghttp2 client, bytes handed across by
// hand: what a peer can make the daemon hold is checked exactly, without a
// network or a clock.
#include "internal/gateway/http/h2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "internal/gateway/http/server.h"

namespace pelmora::gateway::http {
namespace {

using namespace std::chrono_literals;

// A client with one upload of `total` bytes on stream 1.
struct Client {
  nghttp2_session* ng = nullptr;
  uint64_t total = 0, sent = 0;
  std::string status;
  bool closed = false;
  uint32_t closeCode = 0;

  explicit Client(uint64_t bytes) : total(bytes) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                uint8_t, void* ud) {
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status")
            static_cast<Client*>(ud)->status.assign(reinterpret_cast<const char*>(v), vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t, uint32_t code, void* ud) {
      auto* c = static_cast<Client*>(ud);
      c->closed = true;
      c->closeCode = code;
      return 0;
    });
    nghttp2_session_client_new(&ng, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, nullptr, 0);
    static const std::string m = ":method", put = "PUT", p = ":path", path = "/up", s = ":scheme", https = "https",
                             a = ":authority", host = "gateway.test";
    auto nv = [](const std::string& k, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    nghttp2_nv hdrs[] = {nv(m, put), nv(p, path), nv(s, https), nv(a, host)};
    nghttp2_data_provider prd{};
    prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                           void* ud) -> ssize_t {
      auto* c = static_cast<Client*>(ud);
      size_t n = static_cast<size_t>(std::min<uint64_t>(len, c->total - c->sent));
      std::fill_n(buf, n, 'u');
      c->sent += n;
      if (c->sent == c->total) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_request(ng, nullptr, hdrs, 4, &prd, nullptr);
  }
  ~Client() { nghttp2_session_del(ng); }
};

struct Harness {
  Settings settings;
  StreamThreads threads{16};
  std::mutex mu;
  std::deque<std::function<void()>> work;
  std::shared_ptr<H2Session> server;

  explicit Harness(Handler h) {
    settings.stallTimeout = 5s;
    auto made = H2Session::make(H2Config{.handler = std::move(h),
                                         .settings = &settings,
                                         .threads = &threads,
                                         .remote = "192.0.2.1:1",
                                         .post = [this](std::function<void()> f) {
                                           std::lock_guard lock(mu);
                                           work.push_back(std::move(f));
                                         }});
    if (made) server = *made;
  }

  // Moves bytes both ways and runs posted work until nothing moves for a
  // while (the stream threads get their turns in between).
  void pump(Client& c, std::chrono::milliseconds quiet = 150ms) {
    // (The client's first bytes are the connection preface.)
    auto lastMove = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - lastMove < quiet) {
      bool moved = false;
      const uint8_t* data = nullptr;
      while (true) {
        ssize_t n = nghttp2_session_mem_send(c.ng, &data);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        ASSERT_TRUE(server->receive({data, static_cast<size_t>(n)}));
        moved = true;
      }
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mu);
        todo.swap(work);
      }
      for (auto& f : todo) f();
      moved = moved || !todo.empty();
      std::string out;
      ASSERT_TRUE(server->produce(out, 1 << 20));
      if (!out.empty()) {
        ASSERT_EQ(nghttp2_session_mem_recv(c.ng, reinterpret_cast<const uint8_t*>(out.data()), out.size()),
                  static_cast<ssize_t>(out.size()));
        moved = true;
      }
      if (moved)
        lastMove = std::chrono::steady_clock::now();
      else
        std::this_thread::sleep_for(2ms);
    }
  }
};

// Buffered bytes per stream are bounded: a handler that does not read holds
// at most the stream's window, and the window reopens only as it reads.
TEST(H2Session, AStreamBuffersNoMoreThanItsWindowUntilItsHandlerReads) {
  std::promise<void> go;
  std::shared_future<void> goF = go.get_future().share();
  std::atomic<uint64_t> read{0};
  Harness h([&](ResponseWriter& w, Request& r) {
    goF.wait();
    char buf[65536];
    while (true) {
      auto res = r.read(buf);
      if (res.ec || res.n == 0) break;
      read += res.n;
    }
    w.writeHeader(201);
  });
  ASSERT_TRUE(h.server);
  Client c(8u << 20);
  ASSERT_NO_FATAL_FAILURE(h.pump(c));
  EXPECT_EQ(c.sent, H2StreamWindow) << "the client may send exactly one window ahead of the handler";
  EXPECT_EQ(read.load(), 0u);

  go.set_value();
  ASSERT_NO_FATAL_FAILURE(h.pump(c, 500ms));
  EXPECT_EQ(c.sent, 8u << 20);
  EXPECT_EQ(read.load(), 8u << 20);
  EXPECT_EQ(c.status, "201");
  EXPECT_TRUE(c.closed);
  EXPECT_EQ(c.closeCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  h.server->abandon();
  EXPECT_EQ(h.threads.inUse(), 0u);
}

// An answer written before the body was read whole ends the stream for the
// client (RST_STREAM NO_ERROR after the answer), and the unread body no
// longer holds the connection's window.
TEST(H2Session, AnAnswerBeforeTheBodyTellsTheClientToStop) {
  Harness h([](ResponseWriter& w, Request&) {
    w.writeHeader(413);
    w.writeString("too large");
  });
  ASSERT_TRUE(h.server);
  Client c(64u << 20);
  ASSERT_NO_FATAL_FAILURE(h.pump(c));
  EXPECT_EQ(c.status, "413");
  EXPECT_TRUE(c.closed);
  EXPECT_EQ(c.closeCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_LT(c.sent, 64u << 20) << "the client stopped sending";
  EXPECT_EQ(h.server->activeStreams(), 0u);
}

}  // namespace
}  // namespace pelmora::gateway::http
