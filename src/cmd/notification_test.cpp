/*
 * Tests the notification commands through a real command tree, without a database. One test
 * compares the registered names, help texts and flags with a table, one checks that parsing fills
 * and resets the shared variables, and one runs handlers with bad flags to see which check answers
 * first. The variables are global while the tree is new for each test, so values left by one parse
 * stay until the next.
 */
#include "cmd/notification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::cmd {
namespace {

struct NotificationCommands : ::testing::Test {
  // Applies the registrations linked into the test program, so the tree may hold other groups too;
  // the tests look only at the notification group.
  NotificationCommands() { Registrar::applyAll(tree); }
  Tree tree;
};

TEST_F(NotificationCommands, RegisteredWithTheirFlags) {
  Command& g = tree.group("notification");
  EXPECT_EQ(g.spec().short_help, "The notification inbox of an operator");
  const struct {
    const char* name;
    const char* help;
    std::vector<std::string> flags;
  } want[] = {
      {"list", "List an inbox, most recent first (read notifications older than 30 days are dropped)",
       {"panel", "username", "unread"}},
      {"count", "Number of unread notifications (for the badge)", {"panel", "username"}},
      {"markRead", "Mark one notification as read", {"panel", "username", "id"}},
      {"markAllRead", "Mark every unread notification of the inbox as read", {"panel", "username"}},
      {"delete", "Delete one notification", {"panel", "username", "id"}},
  };
  // The loop below looks up expected names and would miss a surplus command; comparing the sizes
  // catches it.
  ASSERT_EQ(g.children().size(), std::size(want));
  for (const auto& w : want) {
    Command* c = g.child(w.name);
    // An ASSERT, because the lines after it dereference the pointer.
    ASSERT_NE(c, nullptr) << w.name;
    EXPECT_EQ(c->spec().short_help, w.help);
    EXPECT_TRUE(c->runnable());
    std::vector<std::string> names;
    for (const auto& f : c->flags().all())
      if (f->name != "help") names.push_back(f->name);  // the parser's own
    // Compares the lists in order, so binding --id before the inbox flags would fail here as well.
    EXPECT_EQ(names, w.flags) << w.name;
  }
  const Flag* panel = g.child("list")->flags().find("panel");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->defText, "admin");
  EXPECT_EQ(panel->usage, "which panel (admin|user)");
  EXPECT_EQ(g.child("count")->flags().find("username")->usage, "the inbox's owner");
  EXPECT_EQ(g.child("delete")->flags().find("id")->usage, "notification id");
  EXPECT_EQ(g.child("list")->flags().find("unread")->usage, "only the unread ones");
}

TEST_F(NotificationCommands, FlagsFillTheSharedValues) {
  Invocation inv = tree.parse({"notification", "list", "--panel=user", "--username=bob", "--unread"});
  ASSERT_EQ(inv.action, Invocation::Action::Run) << inv.error;
  EXPECT_EQ(notificationPanel, "user");
  EXPECT_EQ(notificationUsername, "bob");
  EXPECT_TRUE(notificationListUnread);

  // Gives the id as a separate argument, where the first parse used the --name=value form
  // throughout.
  inv = tree.parse({"notification", "delete", "--id", "n-1", "--username=alice"});
  ASSERT_EQ(inv.action, Invocation::Action::Run) << inv.error;
  EXPECT_EQ(notificationPanel, "admin");  // back to the default
  EXPECT_EQ(notificationID, "n-1");
  // delete has no --unread flag, yet the value set by the earlier list is gone: a parse resets the
  // flags of other commands too.
  EXPECT_FALSE(notificationListUnread);

  // --id exists on markRead and delete; on list it must be refused, which shows that flags belong
  // to one command.
  inv = tree.parse({"notification", "list", "--id=x"});
  EXPECT_EQ(inv.action, Invocation::Action::Fail);
  EXPECT_EQ(inv.error, "unknown flag: --id");
}

// The checks come before the database is opened, in the order panel,
// username, id.
TEST_F(NotificationCommands, ChecksFlagsBeforeTheDatabase) {
  // Several rows break more than one rule to pin the order. `delete --panel=ADMIN` also lacks a
  // username and an id, but must answer invalid_panel; it also shows that the panel name is
  // case-sensitive. `--id=` counts the same as no id.
  const struct {
    std::vector<std::string> args;
    const char* key;
  } cases[] = {
      {{"notification", "list", "--panel=api", "--username=a"}, "invalid_panel"},
      {{"notification", "delete", "--panel=ADMIN"}, "invalid_panel"},
      {{"notification", "count"}, "username_required"},
      {{"notification", "markAllRead", "--panel=user"}, "username_required"},
      {{"notification", "markRead", "--panel=user"}, "username_required"},
      {{"notification", "markRead", "--username=alice"}, "id_required"},
      {{"notification", "delete", "--username=alice", "--id="}, "id_required"},
  };
  for (const auto& c : cases) {
    Invocation inv = tree.parse(c.args);
    // The parser must accept these lines, so that the failure comes from the handler and not from
    // parsing.
    ASSERT_EQ(inv.action, Invocation::Action::Run) << inv.error;
    Status st = inv.command->spec().run(*inv.command, inv.args);
    ASSERT_FALSE(st) << c.args[1];
    // Must hold before app() is dereferenced below.
    ASSERT_TRUE(st.error().app().has_value()) << st.error().message();
    EXPECT_EQ(st.error().app()->code, "validation_error");
    EXPECT_EQ(st.error().app()->key, c.key) << c.args[1];
  }
  // An empty command line puts the shared variables back to their defaults, so the last case
  // leaves nothing behind for later tests.
  tree.parse({});
}

}  // namespace
}  // namespace pelmora::cmd
