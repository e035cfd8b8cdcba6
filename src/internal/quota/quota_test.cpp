#include "internal/quota/quota.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/value.h"
#include "support/fakes/fake_runner.h"
#include "internal/quota/csv.h"
#include "support/fakes/quota_fake_tools.h"
#include "internal/quota/commands.h"

namespace pelmora::quota {
namespace {

using runner::exited;
using runner::FakeRunner;
using Argv = std::vector<std::string>;

// Both the mount and the closing word matter: a line that says "on" for another file system does
// not count as enforced.
constexpr const char* kOn = "user quota on /home (/dev/sda2) is on\n";
constexpr const char* kOff = "user quota on /home (/dev/sda2) is off\n";

// Tools of a server whose /home has user quotas on.
void enforcedTools(FakeRunner& fake) {
  // Answers only the two status tools; a test adds those it expects to be run after them.
  fake.on({"findmnt"}, exited(0, "/home\n"));
  fake.on({"quotaon"}, exited(0, kOn));
}

// Expecting the mount as well as the state keeps two results apart: no mount found, and a mount
// found whose quotas are off.
struct StatusCase {
  const char* name;
  runner::Output findmnt;
  // When true, the program cannot be started at all and the findmnt answer is not used.
  bool findmntMissing;
  runner::Output quotaon;
  bool enforced;
  const char* mount;
};

// The rows where findmnt gives no mount still prepare a quotaon that says "on", so a false result
// can come only from the missing mount. A blank line from findmnt counts as no mount. For quotaon
// the printed text decides: exit status 1 with an "on" line is still enforced.
TEST(QuotaStatus, ReadsFindmntAndQuotaon) {
  const StatusCase cases[] = {
      {"findmnt fails", exited(1, "", "findmnt: boom\n"), false, exited(0, kOn), false, ""},
      {"findmnt missing", {}, true, exited(0, kOn), false, ""},
      {"findmnt prints nothing", exited(0, " \n"), false, exited(0, kOn), false, ""},
      {"user quota off", exited(0, "/home\n"), false, exited(0, kOff), false, "/home"},
      {"user quota on", exited(0, "/home\n"), false, exited(0, kOn), true, "/home"},
      {"quotaon's exit status is ignored", exited(0, "/home\n"), false, exited(1, kOn), true, "/home"},
      {"another file system named", exited(0, "/home\n"), false,
       exited(0, "user quota on / (/dev/sda1) is on\n"), false, "/home"},
      {"no kernel support", exited(0, "/home\n"), false,
       exited(1, "", "quotaon: Quota format not supported in kernel.\n"), false, "/home"},
  };
  for (const StatusCase& c : cases) {
    FakeRunner fake;
    if (c.findmntMissing)
      fake.missing("findmnt");
    else
      fake.on({"findmnt"}, c.findmnt);
    fake.on({"quotaon"}, c.quotaon);
    Quota q(fake);
    const Enforcement st = q.Status();
    EXPECT_EQ(st.enforced, c.enforced) << c.name;
    EXPECT_EQ(st.mount, c.mount) << c.name;
    // Holds for the missing program too, as the runner records the attempt.
    EXPECT_EQ(fake.callsTo("findmnt").at(0).argv, (Argv{"findmnt", "-no", "TARGET", "--target", "/home"})) << c.name;
    auto quotaon = fake.callsTo("quotaon");
    // Without a mount there is nothing to ask quotaon about, so it must not run.
    if (st.mount.empty()) {
      EXPECT_TRUE(quotaon.empty()) << c.name;
    } else {
      ASSERT_EQ(quotaon.size(), 1u) << c.name;
      // With -p quotaon only prints the state; without it the command would try to turn quotas on.
      EXPECT_EQ(quotaon[0].argv, (Argv{"quotaon", "-pu", "/home"})) << c.name;
    }
  }
}

TEST(QuotaStatus, ReportShowsEnforcedAndMount) {
  FakeRunner fake;
  fake.on({"findmnt"}, exited(1));
  Quota q(fake);
  Report r = StatusReport(q);
  ASSERT_EQ(r.items.size(), 1u);
  // An unknown mount is shown as an empty string, not as null, so the key keeps its type.
  EXPECT_EQ(json::CompactItem(r.items[0].as<json::Fields>()), R"({"enforced":false,"mount":""})");
  EXPECT_EQ(r.text, "enforced: false");

  FakeRunner on;
  enforcedTools(on);
  Quota qon(on);
  r = StatusReport(qon);
  EXPECT_EQ(json::CompactItem(r.items[0].as<json::Fields>()), R"({"enforced":true,"mount":"/home"})");
  EXPECT_EQ(r.text, "enforced: true");
}

// Apply takes MB and setquota wants KB: 10240 * 1024 = 10485760. Soft and hard block limits are
// equal, which leaves no grace zone between them, and the two zeros after them mean no limit on
// the number of files. Remove is the same command with four zeros.
TEST(QuotaApply, SetsBlockLimitsInKilobytesAndNoFileLimits) {
  FakeRunner fake;
  enforcedTools(fake);
  fake.on({"setquota"}, exited(0));
  Quota q(fake);
  ASSERT_TRUE(q.Apply("alice", 10240));
  ASSERT_TRUE(q.Remove("bob"));
  auto calls = fake.callsTo("setquota");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (Argv{"setquota", "-u", "alice", "10485760", "10485760", "0", "0", "/home"}));
  EXPECT_EQ(calls[1].argv, (Argv{"setquota", "-u", "bob", "0", "0", "0", "0", "/home"}));
  // The status is asked anew for every call.
  EXPECT_EQ(fake.callsTo("quotaon").size(), 2u);
}

TEST(QuotaApply, LargestPackageLimitDoesNotOverflow) {
  FakeRunner fake;
  enforcedTools(fake);
  fake.on({"setquota"}, exited(0));
  Quota q(fake);
  ASSERT_TRUE(q.Apply("alice", 4294967295u));
  // 4294967295 * 1024 = 4398046510080 does not fit in 32 bits, so the value must be widened before
  // it is multiplied. Index 3 is the soft block limit.
  EXPECT_EQ(fake.callsTo("setquota").at(0).argv.at(3), "4398046510080");
}

// The message is the tool's name, the cause and the trimmed output. The separator stays when there
// is no output, hence the trailing colon and space. A program that cannot be started has the
// runner's own error in place of an exit status.
TEST(QuotaApply, FailuresNameTheToolAndItsOutput) {
  struct Case {
    const char* name;
    bool missing;
    runner::Output answer;
    const char* want;
  };
  const Case cases[] = {
      {"non-zero exit", false, exited(1, "", "  setquota: user alice does not exist\n"),
       "setquota: exit status 1: setquota: user alice does not exist"},
      {"silent failure", false, exited(2), "setquota: exit status 2: "},
      {"not installed", true, {}, "setquota: exec: \"setquota\": executable file not found in $PATH: "},
  };
  for (const Case& c : cases) {
    FakeRunner fake;
    enforcedTools(fake);
    if (c.missing)
      fake.missing("setquota");
    else
      fake.on({"setquota"}, c.answer);
    Quota q(fake);
    auto st = q.Apply("alice", 1);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    // A failing tool must not look like quotas being off, because SyncReport turns ErrUnavailable
    // into a successful report.
    EXPECT_FALSE(st.error().is(ErrUnavailable)) << c.name;
    // The error carries no code or key at this level; the report functions add them.
    EXPECT_FALSE(st.error().app()) << c.name;
  }
}

TEST(QuotaApply, UnavailableWhenQuotasAreOff) {
  FakeRunner fake;
  fake.on({"findmnt"}, exited(0, "/home\n"));
  fake.on({"quotaon"}, exited(0, kOff));
  Quota q(fake);
  // Both calls are made while the list is built, before the loop body first runs.
  for (auto st : {q.Apply("alice", 10), q.Remove("alice")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrUnavailable));
    EXPECT_EQ(st.error().message(), "disk quotas are not enabled on the filesystem holding /home");
  }
  auto u = q.UsageAll();
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().is(ErrUnavailable));
  // No tool that changes limits or reads usage may run once the status has said no.
  EXPECT_TRUE(fake.callsTo("setquota").empty());
  EXPECT_TRUE(fake.callsTo("quotasync").empty());
  EXPECT_TRUE(fake.callsTo("repquota").empty());
}

TEST(QuotaUsageAll, SyncsThenReadsRepquotaCsv) {
  FakeRunner fake;
  enforcedTools(fake);
  fake.on({"quotasync"}, exited(1, "", "quotasync: not supported\n"));  // ignored
  // Three columns are enough; the others that repquota prints are not needed.
  fake.on({"repquota"}, exited(0, "User,BlockUsed,BlockHardLimit\nalice,8192,10485760\n"));
  Quota q(fake);
  auto u = q.UsageAll();
  ASSERT_TRUE(u) << u.error().message();
  // LimitKB comes from the hard limit column and stays in KB, as does UsedKB.
  EXPECT_EQ(*u, (UsageMap{{"alice", {.UsedKB = 8192, .LimitKB = 10485760}}}));
  auto argv = fake.argvs();
  // findmnt and quotaon come first, then these two. The order matters: quotasync asks the kernel
  // to write out its current figures, so repquota has to follow it.
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[2], (Argv{"quotasync", "-u", "/home"}));
  EXPECT_EQ(argv[3], (Argv{"repquota", "-u", "-O", "csv", "/home"}));
}

TEST(QuotaUsageAll, RepquotaFailureNamesTheTool) {
  FakeRunner fake;
  enforcedTools(fake);
  fake.on({"quotasync"}, exited(0));
  fake.on({"repquota"}, exited(3, "partial\n", "repquota: cannot open quota file\n"));
  Quota q(fake);
  auto u = q.UsageAll();
  ASSERT_FALSE(u);
  // Standard output comes before standard error and the whole is trimmed at the end. What was
  // printed before the failure goes into the message and is not read as usage.
  EXPECT_EQ(u.error().message(), "repquota: exit status 3: partial\nrepquota: cannot open quota file");
}

// The expected map is compared only when no error is expected.
struct RepquotaCase {
  const char* name;
  std::string csv;
  UsageMap want;
  const char* error;  // empty: success
};

TEST(ParseRepquota, Table) {
  const std::string header =
      "User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,FileSoftLimit,"
      "FileHardLimit,FileGrace\n";
  // Two kinds of bad input are kept apart. A record whose numbers do not parse is dropped alone:
  // signs, spaces and empty fields are refused, and so is 18446744073709551616, one more than 64
  // bits hold, while 18446744073709551615 is kept. A wrong field count or broken quoting rejects
  // the whole output. Where a column name occurs twice the last one counts, so "1,bob,7,9" gives
  // the limit 9, not 1.
  const RepquotaCase cases[] = {
      {"the tool's own layout",
       header + "root,ok,ok,20,0,0,,2,0,0,\nalice,ok,ok,8192,10485760,10485760,,12,0,0,\n",
       {{"root", {20, 0}}, {"alice", {8192, 10485760}}},
       ""},
      {"CRLF, blank lines and quoted fields",
       "\"User\",BlockUsed,BlockHardLimit\r\n\r\n\"al,ice\",\"5\",\"6\"\r\n",
       {{"al,ice", {5, 6}}},
       ""},
      {"columns found by name, a repeated name counts at its last place",
       "BlockHardLimit,User,BlockUsed,BlockHardLimit\n1,bob,7,9\n",
       {{"bob", {7, 9}}},
       ""},
      {"a record that does not read as numbers is skipped",
       "User,BlockUsed,BlockHardLimit\nbad,x,1\nneg,-1,1\nplus,+1,1\nspace, 1,1\nempty,,1\nbig,18446744073709551616,1\n"
       "max,18446744073709551615,0\ngood,1,2\n",
       {{"max", {18446744073709551615u, 0}}, {"good", {1, 2}}},
       ""},
      {"a later record for a user replaces an earlier one",
       "User,BlockUsed,BlockHardLimit\nalice,1,2\nalice,3,4\n",
       {{"alice", {3, 4}}},
       ""},
      {"a header only", "User,BlockUsed,BlockHardLimit\n", {}, ""},
      {"header without BlockHardLimit", "User,BlockUsed,BlockSoftLimit\nalice,1,2\n", {},
       "unexpected repquota columns: [User BlockUsed BlockSoftLimit]"},
      {"names are case-sensitive", "user,blockused,blockhardlimit\n", {},
       "unexpected repquota columns: [user blockused blockhardlimit]"},
      {"a record with another field count", "User,BlockUsed,BlockHardLimit\nalice,1,2,3\n", {},
       "unreadable repquota output"},
      {"a short record", "User,BlockUsed,BlockHardLimit\nalice,1\n", {}, "unreadable repquota output"},
      {"nothing at all", "", {}, "unreadable repquota output"},
      {"only blank lines", "\n\r\n\n", {}, "unreadable repquota output"},
      {"a bare quote", "User,BlockUsed,BlockHardLimit\nal\"ice,1,2\n", {}, "unreadable repquota output"},
      {"an open quote", "User,BlockUsed,BlockHardLimit\n\"alice,1,2\n", {}, "unreadable repquota output"},
  };
  for (const RepquotaCase& c : cases) {
    auto got = parseRepquota(c.csv);
    // An empty string starts with its terminating zero, which makes this false for the success
    // rows.
    if (*c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(ReadCsv, StandardQuoting) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<CsvRecord> want;
    bool ok;
  };
  // Line ends are normalised inside quotes, so "a\r\nb" is read as "a\nb", but a carriage return
  // in the middle of an unquoted field is data and stays. Each record must have as many fields as
  // the others, and a quote may open a field but not appear within an unquoted one.
  const Case cases[] = {
      {"plain", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}, true},
      {"empty fields", ",\n,", {{"", ""}, {"", ""}}, true},
      {"doubled quote", "\"a\"\"b\",c\n", {{"a\"b", "c"}}, true},
      {"quoted field over two lines", "\"a\r\nb\",c\n", {{"a\nb", "c"}}, true},
      {"quoted empty field at the end", "a,\"\"\n", {{"a", ""}}, true},
      {"carriage return inside a field stays", "a\rb,c\n", {{"a\rb", "c"}}, true},
      {"final carriage return dropped", "a,b\r", {{"a", "b"}}, true},
      {"text after a closing quote", "\"a\"b,c\n", {}, false},
      {"quote inside a field", "a\"b,c\n", {}, false},
      {"unterminated quote", "\"abc\n", {}, false},
      {"field counts differ", "a,b\nc\n", {}, false},
  };
  for (const Case& c : cases) {
    auto got = readCsv(c.text);
    // Stops the test on a mismatch, so the result is dereferenced below only when it holds
    // records.
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// A check with quotas off needs nothing from the database.
TEST(QuotaCheck, UnavailableAnswersWithoutOpeningTheDatabase) {
  FakeRunner fake;
  fake.on({"findmnt"}, exited(0, "/home\n"));
  fake.on({"quotaon"}, exited(1, "", "quotaon: Quota format not supported in kernel.\n"));
  Quota q(fake);
  bool opened = false;
  // Sets a flag and then fails, so an unwanted open shows up both in the flag and in the result.
  Opener open = [&]() -> Result<db::Handle> {
    opened = true;
    return fail("must not be opened");
  };
  auto r = CheckReport(open, q);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(opened);
  // Quotas being off is a success with nothing checked; the item then has no "flagged" key.
  EXPECT_EQ(json::CompactItem(r->items.at(0).as<json::Fields>()), R"({"checked":0})");
  EXPECT_EQ(r->text, "disk quotas are not enabled on this server: nothing to check");
}

TEST(QuotaCheck, ReadFailureIsASystemError) {
  FakeRunner fake;
  enforcedTools(fake);
  fake.on({"quotasync"}, exited(0));
  fake.on({"repquota"}, exited(0, "Name,Used\n"));
  Quota q(fake);
  // The opener fails as well, yet the expected error is the read failure: usage is read before the
  // database is opened.
  auto r = CheckReport([]() -> Result<db::Handle> { return fail("unused"); }, q);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->code, "system_error");
  EXPECT_EQ(r.error().app()->key, "quota_read_failed");
  EXPECT_EQ(r.error().app()->msg, "unexpected repquota columns: [Name Used]");
}

TEST(QuotaCommands, ConnectFailureIsDbConnectFailed) {
  FakeRunner fake;
  enforcedTools(fake);
  fake.on({"quotasync"}, exited(0));
  // A header alone is valid and gives an empty usage map, which lets the usage and check reports
  // get past reading and reach the opener.
  fake.on({"repquota"}, exited(0, "User,BlockUsed,BlockHardLimit\n"));
  Quota q(fake);
  Opener open = []() -> Result<db::Handle> { return fail("reading /x/pelmora.conf: no such file"); };
  // The three reports must turn a failed open into the same error, with the opener's text
  // unchanged as the message.
  for (auto r : {UsageReport(open, q), SyncReport(open, q), CheckReport(open, q)}) {
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().app());
    EXPECT_EQ(r.error().app()->code, "db_error");
    EXPECT_EQ(r.error().app()->key, "db_connect_failed");
    EXPECT_EQ(r.error().app()->msg, "reading /x/pelmora.conf: no such file");
  }
}

// The real system runner against stand-in tools first on PATH: the
// programs are found there, their arguments arrive as a vector and their
// output is read back.
TEST(QuotaSystemRunner, DrivesToolsFoundOnPath) {
  FakeTools tools;
  ASSERT_TRUE(tools.ready());
  tools.repquota("User,BlockUsed,BlockHardLimit\nalice,9000,10485760\n\"b c\",1,2\n");
  ScopedPath path(tools.path());

  Quota q;  // the process's own runner
  const Enforcement st = q.Status();
  EXPECT_TRUE(st.enforced);
  EXPECT_EQ(st.mount, "/home");
  ASSERT_TRUE(q.Apply("alice", 10240));
  auto usage = q.UsageAll();
  ASSERT_TRUE(usage) << usage.error().message();
  // "b c" comes from a quoted field and shows that a name with a space survives the trip.
  EXPECT_EQ(*usage, (UsageMap{{"alice", {9000, 10485760}}, {"b c", {1, 2}}}));

  // Affects the calls made from here on; the earlier Apply has already succeeded.
  tools.setquotaStatus(4);
  auto failed = q.Apply("alice", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "setquota: exit status 4: setquota: refused by the stand-in");

  // Status, Apply, UsageAll and the refused Apply make 2 + 3 + 4 + 3 lines. Each starts with
  // findmnt and quotaon because the status is not kept between calls, and the refused setquota is
  // logged like the others, with 1 MB as 1024 KB.
  EXPECT_EQ(tools.calls(),
            "findmnt -no TARGET --target /home\n"
            "quotaon -pu /home\n"
            "findmnt -no TARGET --target /home\n"
            "quotaon -pu /home\n"
            "setquota -u alice 10485760 10485760 0 0 /home\n"
            "findmnt -no TARGET --target /home\n"
            "quotaon -pu /home\n"
            "quotasync -u /home\n"
            "repquota -u -O csv /home\n"
            "findmnt -no TARGET --target /home\n"
            "quotaon -pu /home\n"
            "setquota -u alice 1024 1024 0 0 /home\n");
}

}  // namespace
}  // namespace pelmora::quota
