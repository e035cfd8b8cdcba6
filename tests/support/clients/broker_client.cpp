/*
 * Carries one request to a Unix socket through a Python child process, which can run as another
 * Linux user while this process keeps its own. The request goes in on the child's standard input
 * and the answer comes back as its output.
 */
#include "support/clients/broker_client.h"

#include <vector>

#include "core/runner/runner.h"
#include "support/clients/python.h"

namespace pelmora::support {

namespace {

constexpr const char* kClient = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(sys.stdin.buffer.read())
s.shutdown(socket.SHUT_WR)
while True:
    b = s.recv(1 << 16)
    if not b:
        break
    sys.stdout.buffer.write(b)
)";

}  // namespace

Result<std::string> brokerCallAs(const std::string& user, const std::string& socketPath, const std::string& request) {
  std::vector<std::string> argv;
  // The "--" ends runuser's own options, so Python's -c is left for Python.
  if (user != "root") argv = {"runuser", "-u", user, "--"};
  argv.insert(argv.end(), {testsupport::kPython, "-c", kClient, socketPath});
  runner::SystemRunner r;
  // A broker that never closes its side ends as a failed run, not a hang.
  auto out = r.run({.argv = argv, .stdinData = request, .timeout = std::chrono::minutes(5)});
  if (!out) return fail(out.error());
  if (out->status != 0) return fail(runner::describeFailure("broker client", *out));
  return std::move(out->out);
}

Result<std::string> brokerCall(const std::string& space, const std::string& request) {
  return brokerCallAs("pelmora-" + space, std::string(kBrokerDir) + "/" + space + ".sock", request);
}

}  // namespace pelmora::support
