// Runs system programs: an argument vector, never a shell. Secrets reach a
// program on standard input only. Components hold a Runner& so tests can hand
// in a fake that answers scripted calls and records them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace pelmora::runner {

struct Cmd {
  std::vector<std::string> argv{};  // argv[0] is looked up on PATH unless it has a "/"
  std::string stdinData{};
  // Extra variables ("NAME=value") added to the inherited environment, or,
  // with replaceEnv, the whole environment.
  std::vector<std::string> env{};
  bool replaceEnv = false;
  std::chrono::milliseconds timeout{0};  // 0: no limit
  std::optional<std::string> cwd{};
};

struct Output {
  int status = -1;        // exit status; -1 when killed by a signal or not started
  bool timedOut = false;
  std::string out{};      // standard output
  std::string err{};      // standard error
  std::string combined() const { return out + err; }
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Fails only when the program cannot be started (not found, fork failure);
  // a non-zero exit status is a normal Output.
  virtual Result<Output> run(const Cmd& cmd) = 0;
};

// The real runner: fork/exec with pipes.
class SystemRunner : public Runner {
 public:
  Result<Output> run(const Cmd& cmd) override;
};

// The process-wide real runner.
Runner& system();

// Looks a program up on PATH; relative entries ("", ".", "bin") are skipped,
// so a program is never taken from the current folder.
std::optional<std::string> lookPath(const std::string& name);

// "<program>: <cause>: <trimmed output>" as failures of system programs read.
std::string describeFailure(const std::string& program, const Output& out);

}  // namespace pelmora::runner
