// The per-address failure window of the link pages: five failures (unknown
// tokens, wrong link passwords) of one address on one token within ten
// minutes make the next requests of that address for that token answer 429.
//
// The table is bounded: a list is stored only when it holds a failure (a
// visit that fails nothing adds no key), lists whose failures all expired go
// at every check of their key and before the table is judged full, and a
// table still over the cap then starts afresh. Times come from an injected
// clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"

namespace pelmora::gateway::sharepage {

inline constexpr std::chrono::seconds FailureWindowLength{600};
inline constexpr size_t FailuresAllowed = 5;
inline constexpr size_t FailureTableCap = 20000;

// The key of one address trying one token: the address in canonical form
// (an IPv6 client by its /64 network, since a client holds the whole /64
// and could otherwise rotate through it), "|", the first 16 hex digits of
// the token's SHA-256.
std::string failureKey(std::string_view ip, std::string_view token);

class FailureWindow {
 public:
  explicit FailureWindow(WallClock now = {}, size_t cap = FailureTableCap);

  // Whether the key has FailuresAllowed or more failures in the window.
  bool tooManyFailures(const std::string& key);
  void noteFailure(const std::string& key);
  // Keys held now.
  size_t size() const;

 private:
  std::chrono::system_clock::time_point now() const;
  // Drops the key's expired failures; false when none is left (the key is
  // then gone).
  bool prune(std::unordered_map<std::string, std::deque<std::chrono::system_clock::time_point>>::iterator it,
             std::chrono::system_clock::time_point now);

  WallClock now_;
  size_t cap_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::chrono::system_clock::time_point>> failures_;
};

}  // namespace pelmora::gateway::sharepage
