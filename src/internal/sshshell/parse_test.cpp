/*
 * Runs tables of command lines through split() and Parse() and compares the outcome with the
 * expected words or command. Each row pairs a line with an optional result, where an empty
 * optional means the line must be refused with ErrNotAllowed and the exact text shown to the user.
 * The split table covers quoting and raw bytes; the three Parse tables cover sftp and unknown
 * commands, scp, and rsync. Parse() runs split() for everything but the exact sftp line, so a
 * change in quoting can break rows in both groups.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/sshshell/sshshell.h"

namespace pelmora::sshshell {
namespace {

using Words = std::vector<std::string>;

// Words{} and nullopt are different expectations: an empty line splits successfully into no words,
// while a refused line has no result at all.
struct SplitCase {
  std::string line;
  std::optional<Words> words;  // nullopt: refused
};

// The fixture holds no state; it only ties the rows to the test. Rows are numbered by position in
// the test names, so inserting one renumbers those after it.
class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, Words) {
  const SplitCase& c = GetParam();
  auto got = split(c.line);
  if (!c.words) {
    // ASSERT rather than EXPECT, because it leaves the test at once and error() below is read only
    // when there is an error.
    ASSERT_FALSE(got) << c.line;
    EXPECT_TRUE(got.error().is(ErrNotAllowed));
    EXPECT_EQ(got.error().message(), "this account only allows file transfer (sftp, scp, rsync)");
    return;
  }
  // Stops here on a refusal, so the dereference below has a value to read.
  ASSERT_TRUE(got) << c.line;
  EXPECT_EQ(*got, *c.words) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Split,
    testing::Values(
        SplitCase{"", Words{}}, SplitCase{"  \t ", Words{}}, SplitCase{"a  b\tc ", Words{"a", "b", "c"}},
        SplitCase{"''", Words{""}}, SplitCase{"a '' b", Words{"a", "", "b"}}, SplitCase{"\"\"''", Words{""}},
        SplitCase{"a'b c'd", Words{"ab cd"}}, SplitCase{"'x;y'", Words{"x;y"}},
        SplitCase{"'a\\b'", Words{"a\\b"}}, SplitCase{"\"$HOME `x` (y)\"", Words{"$HOME `x` (y)"}},
        SplitCase{"\"a\\\"b\\\\c\\$d\\`e\\xf\"", Words{"a\"b\\c$d`e\\xf"}}, SplitCase{"\"a;b|c&d\"", Words{"a;b|c&d"}},
        SplitCase{"\"it's\"", Words{"it's"}}, SplitCase{"a\\ b", Words{"a b"}}, SplitCase{"a\\;b", Words{"a;b"}},
        SplitCase{"\\'x", Words{"'x"}}, SplitCase{"a\\", std::nullopt}, SplitCase{"'open", std::nullopt},
        SplitCase{"\"open", std::nullopt}, SplitCase{"\"a\\\"", std::nullopt},
        // Every shell character outside quotes refuses the whole line.
        SplitCase{"a;b", std::nullopt}, SplitCase{"a|b", std::nullopt}, SplitCase{"a&b", std::nullopt},
        SplitCase{"a<b", std::nullopt}, SplitCase{"a>b", std::nullopt}, SplitCase{"$x", std::nullopt},
        SplitCase{"(a)", std::nullopt}, SplitCase{"a)", std::nullopt}, SplitCase{"{a}", std::nullopt},
        SplitCase{"a}", std::nullopt}, SplitCase{"`a`", std::nullopt}, SplitCase{"a\nb", std::nullopt},
        SplitCase{"a\rb", std::nullopt},
        // Line breaks inside quotes are part of the word, as a shell reads them.
        SplitCase{"'a\nb'", Words{"a\nb"}},
        // Bytes, not characters: valid UTF-8 and stray bytes reach the tool as sent.
        SplitCase{"caf\xc3\xa9 '\xe2\x82\xac'", Words{"caf\xc3\xa9", "\xe2\x82\xac"}},
        SplitCase{"a\xff\xfe b\x80", Words{"a\xff\xfe", "b\x80"}}, SplitCase{"'\xc3'", Words{"\xc3"}},
        SplitCase{"\\\xc3\xa9x", Words{"\xc3\xa9x"}}, SplitCase{"\"\xe9t\xe9\"", Words{"\xe9t\xe9"}}));

struct ParseCase {
  std::string line;
  std::optional<Command> cmd;  // nullopt: refused
};

class ParseLine : public testing::TestWithParam<ParseCase> {};

// The tool paths are written out here instead of taken from the constants Parse uses, so a changed
// constant fails these tests. The arguments leave out the tool's own name.
Command scp(Words args) { return Command{.Kind = "scp", .Path = "/usr/bin/scp", .Args = std::move(args)}; }
Command rsync(Words args) { return Command{.Kind = "rsync", .Path = "/usr/bin/rsync", .Args = std::move(args)}; }

TEST_P(ParseLine, Command) {
  const ParseCase& c = GetParam();
  auto got = Parse(c.line);
  if (!c.cmd) {
    // The kind is streamed only when the assertion fails, that is when the line was wrongly
    // accepted, and then shows which tool it was taken for.
    ASSERT_FALSE(got) << c.line << " gave " << (got ? got->Kind : "");
    EXPECT_TRUE(got.error().is(ErrNotAllowed)) << c.line;
    EXPECT_EQ(got.error().message(), "this account only allows file transfer (sftp, scp, rsync)") << c.line;
    return;
  }
  ASSERT_TRUE(got) << c.line;
  // Compared field by field, so a failure names the part that differs.
  EXPECT_EQ(got->Kind, c.cmd->Kind) << c.line;
  EXPECT_EQ(got->Path, c.cmd->Path) << c.line;
  EXPECT_EQ(got->Args, c.cmd->Args) << c.line;
}

// The sftp server is accepted only as the exact line. One space before or after it sends the line
// to split(), whose first word is then neither "scp" nor "rsync", so it is refused.
INSTANTIATE_TEST_SUITE_P(
    SftpAndOthers, ParseLine,
    testing::Values(
        ParseCase{"", std::nullopt}, ParseCase{"   ", std::nullopt}, ParseCase{"ls", std::nullopt},
        ParseCase{"ls -la", std::nullopt}, ParseCase{"sh -c id", std::nullopt},
        ParseCase{"--output=json", std::nullopt},
        ParseCase{"/usr/lib/openssh/sftp-server",
                  Command{.Kind = "sftp", .Path = "/usr/lib/openssh/sftp-server", .Args = {}}},
        ParseCase{"/usr/lib/openssh/sftp-server -R", std::nullopt},
        ParseCase{"/usr/lib/openssh/sftp-server -d /", std::nullopt},
        ParseCase{"/usr/lib/openssh/sftp-server ", std::nullopt},
        ParseCase{" /usr/lib/openssh/sftp-server", std::nullopt}, ParseCase{"sftp-server", std::nullopt},
        ParseCase{"internal-sftp", std::nullopt},
        // A path to a tool is not the tool.
        ParseCase{"/usr/bin/scp -t .", std::nullopt}, ParseCase{"/usr/bin/rsync --server . x", std::nullopt}));

// Accepted rows keep their options in the order sent, including "--". The /etc/passwd row shows
// that the parser judges only the form of a path, not where it leads. Rows with a bare ";", "$("
// or line break are refused by split() before parseSCP sees them, while the quoted 'x;y' arrives
// as an ordinary path.
INSTANTIATE_TEST_SUITE_P(
    Scp, ParseLine,
    testing::Values(
        ParseCase{"scp -t .", scp({"-t", "."})}, ParseCase{"scp -f file", scp({"-f", "file"})},
        ParseCase{"scp -v -p -t -- dir", scp({"-v", "-p", "-t", "--", "dir"})},
        ParseCase{"scp -r -d -q -f x", scp({"-r", "-d", "-q", "-f", "x"})},
        ParseCase{"scp -t 'my file'", scp({"-t", "my file"})}, ParseCase{"scp -t 'x;y'", scp({"-t", "x;y"})},
        ParseCase{"scp -f /etc/passwd", scp({"-f", "/etc/passwd"})}, ParseCase{"scp -pt x", std::nullopt},
        ParseCase{"scp -t -f x", std::nullopt}, ParseCase{"scp -t -t x", std::nullopt},
        ParseCase{"scp -t a b", std::nullopt}, ParseCase{"scp -t -x", std::nullopt},
        ParseCase{"scp -t -- -x", std::nullopt}, ParseCase{"scp -t --", std::nullopt},
        ParseCase{"scp -t ''", std::nullopt}, ParseCase{"scp -t", std::nullopt}, ParseCase{"scp x", std::nullopt},
        ParseCase{"scp", std::nullopt}, ParseCase{"scp -s -t x", std::nullopt},
        ParseCase{"scp -S /bin/sh -t x", std::nullopt}, ParseCase{"scp -t - x", std::nullopt},
        ParseCase{"scp --t x", std::nullopt}, ParseCase{"scp -t x;y", std::nullopt},
        ParseCase{"scp -t $(id)", std::nullopt}, ParseCase{"scp -t x\ny", std::nullopt},
        ParseCase{"scp -t \"a b\\\"c\"", scp({"-t", "a b\"c"})}));

// The refusals come from different checks. "--timeout 30" and "--delete=yes" each miss the list
// for their form, and "-T/tmp" fails on its slash. "--server ." has too few words, "--server -v ."
// has enough but no path after the dot, and "--server -v dir" is stopped at "dir", which is no
// option. "-v --server" fails because --server must come first.
INSTANTIATE_TEST_SUITE_P(
    Rsync, ParseLine,
    testing::Values(
        ParseCase{"rsync --server -vlogDtpre.iLsfxCIvu . dir", rsync({"--server", "-vlogDtpre.iLsfxCIvu", ".", "dir"})},
        ParseCase{"rsync --server --sender -vlogDtpre.iLsfxCIvu . dir",
                  rsync({"--server", "--sender", "-vlogDtpre.iLsfxCIvu", ".", "dir"})},
        ParseCase{"rsync --server --timeout=30 . dir", rsync({"--server", "--timeout=30", ".", "dir"})},
        ParseCase{"rsync --server --info= --bwlimit=100 --delete --partial . a b",
                  rsync({"--server", "--info=", "--bwlimit=100", "--delete", "--partial", ".", "a", "b"})},
        ParseCase{"rsync --server -r . 'my dir'", rsync({"--server", "-r", ".", "my dir"})},
        ParseCase{"rsync --server --timeout 30 . dir", std::nullopt},
        ParseCase{"rsync --server --rsh=ssh . dir", std::nullopt},
        ParseCase{"rsync --server --delete=yes . dir", std::nullopt},
        ParseCase{"rsync --server --timeout . dir", std::nullopt},
        ParseCase{"rsync --server --log-file=/tmp/x . dir", std::nullopt},
        ParseCase{"rsync --server -T/tmp . dir", std::nullopt}, ParseCase{"rsync --server . -x", std::nullopt},
        ParseCase{"rsync --server . ''", std::nullopt}, ParseCase{"rsync --server . a -b", std::nullopt},
        ParseCase{"rsync --server -v dir", std::nullopt}, ParseCase{"rsync --server .", std::nullopt},
        ParseCase{"rsync --server -v .", std::nullopt}, ParseCase{"rsync -v --server . dir", std::nullopt},
        ParseCase{"rsync --daemon . dir", std::nullopt}, ParseCase{"rsync", std::nullopt},
        ParseCase{"rsync --server - . dir", std::nullopt},
        // --protect-args would have the server read further arguments from
        // the connection, past the allow-list; after -e the letters are the
        // client's capabilities, where "s" is no option.
        ParseCase{"rsync --server -s . dir", std::nullopt},
        ParseCase{"rsync --server -vlogDtprse.iLsfxCIvu . dir", std::nullopt},
        ParseCase{"rsync --server --protect-args . dir", std::nullopt},
        ParseCase{"rsync --server --secluded-args . dir", std::nullopt},
        ParseCase{"rsync --server -e.s . dir", rsync({"--server", "-e.s", ".", "dir"})},
        ParseCase{"rsync --server . dir;id", std::nullopt}));

}  // namespace
}  // namespace pelmora::sshshell
