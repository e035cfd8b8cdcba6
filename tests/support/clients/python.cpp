/*
 * Runs scripts with one fixed Python interpreter, and uses the same path to find out whether the
 * modules a test needs can be imported.
 */
#include "support/clients/python.h"

#include <unistd.h>

namespace pelmora::testsupport {

// Imports the modules in one run, so the first that fails ends the script with a nonzero status
// and its error goes into the message.
std::optional<std::string> pythonMissing(const std::vector<std::string>& modules) {
  if (::access(kPython, X_OK) != 0) return std::string(kPython) + " is not installed";
  std::string script = "import sys\n";
  for (const auto& m : modules) script += "import " + m + "\n";
  auto out = runPython(script);
  if (!out) return std::string(kPython) + " does not run: " + out.error().message();
  if (out->status != 0)
    return std::string(kPython) + " lacks a module (Debian package python3-...): " +
           runner::describeFailure("python3", *out);
  return std::nullopt;
}

Result<runner::Output> runPython(const std::string& script, const std::string& stdinData,
                                 const std::vector<std::string>& args) {
  runner::Cmd cmd{.argv = {kPython, "-c", script}, .stdinData = stdinData};
  // After -c and the script, Python puts these at sys.argv[1] onwards.
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // A private interpreter's settings must not leak into Debian's.
  cmd.env = {"PYTHONPATH=", "PYTHONHOME=", "PYTHONNOUSERSITE=1"};
  cmd.timeout = std::chrono::seconds(60);
  return runner::system().run(cmd);
}

}  // namespace pelmora::testsupport
