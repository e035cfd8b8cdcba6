// The flags and the printing that the operator's `share` commands and the
// customer space's `portal share*` actions share. Each of the four commands
// that create or change links binds its own ShareFlags; the handlers read
// them when they run.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cmd/command.h"
#include "core/error.h"
#include "internal/share/commands.h"

namespace pelmora::cmd {

// The longest relative expiry: ten years of hours.
inline constexpr uint64_t MaxShareExpiryHours = 87'600;

struct ShareFlags {
  std::string id, kind, path, label, ips, expiresAt, state;
  uint64_t expiresInHours = 0, maxDownloads = 0, maxFiles = 0, maxFileMB = 0, maxTotalMB = 0, maxKbps = 0;
  bool passwordStdin = false, generatePassword = false, clearPassword = false, clearExpiry = false,
       resetCounters = false;

  enum class Use { Create, Update };
  // Binds the flags of a create or an update command to this instance.
  void bind(Command& c, Use use);

  // --expires-at (RFC 3339) wins over --expires-in-hours; neither: no expiry.
  Result<std::optional<std::chrono::system_clock::time_point>> expiry(std::chrono::system_clock::time_point now) const;
  // The link to create for the owner; with --password-stdin one line is read.
  Result<share::ShareSpec> spec(const std::string& owner, std::chrono::system_clock::time_point now,
                                int stdinFd = STDIN_FILENO) const;
  // The changes given on c's command line.
  Result<share::ShareChanges> changes(const Command& c, std::chrono::system_clock::time_point now,
                                      int stdinFd = STDIN_FILENO) const;
};

// The share operations' report, printed under "share".
Status PrintShare(Result<Report> report);

}  // namespace pelmora::cmd
