// How much a piece of work raised this process's resident memory at its
// peak: the kernel's high-water mark (VmHWM) is reset to the present size
// first, so what earlier tests took does not hide what this one takes.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace pelmora::support {

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"); nothing when
// it can't be read.
inline std::optional<uint64_t> statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(field + ":")) continue;
    return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return std::nullopt;
}

// The peak growth while work runs; nothing when the high-water mark can't be
// reset or read (then no bound can be checked).
inline std::optional<uint64_t> peakGrowth(const std::function<void()>& work) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    if (!reset) return std::nullopt;
  }
  auto before = statusBytes("VmHWM");
  if (!before) return std::nullopt;
  work();
  auto after = statusBytes("VmHWM");
  if (!after) return std::nullopt;
  return *after > *before ? *after - *before : 0;
}

}  // namespace pelmora::support
