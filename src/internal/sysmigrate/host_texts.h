// The text transformations of the system-configuration steps: each takes the
// text of one file the installer owns (a PHP-FPM pool, a panel site,
// smb.conf) and answers the edited text and whether it changed. None of them
// touches the disk; the steps write their results through host_edit.h.
//
// Each edit is made only when its marker shows it has not been made yet, so
// a text that went through a transformation comes out of it unchanged.
#pragma once

#include <string>
#include <string_view>

#include "internal/sysmigrate/host_edit.h"

namespace pelmora::sysmigrate {

// The operator's list of trusted reverse proxies, which the panels' PHP reads.
inline constexpr std::string_view TrustedProxiesPath = "/tarnvale/pelmora/config/trusted-proxies";

// Every open_basedir line of a pool that does not list TrustedProxiesPath
// gets it appended (its value trimmed, then ":" and the path).
Edited withTrustedProxies(std::string_view pool);

// The four security headers right after the site's certificate key line (or
// after its HSTS line when that follows); a site with the older
// Content-Security-Policy line gets only that line replaced.
Edited withSecurityHeaders(std::string_view site);

// The authentication audit after Debian's "log file" line, and the logging
// in force made to include the journal: Samba keeps the last `logging` line
// of [global], so a later "logging = file" would silence the audit. Runs on
// every smb.conf that has the audit, whoever put it there.
Edited withSmbAudit(std::string_view conf);

// One protected sign-in page: the panel's space, its PHP-FPM socket and the
// sign-in paths as a regular-expression fragment.
struct ModsecPanel {
  std::string_view space;
  std::string_view sock;
  std::string_view paths;
};
inline constexpr ModsecPanel ModsecPanels[] = {
    {"admin", "/run/php/pelmora-admin.sock", "login(/totp)?"},
    {"user", "/run/php/pelmora-user.sock", "(login(/totp)?|impersonate)"},
};

// The panel's login snippet: the sign-in location with ModSecurity on, or,
// when it is not available, comments saying so.
std::string renderLoginModsecSnippet(const ModsecPanel& panel, bool enabled);

// The rules include file nginx's ModSecurity loads.
std::string_view modsecIncludesText();

// The panel's login snippet included right before the site's root location.
Edited withModsecInclude(std::string_view site, std::string_view space);

// The admin site's /_files/ location, right before its root location.
Edited withAdminFiles(std::string_view site, std::string_view port);

// The files-proxy key snippet included before every proxy_pass to a local
// port that has none since the previous proxy_pass; with clearSpace the
// space header is emptied there too. nginx inherits proxy_set_header only
// into a block that sets none, so a block given the include also gets the
// X-Real-IP and Host lines it would otherwise lose.
Edited withFilesProxyKey(std::string_view site, bool clearSpace);

// The snippet that holds the files-proxy key.
std::string renderFilesProxySnippet(std::string_view key);

}  // namespace pelmora::sysmigrate
