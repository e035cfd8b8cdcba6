// Runs a program for a test: an argument vector (never a shell), optional
// standard input and environment; captures the exit status and both output
// streams in full.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::support {

struct ProcessOptions {
  std::string stdinData;
  // "NAME=value" entries added to (or overriding) the inherited environment;
  // with replaceEnv they are the whole environment.
  std::vector<std::string> env{};
  bool replaceEnv = false;
  std::optional<std::string> cwd{};
  // The child is killed (SIGKILL) after this long; 0 means no limit.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

struct ProcessResult {
  int status = -1;     // exit status; -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if any
  bool timedOut = false;
  std::string out;     // standard output
  std::string err;     // standard error
  std::string startError;  // why the program could not be started, if so
};

// program is a path (or a name looked up on PATH when it has no "/");
// args are argv[1..].
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

// The built pelmora binary (PELMORA_BIN).
ProcessResult runPelmora(const std::vector<std::string>& args, const ProcessOptions& opts = {});

}  // namespace pelmora::support
