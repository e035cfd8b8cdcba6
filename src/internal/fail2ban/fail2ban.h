// The system's one way of talking to the host's fail2ban: the jails it
// runs, a ban in one jail, the lifting of a ban in every jail, the banned
// addresses of a jail with the end of each ban, a jail's live thresholds,
// and the operators' threshold overrides (table ipban_overrides) written to
// a file that fail2ban reads after the program's own jail file.
//
// Every call runs `fail2ban-client` (looked up on PATH) through the runner,
// with no time limit, and reads its standard output and error as one text.
// A run that cannot start or exits non-zero fails with "<cause>: <the whole
// output as it came>". Addresses are passed unchanged: callers bring them
// to their canonical form first (fail2ban takes any text as an address).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"
#include "internal/db/db.h"

namespace pelmora::fail2ban {

// Rewritten whole from ipban_overrides. Its name sorts after the jail file
// jail.d/pelmora.conf, so fail2ban applies its values over that file's.
inline constexpr std::string_view OverridesPath = "/etc/fail2ban/jail.d/zz-pelmora-ipban.conf";

struct BannedIP {
  std::string IP;  // as fail2ban printed it
  // When the ban ends; none when fail2ban gave no readable end (and for a
  // permanent ban).
  std::optional<std::chrono::system_clock::time_point> UnbanAt{};
  bool Permanent = false;
};

struct Thresholds {
  long long MaxRetry = 0;
  long long FindTime = 0;  // seconds
  long long BanTime = 0;   // seconds; negative (never ends) passes unchanged
};

// One row of ipban_overrides: a missing value leaves the jail's own in force.
struct Override {
  std::string Jail;
  std::optional<long long> MaxRetry{}, FindTime{}, BanTime{};
};

class Client {
 public:
  explicit Client(runner::Runner& run = runner::system()) : run_(run) {}

  // `status`: the names of its "Jail list:" line, in fail2ban's order.
  Result<std::vector<std::string>> Jails();
  // Whether Jails names it exactly; false also when Jails fails (a stopped
  // fail2ban has no jails for its callers).
  bool IsJail(const std::string& name);
  Status BanIP(const std::string& jail, const std::string& address);
  // Lifts the ban in every jail.
  Status UnbanIP(const std::string& address);
  Result<std::vector<BannedIP>> BannedIPs(const std::string& jail);
  // maxretry, findtime, bantime in that order; the first failure is the answer.
  Result<Thresholds> GetThresholds(const std::string& jail);
  // `reload --restart <jail>`: the jail reads its files again, the override
  // file included, and gets its bans back.
  Status ApplyOverride(const std::string& jail);

 private:
  Result<std::string> client(std::vector<std::string> args);
  Result<long long> getInt(const std::string& jail, const std::string& option);
  runner::Runner& run_;
};

// The parts of Client that read fail2ban's answers, for the tables.
Result<std::vector<std::string>> parseJailList(std::string_view status);
std::vector<BannedIP> parseBannedIPs(std::string_view output);
Result<long long> parseOption(std::string_view output, std::string_view jail, std::string_view option);

// The override file's text for these rows (already in the order of jail).
std::string overridesText(const std::vector<Override>& rows);

// Reads ipban_overrides and replaces the file at path with its text (mode
// 0644, written beside and renamed over, so a failure leaves the old file
// and nothing else). Does not make fail2ban read it: ApplyOverride does.
Status Sync(db::Handle& db, const std::string& path = std::string(OverridesPath));

}  // namespace pelmora::fail2ban
