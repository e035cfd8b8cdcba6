// Stand-ins of timedatectl, systemctl and systemd-run for end-to-end cases
// (the scripts beside this file): a private folder first on PATH with links
// to the chosen ones, and the state folder they keep their state and their
// records of calls in ($PELMORA_CLOCK_STATE); and the envelope of a run of
// the built binary with them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace pelmora::support::clock {

class StandIns {
 public:
  // tools: the scripts put on PATH ("timedatectl", "systemctl", "systemd-run").
  explicit StandIns(const std::vector<std::string>& tools) {
    char tmpl[] = "/tmp/pelmora-clock-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    root_ = tmpl;
    std::filesystem::create_directory(root_ / "bin");
    std::filesystem::create_directory(root_ / "state");
    for (const auto& t : tools)
      std::filesystem::create_symlink(std::filesystem::path(PELMORA_SOURCE_DIR) / "tests/support/clock" / t,
                                      root_ / "bin" / t);
  }
  ~StandIns() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // The environment of a pelmora run that finds the stand-ins.
  ProcessOptions options() const {
    const char* path = std::getenv("PATH");
    ProcessOptions o;
    o.env = {"PATH=" + (root_ / "bin").string() + ":" + std::string(path ? path : "/usr/bin:/bin"),
             "PELMORA_CLOCK_STATE=" + state().string()};
    return o;
  }
  std::filesystem::path state() const { return root_ / "state"; }

  // A file of the state folder ("" when absent).
  std::string read(const std::string& name) const {
    std::ifstream in(state() / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(state() / name) << content;
  }

 private:
  std::filesystem::path root_;
};

// The envelope of `pelmora args... --output=json` run with the options: it
// prints nothing on standard error and exits 1 exactly on a failure; null
// when the output is not JSON.
inline nlohmann::json envelope(std::vector<std::string> args, const ProcessOptions& opts = {}) {
  args.push_back("--output=json");
  ProcessResult r = runPelmora(args, opts);
  EXPECT_EQ(r.err, "") << args.at(0);
  nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out;
  if (doc.is_discarded()) return nlohmann::json();
  EXPECT_EQ(r.status, doc.value("success", false) ? 0 : 1) << r.out;
  return doc;
}

}  // namespace pelmora::support::clock
