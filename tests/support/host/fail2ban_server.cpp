/*
 * Runs a fail2ban server on the test's own files and talks to it through fail2ban-client. start()
 * calls prepare(), which hides /var/log behind a tmpfs and writes the settings, then launches the
 * server and polls it; client() carries the start, ping and stop commands alike. The mounted_ and
 * started_ flags record how far this got, so stop() undoes just that much and can run twice.
 */
#include "support/host/fail2ban_server.h"

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace pelmora::support {

namespace fs = std::filesystem;

std::string Fail2banServer::prepare(const fs::path& dir) {
  dir_ = dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "mkdir " + dir.string() + ": " + ec.message();
  // A second tmpfs would stack on the first, while stop() unmounts once.
  if (!mounted_) {
    if (::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755") != 0)
      return std::string("mount tmpfs on /var/log: ") + std::strerror(errno);
    mounted_ = true;
  }
  std::ofstream(fs::path("/var/log/fail2ban.log"));
  std::ofstream local("/etc/fail2ban/fail2ban.local", std::ios::trunc);
  local << "[Definition]\n"
        << "logtarget = /var/log/fail2ban.log\n"
        << "socket = " << (dir / "fail2ban.sock").string() << "\n"
        << "pidfile = " << (dir / "fail2ban.pid").string() << "\n"
        << "dbfile = " << (dir / "fail2ban.sqlite3").string() << "\n";
  local.close();
  if (!local) return "write /etc/fail2ban/fail2ban.local failed";
  return "";
}

ProcessResult Fail2banServer::client(const std::vector<std::string>& args) const {
  // With the prefix {"ip", "netns", "exec", "x"} and args {"ping"}, the program is ip and its
  // arguments are netns exec x fail2ban-client ping; without a prefix it is fail2ban-client
  // itself.
  std::vector<std::string> argv = prefix_;
  argv.push_back("fail2ban-client");
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  return runProcess(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), opts);
}

std::string Fail2banServer::start(const fs::path& dir, const std::vector<std::string>& prefix) {
  if (auto err = prepare(dir); !err.empty()) return err;
  prefix_ = prefix;
  auto r = client({"-x", "start"});
  // Set before the status is looked at, so stop() sends a stop even when the start failed or ping
  // never answered.
  started_ = true;
  if (r.status != 0) return "fail2ban-client -x start: " + r.out + r.err + r.startError;
  for (int i = 0; i < 300; i++) {
    if (client({"ping"}).status == 0) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "fail2ban never answered ping";
}

void Fail2banServer::stop() {
  if (started_) {
    (void)client({"stop"});
    started_ = false;
  }
  // Unmounted after the server was told to stop, since its log lies on this mount.
  if (mounted_) {
    (void)::umount2("/var/log", MNT_DETACH);
    mounted_ = false;
  }
}

int Fail2banServer::pid() const {
  std::ifstream in(dir_ / "fail2ban.pid");
  int pid = 0;
  in >> pid;
  return pid;
}

std::string Fail2banServer::log() const {
  std::ifstream in("/var/log/fail2ban.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace pelmora::support
