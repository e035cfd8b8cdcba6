// Golden tests of the built executable's command frame: exact bytes on
// both streams and the exit status.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"

namespace pelmora {
namespace {

using support::runPelmora;

// Runs the built program once per table row and compares exit status, standard output and standard
// error byte for byte. The table covers the version command, the output option, parser failures
// and the login shell's refusal; the plain tests after it cover help texts, hidden groups and
// completion scripts, mostly by searching for fragments. Text errors belong on standard error,
// while JSON errors go to standard output and leave the other stream empty.
struct Golden {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Names the case after its arguments in test listings.
void PrintTo(const Golden& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << a << ' ';
}

class FrameGolden : public testing::TestWithParam<Golden> {};

TEST_P(FrameGolden, PrintsExactly) {
  const Golden& g = GetParam();
  const support::ProcessResult r = runPelmora(g.args);
  // Stops here when the program could not be started, since the status and streams would then say
  // nothing about it.
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, g.status);
  EXPECT_EQ(r.out, g.out);
  EXPECT_EQ(r.err, g.err);
}

// The result is a list even for a single item, indented by two spaces and ended by one newline.
// Three rows share it, so the place of --output and the extra global flags must not change a byte.
const std::string versionJSON =
    "{\n"
    "  \"success\": true,\n"
    "  \"results\": {\n"
    "    \"version\": [\n"
    "      {\n"
    "        \"version\": \"0.3.24\"\n"
    "      }\n"
    "    ]\n"
    "  }\n"
    "}\n";

// The arguments are pasted in without escaping, so pass only text free of quotes, backslashes and
// control characters. Messages that quote a word need their JSON written out by hand.
std::string errorJSON(const std::string& code, const std::string& key, const std::string& msg) {
  return "{\n  \"success\": false,\n  \"errors\": {\n    \"code\": \"" + code + "\",\n    \"key\": \"" + key +
         "\",\n    \"msg\": \"" + msg + "\"\n  }\n}\n";
}

// Shared by the text and JSON rows, so both forms must carry the same sentence: after "Error: " in
// one, as msg in the other.
const std::string shellRefusal = "this account only allows file transfer (sftp, scp, rsync)";

// Arguments are read from left to right and the first bad one ends the parse. With --output=json
// before --bogus the error is JSON; with the two swapped, the option has not been seen yet and the
// error is text. An option that lacks its value does not swallow the next flag: --output followed
// by --actor=x is reported as missing its argument. A near miss such as "acount" gets a
// suggestion, "nosuchthing" gets none.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameGolden,
    testing::Values(
        Golden{{"version"}, 0, "pelmora version 0.3.24\n", ""},
        Golden{{"version", "--output=json"}, 0, versionJSON, ""},
        Golden{{"--output", "json", "version"}, 0, versionJSON, ""},
        Golden{{"version", "stray", "words"}, 0, "pelmora version 0.3.24\n", ""},
        Golden{{"version", "--actor=admin:root", "--client-ip=", "--output=json"}, 0, versionJSON, ""},
        // The output check: case counts, and the failure is text since the value is not "json".
        Golden{{"version", "--output=JSON"}, 1, "", "Error: --output must be \"text\" or \"json\"\n"},
        Golden{{"version", "--output="}, 1, "", "Error: --output must be \"text\" or \"json\"\n"},
        // --version ignores --output and runs no handler.
        Golden{{"--version", "--output=json"}, 0, "pelmora version 0.3.24\n", ""},
        Golden{{"-v"}, 0, "pelmora version 0.3.24\n", ""},
        Golden{{"--output=xml", "--version"}, 0, "pelmora version 0.3.24\n", ""},
        // Parser failures: text unless --output=json came first.
        Golden{{"acount"}, 1, "",
               "Error: unknown command \"acount\" for \"pelmora\"\n\nDid you mean this?\n\taccount\n\n"},
        Golden{{"nosuchthing"}, 1, "", "Error: unknown command \"nosuchthing\" for \"pelmora\"\n"},
        Golden{{"version", "--bogus"}, 1, "", "Error: unknown flag: --bogus\n"},
        Golden{{"version", "-x"}, 1, "", "Error: unknown shorthand flag: 'x' in -x\n"},
        Golden{{"version", "--output"}, 1, "", "Error: flag needs an argument: --output\n"},
        Golden{{"version", "--output", "--actor=x"}, 1, "", "Error: flag needs an argument: --output\n"},
        Golden{{"portal", "--account"}, 1, "", "Error: flag needs an argument: --account\n"},
        Golden{{"version", "--help=maybe"}, 1, "",
               "Error: invalid argument \"maybe\" for \"-h, --help\" flag: strconv.ParseBool: parsing "
               "\"maybe\": invalid syntax\n"},
        Golden{{"--output=json", "version", "--bogus"}, 1,
               errorJSON("unknown_error", "unexpected_error", "unknown flag: --bogus"), ""},
        Golden{{"version", "--bogus", "--output=json"}, 1, "", "Error: unknown flag: --bogus\n"},
        // The login shell refuses any caller that is not a storage user, root included.
        Golden{{"shell", "-c", "ls -la"}, 1, "", "Error: " + shellRefusal + "\n"},
        Golden{{"shell"}, 1, "", "Error: " + shellRefusal + "\n"},
        Golden{{"shell", "-c", "ls", "--output=json"}, 1,
               errorJSON("permission_denied", "ssh_command_not_allowed", shellRefusal), ""}));

TEST(Frame, GroupsPrintTheirHelpWithStatusZero) {
  const support::ProcessResult alone = runPelmora({"account"});
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(alone.err, "");
  EXPECT_TRUE(alone.out.starts_with("Manage storage accounts (one Linux user each)\n\nUsage:\n"
                                    "  pelmora account [command]\n"))
      << alone.out;

  // An unknown word below a group prints that group's help with status 0, unlike an unknown word
  // at the root, which fails with status 1.
  const support::ProcessResult other = runPelmora({"account", "nosuch"});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, alone.out);
  EXPECT_EQ(other.err, "");

  // Help goes to standard output: the root alone, --help, -h and the help command.
  const support::ProcessResult root = runPelmora({});
  EXPECT_EQ(root.status, 0);
  EXPECT_TRUE(root.out.starts_with("pelmora is the single binary that drives the pelmora panel\n")) << root.out;
  // Each spelling is compared with the output of the bare command, so the whole help text must
  // match, not just its first line.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               std::vector<std::string>{"-h"},
                                               std::vector<std::string>{"help"}}) {
    const support::ProcessResult r = runPelmora(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, root.out) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
  const support::ProcessResult viaHelp = runPelmora({"help", "account"});
  EXPECT_EQ(viaHelp.out, alone.out);
  const support::ProcessResult viaFlag = runPelmora({"account", "--help"});
  EXPECT_EQ(viaFlag.out, alone.out);
}

TEST(Frame, RootHelpListsVisibleGroupsOnly) {
  const support::ProcessResult r = runPelmora({"--help"});
  ASSERT_EQ(r.status, 0);
  // The line break, two spaces and trailing space tie a name to its own line in the command list,
  // so a mention inside a description doesn't count.
  for (const char* shown : {"\n  access ", "\n  account ", "\n  sshKey ", "\n  version ", "\n  webhook ",
                            "\n  help ", "\n  completion ", "--output string"})
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown;
  // The two flags are searched without that frame, so they may not appear anywhere in the help,
  // though the program accepts them.
  for (const char* hidden : {"\n  api ", "\n  broker ", "\n  gateway ", "\n  portal ", "\n  samba ",
                             "\n  shell ", "\n  tls ", "--actor", "--client-ip"})
    EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden;
}

TEST(Frame, HiddenGroupsStillRun) {
  // "shell" is hidden too but left out here: run alone it prints no help, it refuses with status
  // 1, as the table above expects.
  for (const char* group : {"api", "broker", "gateway", "portal", "samba", "tls"}) {
    const support::ProcessResult r = runPelmora({group});
    EXPECT_EQ(r.status, 0) << group;
    // The usage line proves that the group itself answered, since the root help would also end
    // with status 0.
    EXPECT_NE(r.out.find("pelmora " + std::string(group) + " [command]"), std::string::npos) << group;
  }
}

TEST(Frame, CompletionScripts) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    const support::ProcessResult r = runPelmora({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    // A visible group must be in the script and a hidden one must not, so completion can't reveal
    // what the help leaves out. The search covers the whole script, so the word "portal" may not
    // turn up even in a comment or description.
    EXPECT_NE(r.out.find("account"), std::string::npos) << shell;
    EXPECT_EQ(r.out.find("portal"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace pelmora
