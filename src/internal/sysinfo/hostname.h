// The domain the panels are served at and where their certificate came
// from, as the panel sites and the TLS folder say. The server information
// and the diagnostic report read them; the hostname change writes them.
#pragma once

#include <string>

#include "core/error.h"

namespace pelmora::sysinfo {

// The admin site's server_name is the domain the panels are served at.
inline constexpr std::string_view AdminSite = "/etc/nginx/sites-available/pelmora-admin.conf";
inline constexpr std::string_view UserSite = "/etc/nginx/sites-available/pelmora-user.conf";
inline constexpr std::string_view APISite = "/etc/nginx/sites-available/pelmora-api.conf";
inline constexpr std::string_view TLSCertPath = "/tarnvale/pelmora/tls/cert.pem";
inline constexpr std::string_view TLSKeyPath = "/tarnvale/pelmora/tls/key.pem";
// Where certbot keeps the pairs it obtained.
inline constexpr std::string_view ACMELiveDir = "/etc/letsencrypt/live/";

// The names of the site's first server_name directive, as written, with the
// white space around them removed. A read error comes back unchanged.
Result<std::string> currentPanelHostname(const std::string& site = std::string(AdminSite));

// Makes every server_name directive of the site name host alone, keeping
// what stands before each (its indentation). The file is written in place,
// so it keeps its mode and any bind mount over it; a site that is a link
// has the file it leads to replaced (written beside that file and renamed
// over it, with its mode) and stays a link. A link that leads to no regular
// file is refused, naming the site.
Result<void> replaceServerName(const std::string& path, const std::string& host);

// Truncates and rewrites the file where it stands: its inode, mode and
// owner stay, and so does a bind mount over it (a container's /etc/hosts),
// which a rename could not replace.
Result<void> writeInPlace(const std::string& path, std::string_view bytes);

// Whether the certificate is a link into certbot's live folder (absent:
// false). The link is looked at, never followed.
Result<bool> isACMECert(const std::string& certPath = std::string(TLSCertPath),
                        std::string_view liveDir = ACMELiveDir);

}  // namespace pelmora::sysinfo
