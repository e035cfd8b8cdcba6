// What the `server info` and `server setHostname` commands do, apart from
// binding flags and printing.
#pragma once

#include <string>

#include "core/error.h"
#include "core/report.h"
#include "core/runner/runner.h"
#include "internal/sysinfo/hostname.h"
#include "internal/sysinfo/hostname_change.h"
#include "internal/sysinfo/sysinfo.h"

namespace pelmora::sysinfo {

struct InfoInputs {
  Sources sources{};
  std::string adminSite = std::string(AdminSite);
  std::string certPath = std::string(TLSCertPath);
  std::string version{};
};

// One item of 22 keys with the host's facts, the panel domain (empty when
// the site names none) and how the panels' certificate was obtained; an
// empty text.
Result<Report> InfoReport(const InfoInputs& in);

// The installer's option that asks for a Let's Encrypt certificate, named
// when a certbot pair could not follow the new domain.
inline constexpr std::string_view LetsEncryptOption = "--letsencrypt";

// Two or more dot-separated labels of 1 to 63 letters, digits or hyphens,
// neither beginning nor ending with a hyphen.
bool validHostname(const std::string& host);

// Moves the panels to the new domain: the three sites, a certificate for it
// (certbot's when the current one is, else or on failure a self-signed one),
// nginx checked and reloaded, the gateway restarted, the system hostname set.
// Everything changed before nginx took the new state is put back on failure.
Result<Report> SetHostnameReport(runner::Runner& run, const std::string& hostnameFlag, const HostnameLayout& l = {});

}  // namespace pelmora::sysinfo
