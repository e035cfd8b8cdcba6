#include "internal/net/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/net/log.h"
#include "internal/net/threads.h"
#include "internal/identity/runas.h"

namespace pelmora::net {

namespace {

using Clock = std::chrono::steady_clock;

// One line per this about refused connections or failing accepts, so a
// flood of connections does not become a flood of lines.
constexpr auto kRefusalLogEvery = std::chrono::seconds(10);
// How long the stop waits, after it has cut what outlived the grace, for
// those connections to end.
constexpr auto kCutWait = std::chrono::seconds(5);

bool transientAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

struct ParsedAddress {
  std::string host;  // "" for every address
  uint16_t port = 0;
  // An absolute path: a unix stream socket there (host and port unused).
  std::string unixPath;
};

// "host:port", "[v6]:port", ":port", or the absolute path of a unix socket.
Result<ParsedAddress> parseAddress(std::string_view address) {
  if (address.starts_with('/')) {
    if (address.size() >= sizeof(sockaddr_un::sun_path)) return fail("unix socket path too long");
    if (address.find('\0') != std::string_view::npos) return fail("invalid unix socket path");
    return ParsedAddress{.host = {}, .port = 0, .unixPath = std::string(address)};
  }
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return fail("missing port in address");
    port = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    // More than one colon without brackets is a bare IPv6 address.
    if (address.find(':') != colon) return fail("missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty()) return fail("missing port in address");
  if (port.size() > 5) return fail("invalid port " + std::string(port));
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port " + std::string(port));
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return fail("invalid port " + std::string(port));
  return ParsedAddress{.host = std::string(host), .port = static_cast<uint16_t>(v), .unixPath = {}};
}

}  // namespace

// A connection of a parking listener with its session.
struct Slot {
  uint64_t id = 0;
  std::shared_ptr<Conn> conn;
  std::unique_ptr<Resumable> session;
  // In the epoll set and the pool's table (added at the first park;
  // re-armed after that).
  bool registered = false;
  // Guarded by the pool's lock: waiting for its peer, not in a turn.
  bool parked = false;
  // Guarded by the pool's lock: readable and waiting in the pool's ready
  // queue for a worker (taken out of the epoll set with others in one wake).
  bool queued = false;
  // Guarded by the pool's lock. The socket stays in the epoll set,
  // edge-triggered, from its first park on, so that a park costs no system
  // call; events that come while it is not parked are not its wake-ups:
  // woke notes one (the park then has the set look at the socket again, as
  // the bytes may have come after the turn's last read), and after a second
  // one in the same turn (a turn reading a body, an HTTP/2 connection) the
  // socket is disarmed (armed false) until its next park.
  bool armed = false;
  bool woke = false;
  int strayEvents = 0;
  // The pool's park count at this slot's last park (see takeLocked).
  uint64_t parkSeq = 0;
  // The deadline the session gave at the last park, and the time of the
  // slot's entry in the pool's deadlines (nothing when it has none). The
  // entry is not moved at every park: a later deadline is looked at only
  // when the entry comes due.
  Clock::time_point until{};
  std::optional<Clock::time_point> queuedAt;
};

// The epoll set of a parking listener and the connections registered in it.
// Events carry a slot's id, never a pointer: an event already taken by one
// worker for a connection that another has closed in the meantime (its
// deadline passed, the stop) finds no slot and is dropped. An id is the
// slot's place in the table with a generation: a place used again by a new
// connection does not answer to the old one's id.
struct Pool {
  static constexpr uint64_t kTimerId = 0;
  static constexpr uint64_t kWakeId = 1;
  static constexpr uint64_t kKickId = 2;
  static constexpr uint32_t kFirstPlace = 3;
  // The events one epoll_wait takes: a worker woken under load takes the
  // connections that are ready together rather than one wake each.
  static constexpr int kBatch = 32;

  int epfd = -1;
  // Fires at the earliest deadline of a parked connection (absolute, on the
  // steady clock's CLOCK_MONOTONIC).
  int timerfd = -1;
  // Written once at the stop: level-triggered, so every waiting worker sees it.
  int wakefd = -1;
  // Wakes one waiting worker (one-shot, re-armed by the worker it woke) for
  // the ready queue when the worker that filled it is held by a turn.
  int kickfd = -1;

  std::mutex mu;
  uint32_t generation = 0;
  // Parks so far; read by a worker before it waits (see takeLocked).
  std::atomic<uint64_t> parkSeq{0};
  // Every connection in the epoll set, parked, queued or in a turn, at the
  // place its id names; the free places.
  std::vector<std::shared_ptr<Slot>> table;
  std::vector<uint32_t> freePlaces;
  size_t parkedCount = 0;
  // Events that came for a connection in the middle of its turn: each woke
  // a worker for nothing.
  uint64_t strayWakes = 0;
  // Connections taken out of the epoll set by a worker that serves another
  // first: any worker takes them before it waits again. A vector used from
  // readyHead on, emptied (not freed) once all are taken.
  std::vector<std::shared_ptr<Slot>> ready;
  size_t readyHead = 0;
  // When the ready queue was last taken from, or got its first entry.
  Clock::time_point readySince{};
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines;
  std::optional<Clock::time_point> timerAt;
  bool closed = false;  // the stop has closed what was parked

  std::atomic<size_t> workers{0};
  std::atomic<size_t> waiting{0};
  // When a worker last went back to waiting (steady clock, nanoseconds):
  // busy workers that keep coming back are not stuck.
  std::atomic<int64_t> lastWait{0};
  // A look by the acceptor at whether the workers are stuck is pending.
  std::atomic<bool> lookPending{false};
  // The workers' thread ids, for the acceptor's look at which of them are
  // running (see lookAtPool).
  std::mutex tidMu;
  std::unordered_set<pid_t> tids;

  ~Pool() {
    for (int fd : {epfd, timerfd, wakefd, kickfd})
      if (fd >= 0) ::close(fd);
  }
};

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

}  // namespace

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Listener::State {
  ListenerSettings settings;
  ConnHandler serve;
  SessionOpener open;
  std::unique_ptr<Pool> pool;
  asio::io_context acceptIoc{1};
  tcp::acceptor acceptor{acceptIoc};
  // The acceptor's look at the pool (see growIfStuck).
  asio::steady_timer poolLook{acceptIoc};
  uint16_t port = 0;
  // A unix-socket listener's path, and the socket file made there: closing
  // the listening socket removes that file (and no other one that took its
  // name meanwhile).
  std::string unixPath;
  dev_t unixDev = 0;
  ino_t unixIno = 0;
  std::atomic<bool> unixRemoved{false};
  // Shared with the connections, which read it as Conn::stopping.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  Threads threads;

  text::ThrottledLog refusals{kRefusalLogEvery};

  void throttledLog(const std::string& what) { refusals.write("refused", settings.name + ": " + what); }
};

namespace {

using State = Listener::State;

// Closes the listening socket (a unix one's file goes with it); from the
// acceptor's thread or once nothing accepts any more.
void closeAcceptor(State& st) {
  beast::error_code ec;
  st.acceptor.close(ec);
  if (st.unixPath.empty() || st.unixRemoved.exchange(true)) return;
  struct stat now {};
  if (::lstat(st.unixPath.c_str(), &now) == 0 && now.st_dev == st.unixDev && now.st_ino == st.unixIno)
    (void)::unlink(st.unixPath.c_str());
}

// Removes a connection that has ended from the listener's count.
void forget(const std::shared_ptr<State>& st, const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lock(st->mu);
    st->conns.erase(c);
  }
  st->cv.notify_all();
}

// --- The worker pool of a parking listener ---

void startWorker(const std::shared_ptr<State>& st);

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

// How long no worker may come back to waiting, while one has nothing to
// wait for a connection, before the pool grows by one.
constexpr auto kStuckAfter = std::chrono::milliseconds(10);


bool startOneMore(const std::shared_ptr<State>& st) {
  Pool& p = *st->pool;
  size_t n = p.workers.load();
  while (n < st->settings.maxConnections + 1) {
    if (p.workers.compare_exchange_weak(n, n + 1)) {
      startWorker(st);
      return true;
    }
  }
  return false;
}

// How many workers are on a CPU or ready for one (state R): busy with work
// of their own rather than waiting for a peer, the disk or a lock.
size_t runningWorkers(Pool& p) {
  std::vector<pid_t> tids;
  {
    std::lock_guard lock(p.tidMu);
    tids.assign(p.tids.begin(), p.tids.end());
  }
  size_t n = 0;
  for (pid_t tid : tids) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t r = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (r <= 0) continue;
    buf[r] = '\0';
    // "tid (name) S ...": the name may hold anything, the state follows
    // its last parenthesis.
    const char* close = std::strrchr(buf, ')');
    if (close && close[1] == ' ' && close[2] == 'R') ++n;
  }
  return n;
}

// Wakes one waiting worker for the ready queue.
void kick(Pool& p) {
  const uint64_t one = 1;
  (void)!::write(p.kickfd, &one, sizeof one);
}

// Runs on the acceptor thread (root, and never switched): the pool grows by
// one when still no worker waits and none has come back to waiting for
// kStuckAfter, that is when the workers are held by connections that do not
// move (a slow client, a long file operation), and looks again while that
// lasts. Workers that are merely busy keep coming back, or are running (on
// a CPU or ready for one) on every CPU the process has: starting more of
// them then would only add threads contending for the same CPUs, and on a
// machine short of CPU time the turns are slow without being stuck.
//
// Connections in the ready queue count as ready ones in the epoll set: when
// none has been taken from it for kStuckAfter while a worker waits (the one
// that queued them is held by its turn), that worker is woken for them.
void lookAtPool(const std::shared_ptr<State>& st) {
  Pool& p = *st->pool;
  bool queued = false, stale = false;
  {
    std::lock_guard lock(p.mu);
    queued = p.readyHead != p.ready.size();
    stale = queued && Clock::now() - p.readySince >= kStuckAfter;
  }
  if (st->stopping->load() || (p.waiting.load() != 0 && !queued)) {
    p.lookPending = false;
    return;
  }
  if (p.waiting.load() != 0) {
    if (stale) kick(p);
  } else if (nowNs() - p.lastWait.load() >= std::chrono::nanoseconds(kStuckAfter).count() &&
             runningWorkers(p) < UsableCpus()) {
    startOneMore(st);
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

void startWorker(const std::shared_ptr<State>& st) {
  try {
    st->threads.start([st] { workerLoop(st); });
  } catch (const std::exception& e) {
    st->pool->workers.fetch_sub(1);
    st->throttledLog(std::string("cannot start a worker thread: ") + e.what());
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

void serveConn(std::shared_ptr<State> st, std::shared_ptr<Conn> c) {
  try {
    st->serve(*c);
  } catch (const std::exception& e) {
    logLine(st->settings.name + ": connection: " + e.what());
  } catch (...) {
    logLine(st->settings.name + ": connection: unknown failure");
  }
  beast::error_code ignored;
  c->socket().close(ignored);
  forget(st, c);
}

void requestStop(const std::shared_ptr<State>& st) {
  if (st->stopping->exchange(true)) return;
  if (st->pool) {
    // Every waiting worker wakes and ends; one busy with a connection ends
    // after its turn.
    const uint64_t one = 1;
    (void)!::write(st->pool->wakefd, &one, sizeof one);
  }
  // Weakly, as for connections: a post that Run never picks up must not
  // keep the state alive through its own io_context.
  asio::post(st->acceptIoc, [w = std::weak_ptr<State>(st)] {
    if (auto st = w.lock()) closeAcceptor(*st);
  });
}

void stopConnections(const std::shared_ptr<State>& st) {
  if (st->pool) closeParked(st);
  std::unique_lock lock(st->mu);
  for (const auto& c : st->conns) c->cutIfIdle();
  auto deadline = Clock::now() + st->settings.shutdownGrace;
  if (st->cv.wait_until(lock, deadline, [&] { return st->conns.empty(); })) return;

  const size_t cut = st->conns.size();
  for (const auto& c : st->conns) c->cut();
  logLine(st->settings.name + ": grace period over, closing " + std::to_string(cut) + " connection" +
          (cut == 1 ? "" : "s"));
  // A handler busy away from its socket (a long pause between writes, file
  // work) notices at its next operation; waiting for the last of them is
  // bounded so the daemon still ends. However short the grace (none for
  // FTP): a connection that is cut still gets its moment to end, or its
  // thread would run on while the process exits.
  if (!st->cv.wait_until(lock, Clock::now() + kCutWait, [&] { return st->conns.empty(); }))
    logLine(st->settings.name + ": " + std::to_string(st->conns.size()) +
            " connection(s) still busy after the grace period");
}

// The pool's waiting workers end at the stop's wake-up; a little time for
// them to do so, so that Run returns with the threads gone.
void awaitWorkers(const std::shared_ptr<State>& st) {
  if (!st->pool) return;
  std::unique_lock lock(st->mu);
  st->cv.wait_until(lock, Clock::now() + std::chrono::seconds(1), [&] { return st->pool->workers.load() == 0; });
}

// Joins the threads whose work is over (those of ended connections and
// workers are only unwinding by now) and detaches the stragglers'.
void joinThreads(const std::shared_ptr<State>& st) {
  const size_t left = st->threads.stop(Clock::now() + std::chrono::seconds(1));
  if (left > 0)
    logLine(st->settings.name + ": " + std::to_string(left) + " thread(s) still running at the end of the stop");
}

}  // namespace

namespace {

Status bindAndListen(State& st, std::string_view address);

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address, ListenerSettings settings,
                                                   ConnHandler serve) {
  auto st = std::make_shared<State>();
  st->settings = std::move(settings);
  st->serve = std::move(serve);
  if (auto s = bindAndListen(*st, address); !s) return fail(s.error());
  return std::unique_ptr<Listener>(new Listener(std::move(st)));
}

Result<std::unique_ptr<Listener>> Listener::ListenParking(std::string_view address, ListenerSettings settings,
                                                          SessionOpener open) {
  auto st = std::make_shared<State>();
  st->settings = std::move(settings);
  st->open = std::move(open);
  if (auto s = makePool(*st); !s) return fail(wrap(s.error(), "listen tcp " + std::string(address)));
  if (auto s = bindAndListen(*st, address); !s) return fail(s.error());
  // The first workers wait from now on; the stop (or the destructor) ends
  // them.
  for (size_t i = 0; i < std::max<size_t>(1, st->settings.poolMinWorkers); ++i) {
    st->pool->workers.fetch_add(1);
    startWorker(st);
  }
  return std::unique_ptr<Listener>(new Listener(std::move(st)));
}

namespace {

// A unix stream socket at path, with the mode the process's umask gives
// it. A file already there is an error: the caller decides whether a stale
// one may go.
Status bindUnix(State& st, const std::string& path) {
  const std::string where = "listen unix " + path;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(where + ": socket: " + std::strerror(errno));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(where + ": bind: " + std::strerror(err));
  }
  struct stat made {};
  if (::listen(fd, SOMAXCONN) != 0 || ::lstat(path.c_str(), &made) != 0) {
    const int err = errno;
    ::close(fd);
    (void)::unlink(path.c_str());
    return fail(where + ": listen: " + std::strerror(err));
  }
  // The acceptor only hands the descriptor to accept (see conn.h).
  beast::error_code ec;
  st.acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    (void)::unlink(path.c_str());
    return fail(where + ": " + ec.message());
  }
  st.unixPath = path;
  st.unixDev = made.st_dev;
  st.unixIno = made.st_ino;
  return ok();
}

Status bindAndListen(State& stRef, std::string_view address) {
  State* st = &stRef;
  auto pa = parseAddress(address);
  if (pa && !pa->unixPath.empty()) return bindUnix(stRef, pa->unixPath);
  const std::string where = (address.starts_with('/') ? "listen unix " : "listen tcp ") + std::string(address);
  if (!pa) return fail(wrap(pa.error(), where));

  beast::error_code ec;
  tcp::endpoint ep;
  bool dualStack = false;
  if (pa->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), pa->port);
    dualStack = true;
  } else {
    auto addr = asio::ip::make_address(pa->host, ec);
    if (ec) return fail(where + ": invalid address " + pa->host);
    ep = tcp::endpoint(addr, pa->port);
  }
  st->acceptor.open(ep.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this host: every IPv4 address then.
    ep = tcp::endpoint(tcp::v4(), pa->port);
    dualStack = false;
    st->acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail(where + ": socket: " + ec.message());
  if (dualStack) st->acceptor.set_option(asio::ip::v6_only(false), ec);
  st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  st->acceptor.bind(ep, ec);
  if (ec) return fail(where + ": bind: " + ec.message());
  st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + ": listen: " + ec.message());
  st->port = st->acceptor.local_endpoint(ec).port();
  return ok();
}

}  // namespace

Listener::~Listener() {
  requestStop(st_);
  closeAcceptor(*st_);
}

uint16_t Listener::port() const { return st_->port; }

size_t Listener::connections() const {
  std::lock_guard lock(st_->mu);
  return st_->conns.size();
}

size_t Listener::parked() const {
  if (!st_->pool) return 0;
  std::lock_guard lock(st_->pool->mu);
  return st_->pool->parkedCount;
}

uint64_t Listener::strayWakes() const {
  if (!st_->pool) return 0;
  std::lock_guard lock(st_->pool->mu);
  return st_->pool->strayWakes;
}

size_t Listener::workers() const { return st_->pool ? st_->pool->workers.load() : 0; }

void Listener::Shutdown() { requestStop(st_); }

Status Listener::Run(std::stop_token stop) {
  auto st = st_;
  std::stop_callback onStop(stop, [st] { requestStop(st); });
  Status result = ok();
  while (!st->stopping->load()) {
    auto conn = std::make_shared<Conn>(st->settings.name, st->stopping);
    beast::error_code ec = asio::error::operation_aborted;
    bool accepted = false;
    st->acceptor.async_accept(conn->socket(), [&](const beast::error_code& e) {
      ec = e;
      accepted = true;
    });
    st->acceptIoc.restart();
    // The pool's looks (growIfStuck) run here between accepts.
    while (!accepted && st->acceptIoc.run_one() > 0) {
    }
    if (ec) {
      if (st->stopping->load()) break;
      if (transientAcceptError(ec)) {
        st->throttledLog("accept: " + ec.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      result = fail("accept tcp: " + ec.message());
      break;
    }
    {
      std::lock_guard lock(st->mu);
      if (st->conns.size() >= st->settings.maxConnections) {
        beast::error_code ignored;
        conn->socket().close(ignored);
        st->throttledLog("too many connections (" + std::to_string(st->settings.maxConnections) +
                         "): closed one at once");
        continue;
      }
      st->conns.insert(conn);
    }
    {
      // Answers go out whole (a head with its body, TLS records gathered):
      // a small last segment must not wait for the peer's delayed ACK.
      beast::error_code ignored;
      conn->socket().set_option(tcp::no_delay(true), ignored);
    }
    if (st->pool) {
      // The peer's first bytes wake a worker: until then the connection
      // costs no thread.
      auto slot = std::make_shared<Slot>();
      slot->conn = conn;
      try {
        Opened o = st->open(*conn);
        slot->session = std::move(o.session);
        if (slot->session) {
          park(st, slot, o.firstBytesBy);
          continue;
        }
      } catch (const std::exception& e) {
        logLine(st->settings.name + ": connection: " + e.what());
      }
      finish(st, slot);
      continue;
    }
    try {
      st->threads.start([st, conn] { serveConn(st, conn); });
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(st->mu);
        st->conns.erase(conn);
      }
      beast::error_code ignored;
      conn->socket().close(ignored);
      st->throttledLog(std::string("cannot start a connection thread: ") + e.what());
    }
  }
  closeAcceptor(*st);
  stopConnections(st);
  awaitWorkers(st);
  joinThreads(st);
  return result;
}

}  // namespace pelmora::net
