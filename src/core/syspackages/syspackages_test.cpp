/*
 * Runs Report and Refresh against a FakeRunner that hands back canned output for dpkg-query,
 * apt-cache and apt-get, so no real package tool is started. Report is expected to query
 * dpkg-query for each accepted pattern, then ask apt-cache policy for the names it found, and join
 * the two answers into packages. Each report is flattened by show() and compared as one string,
 * while the calls recorded by the fake prove which commands ran and with what arguments. Refresh
 * is checked for its command, its timeout and the message built from each kind of failure.
 */
#include "core/syspackages/syspackages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/fakes/fake_runner.h"

namespace pelmora::syspackages {
namespace {

using runner::exited;
using runner::FakeRunner;

// Passed as a single argument that ends in a real newline byte, and matched whole by the fake, so
// it must equal what Report sends. The status abbreviation is three characters wide, hence the
// blank after "ii" in the answers.
const std::string kFormat = "-f=${binary:Package}|${db:Status-Abbrev}|${Version}\n";

// One line per package, in report order. An empty candidate leaves two bars side by side, as in
// "curl|7.88.1||-", and an empty report gives an empty string.
std::string show(const std::vector<Package>& pkgs) {
  std::string s;
  for (const auto& p : pkgs)
    s += p.Name + "|" + p.Installed + "|" + p.Candidate + "|" + (p.Upgradable ? "up" : "-") + "\n";
  return s;
}

// The order of patterns is the order of the queries and so decides the order of want; dpkg is only
// a lookup from pattern to answer, so its sorting has no effect.
struct DpkgCase {
  const char* name;
  std::vector<std::string> patterns;
  std::map<std::string, runner::Output> dpkg;  // answer per pattern
  std::string want;                            // show() of the report, with the policy below
};

// The candidates every case sees: one call for every name found.
const char* kPolicy =
    "libc6:\n  Installed: 2.36-9\n  Candidate: 2.36-10\n  Version table:\n     2.36-10 500\n"
    "php8.2-fpm:\n  Installed: 8.2.1\n  Candidate: 8.2.1\n"
    "curl:\n  Installed: 7.88.1\n  Candidate: (none)\n"
    "rsync:\n  Installed: 3.2.7\n"
    "openssl:i386:\n  Installed: 3.0.1\n  Candidate: 3.0.2\n";

// Covers which dpkg-query lines become packages and how names merge. The architecture suffix is
// dropped, so "libc6:amd64" and "libc6:i386" give one libc6. Only the first two bars split a line,
// so "1:2.0|x" survives as a version.
TEST(SysPackagesReport, DpkgLines) {
  const DpkgCase cases[] = {
      {"an installed package with newer, equal and no candidates",
       {"libc6", "php[0-9]*-fpm", "curl", "rsync"},
       {{"libc6", exited(0, "libc6:amd64|ii |2.36-9\n")},
        {"php[0-9]*-fpm", exited(0, "php8.2-fpm|ii |8.2.1\n")},
        {"curl", exited(0, "curl:amd64|ii |7.88.1\n")},
        {"rsync", exited(0, "rsync|ii |3.2.7\n")}},
       "libc6|2.36-9|2.36-10|up\nphp8.2-fpm|8.2.1|8.2.1|-\ncurl|7.88.1||-\nrsync|3.2.7||-\n"},
      {"two architectures, reported once with the first line's version",
       {"libc6"},
       {{"libc6", exited(0, "libc6:amd64|ii |2.36-9\nlibc6:i386|ii |2.36-8\n")}},
       "libc6|2.36-9|2.36-10|up\n"},
      {"found by two patterns, reported at its first finding",
       {"libc6*", "libc6"},
       {{"libc6*", exited(0, "libc6-dev|ii |2.36-9\nlibc6:amd64|ii |2.36-9\n")},
        {"libc6", exited(0, "libc6:amd64|ii |2.36-9\n")}},
       "libc6-dev|2.36-9||-\nlibc6|2.36-9|2.36-10|up\n"},
      {"only ii: removed with its configuration, half-installed, unknown",
       {"x*"},
       {{"x*", exited(0, "xa|rc |1.0\nxb|iU |1.0\nxc|un |\nxd| ii|2.0\n")}},
       "xd|2.0||-\n"},
      {"bad names, an empty version, too few parts",
       {"y*"},
       {{"y*", exited(0, "Yolo|ii |1.0\n-y|ii |1.0\ny_z|ii |1.0\nyy|ii |  \nyz|ii\nyw\n\n")}},
       ""},
      {"a version holding | and an epoch's :",
       {"z*"},
       {{"z*", exited(0, "  za|ii |1:2.0|x  \n")}},
       "za|1:2.0|x||-\n"},
      {"a failed run is read for what it printed",
       {"curl", "nothing*"},
       {{"curl", exited(1, "curl|ii |7.88.1\n", "dpkg-query: no packages found matching nothing\n")},
        {"nothing*", exited(1, "", "dpkg-query: no packages found matching nothing*\n")}},
       "curl|7.88.1||-\n"},
      {"the candidate of another architecture's block",
       {"openssl"},
       {{"openssl", exited(0, "openssl:i386|ii |3.0.1\n")}},
       "openssl|3.0.1|3.0.2|up\n"},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    for (const auto& [pattern, answer] : c.dpkg) fake.on({"dpkg-query", "-W", kFormat, pattern}, answer);
    // Names only the first two arguments, since the package names after them differ from case to
    // case.
    fake.on({"apt-cache", "policy"}, exited(0, kPolicy));
    EXPECT_EQ(show(Report(fake, c.patterns)), c.want) << c.name;
    const auto policy = fake.callsTo("apt-cache");
    // When nothing was found there is no name to ask about, so apt-cache must not be run at all.
    if (c.want.empty()) {
      EXPECT_TRUE(policy.empty()) << c.name;
      continue;
    }
    // Exactly one call, however many patterns there were; the assertion also has to stop the test
    // before policy[0] is read.
    ASSERT_EQ(policy.size(), 1u) << c.name;
    std::string names;
    // Starts at 2 to step over "apt-cache" and "policy"; the rest are the package names.
    for (size_t i = 2; i < policy[0].argv.size(); ++i) names += policy[0].argv[i] + "|";
    std::string want;
    // Rebuilds the expected names from want by taking each line up to its first bar:
    // "libc6|2.36-9|2.36-10|up" gives "libc6|". Every line of want must end in a newline, because
    // a failed find plus one wraps to 0 and the loop would start over for ever.
    for (size_t at = 0; at < c.want.size();) {
      want += c.want.substr(at, c.want.find('|', at) - at) + "|";
      at = c.want.find('\n', at) + 1;
    }
    EXPECT_EQ(names, want) << c.name;
  }
}

// A pattern that could be read as an option or a path never reaches dpkg-query.
TEST(SysPackagesReport, PatternsOutsideTheAllowedCharactersAreSkipped) {
  FakeRunner fake;
  // Answers any command, so a pattern wrongly let through would also yield nginx and the report
  // would look the same; the count of dpkg-query calls below is what tells them apart. apt-cache
  // gets this text too, which holds no policy block, so the candidate stays empty.
  fake.otherwise(exited(0, "nginx|ii |1.22\n"));
  EXPECT_EQ(show(Report(fake, {"-Wnginx", "../x", "Nginx", "nginx;rm", "a b", "", "php[0-9]*-fpm"})), "nginx|1.22||-\n");
  const auto dpkg = fake.callsTo("dpkg-query");
  ASSERT_EQ(dpkg.size(), 1u);
  EXPECT_EQ(dpkg[0].argv, (std::vector<std::string>{"dpkg-query", "-W", kFormat, "php[0-9]*-fpm"}));
}

// Holds the installed side fixed at a and b, both version 1, and varies only the policy output. A
// package counts as upgradable when it has a candidate that differs from the installed version.
// Unlike dpkg-query, whose output is read even after exit status 1, a failed apt-cache run is
// ignored although it printed a candidate.
TEST(SysPackagesReport, PolicyBlocks) {
  struct Case {
    const char* name;
    // A Result rather than an Output, so that a case can also stand for a command that could not
    // be started.
    Result<runner::Output> policy;
    std::string want;
  };
  const Case cases[] = {
      {"a candidate of (none)", exited(0, "a:\n  Installed: 1\n  Candidate: (none)\nb:\n  Candidate: 2\n"),
       "a|1||-\nb|1|2|up\n"},
      {"equal to the installed version", exited(0, "a:\n  Candidate: 1\nb:\n  Candidate:  1  \n"), "a|1|1|-\nb|1|1|-\n"},
      {"no Candidate line takes none from the next block",
       exited(0, "a:\n  Installed: 1\n  Version table:\nb:\n  Candidate: 3\n"), "a|1||-\nb|1|3|up\n"},
      {"a name apt does not know prints no block", exited(0, "b:\n  Candidate: 3\n"), "a|1||-\nb|1|3|up\n"},
      {"a repeated block keeps the first", exited(0, "a:\n  Candidate: 2\na:\n  Candidate: 9\n"), "a|1|2|up\nb|1||-\n"},
      {"a failed run leaves every candidate empty", exited(100, "a:\n  Candidate: 2\n", "E: broken cache\n"),
       "a|1||-\nb|1||-\n"},
      {"apt-cache missing", fail("exec: \"apt-cache\": executable file not found in $PATH"), "a|1||-\nb|1||-\n"},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    fake.on({"dpkg-query"}, exited(0, "a|ii |1\nb|ii |1\n"));
    // The handler passes on an error as well as an output. It holds c by reference, which is valid
    // because the fake lives only for this iteration.
    fake.on({"apt-cache", "policy"}, FakeRunner::Handler([&](const runner::Cmd&) { return c.policy; }));
    EXPECT_EQ(show(Report(fake, {"a*"})), c.want) << c.name;
  }
}

// On failure the message is expected to be the command, the reason, then standard output followed
// by standard error without the final newline. When the command never started there is no output,
// and the error text alone follows the command.
TEST(SysPackagesRefresh, RunsAptGetUpdateWithItsLimitAndReportsItsOutput) {
  FakeRunner fine;
  fine.on({"apt-get", "update", "-q"}, exited(0, "Reading package lists...\n"));
  EXPECT_TRUE(Refresh(fine));
  ASSERT_EQ(fine.calls().size(), 1u);
  EXPECT_EQ(fine.calls()[0].argv, (std::vector<std::string>{"apt-get", "update", "-q"}));
  EXPECT_EQ(fine.calls()[0].timeout, std::chrono::seconds(180));

  struct Case {
    const char* name;
    Result<runner::Output> answer;
    const char* msg;
  };
  const Case cases[] = {
      {"killed at the limit", runner::timedOut("Get:1 http://deb.debian.org/debian bookworm InRelease\n", ""),
       "apt-get update: signal: killed: Get:1 http://deb.debian.org/debian bookworm InRelease"},
      {"the lists locked",
       exited(100, "Reading package lists...\n",
              "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 7\n"
              "E: Unable to lock directory /var/lib/apt/lists/\n"),
       "apt-get update: exit status 100: Reading package lists...\n"
       "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 7\n"
       "E: Unable to lock directory /var/lib/apt/lists/"},
      {"not installed", fail("exec: \"apt-get\": executable file not found in $PATH"),
       "apt-get update: exec: \"apt-get\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    fake.on({"apt-get"}, FakeRunner::Handler([&](const runner::Cmd&) { return c.answer; }));
    auto st = Refresh(fake);
    // Has to stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.msg) << c.name;
  }
}

}  // namespace
}  // namespace pelmora::syspackages
