// The texts of the chain from a failed login to a ban, as `db migrate`
// writes them: nginx's failed-sign-in mark and per-space logs, the program's
// fail2ban filters, its ban action and its jail file, and the addresses kept
// out of every ban (the loopback, the operator's trusted proxies, the
// server's own addresses).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/netutil/ip.h"

namespace pelmora::fail2ban {

inline constexpr std::string_view TrustedProxiesPath = "/tarnvale/pelmora/config/trusted-proxies";
inline constexpr std::string_view NginxAuthConfPath = "/etc/nginx/conf.d/pelmora-auth.conf";
inline constexpr std::string_view JailsPath = "/etc/fail2ban/jail.d/pelmora.conf";
inline constexpr std::string_view PanelFilterPath = "/etc/fail2ban/filter.d/pelmora-panel-failed.conf";
inline constexpr std::string_view SmbFilterPath = "/etc/fail2ban/filter.d/pelmora-smb.conf";
inline constexpr std::string_view AuthFilterPath = "/etc/fail2ban/filter.d/pelmora-auth.conf";
inline constexpr std::string_view NftablesActionPath = "/etc/fail2ban/action.d/pelmora-nftables.conf";

// The entries of a trusted-proxies text worth trusting, each as written: a
// line's text before "#", trimmed; kept when the gateway's reading of the
// same line (netutil::parseProxyList) keeps it, so nginx, fail2ban and the
// gateway trust the same peers. An address with a zone ("fe80::1%eth0") is
// no plain address and is dropped (the gateway, which strips the zone,
// trusts it; fail2ban's ignoreip would take it for a host name).
std::vector<std::string> parseTrustedProxies(std::string_view text);

// conf.d/pelmora-auth.conf: the map that marks a failed sign-in, then the
// real-IP lines for the trusted proxies.
std::string renderNginxAuthConf(const std::vector<std::string>& proxies);

// A panel site with its failed-sign-in access_log line (after the site's
// first access_log) and, once, the header that hides the panel's mark from
// the visitor (after fastcgi_index). A site that already names its log is
// left as it is; so is one without any access_log line.
struct SiteEdit {
  std::string text;
  bool changed = false;
};
SiteEdit withFailedLog(std::string_view site, std::string_view space);

// jail.d/pelmora.conf: the defaults (ban length, growth for repeat
// offenders, the ban action, the addresses never banned: the loopback then
// extraIgnore) and the program's jails.
std::string renderJails(const std::vector<std::string>& extraIgnore);

// filter.d and action.d files, whole.
std::string panelFailedFilter();
std::string smbFilter();
std::string authFilter();
std::string nftablesAction();

// The server's own addresses as plain text, in the order given, without
// loopback and link-local ones.
std::vector<std::string> serverAddresses(const std::vector<netutil::IP>& interfaces);
// The same for the host's interfaces.
std::vector<std::string> serverAddresses();

}  // namespace pelmora::fail2ban
