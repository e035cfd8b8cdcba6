// The install root's logs folder: every component that writes a log of its
// own writes it here, and `log list` shows what is in it.
#pragma once

#include <string_view>

namespace pelmora::logs {

inline constexpr std::string_view Dir = "/tarnvale/pelmora/logs";

}  // namespace pelmora::logs
