// The clocks a part is handed rather than reading them itself, so that its
// tests can fix or step the time. A part that only measures intervals of its
// own and never needs a test to move time reads std::chrono::steady_clock
// directly (a local alias of it is named Clock).
#pragma once

#include <chrono>
#include <functional>

namespace pelmora {

// The wall clock: what the time is now (stamps, expiries, schedules). Empty
// where a part documents that it then reads the system's clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The monotonic clock, for deadlines and intervals that tests step by hand.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace pelmora
