#include "core/runner/runner.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>
#include <unordered_map>

#include "core/fd.h"
#include "core/file.h"

extern char** environ;

namespace pelmora::runner {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Once the program itself has ended, a descendant that kept its output pipes
// open (a daemon that did not close them) could hold us forever; what it
// writes within this grace is still taken, then we stop reading.
constexpr std::chrono::milliseconds kOrphanedPipeGrace{2000};
// Without a pidfd the end of the program is noticed by looking this often.
constexpr std::chrono::milliseconds kExitCheckInterval{20};
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kStreamPipe = 1 << 20;

// A close-on-exec pipe whose ends are both above the standard descriptors,
// so the child's dup2 onto 0, 1 and 2 can never clobber one of them.
Status makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  for (int& fd : fds) {
    if (fd > 2) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    if (moved < 0) {
      ::close(fds[0] == fd ? fds[1] : fds[0]);
      return fail("pipe: " + errnoText(err));
    }
    fd = moved;
  }
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  return ok();
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The inherited environment (unless replaced) with the command's variables;
// a later NAME=value wins over an earlier one of the same name.
std::vector<std::string> buildEnv(const Cmd& cmd) {
  std::vector<std::string> all;
  if (!cmd.replaceEnv)
    for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
  all.insert(all.end(), cmd.env.begin(), cmd.env.end());

  std::vector<std::string> out;
  std::unordered_map<std::string, std::size_t> at;
  for (auto& kv : all) {
    std::string name = kv.substr(0, kv.find('='));
    auto [it, inserted] = at.try_emplace(name, out.size());
    if (inserted)
      out.push_back(std::move(kv));
    else
      out[it->second] = std::move(kv);
  }
  return out;
}

enum class ChildStep : int { Chdir = 1, Exec = 2, Setup = 3 };

struct ChildFailure {
  ChildStep step;
  int err;
};

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: stay
  int stdinFd, stdoutFd, stderrFd, reportFd;
  long maxFd;
};

[[noreturn]] void reportAndExit(int reportFd, ChildStep step, int err) {
  ChildFailure f{step, err};
  ssize_t n;
  do n = ::write(reportFd, &f, sizeof f);
  while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Between fork and exec only async-signal-safe calls: the parent may have
// other threads holding locks.
[[noreturn]] void runChild(const ChildPlan& p) {
  // Handlers and ignored signals of the parent (a server ignores SIGPIPE) are
  // not the program's to inherit.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Its own process group, so a time-out kills whatever it started too.
  ::setpgid(0, 0);

  if (::dup2(p.stdinFd, 0) < 0 || ::dup2(p.stdoutFd, 1) < 0 || ::dup2(p.stderrFd, 2) < 0)
    reportAndExit(p.reportFd, ChildStep::Setup, errno);
  if (p.cwd && ::chdir(p.cwd) != 0) reportAndExit(p.reportFd, ChildStep::Chdir, errno);

  // Nothing else the parent holds may leak into the program, also descriptors
  // opened without O_CLOEXEC. Marking instead of closing keeps the report
  // pipe usable until exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (long fd = 3; fd < p.maxFd; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);

  ::execve(p.path, p.argv, p.envp);
  reportAndExit(p.reportFd, ChildStep::Exec, errno);
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

// Has the child ended? Leaves it unreaped, so its pid (and process group id)
// cannot be taken by another process while we may still signal it.
bool childEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

int waitStatus(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return -1;
}

int pollMillis(SteadyClock::duration d) {
  if (d <= SteadyClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// Writing to a program that stopped reading raises SIGPIPE in this thread;
// it is blocked while the pipes are served and a SIGPIPE we caused is
// consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !wasPending_) {
      struct timespec zero {};
      while (::sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t pipeSet_, old_;
  bool wasPending_ = false;
  bool raised_ = false;
};

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* pathEnv = ::getenv("PATH");
  if (!pathEnv) return std::nullopt;
  std::string_view rest = pathEnv;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Only absolute folders: an empty entry, "." or "bin" would take the
    // program from wherever the process happens to stand.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace {

// Where the bytes of one output stream go as they arrive; a failure ends
// the program.
using OutSink = ByteSink;

// Starts the program and serves its pipes until it ends; its two outputs go
// to the sinks, so the returned Output carries only status and time-out.
// Standard input is cmd.stdinData, or what `source` gives when there is one.
// The first failure of a sink or of the source kills the program's process
// group and is left in *ioError.
Result<Output> execute(const Cmd& cmd, const OutSink& onOut, const OutSink& onErr,
                       const ByteSource* source = nullptr, std::optional<Error>* ioError = nullptr,
                       std::uint64_t* fed = nullptr, bool bigOut = false) {
  if (cmd.argv.empty()) return fail("run: no program given");
  std::string path = cmd.argv[0];
  if (path.find('/') == std::string::npos) {
    auto found = lookPath(path);
    if (!found) return fail("exec: " + inQuotes(path) + ": executable file not found in $PATH");
    path = *found;
  }

  // Everything the child needs is made before fork.
  std::vector<std::string> env = buildEnv(cmd);
  std::vector<char*> argvp, envp;
  argvp.reserve(cmd.argv.size() + 1);
  for (const auto& a : cmd.argv) argvp.push_back(const_cast<char*>(a.c_str()));
  argvp.push_back(nullptr);
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd inR, inW, outR, outW, errR, errW, reportR, reportW;
  const std::pair<Fd*, Fd*> pipes[] = {{&inR, &inW}, {&outR, &outW}, {&errR, &errW}, {&reportR, &reportW}};
  for (auto [r, w] : pipes) {
    if (r == &errR && cmd.discardErr) continue;
    if (auto st = makePipe(*r, *w); !st) return fail(wrap(st.error(), "start " + cmd.argv[0]));
  }
  if (cmd.discardErr) {
    // Above the standard descriptors like the pipes, for the same reason.
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null && null.get() <= 2) null = Fd(::fcntl(null.get(), F_DUPFD_CLOEXEC, 3));
    if (!null) return fail("start " + cmd.argv[0] + ": open /dev/null: " + errnoText(errno));
    errW = std::move(null);
  }

  ChildPlan plan{
      .path = path.c_str(),
      .argv = argvp.data(),
      .envp = envp.data(),
      .cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr,
      .stdinFd = inR.get(),
      .stdoutFd = outW.get(),
      .stderrFd = errW.get(),
      .reportFd = reportW.get(),
      .maxFd = std::max(::sysconf(_SC_OPEN_MAX), 1024L),
  };

  pid_t pid = ::fork();
  if (pid < 0) return fail("fork/exec " + path + ": " + errnoText(errno));
  if (pid == 0) runChild(plan);

  // Also set here: whichever of the two runs first, the group exists before
  // we could ever signal it.
  ::setpgid(pid, pid);
  inR.reset();
  outW.reset();
  errW.reset();
  reportW.reset();

  // The report pipe closes at exec; anything read from it is why the child
  // did not get there.
  ChildFailure failure{};
  ssize_t got;
  do got = ::read(reportR.get(), &failure, sizeof failure);
  while (got < 0 && errno == EINTR);
  reportR.reset();
  if (got == static_cast<ssize_t>(sizeof failure)) {
    waitStatus(pid);
    switch (failure.step) {
      case ChildStep::Chdir: return fail("chdir " + *cmd.cwd + ": " + errnoText(failure.err));
      case ChildStep::Exec: return fail("fork/exec " + path + ": " + errnoText(failure.err));
      case ChildStep::Setup: break;
    }
    return fail("start " + path + ": " + errnoText(failure.err));
  }

  Output result;
  const bool hasDeadline = cmd.timeout.count() > 0;
  const auto deadline = SteadyClock::now() + cmd.timeout;
  Fd pidfd(pidfdOpen(pid));
  bool ended = false;
  SteadyClock::time_point graceEnd{};
  std::size_t outLeft = cmd.maxOut;
  // A streamed input or output goes through a larger pipe (best effort, up
  // to the system's limit for unprivileged pipes): the program and we then
  // each run ahead of the other instead of taking turns every 64 KiB.
  if (source && inW.valid()) ::fcntl(inW.get(), F_SETPIPE_SZ, kStreamPipe);
  if (bigOut && outR.valid()) ::fcntl(outR.get(), F_SETPIPE_SZ, kStreamPipe);

  // What is still to be written to standard input: the rest of stdinData,
  // or of the last piece the source gave.
  std::string_view pending = cmd.stdinData;
  std::string piece;
  if (source) piece.resize(kChunk);
  bool sourceEnded = source == nullptr;
  if (pending.empty() && sourceEnded) inW.reset();
  auto stopFor = [&](Error e) {
    if (ioError && !*ioError) *ioError = std::move(e);
    ::kill(-pid, SIGKILL);
    inW.reset();
  };
  for (Fd* fd : {&inW, &outR, &errR})
    if (fd->valid()) setNonBlocking(fd->get());

  {
    SigpipeGuard sigpipe;
    char buf[kChunk];
    for (;;) {
      auto now = SteadyClock::now();
      if (hasDeadline && !result.timedOut && now >= deadline) {
        ::kill(-pid, SIGKILL);
        result.timedOut = true;
        inW.reset();
      }
      if (!ended && childEnded(pid)) {
        ended = true;
        graceEnd = now + kOrphanedPipeGrace;
        inW.reset();
        pidfd.reset();
      }
      if (ended && ((!outR.valid() && !errR.valid()) || now >= graceEnd)) break;

      int timeoutMs = -1;
      auto limit = [&](SteadyClock::duration d) {
        int ms = pollMillis(d);
        timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
      };
      if (hasDeadline && !result.timedOut) limit(deadline - now);
      if (ended) limit(graceEnd - now);
      if (!ended && !pidfd.valid()) limit(kExitCheckInterval);

      pollfd fds[4];
      nfds_t n = 0;
      auto watch = [&](const Fd& fd, short events) {
        if (!fd.valid()) return -1;
        fds[n] = {fd.get(), events, 0};
        return static_cast<int>(n++);
      };
      const int inIdx = watch(inW, POLLOUT);
      const int outIdx = watch(outR, POLLIN);
      const int errIdx = watch(errR, POLLIN);
      if (!ended) watch(pidfd, POLLIN);

      int ready = ::poll(fds, n, timeoutMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        // Nothing sensible left to wait on: end the program rather than spin.
        ::kill(-pid, SIGKILL);
        break;
      }

      if (inIdx >= 0 && fds[inIdx].revents && pending.empty() && !sourceEnded) {
        Result<std::size_t> got = (*source)(piece.data(), piece.size());
        if (!got)
          stopFor(std::move(got.error()));
        else if (*got == 0)
          sourceEnded = true;
        else
          pending = std::string_view(piece.data(), std::min(*got, piece.size()));
        if (fed && got) *fed += *got;
        if (inW.valid() && pending.empty()) inW.reset();
      }
      if (inIdx >= 0 && inW.valid() && fds[inIdx].revents) {
        std::size_t len = std::min(kChunk, pending.size());
        ssize_t w = ::write(inW.get(), pending.data(), len);
        if (w > 0) {
          pending.remove_prefix(static_cast<std::size_t>(w));
          if (pending.empty() && sourceEnded) inW.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          // The program stopped reading its input; like any reader that
          // closes early, that is its own business.
          if (errno == EPIPE) sigpipe.raised();
          inW.reset();
        }
      }
      const std::tuple<int, Fd*, const OutSink*> readers[] = {{outIdx, &outR, &onOut}, {errIdx, &errR, &onErr}};
      for (auto [idx, fd, sink] : readers) {
        if (idx < 0 || !fds[idx].revents) continue;
        // Never more than the cap leaves, so the kept bytes end exactly there.
        std::size_t want = sizeof buf;
        if (fd == &outR && cmd.maxOut > 0) want = std::min(want, outLeft);
        ssize_t r = ::read(fd->get(), buf, want);
        if (r > 0) {
          if (auto st = (*sink)(std::string_view(buf, static_cast<std::size_t>(r))); !st) {
            stopFor(std::move(st.error()));
            fd->reset();
          } else if (fd == &outR && cmd.maxOut > 0 && (outLeft -= static_cast<std::size_t>(r)) == 0) {
            fd->reset();
          }
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          fd->reset();
        }
      }
    }
  }
  inW.reset();
  outR.reset();
  errR.reset();

  result.status = waitStatus(pid);
  return result;
}

// Keeps the first `cap` bytes of what it is given.
OutSink capped(std::string& into, std::size_t cap) {
  return [&into, cap](std::string_view chunk) -> Status {
    if (into.size() < cap) into.append(chunk.substr(0, cap - into.size()));
    return ok();
  };
}

OutSink appending(std::string& into) {
  return [&into](std::string_view chunk) -> Status {
    into.append(chunk);
    return ok();
  };
}

}  // namespace

Result<Output> SystemRunner::run(const Cmd& cmd) {
  std::string out, err;
  auto result = execute(cmd, appending(out), appending(err));
  if (!result) return result;
  result->out = std::move(out);
  result->err = std::move(err);
  return result;
}

Result<Output> SystemRunner::run(const Cmd& cmd, const ChunkSink& onOut) {
  std::string err;
  auto each = [&onOut](std::string_view c) -> Status {
    onOut(c);
    return ok();
  };
  auto result = execute(cmd, each, appending(err));
  if (result) result->err = std::move(err);
  return result;
}

Result<StreamOutput> SystemRunner::stream(const Cmd& cmd, const LineSink& sink, const StreamLimits& limits) {
  LineSplitter lines(sink, limits.maxLine);
  StreamOutput res;
  auto ran = execute(
      cmd,
      [&](std::string_view c) -> Status {
        lines.feed(c);
        return ok();
      },
      capped(res.err, limits.maxErr));
  if (!ran) return fail(std::move(ran.error()));
  lines.finish();
  res.status = ran->status;
  res.timedOut = ran->timedOut;
  res.lines = lines.lines();
  res.cutLines = lines.cutLines();
  return res;
}

Result<PipeOutput> SystemRunner::pipe(const Cmd& cmd, const ByteSource* source, const ByteSink* sink,
                                      const PipeLimits& limits) {
  PipeOutput res;
  auto counted = [&](std::string_view c) -> Status {
    res.outBytes += c.size();
    return sink && *sink ? (*sink)(c) : ok();
  };
  auto ran = execute(cmd, counted, capped(res.err, limits.maxErr), source, &res.ioError, &res.inBytes,
                     sink && *sink);
  if (!ran) return fail(std::move(ran.error()));
  res.status = ran->status;
  res.timedOut = ran->timedOut;
  if (!source) res.inBytes = cmd.stdinData.size();
  return res;
}

Result<PipeOutput> Runner::pipe(const Cmd& cmd, const ByteSource* source, const ByteSink* sink,
                                const PipeLimits& limits) {
  Cmd whole = cmd;
  PipeOutput res;
  if (source) {
    whole.stdinData.clear();
    std::string buf(kChunk, '\0');
    for (;;) {
      Result<std::size_t> got = (*source)(buf.data(), buf.size());
      if (!got) {
        // The program never starts on half an input.
        res.ioError = std::move(got.error());
        return res;
      }
      if (*got == 0) break;
      whole.stdinData.append(buf.data(), std::min(*got, buf.size()));
    }
  }
  res.inBytes = whole.stdinData.size();
  auto ran = run(whole);
  if (!ran) return fail(std::move(ran.error()));
  res.status = ran->status;
  res.timedOut = ran->timedOut;
  res.err = ran->err.substr(0, limits.maxErr);
  res.outBytes = ran->out.size();
  if (sink && *sink && !ran->out.empty())
    if (auto st = (*sink)(ran->out); !st) res.ioError = std::move(st.error());
  return res;
}

Result<StreamOutput> Runner::stream(const Cmd& cmd, const LineSink& sink, const StreamLimits& limits) {
  auto ran = run(cmd);
  if (!ran) return fail(std::move(ran.error()));
  LineSplitter lines(sink, limits.maxLine);
  lines.feed(ran->out);
  lines.finish();
  StreamOutput res;
  res.status = ran->status;
  res.timedOut = ran->timedOut;
  res.err = ran->err.substr(0, limits.maxErr);
  res.lines = lines.lines();
  res.cutLines = lines.cutLines();
  return res;
}

void LineSplitter::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    const std::string_view part = chunk.substr(0, nl);
    if (!skipping_) {
      // Only up to one byte past the limit is held, to know the line was longer.
      const std::size_t room = max_ + 1 - std::min(pending_.size(), max_ + 1);
      pending_.append(part.substr(0, room));
      if (pending_.size() > max_) {
        pending_.resize(max_);
        ++cut_;
        emit(true);
        skipping_ = true;
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_) emit(false);
    skipping_ = false;
    chunk.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish() {
  if (!skipping_ && !pending_.empty()) emit(false);
  skipping_ = false;
}

void LineSplitter::emit(bool cut) {
  ++lines_;
  if (sink_) sink_(pending_, cut);
  pending_.clear();
}

Runner& system() {
  static SystemRunner runner;
  return runner;
}

namespace {

// A run whose only kept output is its standard error.
template <class RunOutput>
std::string describeErrOnly(const std::string& program, const RunOutput& out) {
  Output o;
  o.status = out.status;
  o.timedOut = out.timedOut;
  o.err = out.err;
  return describeFailure(program, o);
}

}  // namespace

std::string describeFailure(const std::string& program, const StreamOutput& out) {
  return describeErrOnly(program, out);
}

std::string describeFailure(const std::string& program, const PipeOutput& out) {
  return describeErrOnly(program, out);
}

bool passes(Runner& r, const Cmd& cmd) {
  auto out = r.run(cmd);
  return out && succeeded(*out);
}

std::string describeFailure(const std::string& program, const Output& out) {
  std::string text = program;
  if (out.timedOut)
    text += ": signal: killed";
  else if (out.status < 0)
    text += ": killed by a signal";
  else if (out.status > 0)
    text += ": exit status " + std::to_string(out.status);
  std::string combined = out.combined();
  std::string_view trimmed = trimSpace(combined);
  if (!trimmed.empty()) {
    text += ": ";
    text += trimmed;
  }
  return text;
}

}  // namespace pelmora::runner
