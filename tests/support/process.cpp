/*
 * Starts a child with fork and execve, feeds its standard input and gathers both outputs through
 * pipes. A fourth pipe tells the parent whether the exec worked. One poll loop then serves the
 * open pipes until both outputs end or the timeout path gives up, and only after that is the child
 * reaped and its exit status or signal recorded. SIGPIPE is ignored for the whole process during
 * the loop and put back afterwards.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace pelmora::support {

namespace {

// Needed because execve does not search PATH. It uses this process's PATH, even if opts.env sets
// another, and skips empty or relative folders: "/a:b:/c" tries only /a and /c. A name not found
// is returned as it is.
std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string cand = dir + "/" + program;
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
    start = end + 1;
  }
  return program;
}

std::vector<std::string> buildEnv(const ProcessOptions& opts) {
  std::vector<std::string> env;
  if (!opts.replaceEnv)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const std::string& kv : opts.env) {
    const std::string name = kv.substr(0, kv.find('='));
    // Drops the older entry so a name appears once and the last one wins: "A=1" then "A=2" leaves
    // "A=2".
    std::erase_if(env, [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
    env.push_back(kv);
  }
  return env;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  ProcessResult res;
  const std::string exe = resolve(program);
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once the strings are all in place, since a growing vector could move
  // them. All of this is built before the fork, leaving the child only system calls to make.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2], status[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(status, O_CLOEXEC) != 0) {
    res.startError = std::string("pipe: ") + std::strerror(errno);
    return res;
  }
  const char* cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
  const pid_t pid = ::fork();
  if (pid < 0) {
    res.startError = std::string("fork: ") + std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], status[0], status[1]}) ::close(fd);
    return res;
  }
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Happens before the exec, so a relative program path with a "/" is looked up from cwd.
    if (cwd && ::chdir(cwd) != 0) {
      const int e = errno;
      (void)!::write(status[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    const int e = errno;
    (void)!::write(status[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(status[1]);
  int childErrno = 0;
  // Blocks until the exec is decided: success closes the close-on-exec write end and gives 0
  // bytes, failure delivers an errno. The parent's own write end must be closed by now, or the
  // read would not end. After a failure the code below still runs and reaps the child, with status
  // 127.
  if (::read(status[0], &childErrno, sizeof childErrno) == static_cast<ssize_t>(sizeof childErrno))
    res.startError = exe + ": " + std::strerror(childErrno);
  ::close(status[0]);

  // Writing to a child that already left must not kill the test.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);

  int inFd = in[1], outFd = out[0], errFd = err[0];
  size_t written = 0;
  // With no input the child sees end of file at once.
  if (opts.stdinData.empty()) closeFd(inFd);
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  char buf[65536];
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    int wait = -1;
    if (res.timedOut) {
      wait = 2000;  // a grandchild may still hold the pipes open
    } else if (opts.timeout.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    const int r = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (r < 0 && errno == EINTR) continue;
    // The first expiry kills the child and goes round again to collect output already in the
    // pipes; the next one, after 2 s of silence, ends the loop.
    if (r == 0) {
      if (res.timedOut) break;
      ::kill(pid, SIGKILL);
      res.timedOut = true;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // A pipe closed at the other end may report only POLLHUP or POLLERR, so any event leads to
      // the read or write that tells what happened.
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        const ssize_t w =
            ::write(inFd, opts.stdinData.data() + written, opts.stdinData.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A child that no longer reads gives EPIPE: the rest of the input is dropped, but its
        // output is still collected.
        if (w < 0 && errno != EINTR && errno != EAGAIN) closeFd(inFd);
        if (written == opts.stdinData.size()) closeFd(inFd);
        continue;
      }
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == outFd ? res.out : res.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fds[i].fd == outFd) {
          closeFd(outFd);
        } else {
          closeFd(errFd);
        }
      }
    }
  }
  closeFd(inFd);
  ::sigaction(SIGPIPE, &old, nullptr);

  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives status 3 and signal 0; a child killed at the timeout keeps status -1 and
  // gets signal 9.
  if (WIFEXITED(ws)) res.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) res.signal = WTERMSIG(ws);
  return res;
}

ProcessResult runPelmora(const std::vector<std::string>& args, const ProcessOptions& opts) {
  return runProcess(PELMORA_BIN, args, opts);
}

}  // namespace pelmora::support
