// The worker pool of a parking listener (Listener::ListenParking): the
// epoll set that holds the parked connections, the workers that wait on it
// and serve a connection's turn, and the rule by which the pool grows. The
// listener (listener.cpp) keeps the accept loop, the caps and the stop, and
// hands each accepted connection to park.
//
// Growing: when the worker that woke leaves none waiting, the acceptor looks
// again PoolStuckAfter (10 ms) later and applies NextPoolStep: one more
// worker starts if still none waits, none has come back to waiting
// meanwhile, and fewer workers are running (on a CPU or ready for one) than
// the process has CPUs, and so on while that lasts (up to maxConnections +
// 1, and while the listener's ThreadBudget has a place, so a slow client
// holding its worker never starves the others). Workers that are only busy
// keep coming back, or keep every CPU running, and are not multiplied: more
// threads on the same CPUs would add context switches and memory, not
// speed. Connections in the ready queue that no worker has taken from for
// PoolStuckAfter while one waits wake that one. A worker that waits for
// poolIdleExit without work ends, down to poolMinWorkers.
//
// Why the running workers are read from procfs (/proc/self/task/<tid>/stat)
// rather than from counters of the pool's own: the pool knows which workers
// are in a turn and which wait in epoll_wait, but not what a worker in a
// turn is doing, computing or blocked (on its peer, the disk, a lock, a
// slow RunAs). Only a blocked one calls for another worker; beside workers
// that compute, another would only contend for the same CPUs. The kernel's
// scheduler state tells the two apart ('R': on a CPU or ready for one), and
// a counter kept by the pool could only count turns, which is exactly the
// distinction it cannot make: under a CPU-bound load it would grow the pool
// to the cap, or with slow clients never grow it. The read costs one small
// file per worker and happens only when the pool looks stuck, at most once
// per PoolStuckAfter.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"
#include "internal/net/conn.h"
#include "internal/net/listener.h"

namespace pelmora::net {

// How long no worker may come back to waiting, while none waits, before the
// pool grows by one; also the pause between two looks.
inline constexpr std::chrono::milliseconds PoolStuckAfter{10};

// What one look of the growth rule sees of the pool.
struct PoolView {
  bool stopping = false;
  // Workers waiting in epoll_wait now.
  size_t waiting = 0;
  // Connections in the ready queue, and whether none was taken from it for
  // PoolStuckAfter.
  bool queued = false;
  bool queueStale = false;
  // Since a worker last came back to waiting (or took the next of a batch).
  std::chrono::nanoseconds sinceLastWait{0};
};

// What the kernel knows of the workers: read only when the rule needs it.
class WorkerStates {
 public:
  virtual ~WorkerStates() = default;
  // Workers on a CPU or ready for one.
  virtual size_t running() = 0;
  // CPUs the process may run on.
  virtual size_t cpus() = 0;
};

enum class PoolStep {
  Stop,   // nothing to watch: the looks end until a worker asks again
  Kick,   // wake a waiting worker for the ready queue, and look again
  Grow,   // start one more worker, and look again
  Watch,  // look again
};

// The growth rule (see the top of this file).
PoolStep NextPoolStep(const PoolView& v, WorkerStates& workers);

// The scheduler state in a line of /proc/<pid>/task/<tid>/stat ('R', 'S',
// ...); '\0' when the line has none.
char TaskState(std::string_view stat);

using Clock = std::chrono::steady_clock;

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
  // running (ProcWorkerStates in worker_pool.cpp).
  std::mutex tidMu;
  std::unordered_set<pid_t> tids;

  ~Pool() {
    for (int fd : {epfd, timerfd, wakefd, kickfd})
      if (fd >= 0) ::close(fd);
  }
};

// The pool of a listener made by ListenParking: its epoll set, timer and
// wake-ups.
Status makePool(Listener::State& st);
// Starts a worker already counted in the pool's workers; false (and the
// count taken back) when the listener has no thread left for it or the
// thread could not be started.
bool startWorker(const std::shared_ptr<Listener::State>& st);
// Parks a connection until it is readable or until its deadline; a
// connection that cannot be parked is ended.
void park(const std::shared_ptr<Listener::State>& st, const std::shared_ptr<Slot>& s, Clock::time_point until);
// Ends a connection that is not parked: its session first, then the socket.
void finish(const std::shared_ptr<Listener::State>& st, const std::shared_ptr<Slot>& s);
// The stop: every parked connection closes now, and the waiting workers end.
void closeParked(const std::shared_ptr<Listener::State>& st);

}  // namespace pelmora::net
