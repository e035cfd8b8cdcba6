#include "internal/gateway/http/h2_session.h"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/text/go.h"
#include "internal/gateway/http/date.h"
#include "internal/gateway/http/response_writer.h"
#include "internal/gateway/http/server.h"
#include "internal/gateway/http/target.h"
#include "internal/identity/runas.h"
#include "internal/net/account_share.h"
#include "internal/net/authenticated.h"
#include "internal/net/threads.h"

namespace pelmora::gateway::http {

namespace {

using Clock = std::chrono::steady_clock;

// The fields HTTP/2 forbids in a message (RFC 9113 8.2.2): an answer that
// carries one is malformed, so they are dropped on the way out.
bool connectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade";
}



nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct StreamThreads::State {
  const size_t max;
  const std::chrono::milliseconds idleExit;
  const std::shared_ptr<net::ThreadBudget> budget;
  // Taken under mu with used, given back with it.
  net::SharesByKey clients;
  net::SharesByKey accounts;
  mutable std::mutex mu;
  // Idle threads wait here for a task.
  std::condition_variable work;
  std::deque<StreamThreads::Task> queue;
  size_t used = 0;  // tasks running or handed over
  size_t live = 0;  // threads
  size_t idle = 0;  // threads waiting for a task
  bool quit = false;
  // Joined as they end, the last ones by the destructor: a stream thread
  // frees OpenSSL's per-thread state at its very end, which must not meet
  // the process's exit.
  net::Threads threads;

  State(size_t m, std::chrono::milliseconds e, std::shared_ptr<net::ThreadBudget> b, StreamShares sh)
      : max(m), idleExit(e), budget(std::move(b)), clients(sh.perClient), accounts(sh.perAccount) {}
};

namespace {

// A pool thread: its first task, then the ones handed to it while it is
// idle, until it is retired, waits idleExit for nothing, or the pool ends.
void poolThread(std::shared_ptr<StreamThreads::State> st, StreamThreads::Task task) {
  while (true) {
    try {
      task.work();
    } catch (...) {
    }
    // What the task holds goes before it stops counting.
    task.work = nullptr;
    const bool retired = identity::ThreadRetired();
    // Idle from the moment the task stops counting: whoever sees it counted
    // out (done) finds this thread ready for the next task, which waits in
    // the queue the moment done takes.
    bool stay;
    {
      std::lock_guard lock(st->mu);
      --st->used;
      st->clients.give(task.client);
      stay = !retired && !st->quit;
      if (stay) ++st->idle;
    }
    if (task.done) task.done();
    task.done = nullptr;
    std::unique_lock lock(st->mu);
    if (stay) {
      st->work.wait_for(lock, st->idleExit, [&] { return !st->queue.empty() || st->quit; });
      --st->idle;
      if (!st->queue.empty()) {
        task = std::move(st->queue.front());
        st->queue.pop_front();
        continue;
      }
    }
    --st->live;
    lock.unlock();
    if (st->budget) st->budget->give();
    return;
  }
}

}  // namespace

StreamThreads::StreamThreads(size_t max, std::chrono::milliseconds idleExit, std::shared_ptr<net::ThreadBudget> budget,
                             StreamShares shares)
    : st_(std::make_shared<State>(max, idleExit, std::move(budget), shares)) {}

StreamThreads::~StreamThreads() {
  {
    std::lock_guard lock(st_->mu);
    st_->quit = true;
  }
  st_->work.notify_all();
  // Every session has waited for its tasks by now: only idle threads are
  // left, and they end at once.
  (void)st_->threads.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

bool StreamThreads::run(std::function<void()> work, std::function<void()> done, const std::string& client,
                        bool* atShare) {
  Task task{std::move(work), std::move(done), client};
  State& st = *st_;
  {
    std::unique_lock lock(st.mu);
    if (st.used >= st.max || st.quit) return false;
    if (!st.clients.take(client)) {
      if (atShare) *atShare = true;
      return false;
    }
    ++st.used;
    // An idle thread for every task waiting: this one is taken too.
    if (st.idle > st.queue.size()) {
      st.queue.push_back(std::move(task));
      // Outside the lock: the thread woken would only wait for it.
      lock.unlock();
      st.work.notify_one();
      return true;
    }
    if (st.budget && !st.budget->take(net::ThreadsKeptForWorkers)) {
      --st.used;
      st.clients.give(client);
      return false;
    }
    ++st.live;
  }
  try {
    // The state stays held by the thread's function until it has passed the
    // set's bookkeeping.
    st.threads.start([st = st_, task = std::move(task)]() mutable { poolThread(st, std::move(task)); });
    return true;
  } catch (const std::exception&) {
    if (st.budget) st.budget->give();
    std::lock_guard lock(st.mu);
    --st.used;
    --st.live;
    st.clients.give(client);
    return false;
  }
}

size_t StreamThreads::inUse() const {
  std::lock_guard lock(st_->mu);
  return st_->used;
}

size_t StreamThreads::threads() const {
  std::lock_guard lock(st_->mu);
  return st_->live;
}

net::SharesByKey& StreamThreads::accounts() { return st_->accounts; }

// One request stream. Fields under "mu" are shared between the connection's
// thread and the stream's thread and guarded by the session's mutex; the
// others belong to one of the two as marked.
struct Stream {
  explicit Stream(int32_t i) : id(i) {}
  const int32_t id;

  // Connection thread, while the headers arrive.
  Request req;
  std::string method, path, authority, cookie;
  size_t headerBytes = 0;
  bool tooLarge = false;
  bool endOnHeaders = false;
  // Connection thread.
  bool dispatched = false;  // a handler runs, or a refusal is answered
  bool accepting = false;   // request DATA is queued for a handler
  bool closed = false;      // nghttp2 closed the stream
  bool answered = false;    // the answer's END_STREAM went out
  bool resetSent = false;
  uint64_t discarded = 0;   // request bytes that came when nobody read
  bool running = false;     // its handler's task has not ended yet
  Clock::time_point parkedAt{};  // when it began waiting for a task slot

  // mu
  std::deque<std::string> in;  // request DATA not yet read
  size_t inFront = 0;          // bytes of in.front() already read
  size_t inBytes = 0;
  bool inEnd = false;   // the request body is complete
  bool gone = false;    // reset, or the connection ended: reads and writes fail
  // Answer bytes not yet framed: a ring of cap bytes (H2AnswerQueue, or
  // the declared body when that is shorter), made at the first write. The
  // stream's thread fills the free part and the connection's thread frames
  // the used part, each outside the lock, since neither touches the
  // other's part: only outBytes moves bytes between the two, under the
  // lock.
  std::unique_ptr<char[]> ring;
  size_t cap = H2AnswerQueue;
  size_t outHead = 0;  // where the used part begins (connection thread writes it)
  size_t outBytes = 0;
  Clock::time_point takenAt{};  // when bytes were last framed: the stall limit counts from it
  size_t wantRoom = 0;      // the handler's write waits for this much room
  bool outEnd = false;      // the handler wrote its last byte
  bool resetAtEnd = false;  // ... and it was short of its Content-Length
  bool deferred = false;    // the frame source waits for a write
  // The answer's head, once the handler has committed it, until the
  // connection's thread submits it.
  bool headPending = false;
  int headStatus = 0;
  Headers headFields;
  bool headBody = false;
  bool taskDone = false;       // the handler's task has ended
  bool closeSeen = false;      // nghttp2 closed the stream (set with closed)
  bool servicePosted = false;  // a service of this stream waits on the connection's thread
  std::condition_variable cv;

  // Stream thread.
  bool expectContinue = false;
  bool continueSent = false;
  bool committed = false;
  std::optional<Clock::time_point> readDeadline;
};

struct H2Session::Impl {
  H2Config cfg;
  const Settings& settings;
  nghttp2_session* ng = nullptr;
  std::weak_ptr<Impl> self;

  std::mutex mu;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams;  // connection thread
  std::vector<std::shared_ptr<Stream>> ready;                    // complete heads of this receive
  // Tasks that ended after their stream had closed with the answer whole:
  // only the bookkeeping of their end is left, done at the connection
  // thread's next receive or produce (the loop's tick comes at the latest)
  // instead of waking it for that alone (mu).
  std::vector<std::shared_ptr<Stream>> finished;
  size_t threadsLive = 0;  // streams whose handler's task runs (connection thread)
  // A stream's request authenticated (net/authenticated.h); set on its
  // stream thread.
  std::atomic<bool> authenticated{false};
  // Of those, the streams already closed: their answer is out whole and the
  // client may open the next stream while the task still winds down
  // (connection thread).
  size_t lingering = 0;
  // Streams within the client's share of h2MaxStreams that found the
  // connection's task slots taken by lingering tasks: they start, in order,
  // as those end (connection thread).
  std::deque<std::shared_ptr<Stream>> parked;
  // The session's tasks on the pool, counted down by each task as its very
  // last step: the session ends only after them (abandon).
  struct Tasks {
    std::mutex mu;
    std::condition_variable done;
    size_t running = 0;
  };
  std::shared_ptr<Tasks> tasks = std::make_shared<Tasks>();
  bool goaway = false;
  bool abandoned = false;

  explicit Impl(H2Config c) : cfg(std::move(c)), settings(*cfg.settings) {}
  ~Impl() {
    abandon();
    if (ng) nghttp2_session_del(ng);
  }

  // --- connection thread ---

  Stream* streamOf(int32_t id) { return static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng, id)); }

  void postSelf(std::function<void(Impl&)> work) {
    cfg.post([w = self, work = std::move(work)] {
      if (auto i = w.lock(); i && !i->abandoned) work(*i);
    });
  }

  void dispatch(const std::shared_ptr<Stream>& s);
  // Past a share the stream is refused (poolFull), or waits for a slot
  // (connectionFull; clientFull, when the client's share is held partly by
  // this connection's lingering tasks).
  enum class Start { started, connectionFull, clientFull, poolFull };
  // Runs the stream's handler on a stream thread, when the connection, the
  // client and the listener have a slot for it.
  Start startTask(const std::shared_ptr<Stream>& s);
  void refuse(const std::shared_ptr<Stream>& s) {
    s->req.body = nullptr;
    s->dispatched = false;
    dropInput(*s);
    reset(s->id, NGHTTP2_REFUSED_STREAM);
  }
  // Starts the parked streams that fit now; one that waited past the stall
  // limit is refused (the tasks it waits for are stuck).
  void startParked();
  // What the stream's thread left for the connection's thread (the head,
  // bytes for a deferred frame source, the task's end) is taken up in one
  // post, however many of them came before it ran: a small answer costs
  // one wake-up of the connection's thread, not one per step.
  bool needsServiceLocked(Stream& s) {
    if (s.servicePosted) return false;
    if (!s.headPending && !(s.taskDone && !endsAtClose(s)) && !(s.deferred && (s.outBytes > 0 || s.outEnd)))
      return false;
    s.servicePosted = true;
    return true;
  }
  // A task that ended with its answer whole on a stream whose request is
  // complete needs nothing more than the stream's close, which comes once
  // the answer's last frame is out: its end is taken up there, saving the
  // answer a second wake-up of the connection's thread.
  static bool endsAtClose(const Stream& s) { return !s.closeSeen && s.inEnd && s.outEnd && !s.resetAtEnd; }
  void postService(int32_t id) {
    postSelf([id](Impl& i) { i.service(id); });
  }
  void wake(Stream& s) {
    bool post;
    {
      std::lock_guard lock(mu);
      post = needsServiceLocked(s);
    }
    if (post) postService(s.id);
  }
  void service(int32_t id);
  void answerSimple(Stream& s, int status, std::string_view text);
  void submitAnswer(Stream& s, int status, const Headers& h, bool body);
  void streamEnded(const std::shared_ptr<Stream>& s);
  void reapFinished() {
    std::vector<std::shared_ptr<Stream>> done;
    {
      std::lock_guard lock(mu);
      if (finished.empty()) return;
      done.swap(finished);
    }
    for (auto& s : done) streamEnded(s);
  }
  void maybeErase(Stream& s) {
    if (!s.closed || s.running) return;
    streams.erase(s.id);
  }
  // Nobody reads the stream's body any more: what it queued is thrown away
  // and counted as read, so the connection's window opens again.
  void dropInput(Stream& s) {
    s.accepting = false;
    size_t unread;
    {
      std::lock_guard lock(mu);
      unread = s.inBytes;
      s.in.clear();
      s.inFront = 0;
      s.inBytes = 0;
    }
    if (unread > 0) (void)nghttp2_session_consume(ng, s.id, unread);
  }
  void reset(int32_t id, uint32_t code) { (void)nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, code); }

  void abandon() {
    if (abandoned) return;
    abandoned = true;
    {
      std::lock_guard lock(mu);
      for (auto& [id, s] : streams) {
        s->gone = true;
        s->cv.notify_all();
      }
    }
    {
      std::unique_lock lock(tasks->mu);
      tasks->done.wait(lock, [&] { return tasks->running == 0; });
    }
    for (auto& [id, s] : streams) s->running = false;
    threadsLive = 0;
    lingering = 0;
    parked.clear();
    streams.clear();
    std::lock_guard lock(mu);
    finished.clear();
  }

  // --- stream threads ---
  IoResult readBody(Stream& s, std::span<char> out);
  // last: these are the final bytes of a declared body. Nothing can follow
  // them, so the stream ends with them, as an HTTP/1.1 answer is complete
  // with its last byte: the client need not wait for what the handler does
  // after its answer.
  IoResult push(Stream& s, std::string_view data, bool last = false);
  // What fills the free part of the ring: up to n bytes at to, outside the
  // lock; fewer without an error means the source has ended.
  using Fill = std::function<IoResult(char* to, size_t n)>;
  // push with the bytes coming from fill, total of them (a file read
  // straight into the ring, with no buffer between).
  IoResult pushFrom(Stream& s, size_t total, bool last, const Fill& fill);
  // The task's end, right after, wakes the connection's thread for it.
  void endAnswer(Stream& s, bool shortBody);
  void queueHead(Stream& s, int status, Headers h, bool body, int64_t length) {
    std::lock_guard lock(mu);
    if (!s.ring && length > 0) s.cap = static_cast<size_t>(std::min<int64_t>(length, H2AnswerQueue));
    s.headPending = true;
    s.headStatus = status;
    s.headFields = std::move(h);
    s.headBody = body;
  }

  // The frames of one produce call go here (connection thread).
  std::string* sink = nullptr;
  size_t sinkLimit = 0;

  // --- nghttp2 callbacks (connection thread) ---
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* ud);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* ud);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static ssize_t readAnswer(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* src, void* ud);
  static int sendData(nghttp2_session*, nghttp2_frame* f, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* src, void* ud);
};

namespace {

// Copies n bytes into a ring of cap bytes at at, across its end.
void toRing(char* ring, size_t cap, size_t at, const char* from, size_t n) {
  const size_t first = std::min(n, cap - at);
  std::memcpy(ring + at, from, first);
  std::memcpy(ring, from + first, n - first);
}

// The answer to one HTTP/2 request, handed to the connection's thread as it
// is written. The same framing rules as Http1Writer where they apply.
class H2Writer final : public ResponseWriter {
 public:
  H2Writer(H2Session::Impl& impl, Stream& s) : impl_(impl), s_(s), head_(s.req.method == "HEAD") {}

  Headers& header() override { return hdr_; }
  void writeHeader(int status) override {
    if (status_ != 0) return;
    if (status >= 100 && status < 200) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_ = hdr_;
  }
  IoResult write(std::span<const char> data) override;
  // The file's bytes are read straight into the stream's answer queue, so
  // a download is copied once on its way to the frames, not twice.
  IoResult writeFile(int fd, uint64_t offset, uint64_t length) override;
  std::error_code flush() override {
    if (failed_) return err_;
    if (status_ == 0) writeHeader(200);
    if (!committed_) commit(false);
    sendPending();
    impl_.wake(s_);
    return err_;
  }
  void setReadDeadline(Clock::time_point at) override { s_.readDeadline = at; }
  bool clientGone() override {
    std::lock_guard lock(impl_.mu);
    return s_.gone;
  }
  int status() const override { return status_; }
  // What is buffered goes out; the stream never ends normally: finish()
  // leaves it open and the stream's end resets it, so the client sees a cut
  // transfer.
  void abort() override {
    if (failed_) return;
    if (status_ != 0) {
      if (!committed_) commit(false);
      sendPending();
      impl_.wake(s_);
    }
    fail(std::make_error_code(std::errc::connection_aborted));
  }

  void finish();
  void internalError();

 private:
  int64_t declaredLength() {
    if (!lengthKnown_) {
      lengthKnown_ = true;
      auto v = parseContentLength(sent_.get("Content-Length"));
      declared_ = v ? *v : -1;
    }
    return declared_;
  }
  void commit(bool final);
  bool sendPending() {
    if (pending_.empty()) return !failed_;
    auto r = impl_.push(s_, pending_, declared_ >= 0 && written_ == static_cast<uint64_t>(declared_));
    pending_.clear();
    if (r.ec) return fail(r.ec);
    return true;
  }
  bool fail(std::error_code ec) {
    failed_ = true;
    err_ = ec;
    return false;
  }

  H2Session::Impl& impl_;
  Stream& s_;
  const bool head_;
  Headers hdr_, sent_;
  int status_ = 0;
  bool committed_ = false;
  bool lengthKnown_ = false;
  bool hasBody_ = false;
  int64_t declared_ = -1;
  uint64_t written_ = 0;
  std::string pending_;
  bool failed_ = false;
  std::error_code err_;
};

IoResult H2Writer::write(std::span<const char> data) {
  if (failed_) return {0, err_};
  if (status_ == 0) writeHeader(200);
  if (head_ || !bodyAllowed(status_)) {
    written_ += data.size();
    return {data.size(), {}};
  }
  size_t n = data.size();
  std::error_code over;
  if (auto cl = declaredLength(); cl >= 0 && written_ + n > static_cast<uint64_t>(cl)) {
    n = static_cast<size_t>(static_cast<uint64_t>(cl) - written_);
    over = std::make_error_code(std::errc::value_too_large);
  }
  std::span<const char> part = data.first(n);
  if (!committed_ && pending_.size() + part.size() <= OutBuffer) {
    pending_.append(part.data(), part.size());
    written_ += part.size();
    return {part.size(), over};
  }
  if (!committed_) commit(false);
  if (!sendPending()) return {0, err_};
  if (!part.empty()) {
    const bool last = declared_ >= 0 && written_ + part.size() == static_cast<uint64_t>(declared_);
    auto r = impl_.push(s_, std::string_view(part.data(), part.size()), last);
    if (r.ec) {
      fail(r.ec);
      return {0, err_};
    }
  }
  written_ += part.size();
  return {part.size(), over};
}

IoResult H2Writer::writeFile(int fd, uint64_t offset, uint64_t length) {
  if (failed_) return {0, err_};
  if (status_ == 0) writeHeader(200);
  // A body of unknown length would be framed at the handler's end, and a
  // HEAD or bodiless answer sends none: the caller's write covers those.
  if (head_ || !bodyAllowed(status_) || declaredLength() < 0)
    return {0, std::make_error_code(std::errc::operation_not_supported)};
  if (length == 0) return {};
  uint64_t n = length;
  std::error_code over;
  if (written_ + n > static_cast<uint64_t>(declared_)) {
    n = static_cast<uint64_t>(declared_) - written_;
    over = std::make_error_code(std::errc::value_too_large);
  }
  if (n == 0) return {0, over};
  if (!committed_) commit(false);
  if (!sendPending()) return {0, err_};
  const bool last = written_ + n == static_cast<uint64_t>(declared_);
  std::error_code readErr;
  auto r = impl_.pushFrom(s_, static_cast<size_t>(n), last, [&, at = offset](char* to, size_t want) mutable {
    ssize_t got;
    do got = ::pread(fd, to, want, static_cast<off_t>(at));
    while (got < 0 && errno == EINTR);
    if (got < 0) {
      readErr = std::error_code(errno, std::generic_category());
      return IoResult{0, readErr};
    }
    at += static_cast<uint64_t>(got);
    return IoResult{static_cast<size_t>(got), {}};
  });
  written_ += r.n;
  // A file that ended early or could not be read leaves the writer usable
  // and the report to the caller, who knows which file it was; a stream
  // that is gone fails the writer.
  if (r.ec && !readErr) {
    fail(r.ec);
    return r;
  }
  if (r.ec || r.n < n) return r;
  return {r.n, over};
}

void H2Writer::commit(bool final) {
  committed_ = true;
  s_.committed = true;
  Headers& h = sent_;
  const bool bodyOK = bodyAllowed(status_);
  int64_t cl = declaredLength();
  if (!h.get("Content-Length").empty() && cl < 0) h.del("Content-Length");
  if (!bodyOK) {
    if (status_ != 304) h.del("Content-Length");
    declared_ = -1;
    hasBody_ = false;
  } else if (head_) {
    if (cl < 0 && final && written_ > 0) h.set("Content-Length", std::to_string(written_));
    hasBody_ = false;
  } else {
    if (cl < 0 && final) {
      declared_ = static_cast<int64_t>(pending_.size());
      h.set("Content-Length", std::to_string(declared_));
    }
    // An empty answer complete at once ends the stream with its HEADERS.
    hasBody_ = !(final && pending_.empty() && declared_ <= 0);
  }
  if (!h.has("Date")) h.set("Date", httpDateNow());
  // Submitted with the first bytes or the end that follow it (flush and
  // abort send it at once).
  impl_.queueHead(s_, status_, h, hasBody_, hasBody_ ? declared_ : -1);
}

void H2Writer::finish() {
  if (status_ == 0) writeHeader(200);
  if (failed_) return;
  if (!committed_) commit(true);
  if (!sendPending()) return;
  const bool shortBody =
      !head_ && bodyAllowed(status_) && declared_ >= 0 && written_ < static_cast<uint64_t>(declared_);
  impl_.endAnswer(s_, shortBody);
}

void H2Writer::internalError() {
  if (status_ != 0) {
    // Part of the answer may be out: the client must not take it as whole.
    fail(std::make_error_code(std::errc::connection_aborted));
    return;
  }
  hdr_ = Headers();
  hdr_.set("Content-Type", "text/plain; charset=utf-8");
  writeHeader(500);
  writeString("500 Internal Server Error");
}

}  // namespace

// --- stream threads ---

IoResult H2Session::Impl::readBody(Stream& s, std::span<char> out) {
  if (out.empty()) return {};
  std::unique_lock lock(mu);
  if (s.inEnd && s.inBytes == 0 && !s.gone) return {};
  if (s.expectContinue && !s.continueSent && !s.committed && !s.inEnd) {
    s.continueSent = true;
    postSelf([sp = &s](Impl& i) {
      if (sp->closed) return;
      static const std::string status = ":status", hundred = "100";
      nghttp2_nv h = nv(status, hundred);
      (void)nghttp2_submit_headers(i.ng, NGHTTP2_FLAG_NONE, sp->id, nullptr, &h, 1, nullptr);
    });
  }
  auto deadline = Clock::now() + settings.stallTimeout;
  if (s.readDeadline && *s.readDeadline < deadline) deadline = *s.readDeadline;
  while (s.inBytes == 0 && !s.inEnd && !s.gone)
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
  if (s.gone) return {0, std::make_error_code(std::errc::connection_reset)};
  if (s.inBytes == 0) {
    if (s.inEnd) return {};
    return {0, std::make_error_code(std::errc::timed_out)};
  }
  size_t n = 0;
  while (n < out.size() && !s.in.empty()) {
    std::string& front = s.in.front();
    size_t take = std::min(out.size() - n, front.size() - s.inFront);
    std::copy_n(front.data() + s.inFront, take, out.data() + n);
    n += take;
    s.inFront += take;
    if (s.inFront == front.size()) {
      s.in.pop_front();
      s.inFront = 0;
    }
  }
  s.inBytes -= n;
  // The window reopens by what was read: the peer may send that much more.
  postSelf([id = s.id, n](Impl& i) { (void)nghttp2_session_consume(i.ng, id, n); });
  return {n, {}};
}

IoResult H2Session::Impl::push(Stream& s, std::string_view data, bool last) {
  return pushFrom(s, data.size(), last, [&, at = size_t{0}](char* to, size_t n) mutable {
    std::memcpy(to, data.data() + at, n);
    at += n;
    return IoResult{n, {}};
  });
}

IoResult H2Session::Impl::pushFrom(Stream& s, size_t total, bool last, const Fill& fill) {
  size_t done = 0;
  // Free bytes of the ring this writer has waited for and not yet filled:
  // only the connection's thread frees more, so they stay free.
  size_t room = 0;
  while (done < total) {
    std::unique_lock lock(mu);
    if (s.gone) return {done, std::make_error_code(std::errc::connection_reset)};
    // Waits for room for half the queue (or the rest, when less), so that
    // the bytes cross over in large pieces and the connection's thread
    // wakes this one once per half queue, not once per frame.
    const size_t want = std::min(total - done, std::max<size_t>(s.cap / 2, 1));
    if (room == 0 && s.cap - s.outBytes < want) {
      // The peer stalls once it has taken no byte for the limit, counted
      // from its last progress or, when that came before, from the start
      // of this wait: a deadline armed anew only at each time-out let a
      // stream that stopped just after the wait began live twice the limit.
      const Clock::time_point start = Clock::now();
      auto deadline = start + settings.stallTimeout;
      s.wantRoom = want;
      while (!s.gone && s.cap - s.outBytes < want) {
        if (s.cv.wait_until(lock, deadline) != std::cv_status::timeout) continue;
        deadline = std::max(start, s.takenAt) + settings.stallTimeout;
        if (deadline <= Clock::now()) break;
      }
      s.wantRoom = 0;
      if (s.gone) return {done, std::make_error_code(std::errc::connection_reset)};
      if (s.cap - s.outBytes < want) {
        // The peer has not taken a byte of this stream for the stall limit.
        s.gone = true;
        lock.unlock();
        postSelf([id = s.id](Impl& i) { i.reset(id, NGHTTP2_CANCEL); });
        return {done, std::make_error_code(std::errc::timed_out)};
      }
    }
    if (!s.ring) s.ring = std::make_unique_for_overwrite<char[]>(s.cap);
    if (room == 0) room = std::min(total - done, s.cap - s.outBytes);
    const size_t tail = (s.outHead + s.outBytes) % s.cap;
    // The free part from tail up to the ring's end, or up to the used
    // part: filled in one piece, the rest of a wrap on the next round.
    const size_t take = std::min(room, s.cap - tail);
    char* ring = s.ring.get();
    lock.unlock();
    IoResult got = fill(ring + tail, take);
    got.n = std::min(got.n, take);
    lock.lock();
    if (s.gone) return {done, std::make_error_code(std::errc::connection_reset)};
    s.outBytes += got.n;
    done += got.n;
    room -= got.n;
    if (last && done == total) s.outEnd = true;
    const bool post = got.n > 0 && needsServiceLocked(s);
    lock.unlock();
    if (post) postService(s.id);
    if (got.ec || got.n < take) return {done, got.ec};
  }
  return {done, {}};
}

void H2Session::Impl::endAnswer(Stream& s, bool shortBody) {
  std::lock_guard lock(mu);
  s.outEnd = true;
  s.resetAtEnd = shortBody;
}

// --- connection thread ---

void H2Session::Impl::service(int32_t id) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  std::shared_ptr<Stream> s = it->second;
  bool submit = false, resume = false, ended = false;
  int status = 0;
  Headers h;
  bool body = false;
  {
    std::lock_guard lock(mu);
    s->servicePosted = false;
    if (s->headPending) {
      s->headPending = false;
      submit = true;
      status = s->headStatus;
      h = std::move(s->headFields);
      body = s->headBody;
    }
    if (s->deferred && (s->outBytes > 0 || s->outEnd)) {
      s->deferred = false;
      resume = true;
    }
    ended = s->taskDone;
  }
  // In this order: the head before its bytes, and the answer before the
  // task's end looks at whether it was whole.
  if (submit && !s->closed) submitAnswer(*s, status, h, body);
  if (resume && !s->closed) (void)nghttp2_session_resume_data(ng, id);
  if (ended) streamEnded(s);
}

void H2Session::Impl::submitAnswer(Stream& s, int status, const Headers& h, bool body) {
  std::vector<std::string> names, values;
  names.reserve(h.fields().size() + 1);
  values.reserve(h.fields().size() + 1);
  names.emplace_back(":status");
  values.push_back(std::to_string(status));
  for (const auto& f : h.fields()) {
    if (!validFieldName(f.name)) continue;
    std::string n = text::lowerASCII(f.name);
    if (connectionSpecific(n)) continue;
    std::string v = f.value;
    for (char& c : v)
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    names.push_back(std::move(n));
    values.push_back(std::move(v));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) nva.push_back(nv(names[i], values[i]));
  nghttp2_data_provider prd{};
  prd.read_callback = &Impl::readAnswer;
  (void)nghttp2_submit_response(ng, s.id, nva.data(), nva.size(), body ? &prd : nullptr);
}

void H2Session::Impl::answerSimple(Stream& s, int status, std::string_view text) {
  std::string bodyText = std::to_string(status) + " " + std::string(text);
  {
    std::lock_guard lock(mu);
    s.cap = bodyText.size();
    s.ring = std::make_unique_for_overwrite<char[]>(s.cap);
    s.outBytes = s.cap;
    toRing(s.ring.get(), s.cap, 0, bodyText.data(), s.outBytes);
    s.outEnd = true;
  }
  Headers h;
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("Content-Length", std::to_string(bodyText.size()));
  h.set("Date", httpDateNow());
  submitAnswer(s, status, h, true);
}

void H2Session::Impl::dispatch(const std::shared_ptr<Stream>& s) {
  s->dispatched = true;
  if (s->tooLarge) {
    dropInput(*s);
    return answerSimple(*s, 431, "Request Header Fields Too Large");
  }
  Request& r = s->req;
  r.method = s->method;
  r.target = s->path;
  r.version = 20;
  r.remoteAddr = cfg.remote;
  r.tls = true;
  if (!s->authority.empty()) {
    r.headers.del("Host");
    r.headers.add("Host", s->authority);
  }
  if (!s->cookie.empty()) r.headers.add("Cookie", s->cookie);
  if (r.target.empty() || !parseTarget(r) || !r.headers.has("Host")) {
    dropInput(*s);
    return answerSimple(*s, 400, "Bad Request");
  }
  if (auto cl = parseContentLength(r.headers.get("Content-Length")))
    r.contentLength = *cl;
  else
    r.contentLength = s->endOnHeaders ? 0 : -1;
  s->expectContinue = equalFold(r.headers.get("Expect"), "100-continue");

  Stream* sp = s.get();
  r.body = [this, sp](std::span<char> out) { return readBody(*sp, out); };
  // Streams that waited come first.
  if (!parked.empty()) startParked();
  if (parked.empty()) {
    switch (startTask(s)) {
      case Start::started: return;
      case Start::poolFull: return refuse(s);
      case Start::connectionFull:
      case Start::clientFull: break;
    }
  }
  // A client that keeps to SETTINGS_MAX_CONCURRENT_STREAMS (or to its share
  // of the listener) can find every slot taken only by tasks of streams it
  // has seen end: it must not see a refusal that load alone caused, so its
  // stream waits for one of them. Past its share it gets the refusal.
  if (threadsLive - lingering + parked.size() >= settings.h2MaxStreams) return refuse(s);
  s->parkedAt = Clock::now();
  parked.push_back(s);
}

H2Session::Impl::Start H2Session::Impl::startTask(const std::shared_ptr<Stream>& s) {
  if (threadsLive >= settings.h2MaxStreams) return Start::connectionFull;
  auto task = [this, s] {
    {
      H2Writer w(*this, *s);
      // A mark left by a task before on this thread is not this stream's.
      (void)net::takeAuthenticated();
      // The account's place, once the request knows it, is held until the
      // answer is written.
      net::AccountShareScope share(cfg.threads->accounts());
      try {
        cfg.handler(w, s->req);
      } catch (const std::exception& e) {
        logLine(settings.name + ": " + s->req.method + " " + text::quote(s->req.rawPath) + ": " + e.what());
        w.internalError();
      } catch (...) {
        logLine(settings.name + ": " + s->req.method + " " + text::quote(s->req.rawPath) + ": unknown failure");
        w.internalError();
      }
      w.finish();
      if (net::takeAuthenticated()) authenticated.store(true);
    }
    bool post;
    {
      std::lock_guard lock(mu);
      s->taskDone = true;
      if (s->closeSeen && s->outEnd && !s->resetAtEnd && !s->headPending && !s->servicePosted) {
        finished.push_back(s);
        post = false;
      } else {
        post = needsServiceLocked(*s);
      }
    }
    if (post) postService(s->id);
  };
  // After the task, once the pool no longer counts it: the session may end
  // as soon as this is counted.
  auto counted = [tasks = tasks] {
    std::lock_guard lock(tasks->mu);
    --tasks->running;
    tasks->done.notify_all();
  };
  {
    std::lock_guard lock(tasks->mu);
    ++tasks->running;
  }
  bool atShare = false;
  if (!cfg.threads->run(std::move(task), std::move(counted), cfg.client, &atShare)) {
    size_t counting;
    {
      std::lock_guard lock(tasks->mu);
      counting = --tasks->running;
    }
    // Tasks of this connection the pool still counts, beyond those of its
    // open streams: streams the client has seen end, whose tasks wind down.
    const bool windingDown = counting + lingering > threadsLive;
    return atShare && windingDown ? Start::clientFull : Start::poolFull;
  }
  s->running = true;
  ++threadsLive;
  return Start::started;
}

void H2Session::Impl::startParked() {
  while (!parked.empty()) {
    std::shared_ptr<Stream> s = parked.front();
    // Reset by the peer while it waited: nothing to start.
    if (s->closed) {
      parked.pop_front();
      continue;
    }
    if (Clock::now() - s->parkedAt > settings.stallTimeout) {
      parked.pop_front();
      refuse(s);
      continue;
    }
    const Start st = startTask(s);
    if (st == Start::connectionFull || st == Start::clientFull) return;
    parked.pop_front();
    if (st == Start::poolFull) refuse(s);
  }
}

void H2Session::Impl::streamEnded(const std::shared_ptr<Stream>& s) {
  if (!s->running) return;
  s->running = false;
  --threadsLive;
  if (s->closed) --lingering;
  bool answered;
  {
    std::lock_guard lock(mu);
    answered = s->outEnd;
  }
  // A handler that could not finish its answer leaves the stream open:
  // reset it so that the client does not wait for the rest.
  if (!answered && !s->closed) reset(s->id, NGHTTP2_INTERNAL_ERROR);
  dropInput(*s);
  maybeErase(*s);
}

int H2Session::Impl::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
  auto* i = static_cast<Impl*>(ud);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>(f->hd.stream_id);
  nghttp2_session_set_stream_user_data(i->ng, s->id, s.get());
  i->streams[s->id] = std::move(s);
  return 0;
}

int H2Session::Impl::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                              const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* i = static_cast<Impl*>(ud);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are ignored
  Stream* s = i->streamOf(f->hd.stream_id);
  if (!s || s->tooLarge) return 0;
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > i->settings.maxHeaderBytes) {
    s->tooLarge = true;
    s->req.headers = Headers();
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n.front() == ':') {
    if (n == ":method")
      s->method = v;
    else if (n == ":path")
      s->path = v;
    else if (n == ":authority")
      s->authority = v;
    return 0;
  }
  // HTTP/2 may split the cookie into one field per pair (RFC 9113 8.2.3).
  if (n == "cookie") {
    if (!s->cookie.empty()) s->cookie += "; ";
    s->cookie += v;
    return 0;
  }
  s->req.headers.add(n, v);
  return 0;
}

int H2Session::Impl::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
  auto* i = static_cast<Impl*>(ud);
  if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = i->streamOf(f->hd.stream_id);
  if (!s) return 0;
  const bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (end) {
    std::lock_guard lock(i->mu);
    s->inEnd = true;
    s->cv.notify_all();
  }
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s->endOnHeaders = end;
    // Started once this receive is done: a stream the same bytes reset
    // never gets a thread.
    auto it = i->streams.find(s->id);
    if (it != i->streams.end()) {
      s->accepting = true;
      i->ready.push_back(it->second);
    }
  }
  return 0;
}

int H2Session::Impl::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
  auto* i = static_cast<Impl*>(ud);
  Stream* s = i->streamOf(id);
  bool taken = false;
  if (s && s->accepting) {
    std::lock_guard lock(i->mu);
    if (!s->gone) {
      s->in.emplace_back(reinterpret_cast<const char*>(data), len);
      s->inBytes += len;
      s->cv.notify_all();
      taken = true;
    }
  }
  // Nobody will read it (a refused or answered stream): the window opens
  // again at once, and a client that keeps sending past the allowance is
  // told to stop.
  if (!taken) {
    (void)nghttp2_session_consume(i->ng, id, len);
    if (s) {
      s->discarded += len;
      if (s->discarded > H2DiscardAfterAnswer && !s->resetSent) {
        s->resetSent = true;
        i->reset(id, NGHTTP2_NO_ERROR);
      }
    }
  }
  return 0;
}

int H2Session::Impl::onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
  auto* i = static_cast<Impl*>(ud);
  auto it = i->streams.find(id);
  if (it == i->streams.end()) return 0;
  std::shared_ptr<Stream> s = it->second;
  s->closed = true;
  if (s->running) ++i->lingering;
  size_t unread = 0;
  bool taskDone;
  {
    std::lock_guard lock(i->mu);
    s->closeSeen = true;
    taskDone = s->taskDone;
    if (code != NGHTTP2_NO_ERROR || !s->inEnd) {
      s->gone = true;
      unread = s->inBytes;
      s->in.clear();
      s->inBytes = 0;
    }
    s->outBytes = 0;
    s->cv.notify_all();
  }
  // What the stream held unread still counts against the connection's
  // window.
  if (unread > 0) (void)nghttp2_session_consume_connection(i->ng, unread);
  nghttp2_session_set_stream_user_data(i->ng, id, nullptr);
  if (taskDone) i->streamEnded(s);
  i->maybeErase(*s);
  return 0;
}

int H2Session::Impl::onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* ud) {
  auto* i = static_cast<Impl*>(ud);
  if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  if (Stream* s = i->streamOf(f->hd.stream_id)) s->answered = true;
  return 0;
}

ssize_t H2Session::Impl::readAnswer(nghttp2_session*, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                                    nghttp2_data_source*, void* ud) {
  auto* i = static_cast<Impl*>(ud);
  Stream* s = i->streamOf(id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::lock_guard lock(i->mu);
  const size_t n = std::min(length, s->outBytes);
  if (s->outEnd && n == s->outBytes) {
    // A body short of its Content-Length must not look complete.
    if (!s->resetAtEnd)
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    else if (n == 0)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  } else if (n == 0) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // The bytes go from the ring into the produced frames in sendData,
  // without a copy into the library's frame buffer first.
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

int H2Session::Impl::sendData(nghttp2_session*, nghttp2_frame* f, const uint8_t* framehd, size_t length,
                              nghttp2_data_source*, void* ud) {
  auto* i = static_cast<Impl*>(ud);
  Stream* s = i->streamOf(f->hd.stream_id);
  if (!s || !i->sink) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string& out = *i->sink;
  // No padding is ever asked for: the frame is its head and the bytes.
  out.append(reinterpret_cast<const char*>(framehd), 9);
  // The used part of the ring is this thread's to read: readAnswer saw
  // these bytes under the lock, and the stream's thread writes only the
  // free part.
  const size_t at = s->outHead;
  const size_t first = std::min(length, s->cap - at);
  const char* ring = s->ring.get();
  out.append(ring + at, first);
  out.append(ring, length - first);
  bool room;
  {
    std::lock_guard lock(i->mu);
    s->outHead = (at + length) % s->cap;
    s->outBytes -= length;
    s->takenAt = Clock::now();
    room = s->wantRoom > 0 && s->cap - s->outBytes >= s->wantRoom;
  }
  // Outside the lock: the writer woken on this core would only block on it.
  if (room) s->cv.notify_all();
  // Back to produce once it holds enough for one write.
  return out.size() >= i->sinkLimit ? NGHTTP2_ERR_PAUSE : 0;
}

// --- H2Session ---

Result<std::shared_ptr<H2Session>> H2Session::make(H2Config config) {
  auto impl = std::make_shared<Impl>(std::move(config));
  impl->self = impl;
  const Settings& st = impl->settings;

  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return fail("h2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Impl::onFrameSend);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &Impl::sendData);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return fail("h2: out of memory");
  }
  // Windows reopen only as handlers read (see the header).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_stream_reset_rate_limit(opt, H2ResetBurst, H2ResetRate);
  int rv = nghttp2_session_server_new2(&impl->ng, cbs, impl.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return fail(std::string("h2: ") + nghttp2_strerror(rv));

  const nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(st.h2MaxStreams)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, H2StreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(st.maxHeaderBytes)},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  rv = nghttp2_submit_settings(impl->ng, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  if (rv == 0) rv = nghttp2_session_set_local_window_size(impl->ng, NGHTTP2_FLAG_NONE, 0, H2ConnectionWindow);
  if (rv != 0) return fail(std::string("h2: ") + nghttp2_strerror(rv));
  return std::shared_ptr<H2Session>(new H2Session(std::move(impl)));
}

H2Session::~H2Session() = default;

Status H2Session::receive(std::span<const uint8_t> data) {
  Impl& i = *impl_;
  i.reapFinished();
  ssize_t rv = nghttp2_session_mem_recv(i.ng, data.data(), data.size());
  auto ready = std::move(i.ready);
  i.ready.clear();
  if (rv < 0) {
    // The streams whose heads arrived in these bytes are not started; the
    // connection ends.
    (void)nghttp2_session_terminate_session(i.ng, NGHTTP2_PROTOCOL_ERROR);
    return fail(std::string("h2: ") + nghttp2_strerror(static_cast<int>(rv)));
  }
  for (auto& s : ready) {
    if (s->closed || s->dispatched) continue;
    if (i.goaway) {
      // Past our GOAWAY nothing new starts (nghttp2 drops the later ids
      // itself; this is one that arrived with it).
      i.dropInput(*s);
      i.reset(s->id, NGHTTP2_REFUSED_STREAM);
      continue;
    }
    i.dispatch(s);
  }
  return ok();
}

Status H2Session::produce(std::string& out, size_t limit) {
  Impl& i = *impl_;
  i.reapFinished();
  // Every task's end leads here (the service it posts, or its reaping just
  // above), outside nghttp2's callbacks.
  if (!i.parked.empty()) i.startParked();
  // DATA frames are appended by sendData from inside mem_send, which
  // pauses once out is full; the other frames come back from it.
  i.sink = &out;
  i.sinkLimit = limit;
  while (out.size() < limit) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(i.ng, &data);
    if (n < 0) {
      i.sink = nullptr;
      return fail(std::string("h2: ") + nghttp2_strerror(static_cast<int>(n)));
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  i.sink = nullptr;
  return ok();
}

bool H2Session::wantRead() const { return nghttp2_session_want_read(impl_->ng) != 0; }
bool H2Session::wantWrite() const { return nghttp2_session_want_write(impl_->ng) != 0; }

size_t H2Session::activeStreams() const {
  size_t n = 0;
  // A stream answered whole whose body still comes does not keep the
  // connection from idling out.
  for (const auto& [id, s] : impl_->streams) n += s->dispatched && (!s->answered || s->running);
  return n;
}

size_t H2Session::openStreams() const { return impl_->streams.size(); }

bool H2Session::authenticated() const { return impl_->authenticated.load(); }

void H2Session::goAway() {
  Impl& i = *impl_;
  if (i.goaway) return;
  i.goaway = true;
  (void)nghttp2_submit_goaway(i.ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(i.ng),
                              NGHTTP2_NO_ERROR, nullptr, 0);
}

bool H2Session::goingAway() const { return impl_->goaway; }

void H2Session::abandon() { impl_->abandon(); }

}  // namespace pelmora::gateway::http
