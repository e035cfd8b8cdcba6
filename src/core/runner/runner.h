// Runs system programs: an argument vector, never a shell. Secrets reach a
// program on standard input only. Components hold a Runner& so tests can hand
// in a fake that answers scripted calls and records them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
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
  // At most this many bytes of standard output are kept (0: all of it).
  // Once they are in, the read end of the pipe is closed, so the program's
  // further writes fail with a broken pipe instead of blocking it, and a
  // program that prints without end cannot fill the caller's memory.
  std::size_t maxOut = 0;
  // Standard error goes to /dev/null instead of being collected, for a
  // caller that never looks at it and must not hold it in memory.
  bool discardErr = false;
};

struct Output {
  int status = -1;        // exit status; -1 when killed by a signal or not started
  bool timedOut = false;
  std::string out{};      // standard output
  std::string err{};      // standard error
  std::string combined() const { return out + err; }
};

// The streaming form: standard output is handed over one line at a time
// while the program runs, so a reader of a long output (the journal, a big
// log) holds only what it keeps. A line is given without its line feed (a
// last line without one is given too); a line longer than maxLine is given
// as its first maxLine bytes with `cut` set, and the rest of it is dropped.
using LineSink = std::function<void(std::string_view line, bool cut)>;

struct StreamLimits {
  std::size_t maxLine = std::size_t{1} << 20;
  // Standard error is kept for failure texts, at most this many bytes.
  std::size_t maxErr = 64 * 1024;
};

// What a streamed run leaves: everything but the standard output.
struct StreamOutput {
  int status = -1;
  bool timedOut = false;
  std::string err{};         // the first maxErr bytes of standard error
  std::size_t lines = 0;     // lines handed to the sink
  std::size_t cutLines = 0;  // of which longer than maxLine
};

// The byte form: standard output goes to a sink as it arrives and standard
// input is drawn from a source as the program reads it, so neither is ever
// held whole (a database dump in, a restore out). A sink that fails, or a
// source that fails, ends the program at once (its whole process group is
// killed): a half-fed restore must not go on as if its input had ended.
using ByteSink = std::function<Status(std::string_view chunk)>;
// Fills up to `room` bytes at `buf`; 0 is the end of the input.
using ByteSource = std::function<Result<std::size_t>(char* buf, std::size_t room)>;

struct PipeLimits {
  // Standard error is kept for failure texts, at most this many bytes.
  std::size_t maxErr = 64 * 1024;
};

// What a run of the byte form leaves.
struct PipeOutput {
  int status = -1;
  bool timedOut = false;
  std::string err{};               // the first maxErr bytes of standard error
  std::uint64_t outBytes = 0;      // handed to the sink
  std::uint64_t inBytes = 0;       // taken from the source
  std::optional<Error> ioError{};  // the sink's or the source's failure, which ended the run
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Fails only when the program cannot be started (not found, fork failure);
  // a non-zero exit status is a normal Output.
  virtual Result<Output> run(const Cmd& cmd) = 0;
  // Fails like run. The default runs the program with run and splits its
  // output, which is what a scripted runner of the tests needs.
  virtual Result<StreamOutput> stream(const Cmd& cmd, const LineSink& sink, const StreamLimits& limits = {});
  // Fails like run. A null source gives the program cmd.stdinData; a null
  // sink drops its standard output. The default reads the whole source into
  // cmd.stdinData, runs the program with run and hands its output to the
  // sink in one piece: what a scripted runner of the tests needs.
  virtual Result<PipeOutput> pipe(const Cmd& cmd, const ByteSource* source, const ByteSink* sink,
                                  const PipeLimits& limits = {});
};

// Where the bytes of standard output go as they arrive.
using ChunkSink = std::function<void(std::string_view chunk)>;

// The real runner: fork/exec with pipes.
class SystemRunner : public Runner {
 public:
  Result<Output> run(const Cmd& cmd) override;
  // The same, standard output handed to the sink as it arrives instead of
  // kept in Output::out (empty then).
  Result<Output> run(const Cmd& cmd, const ChunkSink& onOut);
  Result<StreamOutput> stream(const Cmd& cmd, const LineSink& sink, const StreamLimits& limits = {}) override;
  Result<PipeOutput> pipe(const Cmd& cmd, const ByteSource* source, const ByteSink* sink,
                          const PipeLimits& limits = {}) override;
};

// Cuts a byte stream into the lines a LineSink receives; feed it chunks as
// they arrive, then finish() once at the end.
class LineSplitter {
 public:
  LineSplitter(const LineSink& sink, std::size_t maxLine) : sink_(sink), max_(maxLine) {}
  void feed(std::string_view chunk);
  void finish();
  std::size_t lines() const { return lines_; }
  std::size_t cutLines() const { return cut_; }

 private:
  void emit(bool cut);
  const LineSink& sink_;
  std::size_t max_;
  std::string pending_{};
  bool skipping_ = false;  // inside a line already handed over cut
  std::size_t lines_ = 0, cut_ = 0;
};

// The process-wide real runner.
Runner& system();

// Looks a program up on PATH; relative entries ("", ".", "bin") are skipped,
// so a program is never taken from the current folder.
std::optional<std::string> lookPath(const std::string& name);

// "<program>: <cause>: <trimmed output>" as failures of system programs read.
std::string describeFailure(const std::string& program, const Output& out);
// The same for a streamed run, whose output is its standard error.
std::string describeFailure(const std::string& program, const StreamOutput& out);
std::string describeFailure(const std::string& program, const PipeOutput& out);

// Whether a run ended well: exit status 0, not killed at its time-out.
template <class Ran>
bool succeeded(const Ran& out) {
  return out.status == 0 && !out.timedOut;
}

// A run checked as failures of system programs read: "<program>: <cause>"
// for one that could not start, describeFailure's text for one that did not
// end well.
template <class Ran>
Status checked(const std::string& program, const Result<Ran>& ran) {
  if (!ran) return fail(wrap(ran.error(), program));
  if (!succeeded(*ran)) return fail(describeFailure(program, *ran));
  return ok();
}

// Runs the command and answers whether it started and ended well, for a
// caller with no use for why not (a check, or a reload nobody looks at).
bool passes(Runner& r, const Cmd& cmd);

}  // namespace pelmora::runner
