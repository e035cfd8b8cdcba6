// Prerequisites of a test: a tool, root, a service, a file of the installed
// system. When one is missing the test is skipped with the reason, except in
// CI (CI=true), where it fails: a skipped test there would hide exactly the
// fault it exists for.
//
// The macros return from the calling function (a test body or SetUp), as
// GTEST_SKIP and FAIL do; a fixture whose SetUp may skip checks IsSkipped()
// or HasFatalFailure() before its own work.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace pelmora::testsupport {

// Whether this run is CI's (CI=true).
bool inCI();

// Whether an executable of this name is on PATH (or, with a "/", is there).
bool haveTool(std::string_view name);

}  // namespace pelmora::testsupport

// Skips (fails under CI=true) when `missing`, a text naming what is missing,
// is not empty.
#define PELMORA_REQUIRE_NOTHING_MISSING(missing)                                         \
  do {                                                                                   \
    const std::string missing_ = (missing);                                              \
    if (!missing_.empty()) {                                                             \
      if (::pelmora::testsupport::inCI()) FAIL() << missing_ << " (CI=true: a missing prerequisite fails)"; \
      GTEST_SKIP() << missing_;                                                          \
    }                                                                                    \
  } while (0)

// Skips (fails under CI=true) with `why` unless cond holds.
#define PELMORA_REQUIRE(cond, why) PELMORA_REQUIRE_NOTHING_MISSING((cond) ? std::string() : std::string(why))

#define PELMORA_REQUIRE_ROOT() PELMORA_REQUIRE(::geteuid() == 0, "needs root")

#define PELMORA_REQUIRE_TOOL(name) \
  PELMORA_REQUIRE(::pelmora::testsupport::haveTool(name), std::string(name) + " is missing (scripts/deps installs it)")
