// The system packages the server stands on: installed versions from dpkg,
// candidates from APT, and the refresh of APT's index. Nothing here installs,
// upgrades or removes a package.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"

namespace pelmora::syspackages {

struct Package {
  std::string Name{};
  std::string Installed{};
  std::string Candidate{};  // empty when APT has none
  bool Upgradable = false;  // a candidate that differs from Installed
};

// Every watched pattern matches this before it reaches dpkg-query, and every
// reported name matches kNamePattern.
inline constexpr const char* kPatternPattern = "^[a-z0-9][a-z0-9+.*\\[\\]-]*$";
inline constexpr const char* kNamePattern = "^[a-z0-9][a-z0-9+.-]*$";

// The installed packages ("ii") matching the dpkg patterns, in the order
// found, each once (a second pattern or architecture that finds it again is
// passed over). A pattern of other characters is skipped; a dpkg-query that
// failed is still read for what it printed. The candidates come from one
// `apt-cache policy` naming every package found, read block by block; a
// failed run leaves them empty. Never fails: what cannot be read is left
// out.
std::vector<Package> Report(runner::Runner& r, const std::vector<std::string>& patterns);

// `apt-get update -q`, killed after 180 seconds. Fails with
// "apt-get update: <cause>: <its output>".
Status Refresh(runner::Runner& r);

}  // namespace pelmora::syspackages
