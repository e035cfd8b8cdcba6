/*
 * Checks the command tree as the Tree constructor builds it, and the PATH completion that stands
 * beside it. The tree tests build a fresh Tree each, but its flags write to variables shared by
 * the whole process. A test that parses a command line therefore has to put the defaults back
 * before it ends. Commands are looked up and parsed here, not run; only the root's check is
 * called, directly.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cmd/command.h"

namespace pelmora::cmd {
namespace {

TEST(WithSystemPath, CompletesWithTheSystemFolders) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"/opt/x::/usr/bin", "/opt/x:/usr/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/sbin:/bin"},
      {"", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {":::", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"/usr/bin:/usr/bin", "/usr/bin:/usr/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/sbin:/bin"},
      {"/sbin:", "/sbin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/bin"},
      // No normalisation: a trailing slash is another entry.
      {"/usr/bin/", "/usr/bin/:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      // Relative entries stay where they are (program look-up skips them).
      {"bin:.:/bin", "bin:.:/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin"},
      {"/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin:/usr/local/sbin",
       "/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin:/usr/local/sbin"},
  };
  // The input is printed on failure, as the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(withSystemPath(c.in), c.out) << c.in;
}

TEST(SystemTree, HasEveryTopLevelGroupWithItsMarks) {
  Tree t;
  const std::set<std::string> hidden = {"api", "broker", "gateway", "portal", "samba", "shell", "tls"};
  // These two alone have a handler; the other top-level names only hold commands.
  const std::set<std::string> runnable = {"shell", "version"};
  const char* names[] = {"access",   "account",  "activity", "antivirus",    "api",          "apiToken",
                         "backup",   "broker",   "datetime", "db",           "debug",        "firewall",
                         "gateway",  "ipban",    "log",      "loginHistory", "motd",         "notification",
                         "package",  "panelCron", "portal",  "quota",        "rootAccess",   "samba",
                         "server",   "share",    "shell",    "smtp",         "sshKey",       "tls",
                         "trash",    "update",   "user",     "vault",        "version",      "webhook"};
  // Guards the list itself: 34 rows of the constructor's table plus `shell` and `version`. A new
  // top-level group has to be added here, and in the child count below.
  ASSERT_EQ(std::size(names), 36u);
  for (const char* n : names) {
    Command& c = t.group(n);
    EXPECT_EQ(c.spec().hidden, hidden.contains(n)) << n;
    EXPECT_EQ(c.runnable(), runnable.contains(n)) << n;
    EXPECT_FALSE(c.spec().short_help.empty()) << n;
  }
  // The 36 groups plus the parser's own help and completion.
  EXPECT_EQ(t.root().children().size(), 38u);
  EXPECT_EQ(t.group("account").spec().short_help, "Manage storage accounts (one Linux user each)");

  // Persistent flags of the root and of portal.
  const Flag* output = t.root().persistentFlags().find("output");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->defText, "text");
  EXPECT_FALSE(output->hidden);
  EXPECT_TRUE(t.root().persistentFlags().find("actor")->hidden);
  EXPECT_TRUE(t.root().persistentFlags().find("client-ip")->hidden);
  EXPECT_NE(t.group("portal").persistentFlags().find("account"), nullptr);
  // The short form has to lead to the same flag as --command, since `-c` is what sshd passes.
  EXPECT_EQ(t.group("shell").lookupShort('c')->name, "command");
}

TEST(SystemTree, OutputCheckAndFlagVariables) {
  Tree t;
  // A leaf with a handler, added to this tree only, gives the parser something under `portal` to
  // resolve to Run.
  t.group("portal").add({.use = "probe", .short_help = "test", .run = [](Command&, const Args&) { return ok(); }});
  // The root's flags are given after two levels of subcommands, and in both forms, `--flag=value`
  // and `--flag value`, so this also covers how persistent flags are inherited.
  const Invocation inv = t.parse(
      {"portal", "probe", "--account=alice", "--actor=admin:root", "--client-ip=192.0.2.1", "--output", "json"});
  ASSERT_EQ(inv.action, Invocation::Action::Run) << inv.error;
  EXPECT_EQ(portalAccountFlag, "alice");
  EXPECT_EQ(actorFlag, "admin:root");
  EXPECT_EQ(clientIPFlag, "192.0.2.1");
  EXPECT_EQ(outputFormat, "json");

  // Taken from the root's spec, so the test also fails if the constructor stops installing the
  // check.
  const Handler& check = t.root().spec().pre_run;
  ASSERT_TRUE(check);
  for (const char* good : {"text", "json"}) {
    // The check reads this variable rather than its arguments, so setting it stands for parsing
    // the flag.
    outputFormat = good;
    EXPECT_TRUE(check(*inv.command, {})) << good;
  }
  for (const char* bad : {"JSON", "Text", "", "json ", "yaml"}) {
    outputFormat = bad;
    const Status st = check(*inv.command, {});
    // Both assertions must stop the test on failure: error() is meaningful only on a failed
    // status, and app() is dereferenced just below.
    ASSERT_FALSE(st) << bad;
    ASSERT_TRUE(st.error().app());
    EXPECT_EQ(st.error().app()->code, "validation_error");
    EXPECT_EQ(st.error().app()->key, "invalid_output_format");
    EXPECT_EQ(st.error().app()->msg, "--output must be \"text\" or \"json\"");
  }
  t.parse({});  // back to the defaults
  EXPECT_EQ(outputFormat, "text");
  EXPECT_EQ(portalAccountFlag, "");
}

}  // namespace
}  // namespace pelmora::cmd
