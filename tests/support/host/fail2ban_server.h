// A fail2ban server of the test's own, reached by the plain
// `fail2ban-client` the system runs: /etc/fail2ban/fail2ban.local (written
// through the /etc overlay, support/host/etc_overlay.h, which must stand) puts
// its socket, pid file and database in the test's scratch; a tmpfs over
// /var/log holds its log, which the recidive jail reads. The caller writes
// the jails first; the server's nft actions act in the network namespace it
// is started in (`prefix`, e.g. {"ip", "netns", "exec", name}), so a test
// starts it only in a namespace of its own.
//
//   support::Fail2banServer f2b;
//   ASSERT_EQ(f2b.start(tmp.root() / "f2b"), "") << f2b.log();
//   ... fail2ban-client status ...
//   f2b.stop();   // also in the destructor
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace pelmora::support {

class Fail2banServer {
 public:
  Fail2banServer() = default;
  Fail2banServer(const Fail2banServer&) = delete;
  Fail2banServer& operator=(const Fail2banServer&) = delete;
  ~Fail2banServer() { stop(); }

  // Mounts the tmpfs over /var/log (in the process's private mount
  // namespace, which the overlay made) and writes fail2ban.local. "" when
  // both stand.
  std::string prepare(const std::filesystem::path& dir);
  // prepare, then `fail2ban-client -x start` and a wait (up to 30 s) for
  // `ping`. "" once it answers.
  std::string start(const std::filesystem::path& dir, const std::vector<std::string>& prefix = {});
  // `fail2ban-client stop`, then the tmpfs goes; a no-op when not started.
  void stop();
  // fail2ban-client with these arguments (through the same prefix).
  ProcessResult client(const std::vector<std::string>& args) const;
  // The server's process id (from its pid file), 0 when unknown.
  int pid() const;
  // The server's log.
  std::string log() const;

 private:
  std::filesystem::path dir_;
  std::vector<std::string> prefix_;
  bool mounted_ = false, started_ = false;
};

}  // namespace pelmora::support
