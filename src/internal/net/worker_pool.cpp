#include "internal/net/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/identity/runas.h"
#include "internal/net/listener_state.h"
#include "internal/net/log.h"

namespace pelmora::net {

using State = Listener::State;

PoolStep NextPoolStep(const PoolView& v, WorkerStates& workers) {
  if (v.stopping || (v.waiting != 0 && !v.queued)) return PoolStep::Stop;
  if (v.waiting != 0) return v.queueStale ? PoolStep::Kick : PoolStep::Watch;
  // Held only briefly: the workers keep coming back.
  if (v.sinceLastWait < PoolStuckAfter) return PoolStep::Watch;
  // The kernel is asked last, as only this case needs it.
  return workers.running() < workers.cpus() ? PoolStep::Grow : PoolStep::Watch;
}

char TaskState(std::string_view stat) {
  // "tid (name) S ...": the name may hold anything, parentheses and spaces
  // too, and the state follows its last parenthesis.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 1] != ' ') return '\0';
  return stat[close + 2];
}

namespace {

// The slot an id names; nothing for a connection gone already. Called with
// the pool's lock held.
Slot* lookup(Pool& p, uint64_t id) {
  const uint64_t place = (id & 0xffffffffu) - Pool::kFirstPlace;
  if ((id & 0xffffffffu) < Pool::kFirstPlace || place >= p.table.size()) return nullptr;
  Slot* s = p.table[place].get();
  return s && s->id == id ? s : nullptr;
}

// Gives a slot a place in the table and its id. Called with the pool's lock
// held.
void place(Pool& p, const std::shared_ptr<Slot>& s) {
  uint32_t at;
  if (!p.freePlaces.empty()) {
    at = p.freePlaces.back();
    p.freePlaces.pop_back();
    p.table[at] = s;
  } else {
    at = static_cast<uint32_t>(p.table.size());
    p.table.push_back(s);
  }
  s->id = (static_cast<uint64_t>(++p.generation) << 32) | (at + Pool::kFirstPlace);
}

// Takes a slot out of the table. Called with the pool's lock held.
void unplace(Pool& p, const Slot& s) {
  if (!lookup(p, s.id)) return;
  const uint32_t at = static_cast<uint32_t>((s.id & 0xffffffffu) - Pool::kFirstPlace);
  p.table[at].reset();
  p.freePlaces.push_back(at);
}

// Sets the timer to fire at `at`. Called with the pool's lock held.
void armTimer(Pool& p, Clock::time_point at) {
  itimerspec its{};
  auto since = at.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  its.it_value.tv_sec = static_cast<time_t>(secs.count());
  its.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  // A zero it_value would disarm the timer: a deadline at the clock's very
  // start is due at once anyway.
  if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
  (void)::timerfd_settime(p.timerfd, TFD_TIMER_ABSTIME, &its, nullptr);
  p.timerAt = at;
}

// Closes a slot's socket; the epoll set forgets it with it (a socket its
// session closed already may have given its number to a new connection by
// now, so it is never taken out by number).
void closeSlot(Slot& s) {
  beast::error_code ignored;
  s.conn->socket().close(ignored);
}

}  // namespace

// Ends a connection that is not parked: its session first (it refers to
// the connection), then the socket.
void finish(const std::shared_ptr<State>& st, const std::shared_ptr<Slot>& s) {
  s->session.reset();
  {
    std::lock_guard lock(st->pool->mu);
    if (s->registered) unplace(*st->pool, *s);
  }
  closeSlot(*s);
  forget(st, s->conn);
}

namespace {

// Gives a slot an entry in the deadlines at `until` unless it has one
// already that comes no later. Called with the pool's lock held.
void queueDeadline(Pool& p, Slot& s, Clock::time_point until) {
  if (s.queuedAt && *s.queuedAt <= until) return;
  if (s.queuedAt) p.deadlines.erase({*s.queuedAt, s.id});
  p.deadlines.emplace(until, s.id);
  s.queuedAt = until;
  if (!p.timerAt || until < *p.timerAt) armTimer(p, until);
}

// Stops a socket's events until its next park (only the error and hang-up
// the kernel always reports stay, once). Runs on the thread of the
// connection's turn, through Conn::onQuiet.
void quiet(Pool& p, Slot& s) {
  std::lock_guard lock(p.mu);
  if (!s.armed || !s.conn->socket().is_open()) return;
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.u64 = s.id;
  if (::epoll_ctl(p.epfd, EPOLL_CTL_MOD, s.conn->socket().native_handle(), &ev) == 0) s.armed = false;
}

}  // namespace

// Parks a connection until it is readable or until its deadline. The
// epoll_ctl happens under the lock: a stop or an expiry that closed the
// socket in between would otherwise leave us re-arming a descriptor number
// that a new connection may have taken.
void park(const std::shared_ptr<State>& st, const std::shared_ptr<Slot>& s, Clock::time_point until) {
  Pool& p = *st->pool;
  {
    std::lock_guard lock(p.mu);
    if (!p.closed && !st->stopping->load() && s->conn->socket().is_open()) {
      if (!s->registered) {
        place(p, s);
        s->conn->onQuiet([&p, slot = s.get()] { quiet(p, *slot); });
      }
      int r = 0;
      if (!s->registered || !s->armed || s->woke) {
        // Added, armed again, or looked at again: either way the set checks
        // the socket now and reports it if it is readable already.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = s->id;
        const int fd = s->conn->socket().native_handle();
        r = ::epoll_ctl(p.epfd, s->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
        if (r != 0 && !s->registered) unplace(p, *s);
        if (r == 0) s->armed = true;
      }
      if (r == 0) {
        s->registered = true;
        s->conn->dropQuiet();
        s->woke = false;
        s->strayEvents = 0;
        s->parkSeq = p.parkSeq.fetch_add(1) + 1;
        s->until = until;
        s->parked = true;
        ++p.parkedCount;
        queueDeadline(p, *s, until);
        return;
      }
      st->throttledLog(std::string("cannot park a connection: ") + std::strerror(errno));
    }
  }
  finish(st, s);
}

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Takes a connection that became readable out of the parked ones; nothing
// when it is gone already, or not parked, or not readable after all.
// seqBefore is the pool's park count read before the wait that brought the
// event: a slot parked since may have been reported for bytes that came
// during its last turn, and that turn read them itself, so the socket is
// asked whether it is still readable. Called with the pool's lock held.
std::shared_ptr<Slot> takeLocked(Pool& p, uint64_t id, uint64_t seqBefore) {
  Slot* s = lookup(p, id);
  if (!s) return nullptr;
  if (!s->parked) {
    s->woke = true;
    ++p.strayWakes;
    // Disarmed by the turn's own thread (see quiet): the turn may close its
    // socket at any moment, and its number may then name a new connection.
    if (++s->strayEvents == 2 && s->armed) s->conn->askQuiet();
    return nullptr;
  }
  if (s->parkSeq > seqBefore) {
    pollfd pfd{.fd = s->conn->socket().native_handle(), .events = POLLIN | POLLRDHUP, .revents = 0};
    if (::poll(&pfd, 1, 0) == 0) return nullptr;
  }
  s->parked = false;
  --p.parkedCount;
  return p.table[(id & 0xffffffffu) - Pool::kFirstPlace];
}

// The next connection of the ready queue, for a turn; nothing when it is
// empty.
std::shared_ptr<Slot> popReady(Pool& p) {
  std::lock_guard lock(p.mu);
  if (p.readyHead == p.ready.size()) return nullptr;
  std::shared_ptr<Slot> s = std::move(p.ready[p.readyHead++]);
  if (p.readyHead == p.ready.size()) {
    p.ready.clear();
    p.readyHead = 0;
  }
  s->queued = false;
  p.readySince = Clock::now();
  // Taking the next of a batch is coming back for work, as a wait is: a
  // worker going through its batch is busy, not stuck.
  p.lastWait.store(nowNs(), std::memory_order_relaxed);
  return s;
}

// The timer fired: closes the parked connections whose deadline has passed,
// queues again those whose deadline moved on since their entry, and sets the
// timer at the next entry.
void expire(const std::shared_ptr<State>& st) {
  Pool& p = *st->pool;
  std::vector<std::shared_ptr<Slot>> due;
  {
    std::lock_guard lock(p.mu);
    uint64_t ticks = 0;
    (void)!::read(p.timerfd, &ticks, sizeof ticks);
    p.timerAt.reset();
    const auto now = Clock::now();
    while (!p.deadlines.empty() && p.deadlines.begin()->first <= now) {
      const auto [at, id] = *p.deadlines.begin();
      p.deadlines.erase(p.deadlines.begin());
      Slot* found = lookup(p, id);
      if (!found || found->queuedAt != at) continue;
      Slot& s = *found;
      s.queuedAt.reset();
      // A connection in a turn keeps its own deadlines; its next park
      // queues it again.
      if (!s.parked) continue;
      if (s.until > now) {
        queueDeadline(p, s, s.until);
        continue;
      }
      s.parked = false;
      --p.parkedCount;
      closeSlot(s);
      due.push_back(p.table[(id & 0xffffffffu) - Pool::kFirstPlace]);
      unplace(p, s);
    }
    if (!p.deadlines.empty() && (!p.timerAt || p.deadlines.begin()->first < *p.timerAt))
      armTimer(p, p.deadlines.begin()->first);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = Pool::kTimerId;
    (void)::epoll_ctl(p.epfd, EPOLL_CTL_MOD, p.timerfd, &ev);
  }
  for (auto& s : due) {
    s->session.reset();
    forget(st, s->conn);
  }
}

}  // namespace

// The stop: every parked connection closes now, and the waiting workers end.
void closeParked(const std::shared_ptr<State>& st) {
  Pool& p = *st->pool;
  std::vector<std::shared_ptr<Slot>> all;
  {
    std::lock_guard lock(p.mu);
    p.closed = true;
    // Connections in the ready queue have not begun a turn: they are as
    // idle as the parked ones.
    for (auto& slot : p.table) {
      if (!slot || !(slot->parked || slot->queued)) continue;
      slot->parked = false;
      slot->queued = false;
      closeSlot(*slot);
      all.push_back(slot);
    }
    for (auto& slot : all) unplace(p, *slot);
    p.ready.clear();
    p.readyHead = 0;
    p.parkedCount = 0;
    p.deadlines.clear();
  }
  for (auto& s : all) {
    s->session.reset();
    forget(st, s->conn);
  }
}

namespace {

// How long no worker may come back to waiting, while one has nothing to
// wait for a connection, before the pool grows by one.
constexpr auto kStuckAfter = PoolStuckAfter;

bool startOneMore(const std::shared_ptr<State>& st) {
  Pool& p = *st->pool;
  size_t n = p.workers.load();
  while (n < SaturatingAdd(st->settings.maxConnections, 1)) {
    if (p.workers.compare_exchange_weak(n, n + 1)) return startWorker(st);
  }
  return false;
}

// The kernel's view of the pool's workers (see worker_pool.h).
class ProcWorkerStates final : public WorkerStates {
 public:
  explicit ProcWorkerStates(Pool& p) : p_(p) {}

  size_t running() override {
    std::vector<pid_t> tids;
    {
      std::lock_guard lock(p_.tidMu);
      tids.assign(p_.tids.begin(), p_.tids.end());
    }
    size_t n = 0;
    for (pid_t tid : tids) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[512];
      const ssize_t r = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (r > 0 && TaskState(std::string_view(buf, static_cast<size_t>(r))) == 'R') ++n;
    }
    return n;
  }

  size_t cpus() override { return UsableCpus(); }

 private:
  Pool& p_;
};

// Wakes one waiting worker for the ready queue.
void kick(Pool& p) {
  const uint64_t one = 1;
  (void)!::write(p.kickfd, &one, sizeof one);
}

// Runs on the acceptor thread (root, and never switched): one look of the
// growth rule (see worker_pool.h) at the pool as it is now, and the next
// look kStuckAfter later while the rule wants to watch.
void lookAtPool(const std::shared_ptr<State>& st) {
  Pool& p = *st->pool;
  PoolView view{.stopping = st->stopping->load()};
  {
    std::lock_guard lock(p.mu);
    view.queued = p.readyHead != p.ready.size();
    view.queueStale = view.queued && Clock::now() - p.readySince >= kStuckAfter;
  }
  view.waiting = p.waiting.load();
  view.sinceLastWait = std::chrono::nanoseconds(nowNs() - p.lastWait.load());
  ProcWorkerStates workers(p);
  switch (NextPoolStep(view, workers)) {
    case PoolStep::Stop: p.lookPending = false; return;
    case PoolStep::Kick: kick(p); break;
    case PoolStep::Grow: startOneMore(st); break;
    case PoolStep::Watch: break;
  }
  st->poolLook.expires_after(kStuckAfter);
  st->poolLook.async_wait([w = std::weak_ptr<State>(st)](const beast::error_code& ec) {
    if (auto st = w.lock(); st && !ec) lookAtPool(st);
  });
}

// A worker took a connection and left none waiting, or queued some: the
// acceptor looks after kStuckAfter whether the pool must grow or a waiting
// worker be woken.
void growIfStuck(const std::shared_ptr<State>& st, bool queued) {
  Pool& p = *st->pool;
  if ((p.waiting.load() != 0 && !queued) || st->stopping->load() || p.lookPending.exchange(true)) return;
  asio::post(st->acceptIoc, [w = std::weak_ptr<State>(st)] {
    auto st = w.lock();
    if (!st) return;
    st->poolLook.expires_after(kStuckAfter);
    st->poolLook.async_wait([w](const beast::error_code& ec) {
      if (auto st = w.lock(); st && !ec) lookAtPool(st);
    });
  });
}

// One turn of a connection on this worker.
void runTurn(const std::shared_ptr<State>& st, const std::shared_ptr<Slot>& s) {
  std::optional<Clock::time_point> next;
  try {
    next = s->session->resume();
  } catch (const std::exception& e) {
    logLine(st->settings.name + ": connection: " + e.what());
  } catch (...) {
    logLine(st->settings.name + ": connection: unknown failure");
  }
  if (next) return park(st, s, *next);
  finish(st, s);
}

// A worker ends: the count goes down, and when no worker is left to wait
// for connections while the listener still runs, the acceptor (a root
// thread) starts one.
void workerEnds(const std::shared_ptr<State>& st) {
  Pool& p = *st->pool;
  p.workers.fetch_sub(1);
  st->cv.notify_all();
  if (!st->stopping->load() && p.waiting.load() == 0) {
    asio::post(st->acceptIoc, [w = std::weak_ptr<State>(st)] {
      if (auto st = w.lock(); st && st->pool->waiting.load() == 0 && !st->stopping->load()) startOneMore(st);
    });
  }
}

// A worker's thread id in the pool's list while it runs.
struct WorkerTid {
  Pool& p;
  pid_t tid = ::gettid();
  explicit WorkerTid(Pool& pool) : p(pool) {
    std::lock_guard lock(p.tidMu);
    p.tids.insert(tid);
  }
  ~WorkerTid() {
    std::lock_guard lock(p.tidMu);
    p.tids.erase(tid);
  }
  WorkerTid(const WorkerTid&) = delete;
  WorkerTid& operator=(const WorkerTid&) = delete;
};

// The connections of one wake, taken out of the epoll set: the first is
// this worker's, the others go to the ready queue. Called with the pool's
// lock held; true when it queued some.
bool takeBatch(Pool& p, const epoll_event* evs, int n, uint64_t seqBefore, std::shared_ptr<Slot>& mine, bool& timer,
               bool& kicked) {
  bool queued = false;
  for (int i = 0; i < n; ++i) {
    const uint64_t id = evs[i].data.u64;
    if (id == Pool::kTimerId) {
      timer = true;
      continue;
    }
    if (id == Pool::kKickId) {
      kicked = true;
      continue;
    }
    if (id == Pool::kWakeId) continue;
    auto s = takeLocked(p, id, seqBefore);
    if (!s) continue;
    if (!mine) {
      mine = std::move(s);
      continue;
    }
    if (p.readyHead == p.ready.size()) p.readySince = Clock::now();
    s->queued = true;
    p.ready.push_back(std::move(s));
    queued = true;
  }
  return queued;
}

void workerLoop(std::shared_ptr<State> st) {
  Pool& p = *st->pool;
  const WorkerTid registered(p);
  const int idleMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, st->settings.poolIdleExit.count()));
  std::array<epoll_event, Pool::kBatch> evs;
  while (true) {
    // What an earlier wake queued comes before new work; at the stop the
    // queue is left to the stop, which closes it with the parked ones.
    std::shared_ptr<Slot> s = st->stopping->load() ? nullptr : popReady(p);
    bool queued = false;
    if (!s) {
      p.waiting.fetch_add(1);
      p.lastWait.store(nowNs(), std::memory_order_relaxed);
      const uint64_t seqBefore = p.parkSeq.load();
      int n = ::epoll_wait(p.epfd, evs.data(), static_cast<int>(evs.size()), idleMs);
      p.waiting.fetch_sub(1);
      if (n < 0) {
        if (errno == EINTR) continue;
        logLine(st->settings.name + ": epoll_wait: " + std::strerror(errno));
        return workerEnds(st);
      }
      if (n == 0) {
        size_t w = p.workers.load();
        if (w > st->settings.poolMinWorkers && p.workers.compare_exchange_strong(w, w - 1)) {
          st->cv.notify_all();
          return;
        }
        continue;
      }
      bool timer = false, kicked = false, closed = false;
      {
        std::lock_guard lock(p.mu);
        queued = takeBatch(p, evs.data(), n, seqBefore, s, timer, kicked);
        closed = p.closed;
      }
      if (kicked) {
        uint64_t count = 0;
        (void)!::read(p.kickfd, &count, sizeof count);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = Pool::kKickId;
        (void)::epoll_ctl(p.epfd, EPOLL_CTL_MOD, p.kickfd, &ev);
      }
      if (st->stopping->load() || closed) {
        // Connections that woke us just now were parked: the stop closes
        // them like the others.
        if (s) finish(st, s);
        std::vector<std::shared_ptr<Slot>> left;
        {
          std::lock_guard lock(p.mu);
          if (!p.closed) {
            for (size_t i = p.readyHead; i < p.ready.size(); ++i) {
              p.ready[i]->queued = false;
              left.push_back(std::move(p.ready[i]));
            }
            p.ready.clear();
            p.readyHead = 0;
          }
        }
        for (auto& q : left) finish(st, q);
        return workerEnds(st);
      }
      if (timer) expire(st);
      if (!s) continue;
    }
    growIfStuck(st, queued);
    runTurn(st, s);
    s.reset();
    if (identity::ThreadRetired()) {
      logLine(st->settings.name + ": a worker whose identity could not be restored ends");
      return workerEnds(st);
    }
  }
}

}  // namespace

bool startWorker(const std::shared_ptr<State>& st) {
  // Counted in the workers already; the place in the listener's threads
  // is what may be missing.
  if (!st->budget->take()) {
    st->pool->workers.fetch_sub(1);
    st->throttledLog("no thread left for another worker (" + std::to_string(st->budget->capacity()) + ")", "threads");
    return false;
  }
  try {
    st->threads.start([st] {
      workerLoop(st);
      st->budget->give();
    });
    return true;
  } catch (const std::exception& e) {
    st->budget->give();
    st->pool->workers.fetch_sub(1);
    st->throttledLog(std::string("cannot start a worker thread: ") + e.what());
    return false;
  }
}

Status makePool(State& st) {
  auto p = std::make_unique<Pool>();
  p->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (p->epfd < 0) return fail(std::string("epoll_create1: ") + std::strerror(errno));
  p->timerfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (p->timerfd < 0) return fail(std::string("timerfd_create: ") + std::strerror(errno));
  p->wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (p->wakefd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  p->kickfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (p->kickfd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = Pool::kTimerId;
  if (::epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->timerfd, &ev) != 0)
    return fail(std::string("epoll_ctl: ") + std::strerror(errno));
  ev.events = EPOLLIN;
  ev.data.u64 = Pool::kWakeId;
  if (::epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->wakefd, &ev) != 0)
    return fail(std::string("epoll_ctl: ") + std::strerror(errno));
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = Pool::kKickId;
  if (::epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->kickfd, &ev) != 0)
    return fail(std::string("epoll_ctl: ") + std::strerror(errno));
  st.pool = std::move(p);
  return ok();
}

}  // namespace pelmora::net
