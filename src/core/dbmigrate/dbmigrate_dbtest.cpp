/*
 * Runs migrations against a live database server and checks what they leave behind: the versions
 * listed in ApplyResult, the rows of schema_migrations, the tables, and whether the named lock is
 * free. Tests that need the server create a database with testdb::Create and pass it through
 * PELMORA_TESTDB_REQUIRE before touching its handle. They then call db::ApplyMigrations, mostly
 * with the migrations of sample(), and look at the result through separate queries on the same
 * handle. Where a test examines the lock afterwards, it keeps the generated lock name in a
 * variable, since a second lockName() call gives a different one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/dbmigrate/dbmigrate.h"
#include "internal/db/migrations.h"
#include "support/db/testdb.h"

namespace pelmora::dbmigrate {
namespace {

// Named locks are server-wide and tests may run side by side on one server:
// each test takes a lock of its own.
std::string lockName() {
  // The process id keeps test programs running at the same time apart, the counter keeps the calls
  // within one program apart: process 4321 gets pelmora_migrate_t4321_0, then
  // pelmora_migrate_t4321_1.
  static std::atomic<int> n{0};
  return "pelmora_migrate_t" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

// Versions 1 to 3 without a gap. The statements are written to be repeatable (IF NOT EXISTS, WHERE
// NOT EXISTS), because a migration that failed halfway is run again from its start. Version 2
// holds two statements, so it needs the several-statements path, and version 3 alters the table
// version 1 creates, so it depends on the order.
std::vector<Migration> sample() {
  return {
      {1, "initial", "CREATE TABLE IF NOT EXISTS a (id INT PRIMARY KEY) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;"},
      {2, "two_statements",
       "CREATE TABLE IF NOT EXISTS b (id INT PRIMARY KEY) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
       "INSERT INTO b (id) SELECT 1 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM b WHERE id = 1);\n"},
      {3, "third", "ALTER TABLE a ADD COLUMN IF NOT EXISTS note VARCHAR(10) NULL;"},
  };
}

// DATABASE() confines the count to the schema of this connection, so a table of the same name in
// another test's database does not matter. A query that fails also reads as false.
bool tableExists(db::Handle& h, const std::string& table) {
  auto r = h.query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                   {table});
  return r && !r->rows.empty() && r->rows[0].str(0) == "1";
}

// Gives the recorded migrations as "version:name", such as "1:initial", sorted by version whatever
// the order of insertion. A failed query gives an empty list.
std::vector<std::string> recorded(db::Handle& h) {
  std::vector<std::string> out;
  auto r = h.query("SELECT CONCAT(version, ':', name) FROM schema_migrations ORDER BY version");
  if (r)
    for (const auto& row : r->rows) out.push_back(row.str(0));
  return out;
}

// The lock is free again: another connection gets it at once.
bool lockFree(db::Handle& h, const std::string& name) {
  // Both lock statements go through this one connection: a named lock belongs to the session that
  // took it, so a release sent over another one would leave it held.
  auto c = h.conn();
  if (!c) return false;
  auto r = c->query("SELECT GET_LOCK(?, 0)", {name});
  // GET_LOCK answers 1 when the lock was taken, 0 when the wait ran out and NULL on an error, so
  // anything but "1" counts as not free. The answer is kept before the release below, which must
  // not change it.
  bool got = r && !r->rows.empty() && r->rows[0].str(0) == "1";
  (void)c->exec("DO RELEASE_LOCK(?)", {name});
  return got;
}

TEST(Apply, FreshDatabaseGetsEverythingOnceInOrder) {
  auto d = testdb::Create("apply_fresh");
  PELMORA_TESTDB_REQUIRE(d);
  std::string lock = lockName();

  ApplyResult first = db::ApplyMigrations(d.handle, lock, sample());
  ASSERT_TRUE(first.status) << first.status.error().message();
  EXPECT_EQ(first.applied, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(recorded(d.handle), (std::vector<std::string>{"1:initial", "2:two_statements", "3:third"}));
  auto applied = d.handle.query("SELECT COUNT(*) FROM schema_migrations WHERE applied_at IS NOT NULL");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->rows[0].str(0), "3");
  EXPECT_TRUE(lockFree(d.handle, lock));

  // The second run finds versions 1 to 3 recorded, so it succeeds with an empty list: having
  // nothing to do is not a failure.
  ApplyResult again = db::ApplyMigrations(d.handle, lock, sample());
  ASSERT_TRUE(again.status) << again.status.error().message();
  EXPECT_TRUE(again.applied.empty());
  auto rows = d.handle.query("SELECT COUNT(*) FROM b");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows[0].str(0), "1");

  // SHOW CREATE TABLE answers with the table name in the first column and the statement in the
  // second, hence str(1) below.
  auto table = d.handle.query("SHOW CREATE TABLE schema_migrations");
  ASSERT_TRUE(table);
  const std::string create = table->rows[0].str(1);
  EXPECT_NE(create.find("ENGINE=InnoDB"), std::string::npos) << create;
  EXPECT_NE(create.find("CHARSET=utf8mb4"), std::string::npos) << create;
  EXPECT_NE(create.find("`applied_at` datetime NOT NULL DEFAULT current_timestamp()"), std::string::npos) << create;
}

TEST(Apply, VersionsMissingBelowTheHighestAreApplied) {
  auto d = testdb::Create("apply_gap");
  PELMORA_TESTDB_REQUIRE(d);
  auto all = sample();
  // Version 1 alone creates table a and schema_migrations; the row inserted next then leaves 1 and
  // 3 recorded with a hole at 2. A comparison with the highest recorded version, 3, would find
  // nothing to do, while looking up each version finds 2.
  ApplyResult part = db::ApplyMigrations(d.handle, lockName(), {all[0]});
  ASSERT_TRUE(part.status) << part.status.error().message();
  ASSERT_TRUE(d.handle.exec("INSERT INTO schema_migrations (version, name) VALUES (3, 'third')"));

  ApplyResult r = db::ApplyMigrations(d.handle, lockName(), all);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.applied, (std::vector<int>{2}));
  // Version 3 counts as applied although its statement never ran here.
  auto cols = d.handle.query(
      "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'a' "
      "AND COLUMN_NAME = 'note'");
  ASSERT_TRUE(cols);
  EXPECT_EQ(cols->rows[0].str(0), "0");
}

TEST(Apply, NewerDatabaseIsRefusedAndNothingRuns) {
  auto d = testdb::Create("apply_newer");
  PELMORA_TESTDB_REQUIRE(d);
  // An empty set of migrations still creates schema_migrations, which the inserts below need.
  ApplyResult setup = db::ApplyMigrations(d.handle, lockName(), {});
  ASSERT_TRUE(setup.status) << setup.status.error().message();
  // The highest recorded version becomes 4 while sample() ends at 3, which are the 0004 and 0003
  // of the expected message.
  for (int v = 1; v <= 4; v++)
    ASSERT_TRUE(d.handle.exec("INSERT INTO schema_migrations (version, name) VALUES (?, 'x')", {int64_t{v}}));

  std::string lock = lockName();
  ApplyResult r = db::ApplyMigrations(d.handle, lock, sample());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "database is at migration 0004 but this binary only knows 0003: refusing to run an older binary on a "
            "newer schema");
  EXPECT_TRUE(r.applied.empty());
  // Table a belongs to version 1, so its absence shows that the refusal comes before the first
  // migration statement.
  EXPECT_FALSE(tableExists(d.handle, "a"));
  EXPECT_TRUE(lockFree(d.handle, lock));
}

TEST(Apply, AFailingLaterStatementFailsTheMigrationUnrecorded) {
  auto d = testdb::Create("apply_partial");
  PELMORA_TESTDB_REQUIRE(d);
  std::vector<Migration> broken = sample();
  // Index 1 is version 2. The failing statement stands between two that would succeed, so the
  // tables b and c show how far the run got.
  broken[1].SQL =
      "CREATE TABLE IF NOT EXISTS b (id INT PRIMARY KEY) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
      "INSERT INTO missing_table (id) VALUES (1);\n"
      "CREATE TABLE IF NOT EXISTS c (id INT) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n";
  std::string lock = lockName();

  ApplyResult r = db::ApplyMigrations(d.handle, lock, broken);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.applied, (std::vector<int>{1}));
  const std::string msg = r.status.error().message();
  EXPECT_TRUE(msg.starts_with("migration 0002_two_statements failed: ")) << msg;
  EXPECT_NE(msg.find("missing_table"), std::string::npos) << msg;
  // The message gains the name of the migration in front, yet the server's error number can still
  // be read from the error.
  EXPECT_EQ(r.status.error().dbErrno(), 1146);
  // Version 2 is not recorded although its first statement took effect; this is what makes the
  // next run send the whole file again, and why CREATE TABLE there must tolerate an existing b.
  EXPECT_EQ(recorded(d.handle), (std::vector<std::string>{"1:initial"}));
  EXPECT_TRUE(tableExists(d.handle, "b"));   // the first statement stays applied
  EXPECT_FALSE(tableExists(d.handle, "c"));  // the rest never ran
  EXPECT_TRUE(lockFree(d.handle, lock));

  // Once corrected, the file runs again from its first statement.
  ApplyResult next = db::ApplyMigrations(d.handle, lock, sample());
  ASSERT_TRUE(next.status) << next.status.error().message();
  EXPECT_EQ(next.applied, (std::vector<int>{2, 3}));
}

TEST(Apply, UnreadableLockAnswerFails) {
  auto d = testdb::Create("apply_lockanswer");
  PELMORA_TESTDB_REQUIRE(d);
  ApplyResult r = db::ApplyMigrations(d.handle, "", sample());  // the server answers NULL for an empty name
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().message().starts_with("taking migration lock: ")) << r.status.error().message();
  // The lock is taken before schema_migrations is created, so a failure at the lock leaves the
  // database without that table.
  EXPECT_FALSE(tableExists(d.handle, "schema_migrations"));
}

TEST(Apply, NoConnectionIsReturnedUnchanged) {
  db::Settings nowhere;
  nowhere.port = 1;
  // Opening the handle succeeds without a reachable server; the failure shows up only when
  // ApplyMigrations needs a connection.
  auto h = db::OpenWith(nowhere);
  ASSERT_TRUE(h);
  ApplyResult r = db::ApplyMigrations(*h, lockName(), sample());
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.applied.empty());
  EXPECT_FALSE(r.status.error().message().empty());
}

// Takes about 60 seconds: the server waits that long for the lock.
TEST(Apply, LockHeldElsewhereGivesUpAfterTheWait) {
  auto d = testdb::Create("apply_lockbusy");
  PELMORA_TESTDB_REQUIRE(d);
  std::string lock = lockName();
  // The holder has to stay open for the whole test: the server frees a named lock when its session
  // ends, and ApplyMigrations would then get it.
  auto holder = d.handle.conn();
  ASSERT_TRUE(holder) << holder.error().message();
  auto got = holder->query("SELECT GET_LOCK(?, 0)", {lock});
  ASSERT_TRUE(got && got->rows[0].str(0) == "1");

  auto start = std::chrono::steady_clock::now();
  ApplyResult r = db::ApplyMigrations(d.handle, lock, sample());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "another migration is running (lock \"" + lock + "\" busy)");
  // One second less than the full wait leaves room for differences between the server's timing and
  // this clock.
  EXPECT_GE(waited, std::chrono::seconds(59));
  EXPECT_TRUE(r.applied.empty());
  EXPECT_FALSE(tableExists(d.handle, "schema_migrations"));  // nothing touched
  (void)holder->exec("DO RELEASE_LOCK(?)", {lock});
}

}  // namespace
}  // namespace pelmora::dbmigrate
