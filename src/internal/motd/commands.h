// The message of the day: the host's /etc/motd, shown at SSH login. The file
// is the only state. The commands take its path as a value, so tests work on
// a scratch file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/report.h"

namespace pelmora::motd {

// A cleaned message may hold at most this many bytes before the line feed
// that ends it.
inline constexpr std::size_t kMaxBytes = 4096;
// Standard input is read no further than this; the rest stays unread.
inline constexpr std::size_t kMaxStdin = 16'385;

// CR LF pairs become LF; every other control character but TAB and LF (C0,
// a lone CR, DEL, C1) is removed; a byte that is not valid UTF-8 becomes
// U+FFFD.
std::string cleanMotd(std::string_view text);

// The system's default banner: the product's name drawn in large letters,
// an empty line and its two-line description.
std::string_view defaultBanner();

// Reads at most n bytes of standard input.
using StdinReader = std::function<Result<std::string>(std::size_t n)>;

// The message now in the file; a missing file is the empty message.
Result<Report> Get(const std::string& path);
// Replaces the message with `text` when given (an empty one included), else
// with what readStdin gives.
Result<Report> Set(const std::string& path, const std::optional<std::string>& text, const StdinReader& readStdin);
// Writes the default banner.
Result<Report> Reset(const std::string& path);

}  // namespace pelmora::motd
