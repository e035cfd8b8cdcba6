// The system-configuration steps of `db migrate` that edit nginx, Samba,
// PHP-FPM and ModSecurity, and the one that starts the firewall unit. Each is
// registered under its fixed name with the host's layout and runner; the
// functions here take both so tests can point them at scratch folders and a
// fake runner. Every step is best effort and reports nothing (host_edit.h
// says how they write, check, restore and reload).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"
#include "internal/sysmigrate/host_edit.h"

namespace pelmora::sysmigrate {

// Where the steps find the host's files. The defaults are the host's; the
// texts the steps write into nginx and PHP (snippet paths, the
// trusted-proxies path) are always the host's.
struct HostLayout {
  std::filesystem::path sitesDir = "/etc/nginx/sites-available";
  std::filesystem::path nginxDir = "/etc/nginx";
  std::filesystem::path configDir = "/tarnvale/pelmora/config";
  std::filesystem::path logsDir = "/tarnvale/pelmora/logs";
  std::string poolPattern = "/etc/php/*/fpm-pelmora-*/pool.d/*.conf";
  std::filesystem::path smbConf = "/etc/samba/smb.conf";
  std::filesystem::path nftRuleset = "/etc/nftables-pelmora.conf";
  // The steps that edit nginx stop when this program is not on PATH.
  std::string nginx = "nginx";
  // The local file service the admin site's /_files/ goes to.
  std::string filesPort = "2302";
  // The package download is bounded; the installation from the cache is not,
  // since killing dpkg midway leaves the package system broken.
  std::chrono::milliseconds downloadLimit = std::chrono::minutes(5);
  std::function<Result<std::string>()> generateKey;  // empty: 40 of GenerateAlphanumeric
  std::filesystem::path fail2banDir = "/etc/fail2ban";
  // The addresses the jails never ban besides the loopback and the trusted
  // proxies; empty: the host's interfaces (fail2ban::serverAddresses).
  std::function<std::vector<std::string>()> serverAddresses;

  std::filesystem::path site(std::string_view space) const {
    return sitesDir / ("pelmora-" + std::string(space) + ".conf");
  }
  std::filesystem::path snippetsDir() const { return nginxDir / "snippets"; }
  std::filesystem::path keyFile() const { return configDir / "hlchk-buhks-pdp"; }
};

// The three panel sites, in the order the steps edit them.
inline constexpr std::string_view PanelSpaces[] = {"admin", "user", "api"};

// The configuration folder traversable (0700 becomes 0711), and the panels'
// pools allowed to open the trusted-proxies file; PHP-FPM reloaded for each
// space whose pool changed.
void configAccessMigrate(const HostLayout& l, runner::Runner& run);

// Security headers in each site (each checked alone, a refused one put
// back), one nginx reload, then hardenLogs on the logs folder.
void hardeningMigrate(const HostLayout& l, runner::Runner& run);

// Removes every permission of others from the regular files directly in the
// folder (links, folders and the rest left alone).
void hardenLogs(const std::filesystem::path& dir);

// Samba's authentication audit in the journal.
void smbAuditMigrate(const HostLayout& l, runner::Runner& run);

// Starts the firewall unit when it has a ruleset and is enabled but not
// running.
void firewallUnitMigrate(const HostLayout& l, runner::Runner& run);

// ModSecurity's module and the core rule set are installed and nginx loads
// the module.
bool modsecAvailable(const HostLayout& l);
// Installs both packages from the distribution; the outcome is not looked at.
void installModsec(const HostLayout& l, runner::Runner& run);
// ModSecurity in front of the admin and customer sign-in pages, or harmless
// snippets that say it is missing.
void modsecMigrate(const HostLayout& l, runner::Runner& run);

// The failed-sign-in logs, nginx's failed-sign-in mark (the auth conf and
// each site's failed-sign-in log), then fail2ban's filters, ban action and
// jails; nginx and fail2ban are reloaded only when one of their files
// changed, and a refused nginx check leaves fail2ban as it was.
void fail2banMigrate(const HostLayout& l, runner::Runner& run);

// The admin site's /_files/ location to the local file service.
void adminFilesMigrate(const HostLayout& l, runner::Runner& run);
// The files-proxy key, its snippet, and the snippet before every local
// proxy_pass of the admin and user sites.
void filesProxyMigrate(const HostLayout& l, runner::Runner& run);

}  // namespace pelmora::sysmigrate
