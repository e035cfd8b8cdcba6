#include "internal/sysinfo/sysinfo.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <thread>
#include <string_view>
#include <utility>

#include "core/file.h"
#include "core/text/go.h"
#include "internal/tlscert/tlscert.h"

namespace pelmora::sysinfo {

namespace {

using namespace std::chrono_literals;

// Lines as a line scanner with a 64 KiB buffer gives them: a line too long
// for it ends the reading as if the file ended there.
constexpr size_t MaxLine = 64 * 1024 - 1;

std::vector<std::string_view> lines(std::string_view all) {
  std::vector<std::string_view> out;
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    if (line.size() > MaxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    all.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && text::isSpace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !text::isSpace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

Result<std::string> readFile(const std::string& path) {
  auto bytes = readWholeFile(path, 64 << 20);
  if (!bytes) return fail(bytes.error().error());
  return std::move(*bytes);
}

// The parser's own failure texts, as the rest of the system's messages
// word them.
Result<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size())
    return fail("strconv.ParseUint: parsing " + text::quote(s) + ": invalid syntax");
  if (ec == std::errc::result_out_of_range)
    return fail("strconv.ParseUint: parsing " + text::quote(s) + ": value out of range");
  return v;
}

Result<double> parseFloat(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size())
    return fail("strconv.ParseFloat: parsing " + text::quote(s) + ": invalid syntax");
  if (ec == std::errc::result_out_of_range)
    return fail("strconv.ParseFloat: parsing " + text::quote(s) + ": value out of range");
  return v;
}

std::string kernelHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string programOutput(runner::Runner& run, std::vector<std::string> argv) {
  auto out = run.run({.argv = std::move(argv), .timeout = 10s});
  if (!out || out->status != 0) return {};
  return text::trimSpace(out->out);
}

int logicalCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::string localTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!::localtime_r(&now, &tm)) return {};
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string primaryIP(const std::vector<netutil::IP>& addrs) {
  for (const auto& a : addrs)
    if (a.is4() && !netutil::Is(a, netutil::Class::Loopback)) return a.String();
  return {};
}

std::string primaryIPv6(const std::vector<netutil::IP>& addrs) {
  for (const auto& a : addrs) {
    if (a.is4() || netutil::Is(a, netutil::Class::Loopback) || netutil::Is(a, netutil::Class::LinkLocalUnicast))
      continue;
    return a.String();
  }
  return {};
}

std::string osPrettyName(const std::string& path) {
  auto all = readFile(path);
  if (!all) return {};
  constexpr std::string_view key = "PRETTY_NAME=";
  for (auto line : lines(*all)) {
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && line.front() == '"') line.remove_prefix(1);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    return std::string(line);
  }
  return {};
}

std::string platform(runner::Runner& run) {
  auto out = run.run({.argv = {"systemd-detect-virt"}, .timeout = 10s});
  std::string name = out ? text::trimSpace(out->out) : std::string();
  return name.empty() ? "unknown" : name;
}

std::string cpuModel(const std::string& path) {
  auto all = readFile(path);
  if (!all) return {};
  for (auto line : lines(*all)) {
    if (!line.starts_with("model name")) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return text::trimSpace(line.substr(colon + 1));
  }
  return {};
}

Result<int64_t> uptimeSeconds(const std::string& path) {
  auto all = readFile(path);
  if (!all) return fail(all.error());
  auto f = fields(*all);
  if (f.empty()) return fail("unexpected /proc/uptime content: " + text::quote(*all));
  auto secs = parseFloat(f[0]);
  if (!secs) return fail(secs.error());
  return static_cast<int64_t>(*secs);
}

Result<LoadAverage> loadAverage(const std::string& path) {
  auto all = readFile(path);
  if (!all) return fail(all.error());
  auto f = fields(*all);
  if (f.size() < 3) return fail("unexpected /proc/loadavg content: " + text::quote(*all));
  double v[3];
  for (size_t i = 0; i < 3; ++i) {
    auto n = parseFloat(f[i]);
    if (!n) return fail(n.error());
    v[i] = *n;
  }
  return LoadAverage{v[0], v[1], v[2]};
}

Result<cpuStat> readCPUStat(const std::string& path) {
  auto all = readFile(path);
  if (!all) return fail(all.error());
  for (auto line : lines(*all)) {
    auto f = fields(line);
    if (f.size() <= 4 || f[0] != "cpu") continue;
    cpuStat st;
    for (size_t i = 1; i < f.size(); ++i) {
      auto n = parseUint(f[i]);
      if (!n) return fail(n.error());
      st.total += *n;
      if (i == 4) st.idle = *n;
    }
    return st;
  }
  return fail(std::string("no \"cpu \" line found in /proc/stat"));
}

double busyPercent(const cpuStat& before, const cpuStat& after) {
  // Counters only grow; a reading that went back (a wrapped or reset
  // counter) shows no busy time rather than a figure past 100.
  if (after.total <= before.total) return 0;
  double total = static_cast<double>(after.total - before.total);
  double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0;
  if (idle > total) idle = total;
  return (total - idle) / total * 100;
}

Result<double> cpuPercent(const std::string& path, const std::function<void(std::chrono::milliseconds)>& sleep) {
  auto first = readCPUStat(path);
  if (!first) return fail(first.error());
  if (sleep)
    sleep(250ms);
  else
    std::this_thread::sleep_for(250ms);
  auto second = readCPUStat(path);
  if (!second) return fail(second.error());
  return busyPercent(*first, *second);
}

Result<Usage> memoryUsage(const std::string& path) {
  auto all = readFile(path);
  if (!all) return fail(all.error());
  uint64_t total = 0, available = 0;
  for (auto line : lines(*all)) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    std::string_view key = f[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    if (key != "MemTotal" && key != "MemAvailable") continue;
    auto kb = parseUint(f[1]);
    if (!kb) return fail(kb.error());
    (key == "MemTotal" ? total : available) = *kb * 1024;
  }
  return Usage{.total = total, .used = total - std::min(available, total)};
}

Result<Usage> diskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail("statfs " + path + ": " + errnoText(errno));
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  uint64_t blocks = st.f_blocks;
  uint64_t avail = std::min<uint64_t>(st.f_bavail, blocks);
  return Usage{.total = unit * blocks, .used = unit * (blocks - avail)};
}

Result<void> Collect(Info& info, const Sources& src) {
  runner::Runner& run = *src.run;
  info.Hostname = kernelHostname();
  auto addrs = src.addresses ? src.addresses() : tlscert::interfaceAddresses();
  info.IP = primaryIP(addrs);
  info.IPv6 = primaryIPv6(addrs);
  info.OS = osPrettyName(src.osRelease);
  info.Platform = platform(run);
  info.CPUModel = cpuModel(src.cpuinfo);
  info.CPUCores = logicalCPUs();
  info.ServerTime = localTime();
  info.Kernel = programOutput(run, {"uname", "-r"});
  info.Architecture = programOutput(run, {"uname", "-m"});

  auto up = uptimeSeconds(src.uptime);
  if (!up) return fail(wrap(up.error(), "reading uptime"));
  info.UptimeSeconds = *up;
  auto load = loadAverage(src.loadavg);
  if (!load) return fail(wrap(load.error(), "reading load average"));
  info.LoadAvg1 = load->one;
  info.LoadAvg5 = load->five;
  info.LoadAvg15 = load->fifteen;
  auto cpu = cpuPercent(src.stat, src.sleep);
  if (!cpu) return fail(wrap(cpu.error(), "reading CPU usage"));
  info.CPUPercent = *cpu;
  auto mem = memoryUsage(src.meminfo);
  if (!mem) return fail(wrap(mem.error(), "reading memory usage"));
  info.MemTotalBytes = mem->total;
  info.MemUsedBytes = mem->used;
  auto disk = diskUsage(src.root);
  if (!disk) return fail(wrap(disk.error(), "reading disk usage"));
  info.DiskTotalBytes = disk->total;
  info.DiskUsedBytes = disk->used;
  return {};
}

}  // namespace pelmora::sysinfo
