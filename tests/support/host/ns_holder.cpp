/*
 * Keeps two background programs for a test: a socat bridge from a Unix socket to the test's
 * database, and an unshare whose child holds the namespaces. start() makes the scratch folder,
 * waits for the bridge's socket, then starts the holder and waits for its ready file before it
 * reads the pid that inside() enters by. A start() that fails returns the reason and leaves what
 * it made so far to stop(), which the destructor also calls.
 */
#include "support/host/ns_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/require.h"

extern char** environ;

namespace pelmora::support {

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& p) {
  // A missing file reads as an empty string, so a missing pid file ends as "gave no pid".
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// A program running in the background until the object ends (SIGKILL),
// its standard output and error appended to a log file.
class NsHolder::Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const std::string& log);
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned();
  bool running() const;
  // Waits a while for the program to end by itself and reaps it.
  void awaitExit();

 private:
  // -1 when the start failed or awaitExit() has reaped the program: nothing is left to signal or
  // wait for.
  pid_t pid_ = -1;
};

namespace {

// A template because Spawned is private to NsHolder and can't be named here. Gives up after 3000
// pauses of 10 ms, about 30 s, or once the program has ended.
template <class Proc>
bool waitFor(const std::string& path, const Proc& proc) {
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(path)) return true;
    if (!proc.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

NsHolder::Spawned::Spawned(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in order: 2 is copied from 1 only after 1 is the log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

NsHolder::Spawned::~Spawned() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// pid_ is tested first because waitpid(-1) would ask about any child of the test process.
bool NsHolder::Spawned::running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

void NsHolder::Spawned::awaitExit() {
  for (int i = 0; i < 500 && pid_ > 0; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Defined here, where Spawned is complete, as the unique_ptr members need.
NsHolder::NsHolder() = default;
NsHolder::~NsHolder() { stop(); }

std::string NsHolder::unavailable() {
  if (::geteuid() != 0) return "needs root (namespaces and mounts)";
  for (const char* p : {"unshare", "nsenter", "socat", "ip"})
    if (!testsupport::haveTool(p)) return std::string(p) + " is missing";
  if (!fs::is_directory("/tarnvale/pelmora/config"))
    return "/tarnvale/pelmora/config is missing (the namespace puts the test's pelmora.conf there)";
  return "";
}

std::string NsHolder::start(const NsOptions& opts) {
  char tmpl[] = "/tmp/pelmora-ns.XXXXXX";
  if (!::mkdtemp(tmpl)) return "mkdtemp failed";
  dir_ = tmpl;
  std::ofstream(dir_ + "/pelmora.conf") << opts.conf;

  bridge_ = std::make_unique<Spawned>(
      std::vector<std::string>{"socat", "UNIX-LISTEN:" + dir_ + "/db.sock,fork,mode=600",
                               "TCP:" + opts.db.host + ":" + std::to_string(opts.db.port)},
      dir_ + "/bridge.log");
  if (!waitFor(dir_ + "/db.sock", *bridge_)) return "the database bridge did not start: " + readFile(dir_ + "/bridge.log");

  // --pid only applies to children, hence --fork; --kill-child takes the holder down if unshare
  // dies, and private propagation keeps its mounts off the host. The holder gets dir_ first, then
  // the tmpfs entries, then one --setup= per program.
  std::vector<std::string> argv = {"unshare", "--mount", "--net", "--pid", "--fork", "--kill-child",
                                   "--propagation", "private", "--",
                                   std::string(PELMORA_SOURCE_DIR) + "/tests/support/host/ns-holder", dir_};
  argv.insert(argv.end(), opts.tmpfs.begin(), opts.tmpfs.end());
  for (const auto& s : opts.setup) argv.push_back("--setup=" + s);
  holder_ = std::make_unique<Spawned>(argv, dir_ + "/holder.log");
  if (!waitFor(dir_ + "/ready", *holder_)) return "the namespace did not get ready: " + readFile(dir_ + "/holder.log");
  pid_ = readFile(dir_ + "/pid");
  while (!pid_.empty() && pid_.back() == '\n') pid_.pop_back();
  return pid_.empty() ? "the namespace gave no pid" : "";
}

void NsHolder::stop() {
  // The namespace's first process: when it ends, everything in the
  // namespace ends with it, and unshare (its parent) returns.
  if (!pid_.empty()) ::kill(static_cast<pid_t>(std::stol(pid_)), SIGKILL);
  // Waits up to about 5 s (500 pauses of 10 ms) for unshare to return; the reset below kills it if
  // it has not. The folder goes last, after the programs that use it.
  if (holder_) holder_->awaitExit();
  holder_.reset();
  bridge_.reset();
  pid_.clear();
  if (!dir_.empty()) fs::remove_all(dir_);
  dir_.clear();
}

ProcessResult NsHolder::inside(const std::vector<std::string>& cmd, const std::string& input,
                               const std::vector<std::string>& env) const {
  // The "--" keeps nsenter from taking the command's own options as its own.
  std::vector<std::string> args = {"-t", pid_, "-m", "-n", "-p", "--"};
  args.insert(args.end(), cmd.begin(), cmd.end());
  ProcessOptions opts;
  opts.stdinData = input;
  opts.env = env;
  // A sanitized command on a loaded machine can take minutes over a large
  // answer (a 32 MiB dump exported as base64); a hung one still ends.
  opts.timeout = std::chrono::seconds(600);
  return runProcess("nsenter", args, opts);
}

}  // namespace pelmora::support
