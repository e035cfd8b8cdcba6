/*
 * Runs programs in the background and talks HTTP to them through curl. spawn sends a child's
 * output to two files in a new folder, running() collects its end, and wait and stop are loops
 * over running(). startGateway joins spawn with portAnswers to wait for a listening daemon. curl
 * is separate: it turns an HttpCall into arguments and gives the output to parseCurlReply.
 */
#include "support/gateway/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/file.h"
#include "core/text/ascii.h"
#include "support/process.h"

extern char** environ;

namespace pelmora::support {

namespace {

// A file that can't be read gives an empty string, the same as one with nothing in it.
std::string slurp(const std::string& path) { return readWholeFile(path).value_or(""); }

}  // namespace

std::unique_ptr<Background> Background::spawn(const std::string& program, const std::vector<std::string>& args,
                                               const std::vector<std::string>& env, std::string* why) {
  std::unique_ptr<Background> b(new Background());
  char tmpl[] = "/tmp/pelmora-bg-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    if (why) *why = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  // From here on every early return destroys b, whose destructor removes the folder; pid_ is still
  // -1, so nothing is signalled.
  b->dir_ = tmpl;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string outPath = b->dir_ + "/out", errPath = b->dir_ + "/err";
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of argvStore, so it must not grow or change between here
  // and the spawn. envStore below is under the same rule.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
  for (const std::string& kv : env) envStore.push_back(kv);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data())
               : ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    if (why) *why = "spawn " + program + ": " + std::strerror(rc);
    return nullptr;
  }
  b->pid_ = pid;
  return b;
}

Background::~Background() {
  // running() comes first because a child already reaped has given up its pid, and a signal could
  // then hit a stranger. The waitpid after SIGKILL blocks until the child is gone, so no zombie
  // stays.
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool Background::running() {
  // A child can be reaped only once, so its end is remembered here and the raw status kept for
  // wait(). waitpid with WNOHANG gives 0 while the child lives.
  if (ended_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    ended_ = true;
    status_ = st;
    return false;
  }
  return r == 0;
}

std::optional<int> Background::wait(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // The child is looked at before the clock, so a wait of 0 ms still returns the status of one
  // that has already ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

std::optional<int> Background::stop(int sig, std::chrono::milliseconds wait) {
  // After a timeout the child is left running; a later stop may send another signal, and the
  // destructor kills it at last.
  if (running()) ::kill(pid_, sig);
  return this->wait(wait);
}

// Both files can be read while the child runs, giving what it has written so far. They go away
// with the object.
std::string Background::out() const { return slurp(dir_ + "/out"); }
std::string Background::err() const { return slurp(dir_ + "/err"); }

bool portAnswers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::unique_ptr<Background> startGateway(uint16_t port, std::string* why) {
  auto g = Background::spawn(PELMORA_BIN, {"gateway", "serve"}, {}, why);
  if (!g) return nullptr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // Checked before the port, so a daemon seen to have ended isn't reported as up when another
    // process answers there. The output goes into why before g is destroyed, which deletes the
    // files.
    if (!g->running()) {
      if (why) *why = "gateway serve ended at once: " + g->out() + g->err();
      return nullptr;
    }
    if (portAnswers(port)) return g;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (why) *why = "gateway serve did not listen on " + std::to_string(port) + " within 20 s: " + g->err();
  return nullptr;
}

HttpReply parseCurlReply(std::string_view rest) {
  HttpReply out;
  // Interim answers (100 Continue) come first; the last head is the answer.
  while (true) {
    size_t end = rest.find("\r\n\r\n");
    // Without a complete head, as when curl could not connect, the reply keeps status 0.
    if (end == std::string_view::npos) return out;
    std::string_view head = rest.substr(0, end);
    rest.remove_prefix(end + 4);
    std::istringstream lines{std::string(head)};
    std::string line;
    std::getline(lines, line);
    int status = 0;
    // "HTTP/1.1 201 Created" or, over HTTP/2, "HTTP/2 201".
    if (size_t sp = line.find(' '); sp != std::string::npos) status = std::atoi(line.c_str() + sp + 1);
    // For "HTTP/1.1 100 Continue", a blank line, "HTTP/1.1 201 Created", a blank line and "hi",
    // the first pass stops here with 100 and the second gives status 201 and body "hi".
    if (status >= 100 && status < 200) continue;
    out.status = status;
    while (std::getline(lines, line)) {
      // The last header line has no "\r", since the search for the blank line cut it off.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Only the first colon splits, so "Host: a:8080" gives the value "a:8080". A name that comes
      // twice keeps its last value.
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.headers[text::lowerASCII(line.substr(0, colon))] = value;
    }
    out.body = std::string(rest);
    return out;
  }
}

HttpReply curl(const HttpCall& c) {
  // -i puts the heads in the output, which parseCurlReply needs; --globoff makes curl take
  // brackets and braces in the URL literally.
  std::vector<std::string> args = {"-sk", "-i", "--globoff", "-X", c.method};
  ProcessOptions opts;
  if (!c.user.empty()) {
    // The credentials never appear in the argument list.
    args.insert(args.end(), {"-K", "-"});
    opts.stdinData = "user = \"" + c.user + ":" + c.password + "\"\n";
  }
  for (const std::string& h : c.headers) args.insert(args.end(), {"-H", h});
  if (!c.uploadFile.empty()) args.insert(args.end(), {"-T", c.uploadFile});
  if (!c.dataFile.empty()) args.insert(args.end(), {"--data-binary", "@" + c.dataFile});
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  args.push_back(c.url);
  ProcessResult r = runProcess("curl", args, opts);
  HttpReply out = parseCurlReply(r.out);
  // The exit status isn't passed on. As -s also silences curl's own messages, a failed request may
  // show only as status 0 unless extra holds -S.
  out.curlErr = r.startError + r.err;
  return out;
}

}  // namespace pelmora::support
