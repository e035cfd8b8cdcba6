#include "internal/sysinfo/commands.h"

namespace pelmora::sysinfo {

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

}  // namespace pelmora::sysinfo
