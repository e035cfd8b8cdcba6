// What the `server services|packages|aptUpdate|reboot` commands do, apart
// from printing: the services and packages the platform relies on, the
// refresh of APT's index and the scheduled reboot. None of them installs or
// changes a package.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/report.h"
#include "core/runner/runner.h"

namespace pelmora::syspackages {

struct DashboardUnit {
  const char* unit;  // without ".service"
  const char* label;
};

// The services `server services` shows, in this order.
extern const std::vector<DashboardUnit> dashboardUnits;

// The dpkg patterns `server packages` watches, in this order.
extern const std::vector<std::string> systemPackagesShown;

// One item {"name", "label", "active", "state"} per unit systemd knows: a
// unit whose load state is empty or "not-found" (not installed) is left out,
// as is everything when systemctl cannot answer. Never fails.
pelmora::Report ServicesReport(runner::Runner& r);

// One item per watched package found; the text has a line per package,
// "name<TAB>installed", with " -> candidate" when upgradable. Never fails.
pelmora::Report PackagesReport(runner::Runner& r);

// Refresh; a failure is system_error / "apt_update_failed" with its text.
Result<pelmora::Report> AptUpdateReport(runner::Runner& r);

// Schedules `systemctl reboot` five seconds ahead as the transient unit
// pelmora-reboot, so the answer reaches the caller first. The unit is
// collected whatever its end, so a reboot that failed never blocks the next
// one under the same name. A failure is system_error / "reboot_failed" with
// systemd-run's output.
Result<pelmora::Report> RebootReport(runner::Runner& r);

}  // namespace pelmora::syspackages
