// Scripted checks against Debian's Python (/usr/bin/python3): the first
// python3 on PATH may be a private interpreter without Debian's modules.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"
#include "support/require.h"

namespace pelmora::testsupport {

inline constexpr const char* kPython = "/usr/bin/python3";

// Why /usr/bin/python3 with these modules cannot be used here, or nothing
// when it can.
std::optional<std::string> pythonMissing(const std::vector<std::string>& modules);

// Runs `python3 -c script args...` through the real runner.
Result<runner::Output> runPython(const std::string& script, const std::string& stdinData = {},
                                 const std::vector<std::string>& args = {});

}  // namespace pelmora::testsupport

// Skips the test (fails it under CI=true) when Debian's Python or one of the
// named modules is missing.
#define PELMORA_REQUIRE_PYTHON(...) \
  PELMORA_REQUIRE_NOTHING_MISSING(::pelmora::testsupport::pythonMissing({__VA_ARGS__}).value_or(""))
