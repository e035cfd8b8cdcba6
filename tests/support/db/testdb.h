// A fresh MariaDB database for a db test, on the test server that
// scripts/test starts (never the installed system's 127.0.0.1:3306).
//
// The server comes from the environment: PELMORA_TEST_DB_HOST,
// PELMORA_TEST_DB_PORT, PELMORA_TEST_DB_USER and PELMORA_TEST_DB_PASS (the
// password may be empty). The login needs CREATE and DROP of databases and
// every privilege on the databases it makes.
//
// Per test fixture (one database per suite, dropped at its end):
//
//   class AccountDb : public pelmora::testdb::Suite {};
//   TEST_F(AccountDb, Inserts) {
//     auto r = handle().exec("CREATE TABLE t (id INT) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
//     ASSERT_TRUE(r) << r.error().message();
//   }
//
// A fixture that overrides SetUp calls Suite::SetUp() first and returns when
// it skipped or failed:
//
//   void SetUp() override {
//     Suite::SetUp();
//     if (IsSkipped() || HasFatalFailure()) return;
//     ...
//   }
//
// Or by hand, in a test body or SetUp:
//
//   pelmora::testdb::Database d = pelmora::testdb::Create("suite");
//   PELMORA_TESTDB_REQUIRE(d);   // skips, or fails when CI=true
//   d.handle.exec(...);  d.settings  // for a component under test
//
// When the server is not configured or cannot be reached the test fails with
// the reason when CI is "true", and is skipped with the reason otherwise.
// ctest runs each test in a process of its own, so "per suite" means a fresh
// database per test there; names are unique per process, so tests may run in
// parallel.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/db/db.h"
#include "support/require.h"

namespace pelmora::testdb {

struct Database {
  std::string name;       // the database's name
  db::Settings settings;  // reaches exactly this database
  db::Handle handle;      // OpenWith(settings)
  std::string unavailable = "no database was created";  // empty when ready

  explicit operator bool() const { return unavailable.empty(); }

  Database() = default;
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();  // closes the handle and drops the database

 private:
  friend Database Create(std::string_view suite);
  db::Handle admin_;  // server login without a database, for the drop
};

// Makes a fresh empty database (utf8mb4, utf8mb4_unicode_ci) named after the
// suite; on any problem `unavailable` says why.
Database Create(std::string_view suite);

// The test server's login without a database, or the reason it is unknown.
struct Server {
  db::Settings settings;
  std::string unavailable;
};
Server ServerFromEnv();

// Applies the system's own schema (the embedded migrations) to h; returns
// the failure's text, empty on success. Each process takes a migration lock
// of its own, so suites running side by side never wait for one another.
std::string ApplySchema(db::Handle& h);

// One database per test suite (see the top of this file).
class Suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static Database& database();
  static db::Handle& handle() { return database().handle; }
  static const db::Settings& settings() { return database().settings; }

  // The rows of a statement; a failure fails the test and gives none.
  static db::Rows rows(const std::string& sql, const std::vector<db::Param>& params = {});
  // The one integer a statement such as SELECT COUNT(*) gives; -1 when it
  // gives anything else.
  static int64_t count(const std::string& sql, const std::vector<db::Param>& params = {});
};

}  // namespace pelmora::testdb

// Skips (or, when CI=true, fails) the current test when `d` is not ready.
#define PELMORA_TESTDB_REQUIRE(d) PELMORA_REQUIRE(static_cast<bool>(d), "test MariaDB unavailable: " + (d).unavailable)
