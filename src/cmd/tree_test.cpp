/*
 * Exercises the command line from raw words to printed output: what a parse finds and stores, what
 * help and completion show, and what execute runs, prints and returns. The parser cases use
 * TestTree, whose fields are the flag targets, so a parse leaves its results there and in the
 * Invocation it returns. Table cases build a fresh tree each; other tests parse several lines on
 * one tree, which also shows that a parse resets what came before. Tests of printed output capture
 * stdout and stderr around the calls, and two of them bind the shared outputFormat and put it back
 * to "text" by hand.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cmd/command.h"

namespace pelmora::cmd {
namespace {

using Action = Invocation::Action;

// A small tree shaped like the real one: persistent flags on the root, a
// group with a runnable command and typed flags, a group with a persistent
// flag of its own, a command with an exact argument count, hidden parts.
struct TestTree {
  // These are the flags' targets. They stand before tree so that they are destroyed after it: the
  // flags hold pointers to them.
  std::string output = "text", actor, account, name, command;
  uint64_t limit = 0;
  int64_t delta = 0;
  bool force = false;
  // A version in the spec gives the root, and only the root, its --version and -v switches.
  Tree tree{CommandSpec{.use = "pelmora", .short_help = "test root", .version = "0.3.24"}};

  TestTree() {
    Command& root = tree.root();
    // Persistent on the root, so --output is accepted by each command of the tree and listed in
    // the help of create as a global flag.
    root.persistentFlags().str(&output, "output", "text", "output format");
    root.persistentFlags().str(&actor, "actor", "", "who").hidden = true;

    // Does nothing but succeed. Its presence makes a command runnable; account has no handler, so
    // parsing it alone gives Help and not Run.
    auto noop = [](Command&, const Args&) -> Status { return ok(); };
    Command& accounts = root.add({.use = "account", .short_help = "Manage storage accounts"});
    Command& create = accounts.add({.use = "create", .short_help = "Create an account", .run = noop});
    create.flags().str(&name, "name", "", "account name");
    create.flags().u64(&limit, "limit", 0, "a limit");
    create.flags().i64(&delta, "delta", 0, "a change");
    create.flags().boolean(&force, "force", false, "do it anyway");
    accounts.add({.use = "list", .short_help = "List accounts", .run = noop});
    accounts.add({.use = "secret", .short_help = "Hidden one", .hidden = true, .run = noop});

    Command& portal = root.add({.use = "portal", .short_help = "Customer space", .hidden = true});
    // Reaches shareList through portal, but is unknown to commands outside portal.
    portal.persistentFlags().str(&account, "account", "", "the account");
    portal.add({.use = "shareList", .short_help = "List links", .run = noop});

    Command& sshKey = root.add({.use = "sshKey", .short_help = "Manage SSH keys"});
    // Only the part of use before the blank is the name, so this is found as authorized; the count
    // of 1 is what the parser enforces.
    sshKey.add({.use = "authorized <username>",
                .short_help = "Keys for sshd",
                .hidden = true,
                .run = noop,
                .exact_args = 1});

    Command& shell = root.add({.use = "shell", .short_help = "Login shell", .hidden = true, .run = noop});
    shell.flags().str(&command, "command", "", "command line").shorthand = 'c';

    root.add({.use = "version", .short_help = "Print the version", .run = noop});
  }
};

// One command line and the result wanted from it; error must be empty unless action is Fail.
struct Case {
  std::vector<std::string> args;
  Action action;
  std::string path;   // command found
  std::string error;  // parser message when Fail
  Args positional = {};
};

// Names the case after its arguments in test listings.
void PrintTo(const Case& c, std::ostream* os) {
  // GoogleTest finds this function through the namespace of Case, so the two must stay in the same
  // one.
  for (const std::string& a : c.args) *os << a << ' ';
}

class ParseTest : public testing::TestWithParam<Case> {};

TEST_P(ParseTest, FindsCommandAndParses) {
  const Case& c = GetParam();
  TestTree t;
  const Invocation inv = t.tree.parse(c.args);
  ASSERT_NE(inv.command, nullptr);
  EXPECT_EQ(inv.error, c.error);
  EXPECT_EQ(inv.action, c.action) << inv.error;
  EXPECT_EQ(inv.command->path(), c.path);
  // For "account nosuch" the action is Help and nosuch is still in args, which the row does not
  // mention.
  if (c.action == Action::Run) {
    EXPECT_EQ(inv.args, c.positional);
  }
}

// Used by two rows, with and without "--output json" in front: the flag and its value must not
// change which word is reported or what is suggested.
const std::string suggestAccount =
    "unknown command \"acount\" for \"pelmora\"\n\nDid you mean this?\n\taccount\n";

// Each row gives the words, the action, the path of the command found, the message and the
// positional words. The path shows how far the search got: "--bogus version" stays at the root,
// since the unknown flag claims version as its value, while "version --bogus" reaches version
// before the same flag fails. Two numeric rows sit one step past the limits: 18446744073709551616
// is 2^64, where uint64_t ends at 2^64 - 1, and 9223372036854775808 is 2^63, where int64_t ends at
// 2^63 - 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTest,
    testing::Values(
        // Finding commands; groups and the root print their help.
        Case{{}, Action::Help, "pelmora", ""},
        Case{{"account"}, Action::Help, "pelmora account", ""},
        Case{{"account", "nosuch"}, Action::Help, "pelmora account", ""},
        Case{{"account", "--output=xml"}, Action::Help, "pelmora account", ""},
        Case{{"account", "list", "stray", "words"}, Action::Run, "pelmora account list", "",
             {"stray", "words"}},
        Case{{"portal"}, Action::Help, "pelmora portal", ""},
        Case{{"--", "version"}, Action::Help, "pelmora", ""},
        Case{{"version", "--", "--bogus", "-x"}, Action::Run, "pelmora version", "", {"--bogus", "-x"}},
        // Unknown first words, with and without suggestions (distance, prefix, case).
        Case{{"acount"}, Action::Fail, "pelmora", suggestAccount},
        Case{{"ACCOUNT"}, Action::Fail, "pelmora",
             "unknown command \"ACCOUNT\" for \"pelmora\"\n\nDid you mean this?\n\taccount\n"},
        Case{{"ver"}, Action::Fail, "pelmora",
             "unknown command \"ver\" for \"pelmora\"\n\nDid you mean this?\n\tversion\n"},
        Case{{"hel"}, Action::Fail, "pelmora",
             "unknown command \"hel\" for \"pelmora\"\n\nDid you mean this?\n\thelp\n"},
        Case{{"zzzzzz"}, Action::Fail, "pelmora", "unknown command \"zzzzzz\" for \"pelmora\""},
        // Hidden commands run but are never suggested.
        Case{{"portl"}, Action::Fail, "pelmora", "unknown command \"portl\" for \"pelmora\""},
        Case{{"--output", "json", "acount"}, Action::Fail, "pelmora", suggestAccount},
        // Persistent flags before, between or after the words.
        Case{{"--output", "json", "account", "create"}, Action::Run, "pelmora account create", ""},
        Case{{"account", "--output", "json", "create"}, Action::Run, "pelmora account create", ""},
        Case{{"portal", "--account", "alice", "shareList"}, Action::Run, "pelmora portal shareList", ""},
        Case{{"--account=alice", "portal", "shareList"}, Action::Run, "pelmora portal shareList", ""},
        // An unknown flag before the words takes the next word as its value.
        Case{{"--bogus", "version"}, Action::Fail, "pelmora", "unknown flag: --bogus"},
        // Flag syntax failures.
        Case{{"version", "--bogus"}, Action::Fail, "pelmora version", "unknown flag: --bogus"},
        Case{{"version", "--bogus=1"}, Action::Fail, "pelmora version", "unknown flag: --bogus"},
        Case{{"version", "-x"}, Action::Fail, "pelmora version", "unknown shorthand flag: 'x' in -x"},
        Case{{"version", "-hx"}, Action::Fail, "pelmora version", "unknown shorthand flag: 'x' in -x"},
        Case{{"version", "-xh"}, Action::Fail, "pelmora version", "unknown shorthand flag: 'x' in -xh"},
        Case{{"account", "-v"}, Action::Fail, "pelmora account", "unknown shorthand flag: 'v' in -v"},
        Case{{"version", "--version"}, Action::Fail, "pelmora version", "unknown flag: --version"},
        Case{{"version", "---x"}, Action::Fail, "pelmora version", "bad flag syntax: ---x"},
        Case{{"account", "--bogus"}, Action::Fail, "pelmora account", "unknown flag: --bogus"},
        Case{{"version", "--output"}, Action::Fail, "pelmora version", "flag needs an argument: --output"},
        Case{{"account", "create", "--name"}, Action::Fail, "pelmora account create",
             "flag needs an argument: --name"},
        // A value never begins with "--": the next flag is not swallowed.
        Case{{"account", "create", "--name", "--output=json"}, Action::Fail, "pelmora account create",
             "flag needs an argument: --name"},
        Case{{"portal", "shareList", "--output", "--account=alice"}, Action::Fail,
             "pelmora portal shareList", "flag needs an argument: --output"},
        Case{{"shell", "-c"}, Action::Fail, "pelmora shell", "flag needs an argument: 'c' in -c"},
        Case{{"shell", "-c", "--x"}, Action::Fail, "pelmora shell", "flag needs an argument: 'c' in -c"},
        // Typed values.
        Case{{"account", "create", "--limit", "x"}, Action::Fail, "pelmora account create",
             "invalid argument \"x\" for \"--limit\" flag: strconv.ParseUint: parsing \"x\": invalid syntax"},
        Case{{"account", "create", "--limit=-1"}, Action::Fail, "pelmora account create",
             "invalid argument \"-1\" for \"--limit\" flag: strconv.ParseUint: parsing \"-1\": invalid "
             "syntax"},
        Case{{"account", "create", "--limit="}, Action::Fail, "pelmora account create",
             "invalid argument \"\" for \"--limit\" flag: strconv.ParseUint: parsing \"\": invalid syntax"},
        Case{{"account", "create", "--limit=18446744073709551616"}, Action::Fail, "pelmora account create",
             "invalid argument \"18446744073709551616\" for \"--limit\" flag: strconv.ParseUint: parsing "
             "\"18446744073709551616\": value out of range"},
        Case{{"account", "create", "--limit=1__0"}, Action::Fail, "pelmora account create",
             "invalid argument \"1__0\" for \"--limit\" flag: strconv.ParseUint: parsing \"1__0\": invalid "
             "syntax"},
        Case{{"account", "create", "--delta=9223372036854775808"}, Action::Fail, "pelmora account create",
             "invalid argument \"9223372036854775808\" for \"--delta\" flag: strconv.ParseInt: parsing "
             "\"9223372036854775808\": value out of range"},
        Case{{"account", "create", "--delta=-z"}, Action::Fail, "pelmora account create",
             "invalid argument \"-z\" for \"--delta\" flag: strconv.ParseInt: parsing \"-z\": invalid syntax"},
        Case{{"account", "create", "--force=yes"}, Action::Fail, "pelmora account create",
             "invalid argument \"yes\" for \"--force\" flag: strconv.ParseBool: parsing \"yes\": invalid "
             "syntax"},
        Case{{"version", "--help=maybe"}, Action::Fail, "pelmora version",
             "invalid argument \"maybe\" for \"-h, --help\" flag: strconv.ParseBool: parsing \"maybe\": "
             "invalid syntax"},
        Case{{"account", "create", "--name", "a\tb\x01\xff"}, Action::Run, "pelmora account create", ""},
        // Help and version win over the handler; version only on the root.
        Case{{"account", "create", "--help"}, Action::Help, "pelmora account create", ""},
        Case{{"version", "-h"}, Action::Help, "pelmora version", ""},
        Case{{"--help", "account"}, Action::Help, "pelmora account", ""},
        Case{{"version", "--help=false"}, Action::Run, "pelmora version", ""},
        Case{{"--version"}, Action::Version, "pelmora", ""},
        Case{{"-v", "--output=json"}, Action::Version, "pelmora", ""},
        Case{{"-hv"}, Action::Help, "pelmora", ""},
        // The one exact positional count.
        Case{{"sshKey", "authorized"}, Action::Fail, "pelmora sshKey authorized",
             "accepts 1 arg(s), received 0"},
        Case{{"sshKey", "authorized", "a", "b"}, Action::Fail, "pelmora sshKey authorized",
             "accepts 1 arg(s), received 2"},
        Case{{"sshKey", "authorized", "alice"}, Action::Run, "pelmora sshKey authorized", "", {"alice"}},
        Case{{"--output=json", "sshKey", "authorized", "--", "-alice"}, Action::Run,
             "pelmora sshKey authorized", "", {"-alice"}},
        // The parser's own commands.
        Case{{"help", "account"}, Action::Run, "pelmora help", "", {"account"}},
        Case{{"completion"}, Action::Help, "pelmora completion", ""},
        Case{{"completion", "bash"}, Action::Run, "pelmora completion bash", ""}));

TEST(Parse, FlagValues) {
  TestTree t;
  struct ValueCase {
    std::vector<std::string> args;
    uint64_t limit;
    int64_t delta;
    bool force;
  };
  // The prefix picks the base: 0x1F is 16 + 15 = 31, 0o17 is 8 + 7 = 15, -0b101 is -5, and a bare
  // leading zero means octal, so 010 is 8. One underscore between digits is allowed. With
  // --force=T and then --force=0 the later one wins.
  const ValueCase cases[] = {
      {{"account", "create", "--limit=0x1F"}, 31, 0, false},
      {{"account", "create", "--limit=0o17", "--delta=-0b101"}, 15, -5, false},
      {{"account", "create", "--limit=010", "--delta=+7"}, 8, 7, false},
      {{"account", "create", "--limit=1_000", "--delta=-9223372036854775808"}, 1000,
       INT64_MIN, false},
      {{"account", "create", "--limit=18446744073709551615"}, UINT64_MAX, 0, false},
      {{"account", "create", "--force"}, 0, 0, true},
      {{"account", "create", "--force=T", "--force=0"}, 0, 0, false},
      {{"account", "create", "--force", "false"}, 0, 0, true},  // "false" is a stray word
  };
  // All rows share one tree, so the zeros expected for flags a row leaves out also prove that
  // parse resets the values of the row before.
  for (const ValueCase& c : cases) {
    const Invocation inv = t.tree.parse(c.args);
    ASSERT_EQ(inv.action, Action::Run) << inv.error;
    EXPECT_EQ(t.limit, c.limit) << c.args.back();
    EXPECT_EQ(t.delta, c.delta) << c.args.back();
    EXPECT_EQ(t.force, c.force) << c.args.back();
  }
}

TEST(Parse, LastValueWinsAndFormsAgree) {
  TestTree t;
  // --output comes once before and once after the command word; the later value, text, stays.
  ASSERT_EQ(t.tree.parse({"--output=json", "version", "--output", "text"}).action, Action::Run);
  EXPECT_EQ(t.output, "text");
  ASSERT_EQ(t.tree.parse({"portal", "shareList", "--account=bob", "--account", "alice"}).action,
            Action::Run);
  EXPECT_EQ(t.account, "alice");
  // A single argument with a blank inside: c takes all that follows its letter, "ls -la".
  ASSERT_EQ(t.tree.parse({"shell", "-cls -la"}).action, Action::Run);
  EXPECT_EQ(t.command, "ls -la");
  ASSERT_EQ(t.tree.parse({"shell", "-c=rsync"}).action, Action::Run);
  EXPECT_EQ(t.command, "rsync");
  ASSERT_EQ(t.tree.parse({"shell", "-c", "scp -t /x"}).action, Action::Run);
  EXPECT_EQ(t.command, "scp -t /x");
  // An "=" with nothing after it is an empty value given on purpose, so x is not taken for it and
  // stays positional.
  ASSERT_EQ(t.tree.parse({"shell", "--command=", "x"}).action, Action::Run);
  EXPECT_EQ(t.command, "");
  // A single dash is a word of its own, and a value may begin with one.
  const Invocation inv = t.tree.parse({"account", "create", "--name", "-", "-"});
  ASSERT_EQ(inv.action, Action::Run);
  // The first "-" follows --name and becomes its value; the second has no flag to belong to.
  EXPECT_EQ(t.name, "-");
  EXPECT_EQ(inv.args, Args{"-"});
}

// Flags are set from left to right and not rolled back, so what holds after a failure depends on
// where the bad flag stands.
TEST(Parse, ParsedFlagsSurviveAFailureLaterInTheLine) {
  TestTree t;
  EXPECT_EQ(t.tree.parse({"--output=json", "version", "--bogus"}).action, Action::Fail);
  EXPECT_EQ(t.output, "json");
  EXPECT_EQ(t.tree.parse({"version", "--bogus", "--output=json"}).action, Action::Fail);
  // --bogus ended the parse before --output was reached, so the default from the reset stands.
  EXPECT_EQ(t.output, "text");
}

TEST(Parse, ChangedTellsWhatTheCommandLineGave) {
  TestTree t;
  Invocation inv = t.tree.parse({"account", "create", "--name=x", "--limit=0", "--output=text"});
  ASSERT_EQ(inv.action, Action::Run);
  Command& create = *inv.command;
  EXPECT_TRUE(create.changed("name"));
  EXPECT_TRUE(create.changed("limit"));  // given, even though it equals the default
  // --output belongs to the root; changed() finds it from create by going up the chain.
  EXPECT_TRUE(create.changed("output"));
  EXPECT_FALSE(create.changed("delta"));
  EXPECT_FALSE(create.changed("force"));
  EXPECT_FALSE(create.changed("actor"));
  // A name that no flag has gives false rather than an error.
  EXPECT_FALSE(create.changed("nosuch"));

  // Every parse starts again from the defaults.
  inv = t.tree.parse({"account", "create", "--force"});
  ASSERT_EQ(inv.action, Action::Run);
  EXPECT_FALSE(inv.command->changed("name"));
  EXPECT_FALSE(inv.command->changed("output"));
  EXPECT_EQ(t.name, "");
  EXPECT_EQ(t.limit, 0u);
  EXPECT_TRUE(t.force);

  inv = t.tree.parse({"portal", "shareList", "--account", "alice"});
  EXPECT_TRUE(inv.command->changed("account"));
  EXPECT_EQ(inv.command->stringFlag("account"), "alice");
}

TEST(Help, ListsVisibleCommandsAndFlagsOnly) {
  TestTree t;
  const std::string root = t.tree.root().help();
  EXPECT_TRUE(root.starts_with("test root\n\nUsage:\n  pelmora [command]\n")) << root;
  // help and completion were not added by TestTree; the Tree constructor puts them in.
  for (const char* shown : {"account", "sshKey", "version", "help", "completion", "--output", "--version"})
    EXPECT_NE(root.find(shown), std::string::npos) << shown;
  // The line end and two blanks tie the search to entries of the command list, so the same word
  // elsewhere in the text would not count.
  for (const char* hidden : {"\n  portal", "\n  shell", "--actor"}) EXPECT_EQ(root.find(hidden), std::string::npos) << hidden;

  const std::string create = t.tree.group("account").child("create")->help();
  EXPECT_NE(create.find("pelmora account create [flags]"), std::string::npos) << create;
  EXPECT_NE(create.find("--limit uint"), std::string::npos) << create;
  // A flag inherited from the root is listed under its own heading, apart from create's flags,
  // with its string default in quotes.
  EXPECT_NE(create.find("Global Flags:\n      --output string   output format (default \"text\")"),
            std::string::npos)
      << create;
  EXPECT_EQ(create.find("--version"), std::string::npos);

  const std::string account = t.tree.group("account").help();
  EXPECT_NE(account.find("create"), std::string::npos);
  EXPECT_EQ(account.find("secret"), std::string::npos);
  // A hidden group still lists its own commands.
  EXPECT_NE(t.tree.group("portal").help().find("shareList"), std::string::npos);
  EXPECT_NE(t.tree.group("portal").help().find("--account string"), std::string::npos);
}

// Execution order: hook, then handler; failures stop there and are printed.
TEST(Execute, HookRunsBeforeHandlerAndFailuresStop) {
  std::vector<std::string> trace;
  Tree tree{CommandSpec{.use = "pelmora",
                        .short_help = "test root",
                        .pre_run = [&](Command& c, const Args&) -> Status {
                          // c is the command to be run and not the root that owns the hook, so the
                          // entry reads "hook ok" or "hook boom".
                          trace.push_back("hook " + c.name());
                          // The hook can judge --output because all flags are parsed before it
                          // runs.
                          if (outputFormat != "text" && outputFormat != "json")
                            return fail("validation_error", "invalid_output_format", "bad output");
                          return ok();
                        }}};
  tree.root().persistentFlags().str(&outputFormat, "output", "text", "output format");
  tree.root().add({.use = "ok", .short_help = "fine", .run = [&](Command&, const Args&) -> Status {
                     trace.push_back("run ok");
                     return ok();
                   }});
  tree.root().add({.use = "boom", .short_help = "fails", .run = [&](Command&, const Args&) -> Status {
                     trace.push_back("run boom");
                     // The signs in the message check that text output prints it as it is, without
                     // escaping.
                     return fail("boom & <bust>");
                   }});
  tree.root().add({.use = "grp", .short_help = "a group"});

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tree.execute({"ok"}), 0);
  // Parses well, since a string flag takes xml like any other text; it is the hook that refuses
  // it, and the handler is not called.
  EXPECT_EQ(tree.execute({"ok", "--output=xml"}), 1);
  EXPECT_EQ(tree.execute({"boom"}), 1);
  EXPECT_EQ(tree.execute({"grp", "--output=xml"}), 0);  // help: no hook for a group
  EXPECT_EQ(tree.execute({"ok", "--nope"}), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  outputFormat = "text";

  // Five entries for five lines, but not one each: the plain ok gives two, ok with xml only its
  // hook, boom two, and grp and --nope none.
  EXPECT_EQ(trace, (std::vector<std::string>{"hook ok", "run ok", "hook ok", "hook boom", "run boom"}));
  EXPECT_EQ(err, "Error: bad output\nError: boom & <bust>\nError: unknown flag: --nope\n");
  EXPECT_TRUE(out.starts_with("a group\n\nUsage:\n  pelmora grp [command]\n")) << out;
}

TEST(Execute, ParserFailureIsJsonOnlyWhenJsonWasAlreadyParsed) {
  Tree tree{CommandSpec{.use = "pelmora", .short_help = "test root"}};
  // The flag writes the same variable that error printing consults, so parsing --output=json
  // changes how a later failure appears.
  tree.root().persistentFlags().str(&outputFormat, "output", "text", "output format");
  tree.root().add({.use = "ok", .short_help = "fine", .run = [](Command&, const Args&) { return ok(); }});

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The order matters: --output=json is stored before --nope stops the parser. The other way round
  // the format would still be text.
  EXPECT_EQ(tree.execute({"ok", "--output=json", "--nope"}), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // The last parse left json behind in a variable that other tests share.
  outputFormat = "text";
  // In JSON form the failure goes to stdout, and stderr stays empty.
  EXPECT_EQ(err, "");
  EXPECT_EQ(out,
            "{\n  \"success\": false,\n  \"errors\": {\n    \"code\": \"unknown_error\",\n"
            "    \"key\": \"unexpected_error\",\n    \"msg\": \"unknown flag: --nope\"\n  }\n}\n");
}

TEST(Execute, HelpTopicsAndVersionLine) {
  TestTree t;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(t.tree.execute({"help", "account", "create"}), 0);
  EXPECT_EQ(t.tree.execute({"--version"}), 0);
  // An unknown topic is not a failure: usage goes to stderr and the exit status is 0.
  EXPECT_EQ(t.tree.execute({"help", "nosuch"}), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string createHelp = t.tree.group("account").child("create")->help();
  // An exact match, which also proves that the unknown topic wrote nothing to stdout.
  EXPECT_EQ(out, createHelp + "pelmora version 0.3.24\n");
  EXPECT_TRUE(err.starts_with("Unknown help topic [`nosuch`]\nUsage:\n")) << err;
}

TEST(Execute, CompletionScriptsNameVisibleCommands) {
  TestTree t;
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(t.tree.execute({"completion", shell}), 0);
    const std::string script = testing::internal::GetCapturedStdout();
    EXPECT_NE(script.find("account"), std::string::npos) << shell;
    EXPECT_NE(script.find("create"), std::string::npos) << shell;
    // Hidden at the top level, and secret below inside a visible group: neither may be offered.
    EXPECT_EQ(script.find("portal"), std::string::npos) << shell;
    EXPECT_EQ(script.find("secret"), std::string::npos) << shell;
  }
}

TEST(Registration, HandlerCanBeReplaced) {
  TestTree t;
  bool ran = false;
  // setRun() swaps the noop given when the tree was built; the flags of the command stay, as the
  // -c below shows.
  t.tree.group("shell").setRun([&](Command& c, const Args&) -> Status {
    // Sets ran only if the handler sees the parsed value, so one variable checks both the call and
    // the argument.
    ran = c.stringFlag("command") == "sftp-server";
    return ok();
  });
  testing::internal::CaptureStdout();
  EXPECT_EQ(t.tree.execute({"shell", "-c", "sftp-server"}), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ran);
}

TEST(Registration, MistakesAbort) {
  // EXPECT_DEATH runs the block in a child process and matches the text against its stderr, so the
  // abort does not end the test run. Building the tree inside the block leaves the parent
  // untouched.
  EXPECT_DEATH(
      {
        TestTree t;
        t.tree.group("nosuch");
      },
      "no top-level command \"nosuch\"");
  EXPECT_DEATH(
      {
        TestTree t;
        t.tree.group("account").add({.use = "create", .short_help = "again"});
      },
      "added twice");
  // Flags have the same rule as commands: --name is already defined on create, so a second
  // definition stops the program.
  EXPECT_DEATH(
      {
        TestTree t;
        std::string x;
        t.tree.group("account").child("create")->flags().str(&x, "name", "", "again");
      },
      "defined twice");
}

}  // namespace
}  // namespace pelmora::cmd
