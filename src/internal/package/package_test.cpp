/*
 * Covers what the package commands decide without a working database: how the protocol text is
 * parsed, which names are valid, the order in which arguments are checked, and how connection
 * trouble is reported. The fixture passes in an opener that records its use and fails, so a check
 * that runs too late is noticed. The last two tests separate an opener that fails from a server
 * that is found to be down only at the first statement.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fakes/fake_runner.h"
#include "internal/package/commands.h"
#include "internal/package/protocols.h"

namespace pelmora::package {
namespace {

// The result is a map, so the order written here does not matter to the comparisons.
ProtocolLimits all8() {
  return {{"sftp", 0}, {"scp", 0}, {"rsync", 0}, {"ftp", 0}, {"smb", 0}, {"webdav", 0}, {"s3", 0}, {"rest", 0}};
}

// When an error is given, "want" is not looked at.
struct SpecCase {
  std::string spec;
  ProtocolLimits want;
  std::string error;  // the message of the failure; empty: success
};

TEST(ParseProtocolSpec, Table) {
  // Blanks are trimmed around a whole entry, not around its colon: "ftp : 3" is cut at the colon
  // into the name "ftp ", which is unknown. A trailing comma leaves an empty last entry, so
  // "sftp," fails on the name "". Limits are digits only and must fit 32 bits: 4294967295 passes,
  // one more is refused like any non-number, and "007" is simply 7.
  const SpecCase cases[] = {
      {"", all8(), ""},
      {" \t ", all8(), ""},
      {"sftp,ftp:3", {{"sftp", 0}, {"ftp", 3}}, ""},
      {" sftp , ftp:3", {{"sftp", 0}, {"ftp", 3}}, ""},
      {"rest", {{"rest", 0}}, ""},
      {"ftp:4294967295", {{"ftp", 4294967295u}}, ""},
      {"ftp:007", {{"ftp", 7}}, ""},
      {"webdav,s3:0,smb:12,scp,rsync:1", {{"webdav", 0}, {"s3", 0}, {"smb", 12}, {"scp", 0}, {"rsync", 1}}, ""},
      {"sftp,,ftp", {}, "unknown protocol \"\" in --protocols"},
      {"sftp,", {}, "unknown protocol \"\" in --protocols"},
      {"ftp : 3", {}, "unknown protocol \"ftp \" in --protocols"},
      {"SFTP", {}, "unknown protocol \"SFTP\" in --protocols"},
      {"sftp,nfs", {}, "unknown protocol \"nfs\" in --protocols"},
      {"ftp:", {}, "\"ftp:\": the limit must be a number"},
      {"ftp:x", {}, "\"ftp:x\": the limit must be a number"},
      {"ftp:-1", {}, "\"ftp:-1\": the limit must be a number"},
      {"ftp:+1", {}, "\"ftp:+1\": the limit must be a number"},
      {"ftp: 3", {}, "\"ftp: 3\": the limit must be a number"},
      {"ftp:1:2", {}, "\"ftp:1:2\": the limit must be a number"},
      {"ftp:4294967296", {}, "\"ftp:4294967296\": the limit must be a number"},
      // The piece is quoted as written, blanks and all.
      {"sftp, ftp:x ", {}, "\" ftp:x \": the limit must be a number"},
      {"sftp,sftp:2", {}, "protocol \"sftp\" is given twice"},
      // The first failing piece ends the parsing.
      {"nfs,ftp:x", {}, "unknown protocol \"nfs\" in --protocols"},
      {"sftp\t,ftp:\"", {}, "\"ftp:\\\"\": the limit must be a number"},
  };
  for (const SpecCase& c : cases) {
    auto got = parseProtocolSpec(c.spec);
    if (c.error.empty()) {
      // The input is added to each message because all rows share one test. A failing ASSERT ends
      // the loop, so later rows are then not tried.
      ASSERT_TRUE(got) << c.spec << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.spec;
    } else {
      ASSERT_FALSE(got) << c.spec;
      // Must hold before the lines below, which dereference app().
      ASSERT_TRUE(got.error().app()) << c.spec;
      EXPECT_EQ(got.error().app()->code, "validation_error") << c.spec;
      EXPECT_EQ(got.error().app()->key, "invalid_protocols") << c.spec;
      EXPECT_EQ(got.error().app()->msg, c.error) << c.spec;
    }
  }
}

TEST(PackageName, Pattern) {
  // Exactly at the limit of 64 characters; the rejected list has the same text with one more, 65.
  const std::string longest(64, 'a');
  for (const std::string& ok : {std::string("default"), std::string("a"), std::string("0"), std::string("pro_10-gb"),
                                longest})
    EXPECT_TRUE(validPackageName(ok)) << ok;
  // The name with a final newline guards against a pattern whose end anchor also matches just
  // before one. The last entry holds a UTF-8 letter, whose bytes lie outside the allowed set.
  for (const std::string& bad :
       {std::string(""), std::string("_x"), std::string("-x"), std::string("Default"), std::string("a b"),
        std::string("a.b"), longest + "a", std::string("pro\n"), std::string("caf\xc3\xa9")})
    EXPECT_FALSE(validPackageName(bad)) << bad;
}

// Every check that comes before the database: the database is never opened.
class PackageChecks : public testing::Test {
 protected:
  // Fails in addition to setting the flag, so a command that gets this far also returns an error
  // other than the expected validation failure.
  Opener open = [this]() -> Result<db::Handle> {
    opened = true;
    return fail("must not be opened");
  };
  bool opened = false;
  runner::FakeRunner fake;
  quota::Quota q{fake};

  // The flag is never reset within a test, so once one case has opened the database the cases
  // after it fail here too. The first "what" reported is the one to look at.
  void expectFailure(const Result<Report>& r, const std::string& code, const std::string& key,
                     const std::string& msg, const std::string& what) {
    ASSERT_FALSE(r) << what;
    ASSERT_TRUE(r.error().app()) << what << ": " << r.error().message();
    EXPECT_EQ(r.error().app()->code, code) << what;
    EXPECT_EQ(r.error().app()->key, key) << what;
    EXPECT_EQ(r.error().app()->msg, msg) << what;
    EXPECT_FALSE(opened) << what;
  }
};

TEST_F(PackageChecks, Create) {
  const std::string badName = "package name must be 1-64 characters of a-z, 0-9, _ or -";
  const std::string notPositive = "--disk-mb and --max-accesses must be greater than 0";
  const std::string tooBig = "limits must be at most 4294967295";
  struct Case {
    const char* what;
    CreateRequest req;
    const char* key;
    std::string msg;
  };
  // Cases with two faults fix the order of the checks: name, then limits, then protocols. The
  // request fields are wider than 32 bits on purpose: 4294967296 has to arrive intact to be
  // refused, since cut to 32 bits it would turn into 0.
  const Case cases[] = {
      {"empty name", {.name = ""}, "invalid_package_name", badName},
      {"capitals", {.name = "Pro"}, "invalid_package_name", badName},
      {"disk 0", {.name = "p", .diskMB = 0}, "invalid_package_limit", notPositive},
      {"accesses 0", {.name = "p", .maxAccesses = 0}, "invalid_package_limit", notPositive},
      {"disk over the column", {.name = "p", .diskMB = 4294967296u}, "invalid_package_limit", tooBig},
      {"shares over the column", {.name = "p", .maxShares = 4294967296u}, "invalid_package_limit", tooBig},
      {"down over the column", {.name = "p", .downKbps = UINT64_MAX}, "invalid_package_limit", tooBig},
      {"up over the column", {.name = "p", .upKbps = 4294967296u}, "invalid_package_limit", tooBig},
      {"name before limits", {.name = "_p", .diskMB = 0}, "invalid_package_name", badName},
      {"limits before protocols", {.name = "p", .maxAccesses = 0, .protocols = "nfs"}, "invalid_package_limit",
       notPositive},
      {"bad protocols", {.name = "p", .protocols = "sftp,sftp"}, "invalid_protocols",
       "protocol \"sftp\" is given twice"},
  };
  for (const Case& c : cases) expectFailure(Create(c.req, open), "validation_error", c.key, c.msg, c.what);
}

TEST_F(PackageChecks, UpdateAndDelete) {
  const std::string notPositive = "--disk-mb and --max-accesses must be greater than 0";
  struct Case {
    const char* what;
    UpdateRequest req;
    const char* key;
    std::string msg;
  };
  // The first case gives a valid limit, so only the missing name can be at fault. In the second
  // the name is fine but no flag is set, which is refused instead of passing as an update without
  // effect.
  const Case cases[] = {
      {"no name", {.name = "", .diskMB = 5}, "package_name_required", "--name is required"},
      {"nothing given", {.name = "p"}, "nothing_to_update", "give --disk-mb, --max-accesses and/or --protocols"},
      {"disk 0", {.name = "p", .diskMB = 0}, "invalid_package_limit", notPositive},
      {"accesses 0", {.name = "p", .maxAccesses = 0}, "invalid_package_limit", notPositive},
      {"accesses over the column", {.name = "p", .maxAccesses = 4294967296u}, "invalid_package_limit",
       "limits must be at most 4294967295"},
      {"up over the column", {.name = "p", .upKbps = 4294967296u}, "invalid_package_limit",
       "limits must be at most 4294967295"},
      {"bad protocols", {.name = "p", .protocols = "ftp:x"}, "invalid_protocols",
       "\"ftp:x\": the limit must be a number"},
  };
  for (const Case& c : cases) expectFailure(Update(c.req, open, q), "validation_error", c.key, c.msg, c.what);
  expectFailure(Delete("", open), "validation_error", "package_name_required", "--name is required", "delete");
  // A rejected update must not have run any quota command either.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(PackageChecks, ConnectFailure) {
  Opener down = []() -> Result<db::Handle> { return fail("reading /tarnvale/pelmora/config/pelmora.conf: gone"); };
  // The arguments are valid, so each command passes its own checks and gets as far as the opener,
  // whose text has to come back unchanged under "db_connect_failed".
  for (auto r : {Create({.name = "p"}, down), Delete("p", down), List(down), Update({.name = "p", .diskMB = 1}, down, q)}) {
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().app());
    EXPECT_EQ(r.error().app()->code, "db_error");
    EXPECT_EQ(r.error().app()->key, "db_connect_failed");
    EXPECT_EQ(r.error().app()->msg, "reading /tarnvale/pelmora/config/pelmora.conf: gone");
  }
}

// The handle connects on its first statement: a server that is down shows up
// at the look-up, and must not read as a missing package.
TEST_F(PackageChecks, OutageIsNotAMissingPackage) {
  // Nothing is expected to listen on port 1. This opener itself succeeds, unlike the one in the
  // test above, so the failure belongs to the first statement and its key is "db_query_failed".
  Opener nowhere = []() { return db::OpenWith({.host = "127.0.0.1", .port = 1, .user = "x", .pass = "", .name = "x"}); };
  for (auto r : {Delete("p", nowhere), Update({.name = "p", .maxShares = 1}, nowhere, q), List(nowhere),
                 Create({.name = "p"}, nowhere)}) {
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().app());
    EXPECT_EQ(r.error().app()->code, "db_error");
    EXPECT_EQ(r.error().app()->key, "db_query_failed") << r.error().app()->msg;
    EXPECT_NE(r.error().app()->msg.find("Can't connect"), std::string::npos) << r.error().app()->msg;
  }
  // Update stopped at the failed look-up and never reached its quota step.
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace pelmora::package
