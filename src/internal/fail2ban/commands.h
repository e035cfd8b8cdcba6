// What the `ipban` commands do, apart from binding flags and printing: the
// banned addresses jail by jail, a ban in one jail, the lifting of a ban
// everywhere, each jail's live thresholds, and the operators' durable
// threshold overrides. Each returns its result items with their message, or
// the command's failure (an AppError).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/report.h"
#include "core/runner/runner.h"
#include "internal/db/opener.h"
#include "internal/fail2ban/fail2ban.h"
#include "internal/geoip/geoip.h"

namespace pelmora::fail2ban {

// What the commands reach: fail2ban through the runner, the override file,
// the country tables and the clock (for the seconds a ban has left).
struct Host {
  runner::Runner* run = &runner::system();
  std::string overridesPath = std::string(OverridesPath);
  geoip::Tables* countries = nullptr;  // none: no country fields
  WallClock now = [] { return std::chrono::system_clock::now(); };
};

// Would a ban of target cut off the requester? Only when both are usable:
// false for a target that is no address or block, and for a requester that
// is empty or not a plain address (a mapped one counts as its IPv4 address).
bool ipbanCovers(std::string_view target, std::string_view requester);

// Whether the canonical address or block holds a loopback address
// (127.0.0.1, ::1): such a ban would cut the host off from itself, and
// nothing on the machine could reach its own services any more.
bool holdsLoopback(std::string_view canonical);

struct BanRequest {
  std::string ip{};
  std::string jail{};
  std::string currentIp{};
};

struct ConfigureRequest {
  std::string jail{};
  // Present when the flag was given on the command line, whatever its value.
  std::optional<long long> maxretry{}, findtime{}, bantime{};
  bool reset = false;
};

// Bounds of a present threshold, both included.
inline constexpr long long kMaxRetryCeiling = 1000;
inline constexpr long long kSecondsCeiling = 31536000;  // one year

// The jails a list or thresholds command covers: every jail for an empty
// name, else that jail when fail2ban runs it.
Result<std::vector<std::string>> ipbanJails(Client& client, const std::string& jail);

Result<Report> BanCommand(const BanRequest& req, const Host& host = {});
Result<Report> UnbanCommand(const std::string& ip, const Host& host = {});
Result<Report> ListCommand(const std::string& jail, const Host& host = {});
Result<Report> ThresholdsCommand(const std::string& jail, const Host& host = {});
Result<Report> ConfigureCommand(const ConfigureRequest& req, const db::Opener& open, const Host& host = {});

}  // namespace pelmora::fail2ban
