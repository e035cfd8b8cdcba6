// The session against an in-process nghttp2 client, bytes handed across by
// hand: what a peer can make the daemon hold is checked exactly, without a
// network or a clock.
#include "internal/gateway/http/h2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/syscall.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/gateway/http/server.h"
#include "internal/gateway/runas.h"
#include "internal/gateway/runas_internal.h"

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

// A client of many GET streams at once.
struct Getter {
  nghttp2_session* ng = nullptr;
  std::map<int32_t, std::string> status;
  std::map<int32_t, uint32_t> closed;  // stream -> error code

  Getter() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                uint8_t, void* ud) {
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status")
            static_cast<Getter*>(ud)->status[f->hd.stream_id].assign(reinterpret_cast<const char*>(v), vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t code,
                                                                   void* ud) {
      static_cast<Getter*>(ud)->closed[id] = code;
      return 0;
    });
    nghttp2_session_client_new(&ng, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Getter() { nghttp2_session_del(ng); }

  int32_t get(const std::string& path) {
    static const std::string m = ":method", g = "GET", p = ":path", s = ":scheme", https = "https", a = ":authority",
                             host = "gateway.test";
    auto nv = [](const std::string& k, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    nghttp2_nv hdrs[] = {nv(m, g), nv(p, path), nv(s, https), nv(a, host)};
    return nghttp2_submit_request(ng, nullptr, hdrs, 4, nullptr, nullptr);
  }
};

// Which thread runs a handler, by a number no later thread gets again
// (thread ids are recycled by the system).
int threadToken() {
  static std::atomic<int> next{1};
  thread_local const int token = next++;
  return token;
}

struct Harness {
  Settings settings;
  StreamThreads threads;
  std::mutex mu;
  std::deque<std::function<void()>> work;
  std::shared_ptr<H2Session> server;

  explicit Harness(Handler h, size_t maxThreads = 16) : threads(maxThreads) {
    open(std::move(h));
  }

  // A new session on the same stream threads (the old one, if any, ends
  // first: what a connection's end does).
  void open(Handler h) {
    server.reset();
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
  template <class C>
  void pump(C& c, std::chrono::milliseconds quiet = 150ms) {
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

// Streams run on a few threads taken again and again, not a thread each:
// 300 requests in waves of 10 start no more threads than a wave needs.
TEST(H2Session, ManyStreamsShareAFewThreads) {
  std::mutex mu;
  std::set<int> tokens;
  Harness h([&](ResponseWriter& w, Request&) {
    {
      std::lock_guard lock(mu);
      tokens.insert(threadToken());
    }
    w.writeString("ok");
  });
  ASSERT_TRUE(h.server);
  Getter c;
  for (int wave = 0; wave < 30; ++wave) {
    for (int i = 0; i < 10; ++i) ASSERT_GT(c.get("/f" + std::to_string(i)), 0);
    ASSERT_NO_FATAL_FAILURE(h.pump(c, 30ms));
  }
  ASSERT_NO_FATAL_FAILURE(h.pump(c));
  ASSERT_EQ(c.closed.size(), 300u);
  for (const auto& [id, st] : c.status) EXPECT_EQ(st, "200") << "stream " << id;
  std::lock_guard lock(mu);
  EXPECT_LE(tokens.size(), 16u) << "streams got threads of their own";
  EXPECT_LE(h.threads.threads(), 16u);
  EXPECT_EQ(h.threads.inUse(), 0u);
}

// A thread whose identity could not be restored after its stream ends with
// it: no later stream, of this connection or the next, runs on it. (The
// restore fails through the test seam only: the thread really stays root.)
TEST(H2Session, AStreamThreadThatWasRetiredIsNeverTakenAgain) {
  std::mutex mu;
  int retiredToken = 0;
  std::vector<int> after;
  Handler handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/retire") {
      // A kernel that takes the switch to the account but refuses the way
      // back, as far as this thread's RunAs can tell.
      static thread_local long fakeUid = 0, fakeGid = 0;
      detail::fsIdCall = [](long call, long id) -> long {
        long& cur = call == SYS_setfsuid ? fakeUid : fakeGid;
        if (id != -1 && !(call == SYS_setfsuid && id == 0)) cur = id;
        return cur;
      };
      (void)RunAs(65534, 65534, [] { return ok(); });
      std::lock_guard lock(mu);
      retiredToken = ThreadRetired() ? threadToken() : -1;
      w.writeString("retired");
      return;
    }
    std::lock_guard lock(mu);
    after.push_back(threadToken());
    w.writeString("ok");
  };
  Harness h(handler, 4);
  ASSERT_TRUE(h.server);
  {
    Getter c;
    ASSERT_GT(c.get("/retire"), 0);
    ASSERT_NO_FATAL_FAILURE(h.pump(c));
    ASSERT_EQ(c.status.begin()->second, "200");
    for (int wave = 0; wave < 10; ++wave) {
      for (int i = 0; i < 3; ++i) ASSERT_GT(c.get("/x"), 0);
      ASSERT_NO_FATAL_FAILURE(h.pump(c, 30ms));
    }
    ASSERT_NO_FATAL_FAILURE(h.pump(c));
    EXPECT_EQ(c.closed.size(), 31u);
  }
  h.open(handler);
  ASSERT_TRUE(h.server);
  Getter next;
  for (int i = 0; i < 3; ++i) ASSERT_GT(next.get("/y"), 0);
  ASSERT_NO_FATAL_FAILURE(h.pump(next));
  EXPECT_EQ(next.closed.size(), 3u);
  std::lock_guard lock(mu);
  ASSERT_GT(retiredToken, 0) << "the seam did not retire the thread";
  EXPECT_EQ(after.size(), 33u);
  for (int t : after) EXPECT_NE(t, retiredToken) << "a retired thread served again";
}

// The connection ending with streams in flight (the stop's cut, a peer
// gone): the session waits for their handlers, whose writes fail, and the
// threads go back to the pool and serve the next connection's streams.
TEST(H2Session, EndingWithStreamsInFlightGivesTheirThreadsBack) {
  std::mutex mu;
  std::set<int> first, second;
  std::atomic<int> failedWrites{0};
  Harness h([&](ResponseWriter& w, Request&) {
    {
      std::lock_guard lock(mu);
      first.insert(threadToken());
    }
    // More than the answer queue: the handler blocks until the peer reads,
    // which it never does.
    std::string piece(64 * 1024, 'a');
    for (int i = 0; i < 64; ++i) {
      if (w.writeString(piece).ec) {
        ++failedWrites;
        return;
      }
    }
  });
  ASSERT_TRUE(h.server);
  Getter c;
  for (int i = 0; i < 5; ++i) ASSERT_GT(c.get("/big"), 0);
  // Only the requests go across: the answers stay queued on the server.
  const uint8_t* data = nullptr;
  for (ssize_t n; (n = nghttp2_session_mem_send(c.ng, &data)) > 0;)
    ASSERT_TRUE(h.server->receive({data, static_cast<size_t>(n)}));
  auto waitFor = [](const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  };
  ASSERT_TRUE(waitFor([&] { return h.threads.inUse() == 5; })) << h.threads.inUse();
  const auto t0 = std::chrono::steady_clock::now();
  h.server->abandon();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "the handlers were not told their stream is gone";
  EXPECT_EQ(failedWrites.load(), 5);
  EXPECT_EQ(h.threads.inUse(), 0u);
  ASSERT_TRUE(waitFor([&] { return h.threads.threads() == 5; })) << h.threads.threads();

  h.open([&](ResponseWriter& w, Request&) {
    {
      std::lock_guard lock(mu);
      second.insert(threadToken());
    }
    w.writeString("ok");
  });
  ASSERT_TRUE(h.server);
  Getter next;
  for (int i = 0; i < 5; ++i) ASSERT_GT(next.get("/small"), 0);
  ASSERT_NO_FATAL_FAILURE(h.pump(next));
  EXPECT_EQ(next.closed.size(), 5u);
  std::lock_guard lock(mu);
  for (int t : second) EXPECT_TRUE(first.contains(t)) << "a stream got a new thread while idle ones waited";
}

}  // namespace
}  // namespace pelmora::gateway::http
