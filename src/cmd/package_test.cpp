/*
 * Compares the `package` and `quota` command groups, as registered, with literal copies of their
 * names, order, help texts and flags. The fixture fills a tree from the registrars, the tests walk
 * its groups, and expectFlags checks one command's flags against a list. One test also parses two
 * command lines in a row on the same tree to see which values the flags end up with. The tests
 * call no command's handler, so a wording change in a command module has to be repeated here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/command.h"

namespace pelmora::cmd {
namespace {

// gtest builds this fixture anew for each TEST_F, so every test starts with its own freshly filled
// tree.
struct PackageCommands : ::testing::Test {
  PackageCommands() { Registrar::applyAll(tree); }
  Tree tree;
};

struct FlagWant {
  const char* name;
  FlagType type;
  const char* def;
  const char* usage;
};

// Equal counts plus a successful look-up of each wanted name show that nothing is missing or
// extra, as long as the wanted names differ from each other. The order of flags is not checked. A
// failing ASSERT leaves only this helper: the calling test goes on to its next command.
void expectFlags(const Command& c, const std::vector<FlagWant>& want) {
  std::vector<std::string> names;
  // The help flag is left out before counting, so an empty list means "no flags of its own".
  for (const auto& f : c.flags().all())
    if (f->name != "help") names.push_back(f->name);
  ASSERT_EQ(names.size(), want.size()) << c.name();
  for (const FlagWant& w : want) {
    const Flag* f = c.flags().find(w.name);
    ASSERT_NE(f, nullptr) << c.name() << " --" << w.name;
    EXPECT_EQ(f->type, w.type) << c.name() << " --" << w.name;
    // Defaults are compared in their text form, which is why even Uint flags are listed with
    // quoted numbers: "0" and "" are different defaults.
    EXPECT_EQ(f->defText, w.def) << c.name() << " --" << w.name;
    EXPECT_EQ(f->usage, w.usage) << c.name() << " --" << w.name;
  }
}

TEST_F(PackageCommands, RegisteredInOrderWithTheirFlags) {
  Command& g = tree.group("package");
  EXPECT_EQ(g.spec().short_help, "Manage packages (quotas assigned to accounts)");
  std::vector<std::string> order;
  for (const auto& c : g.children()) order.push_back(c->name());
  // Comparing the whole vector makes a missing, extra or swapped command fail alike.
  EXPECT_EQ(order, (std::vector<std::string>{"create", "delete", "list", "update"}));
  EXPECT_EQ(g.child("create")->spec().short_help, "Create a package");
  EXPECT_EQ(g.child("delete")->spec().short_help, "Delete a package no account uses");
  EXPECT_EQ(g.child("list")->spec().short_help, "List packages");
  EXPECT_EQ(g.child("update")->spec().short_help,
            "Change the limits of a package; the disk limit is applied to its accounts at once");

  const auto S = FlagType::String;
  const auto U = FlagType::Uint;
  expectFlags(*g.child("create"),
              {{"name", S, "", "package name"},
               {"disk-mb", U, "10240", "disk quota in MB"},
               {"max-accesses", U, "10", "maximum number of accesses per account"},
               {"protocols", S, "",
                "allowed protocols, each with an optional limit per account, e.g. \"sftp,ftp:3,webdav\" (default: all)"},
               {"max-shares", U, "50", "maximum number of public links per account"},
               {"down-kbps", U, "0",
                "download speed of an account over the gateway protocols, in kilobits per second (0: no limit)"},
               {"up-kbps", U, "0", "upload speed, same (0: no limit)"}});
  expectFlags(*g.child("delete"), {{"name", S, "", "package name"}});
  expectFlags(*g.child("list"), {});
  // The numeric defaults are 0 here, while create has 10240, 10 and 50 for the first three limits.
  expectFlags(*g.child("update"),
              {{"name", S, "", "package name"},
               {"disk-mb", U, "0", "disk quota in MB"},
               {"max-accesses", U, "0", "maximum number of accesses per account"},
               {"max-shares", U, "0", "maximum number of public links per account"},
               {"down-kbps", U, "0", "download speed, in kilobits per second (0: no limit)"},
               {"up-kbps", U, "0", "upload speed, same (0: no limit)"},
               {"protocols", S, "",
                "replace the allowed protocols, each with an optional limit per account, e.g. \"sftp,ftp:3\" "
                "(empty: all)"}});
}

// Create and update keep their own values: the defaults of one never leak
// into the other.
TEST_F(PackageCommands, CreateAndUpdateHaveTheirOwnDefaults) {
  // The typed 0 equals the default of update's disk-mb, so the value alone cannot show that the
  // flag was given; changed() must.
  Invocation inv = tree.parse({"package", "update", "--name", "p", "--disk-mb", "0"});
  ASSERT_EQ(inv.action, Invocation::Action::Run) << inv.error;
  EXPECT_TRUE(inv.command->changed("disk-mb"));
  EXPECT_FALSE(inv.command->changed("max-accesses"));
  // Runs on the same tree after update has set its disk-mb to 0: create, given only a name, must
  // still read 10240.
  inv = tree.parse({"package", "create", "--name", "p"});
  ASSERT_EQ(inv.action, Invocation::Action::Run) << inv.error;
  const Flag* disk = inv.command->flags().find("disk-mb");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(*static_cast<uint64_t*>(disk->target), 10240u);
}

TEST_F(PackageCommands, QuotaGroupInOrder) {
  Command& g = tree.group("quota");
  EXPECT_EQ(g.spec().short_help, "Disk quotas of the accounts");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"status", "Whether disk quotas are enforced on this server"},
      {"usage", "Disk used and allowed per account, in MB"},
      {"sync", "Apply every account's package limit to the file system"},
      {"check", "Notify the administrators of the accounts at 80 % of their disk limit or full (once a day each)"},
  };
  // Has to stop the test on a mismatch, because the loop indexes the children by the length of the
  // wanted list.
  ASSERT_EQ(g.children().size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(g.children()[i]->name(), want[i].first);
    EXPECT_EQ(g.children()[i]->spec().short_help, want[i].second);
    expectFlags(*g.children()[i], {});
  }
}

}  // namespace
}  // namespace pelmora::cmd
