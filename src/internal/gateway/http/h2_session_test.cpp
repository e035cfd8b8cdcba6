// The session against an in-process nghttp2 client, bytes handed across by
// hand: what a peer can make the daemon hold is checked exactly, without a
// network or a clock.
#include "internal/gateway/http/h2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/gateway/http/server.h"
#include "internal/identity/runas.h"
#include "internal/identity/runas_internal.h"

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

// Submits a GET of path on a client session; the stream's id.
int32_t submitGet(nghttp2_session* ng, const std::string& path) {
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
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs,
                                                           [](nghttp2_session*, int32_t id, uint32_t code, void* ud) {
                                                             static_cast<Getter*>(ud)->closed[id] = code;
                                                             return 0;
                                                           });
    nghttp2_session_client_new(&ng, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Getter() { nghttp2_session_del(ng); }

  int32_t get(const std::string& path) { return submitGet(ng, path); }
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

  explicit Harness(Handler h, size_t maxThreads = 16) : threads(maxThreads) { open(std::move(h)); }

  // A new session on the same stream threads (the old one, if any, ends
  // first: what a connection's end does).
  void open(Handler h) {
    server.reset();
    settings.stallTimeout = 5s;
    auto made = H2Session::make(H2Config{.handler = std::move(h),
                                         .settings = &settings,
                                         .threads = &threads,
                                         .remote = "192.0.2.1:1",
                                         .client = "192.0.2.1",
                                         .post = [this](std::function<void()> f) {
                                           std::lock_guard lock(mu);
                                           work.push_back(std::move(f));
                                         }});
    if (made) server = *made;
  }

  // Moves bytes both ways and runs posted work until nothing moves for a
  // while (the stream threads get their turns in between); eachRound, if
  // given, runs first in every round.
  template <class C>
  void pump(C& c, std::chrono::milliseconds quiet = 150ms, const std::function<void()>& eachRound = {}) {
    // (The client's first bytes are the connection preface.)
    auto lastMove = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - lastMove < quiet) {
      bool moved = false;
      if (eachRound) eachRound();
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

  // Pumps until done() holds, however long a loaded machine takes to run the
  // stream threads (a quiet spell alone may come before a thread got its
  // turn); fails past the limit.
  template <class C>
  void pumpUntil(C& c, const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the streams did not end in time";
      ASSERT_NO_FATAL_FAILURE(pump(c, 20ms));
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
  ASSERT_NO_FATAL_FAILURE(h.pumpUntil(c, [&] { return c.closed && h.server->activeStreams() == 0; }));
  EXPECT_EQ(c.status, "413");
  EXPECT_TRUE(c.closed);
  EXPECT_EQ(c.closeCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_LT(c.sent, 64u << 20) << "the client stopped sending";
  EXPECT_EQ(h.server->activeStreams(), 0u);
}

// Stream threads and the pool's workers draw on one count per listener: a
// flood of streams on a few connections took a listener to 1,048 threads,
// and the last places stay for the workers that serve other clients.
TEST(StreamThreads, ShareTheListenersBudgetAndLeaveTheWorkersTheirPlaces) {
  auto budget = std::make_shared<net::ThreadBudget>(net::ThreadsKeptForWorkers + 3);
  ASSERT_TRUE(budget->take()) << "a worker's place";
  StreamThreads threads(100, 100ms, budget);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  int started = 0;
  for (int i = 0; i < 5; ++i)
    started += threads.run([&ran, gate] {
      ++ran;
      gate.wait();
    });
  EXPECT_EQ(started, 2) << "streams took places kept for the workers";
  EXPECT_EQ(budget->used(), 3u);
  EXPECT_TRUE(budget->take()) << "a worker finds its place beside the flood";
  release.set_value();
  // Idle stream threads end after their idle time and give their places back.
  for (int i = 0; i < 250 && budget->used() > 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(budget->used(), 2u);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(threads.run([] {})) << "a place given back is taken again";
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
  EXPECT_EQ(h.server->openStreams(), 0u) << "streams answered whole are still held";
  std::lock_guard lock(mu);
  EXPECT_LE(tokens.size(), 16u) << "streams got threads of their own";
  EXPECT_LE(h.threads.threads(), 16u);
  EXPECT_EQ(h.threads.inUse(), 0u);
}

// A long-lived connection of a sync client: 10,000 streams one after the
// other, as many at once as the pool has threads, start no thread past the
// pool's bound, and every stream is answered.
TEST(H2Session, TenThousandStreamsStartNoMoreThreadsThanThePoolsBound) {
  constexpr size_t kBound = 8;
  constexpr int kStreams = 10000;
  std::mutex mu;
  std::set<int> tokens;
  Harness h(
      [&](ResponseWriter& w, Request&) {
        {
          std::lock_guard lock(mu);
          tokens.insert(threadToken());
        }
        w.writeString("ok");
      },
      kBound);
  ASSERT_TRUE(h.server);
  Getter c;
  size_t mostAlive = 0;
  auto sample = [&] { mostAlive = std::max(mostAlive, h.threads.threads()); };
  for (int sent = 0; sent < kStreams;) {
    for (size_t i = 0; i < kBound && sent < kStreams; ++i, ++sent) ASSERT_GT(c.get("/f" + std::to_string(sent)), 0);
    // The next wave goes once this one's tasks gave their threads back: a
    // stream that finds every thread of the bound still winding down is
    // refused (REFUSED_STREAM, which clients retry), as a loaded machine
    // showed.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (c.closed.size() < static_cast<size_t>(sent) || h.threads.inUse() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << c.closed.size() << " of " << sent << " streams closed";
      ASSERT_NO_FATAL_FAILURE(h.pump(c, 1ms, sample));
    }
  }
  ASSERT_EQ(c.closed.size(), static_cast<size_t>(kStreams));
  size_t answered = 0;
  for (const auto& [id, st] : c.status) answered += st == "200";
  EXPECT_EQ(answered, static_cast<size_t>(kStreams));
  for (const auto& [id, code] : c.closed) ASSERT_EQ(code, 0u) << "stream " << id;
  EXPECT_LE(mostAlive, kBound);
  std::lock_guard lock(mu);
  EXPECT_LE(tokens.size(), kBound) << "threads were started past the bound";
  EXPECT_EQ(h.threads.inUse(), 0u);
}

// A client that keeps to the stream limit opens its next stream as soon as
// an answer has ended, which may be before that answer's task has wound
// down: the new stream waits for the task instead of being refused (a
// refusal only load caused). Past the client's share of the limit it is
// still refused.
TEST(H2Session, AStreamThatFindsOnlyWindingDownTasksWaitsForThem) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Harness h([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", "2");
    w.writeString("ok");
    // The last byte of the declared body ends the stream now.
    (void)w.flush();
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return release; });
  });
  ASSERT_TRUE(h.server);
  h.settings.h2MaxStreams = 2;
  Getter c;
  const int32_t a = c.get("/a"), b = c.get("/b");
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (c.closed.size() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the first answers never ended";
    ASSERT_NO_FATAL_FAILURE(h.pump(c, 5ms));
  }
  EXPECT_EQ(h.threads.inUse(), 2u) << "the tasks should still be winding down";
  // Two more are within the limit of open streams; a third is past it.
  const int32_t next1 = c.get("/c"), next2 = c.get("/d"), past = c.get("/e");
  ASSERT_NO_FATAL_FAILURE(h.pump(c, 100ms));
  EXPECT_FALSE(c.closed.contains(next1));
  EXPECT_FALSE(c.closed.contains(next2));
  ASSERT_TRUE(c.closed.contains(past));
  EXPECT_EQ(c.closed[past], static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  while (c.closed.size() < 5) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the waiting streams never ran";
    ASSERT_NO_FATAL_FAILURE(h.pump(c, 5ms));
  }
  for (int32_t id : {a, b, next1, next2}) {
    EXPECT_EQ(c.status[id], "200") << "stream " << id;
    EXPECT_EQ(c.closed[id], static_cast<uint32_t>(NGHTTP2_NO_ERROR)) << "stream " << id;
  }
  ASSERT_NO_FATAL_FAILURE(h.pump(c, 50ms));
  EXPECT_EQ(h.threads.inUse(), 0u);
}

// The pool's end waits for its threads to be gone, not only for their
// tasks: what a thread frees as it exits (OpenSSL's per-thread state) must
// not meet the process's own exit. Here each thread's exit takes 200 ms
// (a thread-local's destructor), and the threads are gone when the pool's
// destructor returns.
struct SlowExit {
  std::atomic<int>* exited = nullptr;
  ~SlowExit() {
    std::this_thread::sleep_for(200ms);
    if (exited) ++*exited;
  }
};
// At namespace scope, so that each thread that uses it destroys its own at
// its exit.
thread_local SlowExit slowExit;

TEST(StreamThreads, ItsEndWaitsUntilItsThreadsHaveExited) {
  std::atomic<int> exited{0};
  std::atomic<int> done{0};
  std::mutex mu;
  std::set<std::thread::id> used;
  {
    StreamThreads threads(4);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(threads.run(
          [&] {
            slowExit.exited = &exited;
            {
              std::lock_guard lock(mu);
              used.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(50ms);
          },
          [&] { ++done; }));
    }
    for (int i = 0; i < 200 && done.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(done.load(), 3);
  }
  EXPECT_EQ(exited.load(), static_cast<int>(used.size()));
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
      identity::detail::fsIdCall = [](long call, long id) -> long {
        long& cur = call == SYS_setfsuid ? fakeUid : fakeGid;
        if (id != -1 && !(call == SYS_setfsuid && id == 0)) cur = id;
        return cur;
      };
      (void)identity::RunAs(65534, 65534, [] { return ok(); });
      std::lock_guard lock(mu);
      retiredToken = identity::ThreadRetired() ? threadToken() : -1;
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
    // Each wave waits for the one before to end and give its threads back:
    // a stream that finds every thread of the bound still busy is refused.
    const auto settled = [&](size_t streams) {
      return [&, streams] { return c.closed.size() == streams && h.threads.inUse() == 0; };
    };
    ASSERT_GT(c.get("/retire"), 0);
    ASSERT_NO_FATAL_FAILURE(h.pumpUntil(c, settled(1)));
    ASSERT_EQ(c.status.begin()->second, "200");
    for (int wave = 0; wave < 10; ++wave) {
      for (int i = 0; i < 3; ++i) ASSERT_GT(c.get("/x"), 0);
      ASSERT_NO_FATAL_FAILURE(h.pumpUntil(c, settled(1 + 3 * (wave + 1))));
    }
    EXPECT_EQ(c.closed.size(), 31u);
  }
  h.open(handler);
  ASSERT_TRUE(h.server);
  Getter next;
  for (int i = 0; i < 3; ++i) ASSERT_GT(next.get("/y"), 0);
  ASSERT_NO_FATAL_FAILURE(h.pumpUntil(next, [&] { return next.closed.size() == 3 && h.threads.inUse() == 0; }));
  EXPECT_EQ(next.closed.size(), 3u);
  std::lock_guard lock(mu);
  ASSERT_GT(retiredToken, 0) << "the seam did not retire the thread";
  EXPECT_EQ(after.size(), 33u);
  for (int t : after) EXPECT_NE(t, retiredToken) << "a retired thread served again";
}

// A client of GET streams that keeps their bodies and opens its windows
// only as the test lets it (credit bytes a round), so that the server's
// frame source runs dry and is resumed again and again.
struct Downloader {
  nghttp2_session* ng = nullptr;
  std::map<int32_t, std::string> status, length, body;
  std::map<int32_t, uint32_t> closed;
  size_t unconsumed = 0;
  std::map<int32_t, size_t> owed;  // per stream, bytes received and not yet consumed

  explicit Downloader(uint32_t window) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                uint8_t, void* ud) {
          auto* d = static_cast<Downloader*>(ud);
          std::string_view name(reinterpret_cast<const char*>(n), nl);
          std::string value(reinterpret_cast<const char*>(v), vl);
          if (name == ":status") d->status[f->hd.stream_id] = value;
          if (name == "content-length") d->length[f->hd.stream_id] = value;
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
          auto* d = static_cast<Downloader*>(ud);
          d->body[id].append(reinterpret_cast<const char*>(data), len);
          d->owed[id] += len;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs,
                                                           [](nghttp2_session*, int32_t id, uint32_t code, void* ud) {
                                                             static_cast<Downloader*>(ud)->closed[id] = code;
                                                             return 0;
                                                           });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&ng, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, iv, 1);
    // The connection's window no smaller than a stream's.
    if (window > 65535) nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(window));
  }
  ~Downloader() { nghttp2_session_del(ng); }

  int32_t get(const std::string& path) { return submitGet(ng, path); }
  // Opens the windows by at most credit bytes of what came (stream and
  // connection alike).
  void consume(size_t credit) {
    for (auto& [id, n] : owed) {
      size_t take = std::min(n, credit);
      if (take == 0) continue;
      nghttp2_session_consume(ng, id, take);
      n -= take;
      credit -= take;
    }
  }
};

// The bytes a handler writes, as a pattern no shift or repeat of a piece
// reproduces.
std::string pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Harness::pump with a client that opens its window by credit bytes a
// round: the answer crosses the ring many times, in pieces that wrap at
// its end, with the frame source deferred and resumed between them.
template <class H>
void pumpSlowly(H& h, Downloader& c, size_t credit, std::chrono::milliseconds quiet = 300ms) {
  h.pump(c, quiet, [&] { c.consume(credit); });
}

// An answer's bytes go from the handler's writes through the stream's ring
// into DATA frames without another copy: whatever the sizes of the writes,
// the windows' stalls and the ring's wrap, the client gets them exactly,
// with the stream ended cleanly; with and without a declared length, and
// with a declared length shorter than the ring.
TEST(H2Session, AnAnswerKeepsItsBytesExactAcrossWindowStalls) {
  struct Case {
    const char* name;
    size_t size, piece;
    bool declared;
  };
  const Case cases[] = {
      {"declared, many rings", 3 * H2AnswerQueue + 12345, 7777, true},
      {"no length, many rings", 2 * H2AnswerQueue + 999, 100003, false},
      {"declared, under a ring", 50001, 4096, true},
      {"declared, one write", 700001, 700001, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string want = pattern(k.size, static_cast<uint32_t>(k.size));
    Harness h([&](ResponseWriter& w, Request&) {
      if (k.declared) w.header().set("Content-Length", std::to_string(want.size()));
      for (size_t at = 0; at < want.size(); at += k.piece) {
        auto r = w.write(std::span<const char>(want.data() + at, std::min(k.piece, want.size() - at)));
        if (r.ec) return;
      }
    });
    ASSERT_TRUE(h.server);
    Downloader c(40000);
    const int32_t id = c.get("/f");
    ASSERT_GT(id, 0);
    ASSERT_NO_FATAL_FAILURE(pumpSlowly(h, c, 24000));
    EXPECT_EQ(c.status[id], "200");
    if (k.declared) {
      EXPECT_EQ(c.length[id], std::to_string(want.size()));
    }
    ASSERT_EQ(c.body[id].size(), want.size());
    EXPECT_TRUE(c.body[id] == want) << "the bytes changed on the way";
    ASSERT_TRUE(c.closed.contains(id));
    EXPECT_EQ(c.closed[id], static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_EQ(h.server->openStreams(), 0u);
    EXPECT_EQ(h.threads.inUse(), 0u);
  }
}

// A file sent with writeFile is read straight into the stream's answer
// queue: its bytes arrive exact whatever the pieces and the ring's wraps, a
// file shorter than the declared length resets the stream instead of
// looking complete, and an answer of unknown length is left to write.
TEST(H2Session, AFileIsReadStraightIntoTheAnswer) {
  struct Case {
    const char* name;
    size_t fileSize, declared, piece;
    bool cut;
  };
  const Case cases[] = {
      {"many rings", 3 * H2AnswerQueue + 12345, 3 * H2AnswerQueue + 12345, 256 * 1024, false},
      {"pieces across the ring's end", 2 * H2AnswerQueue + 777, 2 * H2AnswerQueue + 777, 100003, false},
      {"under a ring", 50001, 50001, 50001, false},
      {"shorter than its length", 100000, 150000, 256 * 1024, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string want = pattern(k.fileSize, static_cast<uint32_t>(k.fileSize));
    char path[] = "/tmp/pelmora-h2file-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(::pwrite(fd, want.data(), want.size(), 0), static_cast<ssize_t>(want.size()));
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> shortSeen{false};
    Harness h([&](ResponseWriter& w, Request&) {
      w.header().set("Content-Length", std::to_string(k.declared));
      for (uint64_t at = 0; at < k.declared;) {
        const uint64_t ask = std::min<uint64_t>(k.piece, k.declared - at);
        IoResult r = w.writeFile(fd, at, ask);
        sent += r.n;
        at += r.n;
        if (r.ec) return;
        if (r.n < ask) {
          shortSeen = true;
          return;
        }
      }
    });
    ASSERT_TRUE(h.server);
    Downloader c(40000);
    const int32_t id = c.get("/f");
    ASSERT_GT(id, 0);
    ASSERT_NO_FATAL_FAILURE(pumpSlowly(h, c, 24000));
    ::close(fd);
    EXPECT_EQ(c.status[id], "200");
    EXPECT_EQ(c.length[id], std::to_string(k.declared));
    EXPECT_EQ(sent.load(), want.size());
    ASSERT_EQ(c.body[id].size(), want.size());
    EXPECT_TRUE(c.body[id] == want) << "the bytes changed on the way";
    ASSERT_TRUE(c.closed.contains(id));
    if (k.cut) {
      EXPECT_TRUE(shortSeen.load());
      EXPECT_NE(c.closed[id], static_cast<uint32_t>(NGHTTP2_NO_ERROR)) << "a short file looked complete";
    } else {
      EXPECT_EQ(c.closed[id], static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    }
    EXPECT_EQ(h.server->openStreams(), 0u);
    EXPECT_EQ(h.threads.inUse(), 0u);
  }

  // Without a Content-Length the writer can't frame a file's bytes ahead
  // of the handler's end: the handler is told so and writes them itself.
  std::atomic<int> refused{-1};
  Harness h([&](ResponseWriter& w, Request&) {
    IoResult r = w.writeFile(0, 0, 0);
    refused = r.ec == std::errc::operation_not_supported && r.n == 0;
    w.writeString("written");
  });
  ASSERT_TRUE(h.server);
  Downloader c(40000);
  const int32_t id = c.get("/f");
  ASSERT_GT(id, 0);
  ASSERT_NO_FATAL_FAILURE(pumpSlowly(h, c, 24000));
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(c.body[id], "written");
}

// A stream whose peer stops taking bytes is cut at the stall limit after
// its last progress (or after its write began waiting, when that came
// later), whichever came first, the write's wait or the first window's
// framing: a deadline armed anew only at each time-out let a stream that
// moved just after its write began waiting live nearly twice the limit.
TEST(H2Session, AStalledStreamIsCutAtTheLimitAfterItsLastProgress) {
  using Steady = std::chrono::steady_clock;
  constexpr auto kStall = 1500ms;
  struct Case {
    const char* name;
    // The server frames nothing for this long after the request (its
    // handler's write already waits on the full ring) ...
    std::chrono::milliseconds holdFrames;
    // ... or the handler writes one ring, then waits this long before a
    // write that must wait.
    std::chrono::milliseconds pauseWrites;
  } cases[] = {
      {"the write waits before the first window", 900ms, 0ms},
      {"the first window before the write waits", 0ms, 900ms},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string ring(H2AnswerQueue, 'r');
    std::atomic<int64_t> waitFrom{0};
    std::atomic<bool> failed{false};
    auto nowNs = [] { return Steady::now().time_since_epoch().count(); };
    Harness h([&](ResponseWriter& w, Request&) {
      if (w.writeString(ring).ec) return failed.store(true);
      std::this_thread::sleep_for(k.pauseWrites);
      waitFrom = nowNs();
      for (int i = 0; i < 8; ++i)
        if (w.writeString(ring).ec) return failed.store(true);
    });
    ASSERT_TRUE(h.server);
    h.settings.stallTimeout = kStall;
    Downloader c(65535);  // never opens its window again
    const int32_t id = c.get("/f");
    ASSERT_GT(id, 0);
    // The request reaches its handler; nothing goes back yet.
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(c.ng, &data)) > 0;)
      ASSERT_TRUE(h.server->receive({data, static_cast<size_t>(n)}));
    for (auto start = Steady::now(); Steady::now() - start < k.holdFrames + 50ms;) {
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(h.mu);
        todo.swap(h.work);
      }
      for (auto& f : todo) f();
      std::this_thread::sleep_for(2ms);
    }
    int64_t lastProgress = 0;
    size_t got = 0;
    const auto until = Steady::now() + 4 * kStall;
    while (!c.closed.contains(id) && Steady::now() < until) {
      ASSERT_NO_FATAL_FAILURE(h.pump(c, 20ms));
      if (c.body[id].size() != got) {
        got = c.body[id].size();
        lastProgress = nowNs();
      }
    }
    const int64_t cut = nowNs();
    ASSERT_TRUE(c.closed.contains(id)) << "never cut";
    EXPECT_EQ(c.closed[id], static_cast<uint32_t>(NGHTTP2_CANCEL));
    EXPECT_EQ(got, 65535u);
    for (auto t = Steady::now(); !failed.load() && Steady::now() - t < 2s;) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(failed.load()) << "the handler's write did not fail";
    const auto stalled = std::chrono::nanoseconds(cut - std::max(lastProgress, waitFrom.load()));
    EXPECT_GE(stalled, kStall - 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(stalled).count();
    EXPECT_LE(stalled, kStall + 450ms) << std::chrono::duration_cast<std::chrono::milliseconds>(stalled).count();
  }
}

// A client that resets a stream in the middle of its answer: the handler's
// write fails, its thread goes back, and a stream beside it on the same
// connection still gets its whole answer.
TEST(H2Session, AResetInTheMiddleOfAnAnswerEndsOnlyThatStream) {
  const std::string big = pattern(16 * H2AnswerQueue, 7), small = pattern(300000, 8);
  std::atomic<int> bigFailed{0};
  Harness h([&](ResponseWriter& w, Request& r) {
    const std::string& body = r.path == "/big" ? big : small;
    w.header().set("Content-Length", std::to_string(body.size()));
    for (size_t at = 0; at < body.size(); at += 65536) {
      if (w.write(std::span<const char>(body.data() + at, std::min<size_t>(65536, body.size() - at))).ec) {
        if (r.path == "/big") ++bigFailed;
        return;
      }
    }
  });
  ASSERT_TRUE(h.server);
  // One window of the big answer comes (more than two rings), the handler
  // blocks on the full ring, and the client cuts the stream.
  constexpr uint32_t kWindow = 600000;
  Downloader c(kWindow);
  const int32_t bigId = c.get("/big");
  ASSERT_GT(bigId, 0);
  ASSERT_NO_FATAL_FAILURE(pumpSlowly(h, c, 0));
  ASSERT_EQ(c.body[bigId].size(), kWindow);
  EXPECT_EQ(h.threads.inUse(), 1u);
  ASSERT_EQ(nghttp2_submit_rst_stream(c.ng, NGHTTP2_FLAG_NONE, bigId, NGHTTP2_CANCEL), 0);
  const int32_t smallId = c.get("/small");
  ASSERT_GT(smallId, 0);
  ASSERT_NO_FATAL_FAILURE(pumpSlowly(h, c, 1 << 20));
  EXPECT_EQ(bigFailed.load(), 1) << "the handler's write did not fail";
  EXPECT_TRUE(big.starts_with(c.body[bigId])) << "the bytes before the cut changed";
  EXPECT_EQ(c.body[bigId].size(), kWindow) << "bytes came after the cut";
  EXPECT_EQ(c.closed[bigId], static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(c.status[smallId], "200");
  EXPECT_TRUE(c.body[smallId] == small);
  EXPECT_EQ(c.closed[smallId], static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(h.server->openStreams(), 0u);
  EXPECT_EQ(h.threads.inUse(), 0u);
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
