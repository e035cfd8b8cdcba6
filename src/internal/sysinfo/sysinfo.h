// One snapshot of the host for the admin panel's dashboard: names and
// addresses, operating system, processor, time, uptime, load, processor,
// memory and disk use. Nothing is written and nothing is kept between runs.
//
// Every reader takes the file it reads as a value, so tests hand in fixture
// files; the defaults are the host's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/netutil/ip.h"
#include "core/runner/runner.h"

namespace pelmora::sysinfo {

struct Info {
  std::string Hostname;
  std::string IP;    // primary IPv4 address; empty when none
  std::string IPv6;  // primary IPv6 address, RFC 5952; empty when none
  std::string OS;
  std::string Kernel;
  std::string Architecture;
  std::string Platform;  // "none" on bare metal, "unknown" when not known
  std::string CPUModel;
  int CPUCores = 0;
  std::string ServerTime;
  int64_t UptimeSeconds = 0;
  double LoadAvg1 = 0, LoadAvg5 = 0, LoadAvg15 = 0;
  double CPUPercent = 0;
  uint64_t MemTotalBytes = 0, MemUsedBytes = 0;
  uint64_t DiskTotalBytes = 0, DiskUsedBytes = 0;
};

// Where the facts come from. Tests point the files at fixtures and the
// addresses, programs and the sample's pause at stand-ins.
struct Sources {
  std::string osRelease = "/etc/os-release";
  std::string cpuinfo = "/proc/cpuinfo";
  std::string uptime = "/proc/uptime";
  std::string loadavg = "/proc/loadavg";
  std::string stat = "/proc/stat";
  std::string meminfo = "/proc/meminfo";
  std::string root = "/";
  runner::Runner* run = &runner::system();
  std::function<std::vector<netutil::IP>()> addresses;  // unset: the host's interfaces
  std::function<void(std::chrono::milliseconds)> sleep;  // unset: really sleeps
};

// Collects the facts in their fixed order. The first nine never fail (a fact
// that cannot be had stays empty); uptime, load, processor, memory and disk
// stop the collection at the first failure, with an error naming the step.
// On failure info holds what was gathered before the failing step.
Result<void> Collect(Info& info, const Sources& src = {});

// The first non-loopback address with an IPv4 form, as a dotted quad
// (link-local IPv4 counts); empty when none.
std::string primaryIP(const std::vector<netutil::IP>& addrs);
// The first address that is neither loopback nor link-local and has no IPv4
// form; empty when none.
std::string primaryIPv6(const std::vector<netutil::IP>& addrs);

// PRETTY_NAME of the os-release file, without its surrounding quotes; empty
// when the file or the line is missing.
std::string osPrettyName(const std::string& path);
// systemd-detect-virt's trimmed output whatever its status; "unknown" when
// it says nothing or is missing.
std::string platform(runner::Runner& run);
// The first "model name" of the cpuinfo file; empty when none.
std::string cpuModel(const std::string& path);

Result<int64_t> uptimeSeconds(const std::string& path);

struct LoadAverage {
  double one = 0, five = 0, fifteen = 0;
};
Result<LoadAverage> loadAverage(const std::string& path);

// One reading of the aggregate processor counters, in clock ticks.
struct cpuStat {
  uint64_t idle = 0;
  uint64_t total = 0;
};
Result<cpuStat> readCPUStat(const std::string& path);
// The busy share between two readings, 0 to 100; 0 when no time passed.
double busyPercent(const cpuStat& before, const cpuStat& after);
// Two readings 250 ms apart.
Result<double> cpuPercent(const std::string& path, const std::function<void(std::chrono::milliseconds)>& sleep = {});

struct Usage {
  uint64_t total = 0;
  uint64_t used = 0;
};
Result<Usage> memoryUsage(const std::string& path);
// Blocks reserved for root count as used.
Result<Usage> diskUsage(const std::string& path);

}  // namespace pelmora::sysinfo
