// Runs a command as the tree wires it (every registrar applied) when it is
// expected to refuse before it reads standard input or opens the database;
// a command that runs to success is a test failure.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/command.h"
#include "core/error.h"

namespace pelmora::support {

inline Error runUntilRefused(const std::vector<std::string>& args) {
  cmd::Tree t;
  cmd::Registrar::applyAll(t);
  cmd::Invocation inv = t.parse(args);
  EXPECT_EQ(inv.action, cmd::Invocation::Action::Run) << inv.error;
  if (inv.action != cmd::Invocation::Action::Run) return Error("not run");
  Status st = inv.command->spec().run(*inv.command, inv.args);
  EXPECT_FALSE(st) << (args.size() > 1 ? args[1] : std::string()) << " went on to the database";
  return st ? Error("ran") : st.error();
}

}  // namespace pelmora::support
