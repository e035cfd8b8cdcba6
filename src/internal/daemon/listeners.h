// A daemon's listeners started as one table: each begins to listen before
// the next one starts, so a failure at start-up (a port taken, a pair that
// does not load) ends the daemon before the listeners after it ever listen;
// once running, the first of them to fail stops the others.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"

namespace pelmora::daemon {

// Called by a listener once it listens, with the port it got.
using OnListening = std::function<void(uint16_t port)>;

struct ListenerTask {
  // Names the listener to the daemon's onListening.
  std::string name;
  // Runs on a thread of its own until stop is requested (then nothing) or
  // it fails; calls listening once it listens, at most once.
  std::function<Status(std::stop_token stop, const OnListening& listening)> serve;
};

// Runs the tasks in table order (see the top of this file) until stop is
// requested or one of them fails, and returns once every task started has
// ended: nothing after a clean stop, else the first failure. onListening,
// when given, hears of each listener as it listens.
Status RunListeners(std::stop_token stop, const std::vector<ListenerTask>& tasks,
                    const std::function<void(const std::string& name, uint16_t port)>& onListening = {});

}  // namespace pelmora::daemon
