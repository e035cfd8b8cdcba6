// Two network namespaces joined by a veth pair, for tests of outgoing
// connections that the system refuses on loopback: receivers run in B
// (192.0.2.2), the sender in A (192.0.2.1). The pair is made from inside the
// namespaces; the host's own network is never touched.
//
//   support::NetnsPair net;                 // ASSERT_EQ(net.error(), "")
//   net.startInB("http", {"/usr/bin/python3", script, ...});
//   { support::ThreadInNetns in(net.pathA()); ... connect ... }
//
// The host-security tests use the pair the other way round: the server
// under test in A, clients in B holding more addresses (moreB), the
// database reached in A through bridgeDatabaseIntoA, and /etc overlaid for
// the commands run in A with support::overlayEtc (support/host/etc_overlay.h),
// which every process started from the test inherits.
//
//   support::NetnsPair net({"192.0.2.3", "192.0.2.4"});
//   ASSERT_EQ(net.bridgeDatabaseIntoA("/run/mysqld/mysqld.sock"), "");
//   net.runInB({"socat", "-u", "OPEN:/dev/null", "TCP:192.0.2.1:2031,bind=192.0.2.3,connect-timeout=2"});
//
// Also here: a private mount namespace for the test process with files bound
// over /etc/hosts and the trusted roots, a test CA with one server
// certificate, and the receivers' scripts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace pelmora::support {

inline constexpr const char* kAddrA = "192.0.2.1";
inline constexpr const char* kAddrB = "192.0.2.2";

// Why the pair can't be made here (not root, a tool missing), or "".
std::string netnsMissing();

class NetnsPair {
 public:
  // moreB: further addresses of B's side of the pair (in 192.0.2.0/24).
  explicit NetnsPair(const std::vector<std::string>& moreB = {});
  ~NetnsPair();  // stops what it started, deletes both namespaces
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Empty when the pair stands.
  const std::string& error() const { return error_; }
  const std::string& nameA() const { return a_; }
  const std::string& nameB() const { return b_; }
  std::string pathA() const { return "/run/netns/" + a_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Starts argv in B (or A) in the background, its output to dir()/<tag>.log;
  // stopped (SIGKILL of its process group) by the destructor.
  pid_t startIn(const std::string& ns, const std::string& tag, const std::vector<std::string>& argv);
  pid_t startInB(const std::string& tag, const std::vector<std::string>& argv) { return startIn(b_, tag, argv); }
  pid_t startInA(const std::string& tag, const std::vector<std::string>& argv) { return startIn(a_, tag, argv); }
  // Runs argv in A (or B) and waits for it.
  ProcessResult runInA(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
  ProcessResult runInB(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
  // Makes 127.0.0.1:port inside A lead to the database's unix socket (socat,
  // stopped with the pair) and waits (up to 5 s) until it answers; "" once
  // it does.
  std::string bridgeDatabaseIntoA(const std::string& unixSocket, int port = 3306);
  // Waits (up to 10 s) until the file exists: the receivers write one when
  // they listen.
  bool waitFor(const std::filesystem::path& p) const;
  std::string log(const std::string& tag) const;

 private:
  std::string a_, b_, error_;
  std::filesystem::path dir_;
  std::vector<pid_t> pids_;
};

// Moves the calling thread into the network namespace at path and back when
// destroyed (setns affects only the calling thread).
class ThreadInNetns {
 public:
  explicit ThreadInNetns(const std::string& path);
  ~ThreadInNetns();
  ThreadInNetns(const ThreadInNetns&) = delete;
  ThreadInNetns& operator=(const ThreadInNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// Puts the whole test process into a private mount namespace and binds the
// given files over their targets (e.g. a hosts file over /etc/hosts). Call
// before any thread starts; "" on success.
std::string privateMounts(const std::map<std::string, std::filesystem::path>& binds);
// Undoes those binds (the namespace stays): a later test of the same process
// then sees the real files again, and its own binds of them work.
void releasePrivateMounts();

// The argv that runs argv inside A with the same binds (a private mount
// namespace of its own): for the executable under test.
std::vector<std::string> inAWithBinds(const NetnsPair& net, const std::map<std::string, std::filesystem::path>& binds,
                                      const std::vector<std::string>& argv);

// A test CA and one server certificate for the given names and addresses,
// written to dir: ca.pem, server.pem, server.key. "" on success.
std::string makeTestCA(const std::filesystem::path& dir, const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ips);

// The receivers (Debian's Python): an HTTP(S) server that logs each request
// as one JSON line and answers by path (/ok 200, /nocontent 204, /moved 301,
// /stall never, /slowbody 200 then an endless body), and aiosmtpd relays
// (modes "starttls", "tls", "plain") that log each message as one JSON line.
std::filesystem::path writeHTTPReceiver(const std::filesystem::path& dir);
std::filesystem::path writeSMTPReceiver(const std::filesystem::path& dir);

}  // namespace pelmora::support
