/*
 * Builds test networks out of ip and socat commands, with the private mounts, certificates and
 * receiver scripts that go with them. A NetnsPair creates two linked namespaces and a scratch
 * folder; programs started in it log there and are killed by its destructor, so it must outlive
 * their use. ThreadInNetns moves a thread of the test itself instead of a child. privateMounts
 * changes what the whole process sees, whereas inAWithBinds only builds a command line that makes
 * its own binds.
 */
#include "support/host/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/require.h"

namespace pelmora::support {

namespace fs = std::filesystem;

namespace {

ProcessOptions bounded(std::chrono::seconds t) {
  ProcessOptions o;
  o.timeout = t;
  return o;
}

ProcessResult ip(const std::vector<std::string>& args) { return runProcess("ip", args, bounded(std::chrono::seconds(20))); }

std::string failed(const std::string& what, const ProcessResult& r) {
  return what + ": status " + std::to_string(r.status) + " " + r.startError + r.err;
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace

std::string netnsMissing() {
  if (::geteuid() != 0) return "needs root (network namespaces)";
  for (const char* tool : {"ip", "unshare", "socat", "openssl"})
    if (!testsupport::haveTool(tool)) return std::string(tool) + " is missing (scripts/deps installs it)";
  return "";
}

NetnsPair::NetnsPair(const std::vector<std::string>& moreB) {
  // The pid keeps test processes running side by side apart; two pairs alive in one process would
  // clash on these names. Linux allows a link name 15 characters: "vwa" plus a 7-digit pid makes
  // 10.
  const std::string id = std::to_string(::getpid());
  a_ = "pwha" + id;
  b_ = "pwhb" + id;
  char tmpl[] = "/tmp/pelmora-netns-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  const std::string va = "vwa" + id, vb = "vwb" + id;
  // Both namespaces come first because the veth is made inside A with its peer placed straight
  // into B, so neither end shows up in the host's namespace. Addresses and link states then need
  // the veth.
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", a_},
      {"netns", "add", b_},
      {"netns", "exec", a_, "ip", "link", "add", va, "type", "veth", "peer", "name", vb, "netns", b_},
      {"netns", "exec", a_, "ip", "addr", "add", std::string(kAddrA) + "/24", "dev", va},
      {"netns", "exec", a_, "ip", "link", "set", va, "up"},
      {"netns", "exec", a_, "ip", "link", "set", "lo", "up"},
      {"netns", "exec", b_, "ip", "addr", "add", std::string(kAddrB) + "/24", "dev", vb},
      {"netns", "exec", b_, "ip", "link", "set", vb, "up"},
      {"netns", "exec", b_, "ip", "link", "set", "lo", "up"},
  };
  std::vector<std::vector<std::string>> all = steps;
  for (const std::string& addr : moreB) all.push_back({"netns", "exec", b_, "ip", "addr", "add", addr + "/24", "dev", vb});
  for (const auto& s : all) {
    ProcessResult r = ip(s);
    if (r.status != 0) {
      // The message relies on each step having at least three words. The remaining steps are
      // skipped, and what was already made is left to the destructor.
      error_ = failed("ip " + s[0] + " " + s[1] + " " + s[2], r);
      return;
    }
  }
}

NetnsPair::~NetnsPair() {
  // The negative pid reaches the whole group, such as the children socat forks; the plain one
  // covers a child that has not got to its setpgid yet. The namespaces are deleted only
  // afterwards, as a process still inside would keep one alive.
  for (pid_t p : pids_) {
    ::kill(-p, SIGKILL);
    ::kill(p, SIGKILL);
    int st = 0;
    ::waitpid(p, &st, 0);
  }
  // The veth pair goes with its namespaces.
  (void)ip({"netns", "del", a_});
  (void)ip({"netns", "del", b_});
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

pid_t NetnsPair::startIn(const std::string& ns, const std::string& tag, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  const std::string logPath = (dir_ / (tag + ".log")).string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Both files are close-on-exec, but the dup2 copies on 0, 1 and 2 don't inherit that flag, so
    // the program keeps just those.
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (null >= 0) ::dup2(null, 0);
    std::vector<char*> args;
    for (auto& s : full) args.push_back(s.data());
    args.push_back(nullptr);
    ::execvp("ip", args.data());
    ::_exit(127);
  }
  // A failed fork returns -1 and must not be recorded: the destructor would turn it into signals
  // to pid 1 and to every process it may reach. A failed exec is not seen here; that child ends
  // with 127 and is recorded like the others.
  if (pid > 0) pids_.push_back(pid);
  return pid;
}

ProcessResult NetnsPair::runInA(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  std::vector<std::string> full = {"netns", "exec", a_};
  full.insert(full.end(), argv.begin(), argv.end());
  return runProcess("ip", full, opts);
}

ProcessResult NetnsPair::runInB(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  std::vector<std::string> full = {"netns", "exec", b_};
  full.insert(full.end(), argv.begin(), argv.end());
  return runProcess("ip", full, opts);
}

std::string NetnsPair::bridgeDatabaseIntoA(const std::string& unixSocket, int port) {
  const std::string p = std::to_string(port);
  // A unix socket with a path is reached through the filesystem, not the network namespace, so
  // socat inside A can connect to a database outside it.
  startInA("db-bridge-" + p, {"socat", "TCP-LISTEN:" + p + ",bind=127.0.0.1,fork,reuseaddr", "UNIX-CONNECT:" + unixSocket});
  ProcessResult last;
  for (int i = 0; i < 50; i++) {
    // The probe connects, sends nothing and ends, as /dev/null is at its end at once; status 0
    // means that the port accepted. The sleeps add up to 50 times 100 ms, or 5 s, with the probes'
    // own time on top.
    last = runInA({"socat", "-u", "OPEN:/dev/null", "TCP:127.0.0.1:" + p + ",connect-timeout=1"},
                  bounded(std::chrono::seconds(5)));
    if (last.status == 0) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return failed("the database bridge on 127.0.0.1:" + p + " in A", last) + " " + log("db-bridge-" + p);
}

bool NetnsPair::waitFor(const fs::path& p) const {
  // 1000 polls 10 ms apart make about 10 s. A file left over from an earlier receiver would end
  // the wait at once.
  for (int i = 0; i < 1000; i++) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string NetnsPair::log(const std::string& tag) const {
  std::ifstream f(dir_ / (tag + ".log"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ThreadInNetns::ThreadInNetns(const std::string& path) {
  // Opened before setns, since afterwards this path names the new namespace. /proc/self would give
  // the main thread's namespace instead of the caller's.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ >= 0 && target >= 0) ok_ = ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

ThreadInNetns::~ThreadInNetns() {
  if (home_ >= 0) {
    // setns acts on the calling thread, so the object has to be destroyed on the thread that made
    // it.
    if (ok_) (void)::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
}

namespace {
// The targets privateMounts bound in this process.
std::vector<std::string>& boundTargets() {
  static std::vector<std::string> bound;
  return bound;
}
}  // namespace

void releasePrivateMounts() {
  for (const auto& t : boundTargets()) (void)::umount2(t.c_str(), MNT_DETACH);
  boundTargets().clear();
}

std::string privateMounts(const std::map<std::string, fs::path>& binds) {
  // Several tests in one process: the namespace is made once, and a later
  // call replaces the earlier binds (their files are gone with their test).
  static bool made = false;
  // The made flag is separate from the one in etc_overlay.cpp: a process using both unshares
  // twice, and the second namespace starts with a copy of the first one's mounts, including an
  // /etc overlay that already stands.
  std::vector<std::string>& bound = boundTargets();
  if (!made) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("make / private: ") + std::strerror(errno);
    made = true;
  }
  releasePrivateMounts();
  for (const auto& [target, source] : binds) {
    // Listed as the loop goes, so when a later bind fails the earlier ones can still be undone by
    // the next call or by releasePrivateMounts.
    bound.push_back(target);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "bind " + source.string() + " over " + target + ": " + std::strerror(errno);
  }
  return "";
}

// One bind of /tmp/h over /etc/hosts yields the parameters 1, /tmp/h, /etc/hosts, the name of A,
// then argv; the "sh" before them only fills $0. The script takes the count, mounts one pair per
// round until n is 0, and hands the rest to ip netns exec. A failed mount exits with 97 before
// argv is started.
std::vector<std::string> inAWithBinds(const NetnsPair& net, const std::map<std::string, fs::path>& binds,
                                      const std::vector<std::string>& argv) {
  // A fixed script; every value arrives as a positional parameter.
  std::vector<std::string> out = {
      "unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
      "n=$1; shift; while [ \"$n\" -gt 0 ]; do mount --bind \"$1\" \"$2\" || exit 97; shift 2; n=$((n-1)); done; "
      "exec ip netns exec \"$@\"",
      "sh", std::to_string(binds.size())};
  for (const auto& [target, source] : binds) {
    out.push_back(source.string());
    out.push_back(target);
  }
  out.push_back(net.nameA());
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string makeTestCA(const fs::path& dir, const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& a : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + a;
  writeFile(dir / "ext.cnf", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
  const std::string d = dir.string();
  // The third step signs the request of the second with the key of the first, so the order is
  // fixed. The names come from ext.cnf because openssl x509 -req does not copy a request's
  // extensions by default. -nodes leaves the keys without a passphrase, so nothing prompts.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/ca.key",
       "-out", d + "/ca.pem", "-subj", "/CN=pelmora webhook test CA", "-days", "2"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/server.key", "-out",
       d + "/server.csr", "-subj", "/CN=" + (dnsNames.empty() ? std::string("server") : dnsNames[0])},
      {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-CAcreateserial",
       "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"},
  };
  for (const auto& s : steps) {
    ProcessResult r = runProcess("openssl", s, bounded(std::chrono::seconds(30)));
    if (r.status != 0) return failed("openssl " + s[0], r);
  }
  return "";
}

// The script takes host, port, log and ready file, then optionally cert and key; a cert without a
// key counts as none and gives plain HTTP. The socket already listens when the ready file appears,
// so waitFor on that file is enough before connecting.
fs::path writeHTTPReceiver(const fs::path& dir) {
  const fs::path p = dir / "http_receiver.py";
  // A request is logged before its route is chosen, so /stall and /slowbody leave a line too.
  // /moved points to kAddrB on port 8080, where a client that follows it shows up as another line
  // if a receiver listens there. /slowbody announces 100000000 bytes but sends two a second, so in
  // practice it ends when the client hangs up. Paths without a route of their own get 200.
  writeFile(p, R"PY(
import json, ssl, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

host, port, log, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
cert = sys.argv[5] if len(sys.argv) > 6 else None
key = sys.argv[6] if len(sys.argv) > 6 else None

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        with open(log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "version": self.request_version,
                                "headers": [[k, v] for k, v in self.headers.items()], "body": body}) + "\n")
        route = self.path.split("?")[0]
        try:
            if route == "/stall":
                time.sleep(30)
                return
            if route == "/moved":
                self.send_response(301)
                self.send_header("Location", "http://192.0.2.2:8080/ok")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if route == "/nocontent":
                self.send_response(204)
                self.end_headers()
                return
            if route == "/slowbody":
                self.send_response(200)
                self.send_header("Content-Length", "100000000")
                self.end_headers()
                while True:
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.5)
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        except (BrokenPipeError, ConnectionResetError):
            pass
    do_GET = do_POST = handle_any

srv = ThreadingHTTPServer((host, port), H)
srv.daemon_threads = True
if cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
open(ready, "w").close()
srv.serve_forever()
)PY");
  return p;
}

// All nine arguments are needed in each mode, since they are unpacked at once and the certificate
// is loaded before the mode is looked at. A mode other than starttls or tls is served as plain,
// where a login is possible but not demanded.
fs::path writeSMTPReceiver(const fs::path& dir) {
  const fs::path p = dir / "smtp_receiver.py";
  // Controller serves from a thread of its own, so the script sleeps in a loop to stay alive until
  // it is killed. The ready file is written after c.start() has returned.
  writeFile(p, R"PY(
import json, ssl, sys, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

mode, host, port, log, ready, cert, key, user, pw = sys.argv[1:10]

class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(log, "a") as f:
            f.write(json.dumps({"mode": mode, "from": envelope.mail_from, "to": envelope.rcpt_tos,
                                "mail_options": envelope.mail_options,
                                "data": envelope.original_content.decode("utf-8", "replace")}) + "\n")
        return "250 OK"

def auth(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login.decode() == user and data.password.decode() == pw
    # handled=False: the server answers 535 itself on a refusal.
    return AuthResult(success=ok, handled=False)

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
common = dict(hostname=host, port=int(port), authenticator=auth)
if mode == "starttls":
    c = Controller(Handler(), tls_context=ctx, require_starttls=True, auth_required=True, **common)
elif mode == "tls":
    c = Controller(Handler(), ssl_context=ctx, auth_required=True, auth_require_tls=False, **common)
else:
    c = Controller(Handler(), auth_require_tls=False, **common)
c.start()
open(ready, "w").close()
while True:
    time.sleep(3600)
)PY");
  return p;
}

}  // namespace pelmora::support
