// How outgoing connections pick an address family: IPv6 first with a short
// connect limit, then IPv4, so a host without IPv6 connectivity still
// reaches its peer (at most the IPv6 limit later) and one with it uses it.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "core/error.h"

namespace pelmora::netutil {

enum class Family { Any, IPv6, IPv4 };

// The IPv6 attempt's connect limit; the IPv4 one keeps the caller's.
inline constexpr std::chrono::seconds IPv6ConnectLimit{3};

// A failure to connect at all (no address of the family, refused, timed
// out before a connection stood), as opposed to a failure of the exchange
// over a connection that was made: only the first is worth another family.
inline constexpr Sentinel ErrNotConnected{"not connected"};

struct DialAttempt {
  Family family = Family::Any;
  // The connect limit of this attempt; none: the caller's own.
  std::optional<std::chrono::milliseconds> connectLimit{};
};

// Runs attempt over IPv6 (IPv6ConnectLimit), and when that could not
// connect (its failure marked ErrNotConnected), over IPv4 with the caller's
// limit; the answer is that of the last attempt made.
template <class F>
auto dialPreferIPv6(F&& attempt) -> decltype(attempt(DialAttempt{})) {
  auto first =
      attempt(DialAttempt{.family = Family::IPv6, .connectLimit = std::chrono::milliseconds(IPv6ConnectLimit)});
  if (first || !first.error().is(ErrNotConnected)) return first;
  return std::forward<F>(attempt)(DialAttempt{.family = Family::IPv4});
}

}  // namespace pelmora::netutil
