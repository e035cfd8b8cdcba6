#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/row.h"
#include "support/clients/net.h"
#include "support/db/testdb.h"

namespace pelmora::db {
namespace {

constexpr const char* kCharset = " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

class DbTest : public testdb::Suite {
 protected:
  void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  std::string one(const std::string& sql, const std::vector<Param>& params = {}) {
    auto r = handle().query(sql, params);
    if (!r) {
      ADD_FAILURE() << sql << ": " << r.error().message();
      return "";
    }
    if (r->rows.size() != 1) {
      ADD_FAILURE() << sql << ": " << r->rows.size() << " rows";
      return "";
    }
    return r->rows[0].str(0);
  }
};

TEST_F(DbTest, SessionIsUtf8mb4AndUtc) {
  auto r = handle().query(
      "SELECT @@character_set_client, @@character_set_connection, @@character_set_results, @@session.time_zone, "
      "TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW())");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0].str(0), "utf8mb4");
  EXPECT_EQ(r->rows[0].str(1), "utf8mb4");
  EXPECT_EQ(r->rows[0].str(2), "utf8mb4");
  EXPECT_EQ(r->rows[0].str(3), "+00:00");
  EXPECT_EQ(r->rows[0].str(4), "0");
  EXPECT_EQ(r->columns.size(), 5u);
  EXPECT_EQ(r->columns[0], "@@character_set_client");
}

TEST_F(DbTest, BoundParametersRoundTrip) {
  run(std::string("CREATE TABLE rt (id INT AUTO_INCREMENT PRIMARY KEY, t TEXT, mt MEDIUMTEXT, b BLOB, mb MEDIUMBLOB, "
                  "i BIGINT, u BIGINT UNSIGNED, d DOUBLE, dt DATETIME, n VARCHAR(10) NULL)") +
      kCharset);
  std::string binary;
  for (int c = 0; c < 256; ++c) binary.push_back(static_cast<char>(c));
  const std::vector<std::string> texts = {
      "it's \"quoted\" \\ and `ticked`",
      "'); DROP TABLE rt; --",
      std::string("nul\0inside", 10),
      "caf\xc3\xa9 \xf0\x9f\x98\x80 emoji",
      "",
      std::string(65000, 'z') + "end",
  };
  // Longer than the largest first buffer of a column, so it is fetched again.
  std::string bigBlob;
  for (int i = 0; i < 1500000; ++i) bigBlob.push_back(static_cast<char>(i * 7));
  for (const auto& t : texts) {
    auto ins = handle().exec(
        "INSERT INTO rt (t, mt, b, mb, i, u, d, dt, n) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {t, t, Blob{binary}, Blob{bigBlob}, int64_t{INT64_MIN}, uint64_t{UINT64_MAX}, 0.5,
         std::string("2024-02-29 23:59:58"), nullptr});
    ASSERT_TRUE(ins) << ins.error().message();
    EXPECT_EQ(ins->affected, 1u);
    EXPECT_GT(ins->insertId, 0u);
  }
  auto r = handle().query("SELECT t, mt, b, mb, i, u, d, dt, n FROM rt ORDER BY id");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), texts.size());
  for (size_t k = 0; k < texts.size(); ++k) {
    const Row& row = r->rows[k];
    EXPECT_EQ(row.str(0), texts[k]) << k;
    EXPECT_EQ(row.str(1), texts[k]) << k;
    EXPECT_EQ(row.str(2), binary) << k;
    EXPECT_EQ(row.str(3), bigBlob) << k;
    EXPECT_EQ(row.i64(4).value(), INT64_MIN);
    EXPECT_EQ(row.u64(5).value(), UINT64_MAX);
    EXPECT_EQ(row.str(6), "0.5");
    EXPECT_EQ(row.str(7), "2024-02-29 23:59:58");
    EXPECT_TRUE(row.isNull(8));
  }
  // A parameter is a value, never SQL.
  EXPECT_EQ(one("SELECT COUNT(*) FROM rt WHERE t = ?", {std::string("'); DROP TABLE rt; --")}), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM rt WHERE t = ?", {std::string("x' OR '1'='1")}), "0");
}

TEST_F(DbTest, ExecCountsChangedRows) {
  run(std::string("CREATE TABLE ec (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(10))") + kCharset);
  auto a = handle().exec("INSERT INTO ec (v) VALUES (?), (?)", {std::string("a"), std::string("b")});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->affected, 2u);
  EXPECT_EQ(a->insertId, 1u);
  auto same = handle().exec("UPDATE ec SET v = ? WHERE id = 1", {std::string("a")});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->affected, 0u);
  auto changed = handle().exec("UPDATE ec SET v = ? WHERE id = 1", {std::string("c")});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->affected, 1u);
  auto none = handle().query("SELECT v FROM ec WHERE id = ?", {int64_t{99}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->columns, std::vector<std::string>{"v"});
}

TEST_F(DbTest, ServerErrorsKeepTheirNumber) {
  run(std::string("CREATE TABLE dup (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL UNIQUE)") + kCharset);
  ASSERT_TRUE(handle().exec("INSERT INTO dup (id, name) VALUES (?, ?)", {int64_t{1}, std::string("a")}));
  auto again = handle().exec("INSERT INTO dup (id, name) VALUES (?, ?)", {int64_t{2}, std::string("a")});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().dbErrno(), 1062);
  EXPECT_EQ(again.error().message(), "Error 1062 (23000): Duplicate entry 'a' for key 'name'");
  AppError c = asDuplicate(again.error(), "dup_exists", "it exists");
  EXPECT_EQ(c.code, "conflict");
  EXPECT_EQ(c.key, "dup_exists");
  EXPECT_EQ(c.msg, "it exists");

  auto syntax = handle().query("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().dbErrno(), 1064);
  EXPECT_TRUE(syntax.error().message().starts_with("Error 1064 (42000): You have an error in your SQL syntax"))
      << syntax.error().message();
  AppError q = asDuplicate(syntax.error(), "dup_exists", "it exists");
  EXPECT_EQ(q.code, "db_error");
  EXPECT_EQ(q.key, "db_query_failed");
  EXPECT_EQ(q.msg, syntax.error().message());

  // Strict mode: an over-long value is refused, not cut.
  auto longName = handle().exec("INSERT INTO dup (id, name) VALUES (?, ?)", {int64_t{3}, std::string(21, 'x')});
  ASSERT_FALSE(longName);
  EXPECT_EQ(longName.error().dbErrno(), 1406);

  auto count = handle().query("SELECT ?", {int64_t{1}, int64_t{2}});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().dbErrno(), 0);

  // The pooled connection is still in step after the failures.
  EXPECT_EQ(one("SELECT COUNT(*) FROM dup"), "1");
}

// A missing row is the caller's answer; a failed statement stays the outage
// unless the caller names the missing row's answer for it too.
TEST_F(DbTest, RequireRowKeepsAnOutageApartUnlessToldOtherwise) {
  run(std::string("CREATE TABLE named (name VARCHAR(20) PRIMARY KEY)") + kCharset);
  run("INSERT INTO named VALUES ('a')");
  const AppError missing{"not_found", "name_not_found", "no such name"};
  struct Case {
    const char* name;
    const char* sql;
    FailedRead failed;
    std::string code, key;  // empty: the row is found
  };
  const std::vector<Case> cases = {
      {"a row", "SELECT name FROM named WHERE name = ?", FailedRead::Outage, "", ""},
      {"no row", "SELECT name FROM named WHERE name = ? AND 0", FailedRead::Outage, "not_found", "name_not_found"},
      {"no row, told", "SELECT name FROM named WHERE name = ? AND 0", FailedRead::AsMissing, "not_found",
       "name_not_found"},
      {"an outage", "SELECT name FROM absent WHERE name = ?", FailedRead::Outage, "db_error", "db_query_failed"},
      {"an outage, told", "SELECT name FROM absent WHERE name = ?", FailedRead::AsMissing, "not_found",
       "name_not_found"},
  };
  for (const auto& c : cases) {
    auto row = requireRow(handle(), c.sql, {std::string("a")}, missing, c.failed);
    if (c.code.empty()) {
      ASSERT_TRUE(row) << c.name << ": " << row.error().message();
      EXPECT_EQ(row->str(0), "a") << c.name;
      continue;
    }
    ASSERT_FALSE(row) << c.name;
    ASSERT_TRUE(row.error().app()) << c.name;
    EXPECT_EQ(row.error().app()->code, c.code) << c.name;
    EXPECT_EQ(row.error().app()->key, c.key) << c.name;
    if (c.code == "db_error") {
      EXPECT_NE(row.error().message().find("doesn't exist"), std::string::npos) << c.name;
    }
  }
}

TEST_F(DbTest, MultiStopsAtTheFailingStatement) {
  auto r = handle().multi(std::string("CREATE TABLE m1 (id INT)") + kCharset +
                          "; SELECT 1; INSERT INTO m_missing VALUES (1); CREATE TABLE m2 (id INT)" + kCharset);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dbErrno(), 1146);
  EXPECT_TRUE(r.error().message().starts_with("Error 1146 (42S02): Table ")) << r.error().message();
  EXPECT_EQ(one("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?",
                {std::string("m1")}),
            "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?",
                {std::string("m2")}),
            "0");

  auto first = handle().multi("INSERT INTO m_missing VALUES (1); CREATE TABLE m3 (id INT)");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().dbErrno(), 1146);

  // Every result of a good batch is read, so the connection stays usable.
  run("INSERT INTO m1 VALUES (1); SELECT * FROM m1; INSERT INTO m1 VALUES (2); SELECT 1; SELECT 2");
  EXPECT_EQ(one("SELECT COUNT(*) FROM m1"), "2");
}

TEST_F(DbTest, DroppedConnRollsBack) {
  run(std::string("CREATE TABLE tx (id INT PRIMARY KEY) ENGINE=InnoDB") + kCharset);
  {
    auto c = handle().conn();
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->begin());
    ASSERT_TRUE(c->exec("INSERT INTO tx VALUES (?)", {int64_t{1}}));
  }  // dropped without commit
  EXPECT_EQ(one("SELECT COUNT(*) FROM tx"), "0");
  EXPECT_EQ(one("SELECT @@in_transaction"), "0");
  {
    auto c = handle().conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->begin());
    ASSERT_TRUE(c->exec("INSERT INTO tx VALUES (?)", {int64_t{2}}));
    ASSERT_TRUE(c->commit());
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM tx"), "1");
}

TEST_F(DbTest, DeadPooledConnectionIsReplaced) {
  std::string id = one("SELECT CONNECTION_ID()");
  ASSERT_FALSE(id.empty());
  auto other = OpenWith(settings());
  ASSERT_TRUE(other);
  auto killed = other->exec("KILL CONNECTION ?", {std::stoll(id)});
  ASSERT_TRUE(killed) << killed.error().message();
  other->close();
  std::string again = one("SELECT CONNECTION_ID()");
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, id);
}

TEST_F(DbTest, OneHandleAcrossThreads) {
  run(std::string("CREATE TABLE th (n INT)") + kCharset);
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (!handle().exec("INSERT INTO th VALUES (?)", {int64_t{t * 100 + i}})) ++failures;
        auto q = handle().query("SELECT COUNT(*) FROM th WHERE n = ?", {int64_t{t * 100 + i}});
        if (!q || q->rows.size() != 1 || q->rows[0].str(0) != "1") ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(one("SELECT COUNT(DISTINCT n) FROM th"), "200");
}

TEST_F(DbTest, ConnectionsAreNotInheritedByPrograms) {
  auto c = handle().conn();  // holds one connection open
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->query("SELECT 1"));
  int sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket fd " << fd;
  }
  EXPECT_GE(sockets, 1);
}

TEST_F(DbTest, ClosedHandleRefuses) {
  auto h = OpenWith(settings());
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->query("SELECT 1"));
  Handle copy = *h;
  h->close();
  auto r = copy.query("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the database handle is closed");
}

// The test server's settings with a port on which nothing listens.
Settings unreachable(Settings s) {
  s.port = support::freePort();
  EXPECT_NE(s.port, 0u);
  return s;
}

TEST_F(DbTest, UnreachableServerFailsAtTheFirstStatement) {
  auto h = OpenWith(unreachable(settings()));
  ASSERT_TRUE(h) << h.error().message();
  auto r = h->query("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Can't connect to server on '127.0.0.1'"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().dbErrno(), 0);  // the client's failure, not the server's
  AppError a = asDuplicate(r.error(), "k", "m");
  EXPECT_EQ(a.code, "db_error");
  EXPECT_EQ(a.key, "db_query_failed");
  auto c = h->conn();
  EXPECT_FALSE(c);
  EXPECT_FALSE(NextUID(*h));
}

TEST_F(DbTest, ALimitOnOpenConnectionsMakesCallersWait) {
  auto h = OpenWith(settings());
  ASSERT_TRUE(h);
  h->setMaxOpen(2);

  // Many threads, never more than two server sessions.
  std::mutex mu;
  std::set<std::string> ids;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto q = h->query("SELECT CONNECTION_ID()");
        if (!q || q->rows.size() != 1) {
          ++failures;
          continue;
        }
        std::lock_guard lock(mu);
        ids.insert(q->rows[0].str(0));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(ids.size(), 1u);
  EXPECT_LE(ids.size(), 2u);

  // With both held, a statement waits until one is given back.
  auto a = h->conn();
  auto b = h->conn();
  ASSERT_TRUE(a && b);
  std::atomic<bool> ran{false};
  std::thread waiter([&] {
    auto q = h->query("SELECT 1");
    EXPECT_TRUE(q) << q.error().message();
    ran = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ran.load()) << "a third connection was opened";
  { auto drop = std::move(*a); }
  waiter.join();
  EXPECT_TRUE(ran.load());

  // Closing the handle ends the wait with a failure.
  auto c = h->conn();
  ASSERT_TRUE(c);
  std::thread refused([&] {
    auto q = h->query("SELECT 1");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), "the database handle is closed");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  h->close();
  refused.join();
}

// Guards against a request waiting for ever for a pool slot that a stuck
// statement holds.
TEST_F(DbTest, APoolSlotIsWaitedForWithABound) {
  Settings s = settings();
  s.timeouts.slot = std::chrono::milliseconds(200);
  auto h = OpenWith(s);
  ASSERT_TRUE(h);
  h->setMaxOpen(1);
  auto held = h->conn();
  ASSERT_TRUE(held) << held.error().message();

  const auto start = std::chrono::steady_clock::now();
  auto q = h->query("SELECT 1");
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().is(ErrTimeout)) << q.error().message();
  auto c = h->conn();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrTimeout)) << c.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The slot given back serves the next caller at once.
  { auto drop = std::move(*held); }
  auto again = h->query("SELECT 1");
  EXPECT_TRUE(again) << again.error().message();
}

// Guards against a statement the server never answers holding its caller
// for ever: the read time-out ends it, the connection is dropped, and the
// pool goes on with a fresh one.
TEST_F(DbTest, AReplyThatNeverComesEndsAtTheReadTimeout) {
  Settings s = settings();
  s.timeouts.read = std::chrono::seconds(1);
  auto h = OpenWith(s);
  ASSERT_TRUE(h);
  auto first = h->query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(first && first->rows.size() == 1);

  const auto start = std::chrono::steady_clock::now();
  auto slow = h->query("SELECT SLEEP(20)");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().dbErrno(), 0) << "a client-side failure: " << slow.error().message();
  EXPECT_LT(took, std::chrono::seconds(10)) << slow.error().message();

  auto next = h->query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(next && next->rows.size() == 1) << (next ? "" : next.error().message());
  EXPECT_NE(next->rows[0].str(0), first->rows[0].str(0));
}

TEST_F(DbTest, AFailedConnectGivesItsPlaceBack) {
  auto h = OpenWith(unreachable(settings()));
  ASSERT_TRUE(h);
  h->setMaxOpen(1);
  // Each attempt fails on its own; none waits for a place the last one kept.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(h->query("SELECT 1")) << i;
}

// This session's counts of statements prepared and closed, read by the
// session itself (the reading is one kept statement too).
struct StmtCounts {
  int64_t closed = -1, prepared = -1;
};
StmtCounts stmtCounts(Conn& c) {
  auto r = c.query(
      "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
      "WHERE VARIABLE_NAME IN ('COM_STMT_CLOSE', 'COM_STMT_PREPARE') ORDER BY VARIABLE_NAME");
  if (!r || r->rows.size() != 2) {
    ADD_FAILURE() << (r ? "rows: " + std::to_string(r->rows.size()) : r.error().message());
    return {};
  }
  return {r->rows[0].i64(1).value_or(-1), r->rows[1].i64(1).value_or(-1)};
}

// Each value bound in turn to the one statement, kept prepared between the
// calls: the type sent with each run is that call's, NULL included.
TEST_F(DbTest, AKeptStatementTakesEachCallsValuesAndTypes) {
  run(std::string("CREATE TABLE kv (id INT AUTO_INCREMENT PRIMARY KEY, v BLOB NULL)") + kCharset);
  auto c = handle().conn();
  ASSERT_TRUE(c) << c.error().message();
  const StmtCounts before = stmtCounts(*c);
  struct Case {
    Param value;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {int64_t{-42}, "-42"},
      {nullptr, std::nullopt},
      {std::string("text, then a number"), "text, then a number"},
      {uint64_t{UINT64_MAX}, "18446744073709551615"},
      {nullptr, std::nullopt},
      {0.25, "0.25"},
      {Blob{std::string("\0\xff\x01", 3)}, std::string("\0\xff\x01", 3)},
      {std::string(), ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto q = c->query("SELECT ?, ? IS NULL", {cases[i].value, cases[i].value});
    ASSERT_TRUE(q) << i << ": " << q.error().message();
    ASSERT_EQ(q->rows.size(), 1u) << i;
    EXPECT_EQ(q->rows[0][0], cases[i].want) << i;
    EXPECT_EQ(q->rows[0].str(1), cases[i].want ? "0" : "1") << i;
    auto ins = c->exec("INSERT INTO kv (v) VALUES (?)", {cases[i].value});
    ASSERT_TRUE(ins) << i << ": " << ins.error().message();
    EXPECT_EQ(ins->insertId, i + 1);
  }
  const StmtCounts after = stmtCounts(*c);
  EXPECT_EQ(after.prepared - before.prepared, 2) << "each text prepared once";
  EXPECT_EQ(after.closed - before.closed, 0);

  auto stored = c->query("SELECT v FROM kv ORDER BY id");
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // A double is stored in a blob as its text.
    if (std::holds_alternative<double>(cases[i].value)) continue;
    EXPECT_EQ(stored->rows[i][0], cases[i].want) << i;
  }
}

// A kept statement must follow its table: the server re-prepares it when the
// table changes, and a table gone and back must not leave it failing.
TEST_F(DbTest, AKeptStatementFollowsItsTableThroughChanges) {
  run(std::string("CREATE TABLE alt (id INT PRIMARY KEY, a VARCHAR(10))") + kCharset +
      "; INSERT INTO alt VALUES (1, 'one')");
  auto c = handle().conn();
  ASSERT_TRUE(c) << c.error().message();
  const std::string select = "SELECT * FROM alt WHERE id = ?";
  auto first = c->query(select, {int64_t{1}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->columns, (std::vector<std::string>{"id", "a"}));

  ASSERT_TRUE(c->multi("ALTER TABLE alt ADD COLUMN b VARCHAR(10) NOT NULL DEFAULT 'bee' AFTER id"));
  auto wider = c->query(select, {int64_t{1}});
  ASSERT_TRUE(wider) << wider.error().message();
  EXPECT_EQ(wider->columns, (std::vector<std::string>{"id", "b", "a"}));
  ASSERT_EQ(wider->rows.size(), 1u);
  EXPECT_EQ(wider->rows[0].str(1), "bee");
  EXPECT_EQ(wider->rows[0].str(2), "one");

  ASSERT_TRUE(c->multi("ALTER TABLE alt DROP COLUMN a, MODIFY b TEXT"));
  auto narrower = c->query(select, {int64_t{1}});
  ASSERT_TRUE(narrower) << narrower.error().message();
  EXPECT_EQ(narrower->columns, (std::vector<std::string>{"id", "b"}));

  ASSERT_TRUE(c->multi("DROP TABLE alt"));
  auto gone = c->query(select, {int64_t{1}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().dbErrno(), 1146) << gone.error().message();

  ASSERT_TRUE(c->multi(std::string("CREATE TABLE alt (id BIGINT PRIMARY KEY, c DATETIME)") + kCharset +
                       "; INSERT INTO alt VALUES (1, '2024-01-02 03:04:05')"));
  auto back = c->query(select, {int64_t{1}});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->columns, (std::vector<std::string>{"id", "c"}));
  ASSERT_EQ(back->rows.size(), 1u);
  EXPECT_EQ(back->rows[0].str(1), "2024-01-02 03:04:05");
}

// A kept statement that failed part way (on the server, or one of our own
// refusals) leaves the next call of the same text working.
TEST_F(DbTest, AFailedRunOfAKeptStatementLeavesTheNextOneWorking) {
  run(std::string("CREATE TABLE fm (id INT PRIMARY KEY, n INT NOT NULL)") + kCharset +
      "; INSERT INTO fm VALUES (1, 10), (2, 20)");
  auto c = handle().conn();
  ASSERT_TRUE(c) << c.error().message();
  struct Case {
    const char* sql;
    std::vector<Param> before, bad;
    int badErrno;  // 0: refused by the client, nothing sent
    std::vector<Param> after;
  };
  const std::vector<Case> cases = {
      // the scalar subquery yields two rows only for the bad value
      {"SELECT (SELECT id FROM fm WHERE id >= ?)", {int64_t{2}}, {int64_t{0}}, 1242, {int64_t{9}}},
      {"INSERT INTO fm (id, n) VALUES (?, ?)", {int64_t{3}, int64_t{30}}, {int64_t{1}, int64_t{1}}, 1062,
       {int64_t{4}, int64_t{40}}},
      {"INSERT INTO fm (id, n) VALUES (?, ?)", {int64_t{5}, int64_t{50}}, {int64_t{6}, nullptr}, 1048,
       {int64_t{6}, int64_t{60}}},
      {"SELECT n FROM fm WHERE id = ?", {int64_t{1}}, {int64_t{1}, int64_t{2}}, 0, {int64_t{2}}},
  };
  for (const Case& k : cases) {
    auto before = c->query(k.sql, k.before);
    ASSERT_TRUE(before) << k.sql << ": " << before.error().message();
    auto bad = c->query(k.sql, k.bad);
    ASSERT_FALSE(bad) << k.sql;
    EXPECT_EQ(bad.error().dbErrno(), k.badErrno) << k.sql << ": " << bad.error().message();
    auto after = c->query(k.sql, k.after);
    ASSERT_TRUE(after) << k.sql << ": " << after.error().message();
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM fm"), "6");
}

// A connection lost under kept statements takes them with it: the Conn
// that saw the loss is closed, and the pool's next connection prepares its
// own.
TEST_F(DbTest, ALostConnectionTakesItsStatementsWithIt) {
  auto h = OpenWith(settings());
  ASSERT_TRUE(h);
  const std::string id = [&] {
    auto c = h->conn();
    if (!c) return std::string();
    auto q = c->query("SELECT CONNECTION_ID()");
    if (!q || q->rows.size() != 1) return std::string();
    auto killer = OpenWith(settings());
    if (!killer || !killer->exec("KILL CONNECTION ?", {std::stoll(q->rows[0].str(0))})) return std::string();
    killer->close();
    auto after = c->query("SELECT CONNECTION_ID()");
    EXPECT_FALSE(after) << "the kept statement ran on a killed session";
    return q->rows[0].str(0);
  }();
  ASSERT_FALSE(id.empty());
  auto next = h->query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(next && next->rows.size() == 1) << (next ? "" : next.error().message());
  EXPECT_NE(next->rows[0].str(0), id);
}

// The statements one session keeps stay within the bound, the least
// recently used going first.
TEST_F(DbTest, KeptStatementsStayWithinTheBound) {
  // A handle of its own: a connection of the suite's pool keeps the
  // statements of the tests before.
  auto h = OpenWith(settings());
  ASSERT_TRUE(h);
  auto c = h->conn();
  ASSERT_TRUE(c) << c.error().message();
  const StmtCounts start = stmtCounts(*c);
  constexpr size_t extra = 8;
  auto text = [](size_t k) { return fmt::format("SELECT ? + {}", k); };
  for (size_t k = 0; k < StatementCacheSize + extra; ++k) {
    auto q = c->query(text(k), {int64_t{1}});
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->rows.at(0).str(0), std::to_string(k + 1));
  }
  // The counting statement was the oldest: it went first, then the first
  // extra texts; preparing it again (before it counts) pushes out one more.
  const StmtCounts filled = stmtCounts(*c);
  EXPECT_EQ(filled.prepared - start.prepared, static_cast<int64_t>(StatementCacheSize + extra + 1));
  EXPECT_EQ(filled.closed - start.closed, static_cast<int64_t>(extra + 2));

  // The most recent text is still kept; the first is not.
  ASSERT_TRUE(c->query(text(StatementCacheSize + extra - 1), {int64_t{1}}));
  const StmtCounts recent = stmtCounts(*c);
  EXPECT_EQ(recent.prepared - filled.prepared, 0);
  ASSERT_TRUE(c->query(text(0), {int64_t{1}}));
  const StmtCounts oldest = stmtCounts(*c);
  EXPECT_EQ(oldest.prepared - recent.prepared, 1);
  EXPECT_EQ(oldest.closed - recent.closed, 1);
}

// Through the handle, as a daemon's requests run: one text run again and
// again is prepared once on its connection; the connection killed from
// another session is replaced, and the text prepared again on the new one
// (a statement of the dead session must never be sent to the new one).
TEST_F(DbTest, AHandlesStatementIsPreparedOncePerConnection) {
  auto h = OpenWith(settings());
  ASSERT_TRUE(h);
  h->setMaxOpen(1);  // every call on the one connection
  auto prepared = [&]() -> int64_t {
    auto r = h->query("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    if (!r || r->rows.size() != 1) {
      ADD_FAILURE() << (r ? "rows: " + std::to_string(r->rows.size()) : r.error().message());
      return -1;
    }
    return r->rows[0].i64(1).value_or(-1);
  };
  auto sessionID = [&] {
    auto q = h->query("SELECT CONNECTION_ID()");
    return q && q->rows.size() == 1 ? q->rows[0].str(0) : std::string();
  };
  auto addUp = [&](int from, int n) {
    for (int i = from; i < from + n; ++i) {
      auto q = h->query("SELECT ? + 1", {int64_t{i}});
      ASSERT_TRUE(q) << i << ": " << q.error().message();
      ASSERT_EQ(q->rows.size(), 1u);
      EXPECT_EQ(q->rows[0].str(0), std::to_string(i + 1));
    }
  };

  const std::string first = sessionID();
  ASSERT_FALSE(first.empty());
  const int64_t before = prepared();
  addUp(0, 50);
  EXPECT_EQ(prepared() - before, 1) << "50 runs of one text, one prepare";

  auto killer = OpenWith(settings());
  ASSERT_TRUE(killer);
  ASSERT_TRUE(killer->exec("KILL CONNECTION ?", {std::stoll(first)}));
  // Gone from the server's list once its socket is closed.
  for (int i = 0; i < 100; ++i) {
    auto left = killer->query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {std::stoll(first)});
    ASSERT_TRUE(left) << left.error().message();
    if (left->rows.at(0).str(0) == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  killer->close();

  addUp(100, 1);
  const std::string second = sessionID();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  const int64_t fresh = prepared();
  // This session prepared the sum, the session id and the count itself.
  EXPECT_EQ(fresh, 3);
  addUp(200, 20);
  EXPECT_EQ(prepared(), fresh) << "kept on the new connection as well";
}

TEST_F(DbTest, WrongPasswordIsTheServersRefusal) {
  Settings s = settings();
  s.pass += "-wrong";
  auto h = OpenWith(s);
  ASSERT_TRUE(h);
  auto r = h->query("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dbErrno(), 1045);
  EXPECT_TRUE(r.error().message().starts_with("Error 1045 (28000): Access denied")) << r.error().message();
}

// ---------------------------------------------------------------------------

class NextUIDTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The counter row as the schema keeps it (name, value).
    run(std::string("CREATE TABLE IF NOT EXISTS settings (name VARCHAR(64) NOT NULL PRIMARY KEY, value TEXT) "
                    "ENGINE=InnoDB") +
        kCharset);
    run("DELETE FROM settings");
    ASSERT_TRUE(handle().exec("INSERT INTO settings (name, value) VALUES ('next_uid', ?)", {std::string("20000")}));
  }
  std::string rows() {
    auto r = handle().query("SELECT name, value FROM settings ORDER BY name");
    if (!r) return "error: " + r.error().message();
    std::string out;
    for (const auto& row : r->rows) out += row.str(0) + "=" + row.str(1) + ";";
    return out;
  }
};

constexpr const char* kMissing = "the next_uid setting is missing: run `pelmora db migrate`";

TEST_F(NextUIDTest, CountsUpFromTheSeed) {
  for (int64_t want = 20000; want < 20005; ++want) {
    auto uid = NextUID(handle());
    ASSERT_TRUE(uid) << uid.error().message();
    EXPECT_EQ(*uid, want);
  }
  EXPECT_EQ(rows(), "next_uid=20005;");
}

TEST_F(NextUIDTest, MissingCounterFailsAndLeavesNothing) {
  // This pooled connection now remembers LAST_INSERT_ID() = 20001; a
  // missing row must not hand that out again.
  ASSERT_EQ(NextUID(handle()).value_or(-1), 20000);
  run("DELETE FROM settings");
  for (int i = 0; i < 2; ++i) {
    auto uid = NextUID(handle());
    ASSERT_FALSE(uid) << *uid;
    EXPECT_EQ(uid.error().message(), kMissing);
  }
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(one("SELECT @@in_transaction"), "0");
}

TEST_F(NextUIDTest, ZeroCounterIsMissing) {
  ASSERT_TRUE(handle().exec("UPDATE settings SET value = ? WHERE name = 'next_uid'", {std::string("0")}));
  auto uid = NextUID(handle());
  ASSERT_FALSE(uid);
  EXPECT_EQ(uid.error().message(), kMissing);
  EXPECT_EQ(rows(), "next_uid=0;");  // rolled back
}

TEST_F(NextUIDTest, TwoProcessesNeverShareAUid) {
  constexpr int kEach = 40;
  int go[2], out[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(out), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child opens a handle of its own, waits for the start and writes
      // each uid (or -1) to the pipe; it never returns into the test runner.
      ::close(go[1]);
      ::close(out[0]);
      auto h = OpenWith(settings());
      char c;
      if (::read(go[0], &c, 1) != 1) _exit(2);
      for (int i = 0; i < kEach; ++i) {
        int64_t v = -1;
        if (h) {
          auto uid = NextUID(*h);
          if (uid) v = *uid;
        }
        if (::write(out[1], &v, sizeof v) != sizeof v) _exit(3);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(out[1]);
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[1]);
  std::multiset<int64_t> got;
  int64_t v;
  while (::read(out[0], &v, sizeof v) == sizeof v) got.insert(v);
  ::close(out[0]);
  for (pid_t p : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  std::multiset<int64_t> want;
  for (int64_t u = 20000; u < 20000 + 2 * kEach; ++u) want.insert(u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(rows(), "next_uid=" + std::to_string(20000 + 2 * kEach) + ";");
}

}  // namespace
}  // namespace pelmora::db
