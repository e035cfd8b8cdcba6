/*
 * Runs clamd as a child process with its own folder for config, signatures and logs. Starting
 * writes that folder, spawns the program and then polls the socket until it answers, the child
 * ends or the time runs out. Stopping and killing share one path that sends a signal and collects
 * the child; a positive pid_ marks a child still to be collected. The folder outlives the process
 * until the destructor, so the log can be read after a stop. The mount namespace has to be set up
 * before the start, because the child inherits it.
 */
#include "support/host/clamd.h"

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace pelmora::support {

namespace {

namespace fs = std::filesystem;

constexpr const char* kClamd = "/usr/sbin/clamd";

// Reads errno, so call it straight after the failing step, before another call can change it.
std::string err(const std::string& step) { return step + ": " + std::strerror(errno); }

std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from giving a negative index. The text "pe" becomes
  // "7065".
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One PING over the socket; true on "PONG".
bool pong(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed struct supplies the terminator.
  // On Linux that leaves 107 bytes for the path.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // Bounds the wait for a reply, so a clamd that accepts but stays silent cannot block the polling
  // in start().
  struct timeval tv {2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  // Six bytes are the five characters and their closing NUL: the z prefix tells clamd that
  // commands end in NUL. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
  // would end the test.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, "zPING", 6, MSG_NOSIGNAL) == 6) {
    char buf[16] = {};
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ok = n >= 4 && std::string_view(buf, 4) == "PONG";
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string clamdMissing() {
  if (::geteuid() != 0) return "needs root";
  if (::access(kClamd, X_OK) != 0) return "clamd (scripts/deps: clamav-daemon)";
  return "";
}

Clamd::~Clamd() {
  // Must come before the removal, as a running clamd still writes to the folder.
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string Clamd::start(const ClamdConfig& cfg) {
  if (auto m = clamdMissing(); !m.empty()) return m;
  if (pid_ > 0) return "clamd already started";
  char tmpl[] = "/tmp/pelmora-clamd-XXXXXX";
  if (!::mkdtemp(tmpl)) return err("mkdtemp");
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  socket_ = cfg.socket.empty() ? dir_ + "/clamd.ctl" : cfg.socket;
  fs::create_directories(dir_ + "/db");
  fs::create_directories(dir_ + "/tmp");
  // An .ndb line: name, any target type, anywhere in the file, the bytes.
  std::ofstream(dir_ + "/db/pelmora-test.ndb") << "Pelmora.Test.Marker:0:*:" << hex(kClamdMarker) << "\n";
  std::ofstream conf(dir_ + "/clamd.conf");
  // Foreground keeps clamd as the direct child, so pid_ stays the process to signal and wait for.
  // FixStaleSocket lets it start over a socket file left by kill(). The file and scan limits
  // follow the stream limit, so they are not lower than what a stream may carry.
  conf << "Foreground yes\n"
       << "LocalSocket " << socket_ << "\n"
       << "LocalSocketMode " << cfg.socketMode << "\n"
       << "FixStaleSocket yes\n"
       << "DatabaseDirectory " << dir_ << "/db\n"
       << "TemporaryDirectory " << dir_ << "/tmp\n"
       << "LogFile " << dir_ << "/clamd.log\n"
       << "LogTime yes\n"
       << "StreamMaxLength " << cfg.streamMaxLength << "\n"
       << "MaxFileSize " << cfg.streamMaxLength << "\n"
       << "MaxScanSize " << cfg.streamMaxLength << "\n"
       << "SelfCheck 0\n";
  // Flushes the config to disk before clamd is spawned to read it.
  conf.close();

  const std::string confPath = dir_ + "/clamd.conf";
  const std::string out = dir_ + "/clamd.out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in order, so stderr joins the output file only once stdout has been opened on
  // it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string arg = "--config-file=" + confPath;
  char* argv[] = {const_cast<char*>(kClamd), arg.data(), nullptr};
  int rc = ::posix_spawn(&pid_, kClamd, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // Without a child pid_ must be -1, or reap() could signal a number that is not ours.
    // posix_spawn returns its error code, which err() expects in errno.
    pid_ = -1;
    errno = rc;
    return err("start clamd");
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (pong(socket_)) return "";
    int status = 0;
    // Ends the wait early when clamd exits, for instance over a bad config. This call has
    // collected the child, so pid_ is cleared before its number can be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "clamd ended at start-up:\n" + log();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ends the process but keeps the folder, which log() reads next.
  stop();
  return "clamd did not answer on " + socket_ + " within 30 s:\n" + log();
}

void Clamd::reap(int sig) {
  // Also makes a second stop harmless. A pid of 0 or -1 passed to kill would signal a whole group
  // of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Zero means still running. After 10 s SIGKILL follows, which cannot be ignored, so the wait
  // after it may block.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void Clamd::stop() { reap(SIGTERM); }
void Clamd::kill() { reap(SIGKILL); }

std::string Clamd::log() const {
  std::string text;
  // clamd.out comes first, as it holds what clamd printed before its log file was open. A file
  // that does not exist adds nothing.
  for (const char* f : {"/clamd.out", "/clamd.log"}) {
    std::ifstream in(dir_ + f);
    std::stringstream ss;
    ss << in.rdbuf();
    text += ss.str();
  }
  return text;
}

std::string privateRunClamav() {
  if (::geteuid() != 0) return "needs root";
  std::error_code ec;
  fs::create_directories("/run/clamav", ec);
  if (ec) return "mkdir /run/clamav: " + ec.message();
  if (::unshare(CLONE_NEWNS) != 0) return err("unshare");
  // A new namespace can still share mount events with the machine. Making the whole tree private
  // first keeps the tmpfs below from appearing there.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return err("make / private");
  if (::mount("tmpfs", "/run/clamav", "tmpfs", 0, "mode=0755") != 0) return err("mount tmpfs on /run/clamav");
  return "";
}

}  // namespace pelmora::support
