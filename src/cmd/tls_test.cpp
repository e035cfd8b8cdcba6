/*
 * Applies the registrars to an empty tree and checks the shape of the hidden `tls` group: one
 * runnable command, `sync`, with the expected help text and no flags of its own. Nothing is
 * executed, so no certificate is touched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/command.h"

namespace pelmora::cmd {
namespace {

TEST(TlsCommands, SyncIsTheHiddenGroupsOneCommandWithoutFlags) {
  Tree tree;
  Registrar::applyAll(tree);
  Command& g = tree.group("tls");
  EXPECT_TRUE(g.spec().hidden);
  EXPECT_EQ(g.spec().short_help, "The server's own TLS certificate");
  ASSERT_EQ(g.children().size(), 1u);
  const Command* sync = g.child("sync");
  // Fatal, because the pointer is dereferenced from here on.
  ASSERT_NE(sync, nullptr);
  EXPECT_TRUE(sync->runnable());
  EXPECT_EQ(sync->spec().short_help,
            "Name the server in its self-signed certificate if it does not, and publish the public part for "
            "download");
  // Collects names instead of counting, with "help" left out because tls.cpp doesn't register it.
  std::vector<std::string> flags;
  for (const auto& f : sync->flags().all())
    if (f->name != "help") flags.push_back(f->name);
  EXPECT_TRUE(flags.empty());
}

}  // namespace
}  // namespace pelmora::cmd
