// Share links: what the share commands and the gateway's link pages must
// agree on. Pure functions, no state.
//
// A link hands a file or folder of an account's storage to whoever holds its
// address (a download link), or lets anyone drop files into one folder of it
// (an upload link). Its token, the secret part of the address, is kept only as
// a SHA-256 digest (looked up) and as a sealed copy (shown again to the owner).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelmora::share {

// A link token has this many characters of 0-9, A-Z, a-z.
inline constexpr int TokenLength = 40;
// The MB of the limits.
inline constexpr uint64_t MiB = 1048576;
// At most this many entries in an allow-list.
inline constexpr size_t MaxAllowedIPs = 50;
// The name under which SafeName stores a file with no usable name.
inline constexpr std::string_view FallbackName = "file";
// Longest name SafeName gives (one more when it prefixes "_").
inline constexpr size_t MaxNameBytes = 200;

// One link as its readers see it.
struct Link {
  std::string ID{};
  std::string AccountID{};
  std::string Kind{};          // "download" or "upload"
  std::string Path{};          // relative to the storage, as CleanPath gives it; "" is the storage
  std::string PasswordHash{};  // bcrypt; empty: no password
  std::string AllowedIPs{};    // as ParseIPs gives it; empty: every address
  // Readers set this only when the database says the link has expired, to a
  // point in the past; absent otherwise, even for a later expiry.
  std::optional<std::chrono::system_clock::time_point> ExpiresAt{};
  uint64_t MaxDownloads = 0;
  uint64_t Downloads = 0;
  uint64_t MaxFiles = 0;
  uint64_t FilesCount = 0;
  uint64_t MaxFileMB = 0;
  uint64_t MaxTotalMB = 0;
  uint64_t MaxKbps = 0;
  uint64_t BytesTotal = 0;
  // The link's and its account's states are both "enable" (and, as the link
  // pages read it, the account's vault is not locked).
  bool Enabled = false;

  struct Usability {
    bool usable = false;
    std::string reason;  // "disabled", "expired", "exhausted"; empty when usable
  };
  // Whether the link can serve at `now`; the first reason that applies wins.
  Usability Usable(std::chrono::system_clock::time_point now) const;
};

// The lexically cleaned path, relative, "" for the root: "/" + p cleaned
// (repeated slashes, "." elements, ".." that cannot rise above the root, a
// trailing slash), the leading "/" dropped. Only "/" separates.
std::string CleanPath(std::string_view p);

// The canonical allow-list of a typed one: fields split at commas,
// semicolons, spaces, tabs, CR and LF; each a network (host bits cleared) or
// an address, written canonically (core/netutil); joined by "," in the given
// order, duplicates kept. Fails with `"x" is not an IP address or a network`,
// or, when every field is good, with "at most 50 addresses or networks".
Result<std::string> ParseIPs(std::string_view typed);

// Whether the address may use a link with this stored allow-list (empty or
// blank: everyone). An address that does not parse is refused by a list.
bool IPAllowed(std::string_view stored, std::string_view ip);

// The name to store an uploaded file under: its last element (after "/" or
// "\"), without control characters, invalid UTF-8 made U+FFFD, trimmed;
// "file" for nothing, "." or ".."; cut to 200 bytes on a character boundary
// keeping an extension of up to 20 bytes; "_" in front of a reserved
// ".pelmora-" name.
std::string SafeName(std::string_view raw);

// Whether one element of the cleaned relative path begins with the
// reserved ".pelmora-" prefix of the system's own files (the trash, the
// temporary files of uploads): no link may lead to or into them.
bool HasReservedSegment(std::string_view path);

// A fresh link token.
Result<std::string> NewToken();
// The digest the database keys a token by (lowercase SHA-256 hex).
std::string TokenHash(std::string_view token);

}  // namespace pelmora::share
