/*
 * Checks the parts of the report that need a real database: which stored names the scrubber masks,
 * the counts in the data section, and the outcome when the server does not answer. The fixture
 * opens its connection through AccountsDbTest, gives programs a fake runner and sends the main
 * paths to a folder that does not exist, so what varies between tests is the rows they insert.
 * Tests add operators, accounts and accesses first, then call registerProductIdentifiers or
 * collectProductReport directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/debugreport/commands.h"
#include "support/fakes/fake_runner.h"
#include "support/db/testdb_accounts.h"

namespace pelmora::debugreport {
namespace {

class DebugDb : public quota::AccountsDbTest {
 protected:
  void SetUp() override {
    AccountsDbTest::SetUp();
    // A skip or a fatal failure in the base SetUp only leaves that function, so it has to be
    // checked here before the connection is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // DataSectionCounts asserts exact totals, so rows left by an earlier test would break it.
    run("DELETE FROM shares; DELETE FROM accesses");
    fake_.otherwise(runner::exited(0));
    src_.run = &fake_;
    src_.open = opener();
    src_.hostname = [] { return std::string(); };
    src_.paths.installRoot = "/nonexistent/pelmora-debug";
    src_.paths.restoreDir = "/nonexistent/pelmora-debug";
    src_.paths.phpEtc = "/nonexistent/pelmora-debug";
  }
  void account(const std::string& name, std::optional<std::string> email, int encrypted = 0,
               const std::string& state = "enable") {
    // The first account creates the package and later ones reuse it, which is why three accounts
    // still give "packages: 1".
    const std::string pkg = pkg_.empty() ? (pkg_ = addPackage("basic", 100)) : pkg_;
    auto r = handle().exec(
        "INSERT INTO accounts (id, username, email, package_id, uid, panel_password_hash, encrypted, state) "
        "VALUES (?, ?, ?, ?, ?, 'x', ?, ?)",
        {db::NewID(), name, email ? db::Param(*email) : db::Param(nullptr), pkg, uint64_t{30000 + uid_++},
         int64_t{encrypted}, state});
    ASSERT_TRUE(r) << r.error().message();
  }
  void access(const std::string& login) {
    // The access goes to whichever account the query returns first. With no account it inserts
    // nothing and still succeeds, so call account() before it.
    auto r = handle().exec(
        "INSERT INTO accesses (id, account_id, name, protocol) SELECT ?, id, ?, 'sftp' FROM accounts LIMIT 1",
        {db::NewID(), login});
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string dataSection() {
    diag::Report r{.Product = "pelmora"};
    diag::Scrubber s(true);
    collectProductReport(r, s, 40, src_);
    // The data section is the first one collectProductReport adds.
    return r.Sections.at(0).Body;
  }

  runner::FakeRunner fake_;
  Sources src_;
  std::string pkg_;
  uint64_t uid_ = 0;
};

// Stop words and names under 4 bytes stay readable; an absent e-mail adds
// nothing; the rest is masked, each under its own kind.
TEST_F(DebugDb, RegistersIdentifiers) {
  addOperator("admin");
  addOperator("Root");
  account("bob", "bob@corp.example");
  account("alice", "Alice@Corp.example");
  account("caroline", std::nullopt);
  access("alice-backup");
  src_.panelHostname = [] { return Result<std::string>(std::string("panel.corp.example")); };
  diag::Scrubber s(true);
  // Within a kind, numbers follow length: Alice's address has 18 bytes, the operator's 17 and
  // bob's 16, giving EMAIL#1, #2 and #3.
  registerProductIdentifiers(s, src_);
  // longest first: the domain and Alice's address, the operator's, bob's,
  // the access, then caroline before alice
  EXPECT_EQ(s.Apply("admin Root bob alice caroline alice-backup Alice@Corp.example bob@corp.example "
                    "admin@example.org https://panel.corp.example/"),
            "admin Root bob USER#2 USER#1 ACCESS#1 EMAIL#1 EMAIL#3 EMAIL#2 https://DOMAIN#1/");
}

TEST_F(DebugDb, DataSectionCounts) {
  addOperator("operator1");
  account("alice", std::nullopt, 1);
  account("bobby", std::nullopt, 0, "disable");
  account("carol", std::nullopt);
  access("alice-backup");
  const std::string body = dataSection();
  // Read from the database so that a new migration does not break the expected text.
  const std::string version = rows("SELECT MAX(version) FROM schema_migrations").rows.at(0).str(0);
  EXPECT_TRUE(body.starts_with("database: reachable, schema " + version +
                               "\noperators: 1, accounts: 3 (1 encrypted, 1 disabled), accesses: 1, shares: 0, "
                               "packages: 1\n"))
      << body;
}

// Opening only prepares the pool: a server that does not answer must not
// show as reachable with unknown counts.
TEST_F(DebugDb, StoppedServerIsUnreachable) {
  db::Settings closed = settings();
  closed.port = 9;  // nothing listens on the discard port here
  src_.open = [closed] { return db::OpenWith(closed); };
  diag::Report r{.Product = "pelmora"};
  diag::Scrubber s(true);
  // Registration meets the dead server first and must get through it without names to register.
  registerProductIdentifiers(s, src_);
  collectProductReport(r, s, 40, src_);
  const std::string body = r.Sections.at(0).Body;
  EXPECT_TRUE(body.starts_with("database: UNREACHABLE: ")) << body;
  // The search is case-sensitive, so the upper-case UNREACHABLE does not match it.
  EXPECT_EQ(body.find("reachable, schema"), std::string::npos);
  ASSERT_FALSE(r.Findings.empty());
  EXPECT_EQ(r.Findings.at(0).Title, "the pelmora database cannot be reached");
  EXPECT_FALSE(r.Findings.at(0).Detail.empty());
}

}  // namespace
}  // namespace pelmora::debugreport
