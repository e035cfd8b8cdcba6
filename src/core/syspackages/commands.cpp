/*
 * Turns the output of system tools, all run through the Runner passed in, into Reports for the
 * server commands. ServicesReport asks systemd about one unit at a time and reads the answer with
 * parseShow, while PackagesReport only formats what Report has gathered. Those two leave out what
 * they cannot read; AptUpdateReport and RebootReport hand a failure back as an error instead.
 */
#include "core/syspackages/commands.h"

#include <string_view>
#include <utility>

#include "core/syspackages/syspackages.h"
#include "core/text/go.h"

namespace pelmora::syspackages {

// Each row costs one systemctl run, and the services test fixes both their number and the last
// unit asked.
const std::vector<DashboardUnit> dashboardUnits = {
    {"nginx", "Nginx"},
    {"pelmora-broker", "Broker"},
    {"pelmora-gateway", "Gateway (WebDAV, S3, FTPS)"},
    {"pelmora-admin-fpm", "PHP-FPM admin"},
    {"pelmora-user-fpm", "PHP-FPM client"},
    {"pelmora-api-fpm", "PHP-FPM API"},
    {"mariadb", "MariaDB"},
    {"ssh", "SSH (SFTP, SCP, rsync)"},
    {"smbd", "Samba (SMB)"},
    {"fail2ban", "Fail2ban"},
    {"pelmora-firewall", "Firewall"},
    {"clamav-daemon", "ClamAV"},
};

// An entry must match kPatternPattern, or Report skips it without a word. The wildcards cover
// names that carry a version: "php[0-9]*-fpm" finds php8.2-fpm.
const std::vector<std::string> systemPackagesShown = {
    "nginx",   "php[0-9]*-fpm", "mariadb-server", "openssh-server", "samba",
    "quota",   "gocryptfs",     "fuse3",          "fail2ban",       "nftables",
    "rsync",   "clamav-daemon", "libmodsecurity3*", "openssl",      "libc6",
    "systemd", "curl",
};

namespace {

// Feeds the timer, the item and the text, so the three cannot disagree.
constexpr int kRebootDelaySeconds = 5;

struct UnitState {
  std::string load, active;
};

// `systemctl show -p LoadState,ActiveState` output: "Key=value" lines, the
// last of a repeated key counting.
UnitState parseShow(std::string_view out) {
  UnitState st;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    const std::string line = text::trimSpace(out.substr(start, end - start));
    start = end + 1;
    // The split is at the first '=', so a value with another '=' in it stays whole; a line with
    // none is passed over.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, eq);
    if (key == "LoadState") st.load = line.substr(eq + 1);
    if (key == "ActiveState") st.active = line.substr(eq + 1);
  }
  return st;
}

}  // namespace

pelmora::Report ServicesReport(runner::Runner& r) {
  pelmora::Report rep;
  for (const DashboardUnit& u : dashboardUnits) {
    // A failed run is read all the same: what it printed, usually nothing.
    auto ran = r.run({.argv = {"systemctl", "show", "-p", "LoadState,ActiveState", std::string(u.unit) + ".service"}});
    const UnitState st = parseShow(ran ? std::string_view(ran->out) : std::string_view());
    // A masked unit has the load state "masked", so it is still listed.
    if (st.load.empty() || st.load == "not-found") continue;
    // `active` is true for the exact word "active" alone; "activating" or "failed" gives false,
    // and `state` tells them apart.
    rep.items.push_back(
        json::Fields{{"name", u.unit}, {"label", u.label}, {"active", st.active == "active"}, {"state", st.active}});
  }
  return rep;
}

pelmora::Report PackagesReport(runner::Runner& r) {
  pelmora::Report rep;
  for (const Package& p : Report(r, systemPackagesShown)) {
    // The newline goes before each line but the first, so the text does not end in one.
    if (!rep.text.empty()) rep.text += '\n';
    rep.text += p.Name + "\t" + p.Installed;
    if (p.Upgradable) rep.text += " -> " + p.Candidate;
    rep.items.push_back(json::Fields{
        {"name", p.Name}, {"installed", p.Installed}, {"candidate", p.Candidate}, {"upgradable", p.Upgradable}});
  }
  return rep;
}

Result<pelmora::Report> AptUpdateReport(runner::Runner& r) {
  if (auto st = Refresh(r); !st) return fail("system_error", "apt_update_failed", st.error().message());
  return pelmora::Report{.items = {json::Fields{}}, .text = "APT package index refreshed"};
}

Result<pelmora::Report> RebootReport(runner::Runner& r) {
  const std::string delay = std::to_string(kRebootDelaySeconds);
  // With --on-active systemd-run sets up a timer and returns, so success here means the reboot is
  // scheduled, not that it has happened.
  auto ran = r.run({.argv = {"systemd-run", "--unit=pelmora-reboot", "--on-active=" + delay + "s", "--collect",
                             "systemctl", "reboot"}});
  // A program that never started printed nothing: its start failure says why.
  if (!ran) return fail("system_error", "reboot_failed", ran.error().message());
  // The message is empty when systemd-run fails without printing anything.
  if (!runner::succeeded(*ran)) return fail("system_error", "reboot_failed", text::trimSpace(ran->combined()));
  return pelmora::Report{.items = {json::Fields{{"rebooting_in_seconds", kRebootDelaySeconds}}},
                         .text = "the server reboots in " + delay + " seconds"};
}

}  // namespace pelmora::syspackages
