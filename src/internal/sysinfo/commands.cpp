/*
 * Builds the reports of two commands: a snapshot of the server, and a change of the name the
 * panels are served at. The snapshot gathers values and turns them into one item. The change
 * validates the name, backs up the current state, then rewrites the sites, replaces the
 * certificate and reloads nginx; a failure in one of those steps goes through a shared rollback.
 * Steps after the reload no longer undo anything, and a failed sync of the system hostname ends up
 * as a warning in the text.
 */
#include "internal/sysinfo/commands.h"

#include <re2/re2.h>

#include <filesystem>
#include <utility>

#include "core/text/go.h"

namespace pelmora::sysinfo {

// Only a failing Collect makes this an error, and its cause becomes the message. The report's text
// stays empty because the item holds everything.
Result<Report> InfoReport(const InfoInputs& in) {
  Info info;
  if (auto ok = Collect(info, in.sources); !ok) return fail("system_error", "sysinfo_failed", ok.error().message());
  // Neither the domain nor the certificate's origin fails the snapshot: a
  // missing site gives no domain, an unreadable link a self-signed mode.
  auto domain = currentPanelHostname(in.adminSite);
  auto acme = isACMECert(in.certPath);
  json::Fields item = {
      {"hostname", info.Hostname},
      {"panel_hostname", domain ? *domain : std::string()},
      {"tls_mode", acme && *acme ? "acme" : "self-signed"},
      {"ip", info.IP},
      {"ipv6", info.IPv6},
      {"os", info.OS},
      {"kernel", info.Kernel},
      {"architecture", info.Architecture},
      {"platform", info.Platform},
      {"cpu_model", info.CPUModel},
      {"cpu_cores", info.CPUCores},
      {"server_time", info.ServerTime},
      {"uptime_seconds", info.UptimeSeconds},
      {"load_avg_1", info.LoadAvg1},
      {"load_avg_5", info.LoadAvg5},
      {"load_avg_15", info.LoadAvg15},
      {"cpu_percent", info.CPUPercent},
      {"mem_total_bytes", info.MemTotalBytes},
      {"mem_used_bytes", info.MemUsedBytes},
      {"disk_total_bytes", info.DiskTotalBytes},
      {"disk_used_bytes", info.DiskUsedBytes},
      {"product_version", in.version},
  };
  return Report{.items = {std::move(item)}, .text = {}};
}

namespace {

// Compiled once, on the first call, and shared afterwards. Each label has 1 to 63 characters (1 +
// 61 + 1) with no hyphen at either end, and at least one dot is required: "panel.example.com"
// matches, "localhost" does not.
const RE2& hostnameRe() {
  static const RE2 re(R"(^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)+$)");
  return re;
}

// Removes the rollback folder on every way out of the command.
struct FolderGone {
  std::string path;
  // The error_code overload keeps a failed removal from throwing, since an exception leaving a
  // destructor would end the process.
  ~FolderGone() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

bool validHostname(const std::string& host) { return RE2::FullMatch(host, hostnameRe()); }

Result<Report> SetHostnameReport(runner::Runner& run, const std::string& hostnameFlag, const HostnameLayout& l) {
  const std::string host = text::trimSpace(hostnameFlag);
  if (host.empty()) return fail("validation_error", "hostname_required", "--hostname is required");
  if (!validHostname(host))
    return fail("validation_error", "invalid_hostname", "--hostname must be a valid domain name");
  // The first site stands for all of them when the current name is read. at() throws on an empty
  // list, so the layout must name at least one site.
  auto previous = currentPanelHostname(l.sites.at(0));
  if (!previous) return fail("system_error", "hostname_detect_failed", previous.error().message());
  if (host == *previous)
    return fail("validation_error", "hostname_unchanged", "the panels are already served at " + text::quote(host));

  // Taken before the first change. The folder guard is destroyed only when the function returns,
  // after a rollback has run, so the backup is still there to restore from.
  auto folder = backupHostnameState(l);
  if (!folder) return fail("system_error", "backup_failed", folder.error().message());
  FolderGone gone{*folder};
  const std::string still = " \u2014 rolled back, panels still reachable at " + text::quote(*previous);
  // Restores before reloading, so that nginx reads the old files again. Both results are dropped:
  // the caller gets the error of the step that failed.
  auto rollBack = [&](std::string key, std::string msg) -> std::unexpected<Error> {
    (void)restoreHostnameState(*folder, l);
    (void)runCommand(run, "nginx", {"-s", "reload"});
    return fail("system_error", std::move(key), std::move(msg) + still);
  };

  for (const auto& site : l.sites)
    if (auto ok = replaceServerName(site, host); !ok)
      return rollBack("vhost_update_failed", "updating " + site + ": " + ok.error().message());

  // An origin that cannot be read counts as not ACME. A new ACME certificate is then requested
  // only if the old one was ACME, and a failed request is not fatal: acme turns false, a
  // self-signed pair is made and the text below warns about it.
  const bool wasACME = isACMECert(l.certPath, l.acmeLive).value_or(false);
  const bool acme = wasACME && obtainACMECert(run, host, l).has_value();
  if (!acme)
    if (auto ok = generateSelfSignedCert(run, host, l); !ok) return rollBack("tls_failed", ok.error().message());

  // Tests the rewritten sites and the new certificate together before the running server is told
  // to load them.
  if (auto t = runCommand(run, "nginx", {"-t"}); t.err) return rollBack("nginx_config_invalid", text::trimSpace(t.output));
  if (auto r = runCommand(run, "nginx", {"-s", "reload"}); r.err) return rollBack("nginx_reload_failed", r.err->message());
  (void)runCommand(run, "systemctl", {"restart", "pelmora-gateway"});
  // The copies of the certificate in the panels' public folders follow the
  // new pair: a new self-signed one is published, certbot's withdraws them.
  tlscert::tlsMigrate(l.tls, run);
  // Comes after the point of no return: a failure only clears the flag in the item and adds a
  // warning.
  const bool synced = syncSystemHostname(run, host, l).has_value();

  std::string msg = "panels now served at " + text::quote(host) + " (previously " + text::quote(*previous) + ")";
  // Warns only when an ACME certificate was lost; a server that was self-signed before stays so
  // without a remark.
  if (wasACME && !acme)
    msg += " \u2014 warning: no Let's Encrypt certificate could be had for the new name (is it pointing at this "
           "server?): a self-signed one is used until you install with " + std::string(LetsEncryptOption);
  if (!synced) msg += " \u2014 warning: could not sync the Linux system hostname, check it manually";
  json::Fields item = {{"hostname", host},
                       {"previous_hostname", *previous},
                       {"system_hostname_synced", synced},
                       {"tls_mode", acme ? "acme" : "self-signed"}};
  return Report{.items = {std::move(item)}, .text = std::move(msg)};
}

}  // namespace pelmora::sysinfo
