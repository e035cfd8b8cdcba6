// What the `server info` command does, apart from printing.
#pragma once

#include <string>

#include "core/error.h"
#include "core/report.h"
#include "internal/sysinfo/hostname.h"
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

}  // namespace pelmora::sysinfo
