// Disk quotas of the accounts: a Linux user quota per account on the file
// system that holds /home, set and read through the host's quota tools
// (findmnt, quotaon, setquota, quotasync, repquota).
//
// A server whose /home has no user quotas turned on is a supported setting:
// Apply, Remove and UsageAll then fail with ErrUnavailable, and every caller
// carries on without a quota.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"
#include "internal/db/db.h"

namespace pelmora::quota {

// Tested by identity (Error::is) by every caller.
inline constexpr Sentinel ErrUnavailable{"disk quotas are not enabled on the filesystem holding /home"};

// One Linux user's disk use, in 1 KB blocks.
struct Usage {
  uint64_t UsedKB = 0;   // blocks in use
  uint64_t LimitKB = 0;  // the hard block limit
  bool operator==(const Usage&) const = default;
};

// Linux username → usage.
using UsageMap = std::map<std::string, Usage>;

// What Status answers.
struct Enforcement {
  bool enforced = false;
  std::string mount{};  // the file system holding /home; empty when unknown
};

// What a quota tool did: its standard output and standard error together,
// and why it counts as failed (a non-zero exit or a failure to start).
struct RunOutput {
  std::string output{};
  std::optional<Error> failure{};
};

class Quota {
 public:
  // Names the file system that holds /home.
  using MountPoint = std::function<Result<std::string>()>;

  // The tools run through `run`; the default mount point asks findmnt.
  explicit Quota(runner::Runner& run = runner::system());
  Quota(runner::Runner& run, MountPoint mountPoint);

  // Asked anew at every call: quotas may be turned on or off at any time.
  Enforcement Status();
  // Sets the user's soft and hard block limits to diskMB × 1024 blocks and
  // its file limits to none.
  pelmora::Status Apply(std::string_view username, uint64_t diskMB);
  // Clears the user's limits.
  pelmora::Status Remove(std::string_view username);
  // The usage of every user, in one repquota run.
  Result<UsageMap> UsageAll();

  // Runs a tool: (program, arguments) → (combined output, failure).
  RunOutput run(const std::string& program, const std::vector<std::string>& args);

 private:
  Result<std::string> defaultMountPoint();
  pelmora::Status setLimits(std::string_view username, const std::string& block,
                            const std::string& blockHard);

  runner::Runner* run_;
  MountPoint mountPoint_;
};

// Reads `repquota -u -O csv`: a header naming at least User, BlockUsed and
// BlockHardLimit, then one record per user. Records whose numbers do not
// read are skipped.
Result<UsageMap> parseRepquota(std::string_view out);

// How far syncQuotas got: the limits applied, and the failure that stopped
// it (the limits applied before it stay applied).
struct SyncOutcome {
  uint64_t applied = 0;
  pelmora::Status status{};
};

// Applies each account's package disk limit, for every account or only for
// those of the named package (empty: all). Stops at the first failure; with
// quotas off that is ErrUnavailable at the first account. With no account
// nothing is run and the outcome is (0, ok).
SyncOutcome syncQuotas(db::Handle& db, std::string_view onlyPackage, Quota& q);

}  // namespace pelmora::quota
