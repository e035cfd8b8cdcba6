// The recording stand-in for systemctl (tests/support/systemctl/systemctl):
// the environment that puts it first on PATH and tells it where to record
// and which sshd to reload, and the calls it recorded.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pelmora::support {

struct SystemctlStandIn {
  std::filesystem::path record;    // one line per call
  std::filesystem::path answers{};  // optional "<status>\t<args>" lines
  std::filesystem::path sshdPidFile{};
  std::filesystem::path sshdLog{};  // sshd's -E log: a reload waits for it to listen again

  static std::filesystem::path dir() { return std::filesystem::path(PELMORA_SOURCE_DIR) / "tests/support/systemctl"; }

  // "NAME=value" entries for a child's environment.
  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> e = {"PATH=" + dir().string() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
                                  "PELMORA_SYSTEMCTL_RECORD=" + record.string()};
    if (!answers.empty()) e.push_back("PELMORA_SYSTEMCTL_ANSWERS=" + answers.string());
    if (!sshdPidFile.empty()) e.push_back("PELMORA_SYSTEMCTL_SSHD_PIDFILE=" + sshdPidFile.string());
    if (!sshdLog.empty()) e.push_back("PELMORA_SYSTEMCTL_SSHD_LOG=" + sshdLog.string());
    return e;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

}  // namespace pelmora::support
