/*
 * Starts a systemd-journald on replaced /dev, /run and log folders and feeds it entries through
 * logger. start() detaches the process's mounts, builds a new /dev in a scratch folder, covers
 * journald's folders with tmpfs, then spawns the daemon and waits for its sockets. The first step
 * that returns an error text ends the start. pid_ and scratch_ tell stop() what is left to undo;
 * the mounts stay with the namespace.
 */
#include "support/host/journal.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/process.h"

extern char** environ;

namespace pelmora::support {

namespace {

namespace fs = std::filesystem;

std::string err(const std::string& step) { return step + ": " + std::strerror(errno); }

std::string tmpfsOver(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) return err("mount tmpfs on " + dir);
  return "";
}

std::string bindMount(const std::string& from, const std::string& to, bool recursive) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr) != 0)
    return err("bind " + from);
  return "";
}

// A /dev of the usual nodes, the pts and the fd links, plus /dev/log.
std::string privateDev(const std::string& scratch) {
  // Built beside the real /dev and moved over it last, because the binds below take their sources
  // from the real one.
  const std::string dev = scratch + "/dev";
  if (auto e = tmpfsOver(dev); !e.empty()) return e;
  for (const char* n : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string node = dev + "/" + n;
    // A bind needs an existing target, so an empty file is made for each node to cover.
    int fd = ::open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return err("create " + node);
    ::close(fd);
    if (auto e = bindMount(std::string("/dev/") + n, node, false); !e.empty()) return e;
  }
  for (const char* d : {"pts", "shm"}) ::mkdir((dev + "/" + d).c_str(), 0755);
  if (auto e = bindMount("/dev/pts", dev + "/pts", true); !e.empty()) return e;
  const std::pair<const char*, const char*> links[] = {{"fd", "/proc/self/fd"},
                                                       {"stdin", "/proc/self/fd/0"},
                                                       {"stdout", "/proc/self/fd/1"},
                                                       {"stderr", "/proc/self/fd/2"},
                                                       {"log", "/run/systemd/journal/dev-log"}};
  for (auto [name, target] : links)
    if (::symlink(target, (dev + "/" + name).c_str()) != 0) return err(std::string("link /dev/") + name);
  if (::mount(dev.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) return err("move the private /dev");
  return "";
}

}  // namespace

std::string PrivateJournal::start() {
  // The checks come before unshare, so a refusal here leaves the process in the namespace it had.
  if (::geteuid() != 0) return "needs root";
  if (::access("/lib/systemd/systemd-journald", X_OK) != 0) return "systemd-journald (scripts/deps: systemd)";
  if (::access("/usr/bin/journalctl", X_OK) != 0) return "journalctl (scripts/deps: systemd)";
  if (::unshare(CLONE_NEWNS) != 0) return err("unshare");
  // Keeps the mounts below from propagating to the machine; the MS_MOVE in privateDev would also
  // be refused under a shared parent mount.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return err("make / private");
  char tmpl[] = "/tmp/pelmora-journal-XXXXXX";
  if (!::mkdtemp(tmpl)) return err("mkdtemp");
  scratch_ = tmpl;
  if (auto e = privateDev(scratch_); !e.empty()) return e;
  for (const char* d : {"/run/systemd", "/run/log", "/var/log/journal"})
    if (auto e = tmpfsOver(d); !e.empty()) return e;
  // A test writes many entries from one process at once: journald's rate
  // limit would drop some of them.
  const std::string conf = scratch_ + "/journald.conf";
  {
    int fd = ::open(conf.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return err("create " + conf);
    const std::string text = "[Journal]\nStorage=volatile\nRateLimitIntervalSec=0\nRateLimitBurst=0\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) return err("write " + conf);
  }
  // journald reads its settings from this path, so the file is bound over it; the target has to
  // exist for that.
  const char* target = "/etc/systemd/journald.conf";
  if (::access(target, F_OK) == 0)
    if (auto e = bindMount(conf, target, false); !e.empty()) return e;

  char* const argv[] = {const_cast<char*>("/lib/systemd/systemd-journald"), nullptr};
  if (int rc = ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ); rc != 0) {
    // posix_spawn returns its error instead of setting errno, which err() reads; pid_ goes back to
    // -1 so that stop() signals nothing.
    pid_ = -1;
    errno = rc;
    return err("start systemd-journald");
  }
  // 500 tries 10 ms apart, about 5 s. The second socket is the one /dev/log leads to. On a timeout
  // pid_ stays set, so stop() still ends the daemon.
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (::stat("/run/systemd/journal/socket", &st) == 0 && ::stat("/run/systemd/journal/dev-log", &st) == 0) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "systemd-journald made no socket";
}

// Never a recursive removal: a start that failed half way may leave the
// machine's /dev nodes bound beneath the scratch folder.
void PrivateJournal::removeScratch() {
  // After a full start the tmpfs has moved away from scratch/dev, leaving an empty folder for
  // rmdir; a folder that is not empty or still has a mount on it is refused and stays.
  if (scratch_.empty()) return;
  ::unlink((scratch_ + "/journald.conf").c_str());
  ::rmdir((scratch_ + "/dev").c_str());
  ::rmdir(scratch_.c_str());
  scratch_.clear();
}

void PrivateJournal::stop() {
  if (pid_ <= 0) {
    removeScratch();
    return;
  }
  ::kill(pid_, SIGTERM);
  int st = 0;
  for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // If the loop already reaped the child, this call gives -1 and no SIGKILL is sent; 0 means that
  // it still runs after about 5 s.
  if (::waitpid(pid_, &st, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  pid_ = -1;
  removeScratch();
}

std::string PrivateJournal::log(unsigned uid, const std::vector<std::string>& loggerArgs, const std::string& input) {
  std::vector<std::string> args;
  std::string program = "logger";
  // For uid 1000 this runs setpriv --reuid=1000 --regid=1000 --clear-groups logger, followed by
  // the caller's arguments: the group id takes the uid's number.
  if (uid != 0) {
    program = "setpriv";
    const std::string id = std::to_string(uid);
    args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "logger"};
  }
  args.insert(args.end(), loggerArgs.begin(), loggerArgs.end());
  ProcessOptions o;
  o.stdinData = input;
  auto r = runProcess(program, args, o);
  if (r.status != 0) return program + " failed (" + std::to_string(r.status) + "): " + r.startError + r.err;
  return "";
}

}  // namespace pelmora::support
