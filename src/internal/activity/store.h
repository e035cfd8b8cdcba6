// Storing events in the `activity` table and trimming it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "internal/activity/event.h"
#include "internal/db/db.h"

namespace pelmora::activity {

// Where "now" comes from; an empty clock is the system clock.

// How long the history is kept.
inline constexpr std::chrono::seconds Retention{90 * 24 * 3600};

// Column widths, in bytes: longer texts are cut at a character boundary.
inline constexpr size_t SourceBytes = 16;
inline constexpr size_t ActionBytes = 24;
inline constexpr size_t LoginBytes = 64;
inline constexpr size_t PathBytes = 1024;
inline constexpr size_t IPBytes = 45;
inline constexpr size_t DetailBytes = 255;

// One statement per event, in order, without a transaction. An event whose
// account does not exist (or is empty) stores nothing and is no failure. The
// first failing statement stops the run and is returned unchanged: the events
// before it stay stored, it and those after it are not written.
Status Insert(db::Handle& db, const std::vector<Event>& events, const WallClock& clock = {});

// The same rows as Insert, every event stored or none (the first failure
// takes the rest back with it): a batch of up to 128 events is one
// statement, so one round trip; a larger one goes in statements of 128 in
// one transaction on one connection. A busy server then writes its log once
// per batch instead of once per event.
Status InsertBatch(db::Handle& db, const std::vector<Event>& events, const WallClock& clock = {});

// Deletes every row older than Retention; returns how many went.
Result<uint64_t> Prune(db::Handle& db, const WallClock& clock = {});

}  // namespace pelmora::activity
