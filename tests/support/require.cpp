/*
 * Answers from the environment and PATH what the macros ask before they skip or fail a test.
 */
#include "support/require.h"

#include <cstdlib>

#include "core/runner/runner.h"

namespace pelmora::testsupport {

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

bool haveTool(std::string_view name) { return runner::lookPath(std::string(name)).has_value(); }

}  // namespace pelmora::testsupport
