// The gateway daemon's asynchronous activity writer.
//
// Request tasks hand events to Log or LogOnce, which never wait: events go
// to a bounded queue (QueueCapacity) and are dropped when it is full, when
// they have no account, or once the recorder is closed. One writer thread
// stores the queue in batches of at most BatchSize events, each in one
// statement (stored whole or not at all), and at the latest one tick after an event arrived while the
// queue is quiet. A database failure loses the batch (the history is best effort) and writes one throttled line
// to standard error.
//
// A Recorder is a handle: copies share one writer, and a default-constructed
// Recorder is absent, so Log, LogOnce and Close on it do nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "core/clock.h"
#include "internal/activity/event.h"
#include "internal/activity/store.h"
#include "internal/db/db.h"

namespace pelmora::activity {

inline constexpr size_t QueueCapacity = 2048;
inline constexpr size_t BatchSize = 100;
// LogOnce keys older than this are forgotten when the writer has caught up.
inline constexpr std::chrono::seconds KeyMemory{3600};

struct RecorderOptions {
  // Drives the LogOnce windows and the time of events without one.
  WallClock clock{};
  // The writer's flush interval.
  std::chrono::milliseconds tick{1000};
};

class Recorder {
 public:
  Recorder() = default;

  explicit operator bool() const { return static_cast<bool>(impl_); }

  // Queues the event unless it has no account or the queue is full.
  void Log(Event e) const;
  // Queues the event (as Log does) unless the key was recorded less than
  // `window` ago. The window runs from the last call that passed this test;
  // the key takes the new time even when the event itself is then dropped.
  void LogOnce(std::string_view key, std::chrono::nanoseconds window, Event e) const;
  // Stops taking events, stores what was queued and stops the writer. Later
  // calls (of any of the three) do nothing.
  void Close() const;

 private:
  struct Impl;
  friend Recorder NewRecorder(db::Handle db, RecorderOptions opts);
  std::shared_ptr<Impl> impl_;
};

// A recorder whose writer is already running; the writer is the only user
// of the handle.
Recorder NewRecorder(db::Handle db, RecorderOptions opts = {});

}  // namespace pelmora::activity
