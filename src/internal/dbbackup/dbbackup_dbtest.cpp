// The dumps on the test MariaDB: a real dump and restore through the
// server's tools, files that are not whole refused with the tables as they
// were, and the stored rotation, whose failed read must never pass for
// the defaults.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/dbbackup/commands.h"
#include "internal/dbbackup/dbbackup.h"
#include "support/db/testdb.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::dbbackup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Filled by position, so the order here must match the order of the fields in config::Config.
config::Config toolSettings(const db::Settings& s) {
  return {s.host, std::to_string(s.port), s.user, s.pass, s.name};
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string and
// no error, so callers check the size or what follows from it.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Gives each test three filled tables and a store that uses the real dump and client tools, since
// only the folder and the settings are replaced.
class DumpRoundTrip : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"mariadb-dump", "mariadb"}) {
      PELMORA_REQUIRE_TOOL(tool);
    }
    // The MD5 input holds the table's name, so the same row differs from table to table. Hash text
    // also compresses poorly, which keeps the dump large enough to be cut in the middle. The rows
    // come from MariaDB's built-in sequence tables.
    for (const char* t : {"a", "b", "c"}) {
      run(std::string("DROP TABLE IF EXISTS ") + t);
      run(std::string("CREATE TABLE ") + t +
          " (id INT PRIMARY KEY, v VARCHAR(64) NOT NULL) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
      run(std::string("INSERT INTO ") + t + " SELECT seq, MD5(CONCAT('" + t + "', seq)) FROM seq_1_to_20000");
    }
  }
  // A failed ASSERT leaves only this helper; the calling test runs on and is still marked as
  // failed.
  void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // One row for each table, so a change to any of the three shows in the comparison.
  db::Rows checksums() { return rows("CHECKSUM TABLE a, b, c"); }
  // The settings are captured by value, so the function does not depend on the fixture. The folder
  // does not exist at first: Create makes it, and a test that writes files without Create must
  // make it itself.
  Store store() {
    return Store(Options{.dir = dir_.root() / "database", .settings = [s = settings()] { return toolSettings(s); }});
  }
  support::Scratch dir_{"pelmora-dbbackup-db"};
};

// Compares row by row in the order given. The sizes are checked first, so the index stays valid
// for both.
bool sameRows(const db::Rows& x, const db::Rows& y) {
  if (x.rows.size() != y.rows.size()) return false;
  for (std::size_t i = 0; i < x.rows.size(); ++i)
    if (x.rows[i].cols != y.rows[i].cols) return false;
  return true;
}

TEST_F(DumpRoundTrip, RestoreGivesTheDumpedTablesAndDamagedFilesChangeNothing) {
  const db::Rows dumped = checksums();
  Store s = store();
  auto b = s.Create(system_clock::now());
  ASSERT_TRUE(b) << b.error().message();
  const std::string gz = readAll(s.dir() / b->Name);
  // Guards the cuts below: they need a dump with a real body, and an empty or tiny one would make
  // size() - 8 wrap round.
  ASSERT_GT(gz.size(), 1000u);

  // The database moves on after the dump.
  run("DELETE FROM b WHERE id > 50; UPDATE a SET v = 'changed' WHERE id < 10; DROP TABLE c; "
      "CREATE TABLE c (id INT PRIMARY KEY, v VARCHAR(64) NOT NULL) DEFAULT CHARSET=utf8mb4 "
      "COLLATE=utf8mb4_unicode_ci; INSERT INTO c SELECT seq, 'later' FROM seq_1_to_50");
  const db::Rows later = checksums();
  // Without a visible change here, the later checks could not tell a restore from no restore.
  ASSERT_FALSE(sameRows(dumped, later));

  struct Damaged {
    std::string name, bytes, message;
  };
  // The first file ends inside the compressed data. The second lacks only the last 8 bytes, the
  // gzip trailer with checksum and length, so its whole script could be unpacked and only the
  // missing trailer gives it away. The third is SQL without a gzip header, and would drop a table
  // if it reached the client.
  const Damaged damaged[] = {
      {"pelmora-20200101-000001.sql.gz", gz.substr(0, gz.size() * 6 / 10),
       "is not a complete gzip file: unexpected end of file; nothing was restored"},
      {"pelmora-20200101-000002.sql.gz", gz.substr(0, gz.size() - 8),
       "is not a complete gzip file: unexpected end of file; nothing was restored"},
      {"pelmora-20200101-000003.sql.gz", "DROP TABLE a;\n", "is not a valid gzip file: incorrect header check"},
  };
  for (const Damaged& d : damaged) {
    std::ofstream(s.dir() / d.name, std::ios::binary) << d.bytes;
    auto st = s.Restore(d.name);
    ASSERT_FALSE(st) << d.name;
    EXPECT_EQ(st.error().message(), d.name + " " + d.message);
    EXPECT_EQ(backupResolveError(st.error()).key, "backup_failed");
    // Compared with the state after the changes and not with the dump: a refused file must leave
    // the tables as they were just before.
    EXPECT_TRUE(sameRows(checksums(), later)) << d.name;
  }

  auto restored = s.Restore(b->Name);
  ASSERT_TRUE(restored) << restored.error().message();
  // Brings back the deleted rows of b, the changed values of a and the replaced table c, and shows
  // that the refused files did not stop a later restore.
  EXPECT_TRUE(sameRows(checksums(), dumped));
}

// The client's own failure names the tool and what it wrote on standard error.
TEST_F(DumpRoundTrip, ClientFailureIsReported) {
  Store s = store();
  // No Create runs on this store, so its folder has to be made before the file is written.
  fs::create_directories(s.dir());
  std::ofstream(s.dir() / "pelmora-20200101-000000.sql.gz", std::ios::binary) << [] {
    // a whole gzip file of a script the server refuses
    support::Scratch t("pelmora-dbbackup-db");
    // A second store with a replaced dump step makes the file, so it passes the gzip check in
    // Restore and the failure comes from the client.
    Store w(Options{.dir = t.root(), .dump = [](const runner::ByteSink& sink, const config::Config&) {
                      return sink("SELECT * FROM no_such_table;\n");
                    }});
    auto b = w.Create(system_clock::now());
    return b ? readAll(t.root() / b->Name) : std::string();
  }();
  auto st = s.Restore("pelmora-20200101-000000.sql.gz");
  ASSERT_FALSE(st);
  // The message begins with the tool's full path as the lookup found it, then the exit status that
  // toolStatus reports.
  EXPECT_TRUE(st.error().message().starts_with(*runner::lookPath("mariadb") + ": exit status 1: "))
      << st.error().message();
  // 1146 is the server's code for a table that does not exist, so the client's standard error did
  // reach the message.
  EXPECT_NE(st.error().message().find("ERROR 1146"), std::string::npos) << st.error().message();
}

// ---- The stored rotation and the commands over it ----

class RotationDb : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    // A table left over from a broken run would make the rename in renameAway fail.
    run("DROP TABLE IF EXISTS backup_settings_gone");
    run("DELETE FROM backup_settings; DELETE FROM notifications; DELETE FROM users");
    run("INSERT INTO users (id, username, email, password, state) VALUES (UUID(), 'op', 'op@example.org', 'x', "
        "'enable')");
  }
  // Runs after a failed test as well, where a rename at the end of the test body would be missed.
  // The result is ignored, because the rename fails whenever the table is already in its place.
  void TearDown() override {
    // The table back for the next test, if a test renamed it away.
    (void)handle().multi("RENAME TABLE backup_settings_gone TO backup_settings");
  }
  void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // Makes reads of the rotation fail while its rows survive under the other name, so a test can
  // bring them back and compare.
  void renameAway() { run("RENAME TABLE backup_settings TO backup_settings_gone"); }
  db::Opener opener() {
    return [s = settings()] { return db::OpenWith(s); };
  }
  // A server that is not there: the handle opens, its first statement fails.
  static db::Opener deadServer() {
    return [] { return db::OpenWith(db::Settings{.host = "127.0.0.1", .port = 1, .user = "x", .pass = "", .name = "x"}); };
  }
  int64_t raised() { return count("SELECT COUNT(*) FROM notifications WHERE type = 'backup_failed'"); }
  // Reads the table directly, so the tests do not rely on the code under test. The form is
  // daily/weekly/monthly, as in "7/8/12", or "none" without a row.
  std::string stored() {
    auto r = rows("SELECT daily, weekly, monthly FROM backup_settings");
    if (r.rows.empty()) return "none";
    return r.rows[0].str(0) + "/" + r.rows[0].str(1) + "/" + r.rows[0].str(2);
  }

  // The replaced dump step needs no tool and no database. The store works in the scratch root
  // itself, where put and names work too.
  Store store() {
    return Store(Options{.dir = dir_.root(), .dump = [](const runner::ByteSink& sink, const config::Config&) {
                           return sink("-- dump\n");
                         }});
  }
  // One byte that is not gzip is enough, since the rotation goes by the name and does not open the
  // file.
  void put(const std::string& name) { std::ofstream(dir_.root() / name) << "x"; }
  // Lists the folder itself and not through Store::List, which would leave out names that do not
  // match the pattern. Sorted upwards, so the oldest dump comes first.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.root())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  support::Scratch dir_{"pelmora-dbbackup-db"};
};

TEST_F(RotationDb, RetentionFromDB) {
  // A table without a row is the one case that gives the defaults; the failed reads further down
  // must give an error.
  auto none = retentionFromDB(handle());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, DefaultRetention);

  run("INSERT INTO backup_settings (id, daily, weekly, monthly) VALUES (1, 3, 0, 24)");
  auto row = retentionFromDB(handle());
  ASSERT_TRUE(row);
  // A stored zero is taken as it is and not replaced by its default.
  EXPECT_EQ(*row, (Retention{3, 0, 24}));

  renameAway();
  auto gone = retentionFromDB(handle());
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("1146"), std::string::npos) << gone.error().message();

  // Opening succeeds even with no server there, so the failure has to come from the read.
  auto h = deadServer()();
  ASSERT_TRUE(h);
  EXPECT_FALSE(retentionFromDB(*h));
}

// A rotation that cannot be read deletes nothing: the new dump stays with
// every older one (two of them of one day, which 7/4/12 would thin), the
// operators hear of it once a day, and the command fails.
TEST_F(RotationDb, CreateWithoutReadableRotationKeepsEveryDump) {
  const std::vector<std::string> older = {"pelmora-20200105-031500.sql.gz", "pelmora-20200105-010000.sql.gz",
                                          "pelmora-20200104-031500.sql.gz", "pelmora-20200103-031500.sql.gz",
                                          "pelmora-20200102-031500.sql.gz", "pelmora-20200101-031500.sql.gz",
                                          "pelmora-20191231-031500.sql.gz", "pelmora-20191230-031500.sql.gz",
                                          "pelmora-20191229-031500.sql.gz"};
  for (const auto& n : older) put(n);
  renameAway();

  struct Case {
    const char* name;
    db::Opener open;
    int64_t raisedAfter;
  };
  // The three cases share one folder and one notifications table. The first raises a notice, the
  // second adds none, and the third cannot reach a server, so the count stays at 1.
  const Case cases[] = {{"table_gone", opener(), 1}, {"table_gone_again", opener(), 1}, {"no_server", deadServer(), 1}};
  std::chrono::system_clock::time_point now = sys_days(year(2026) / 1 / 1) + hours(3);
  std::size_t expected = older.size();
  for (const Case& c : cases) {
    Store s = store();
    // Each run needs a second of its own: with the same name, Create would fail on the existing
    // file and the test would meet another error.
    now += seconds(1);
    auto r = CreateReport(s, c.open, {.now = now});
    ASSERT_FALSE(r) << c.name;
    ASSERT_TRUE(r.error().app()) << c.name;
    EXPECT_EQ(r.error().app()->code, "system_error") << c.name;
    EXPECT_EQ(r.error().app()->key, "backup_failed") << c.name;
    EXPECT_NE(r.error().message().find(NameFor(now) + " was written but no dump was rotated"), std::string::npos)
        << r.error().message();
    // The new dump stays each time, so the nine files become 10, 11 and 12.
    ++expected;
    EXPECT_EQ(names().size(), expected) << c.name;
    for (const auto& n : older) EXPECT_TRUE(fs::exists(dir_.root() / n)) << c.name << " " << n;
    EXPECT_EQ(raised(), c.raisedAfter) << c.name;
  }
  auto params = rows("SELECT params, link, severity FROM notifications WHERE type = 'backup_failed'");
  ASSERT_EQ(params.rows.size(), 1u);
  // The stored error text begins with a dump's name, so the notice tells which dump it is about.
  EXPECT_NE(params.rows[0].str(0).find("\"error\":\"pelmora-"), std::string::npos) << params.rows[0].str(0);
  EXPECT_EQ(params.rows[0].str(1), "/backups");
  EXPECT_EQ(params.rows[0].str(2), "danger");
}

TEST_F(RotationDb, CreateRotatesWithTheStoredRotationOrKeep) {
  for (const char* n : {"pelmora-20200105-010000.sql.gz", "pelmora-20200104-010000.sql.gz",
                        "pelmora-20200103-010000.sql.gz", "pelmora-20200102-010000.sql.gz", "pelmora-latest.sql.gz"})
    put(n);
  Store s = store();
  const std::chrono::system_clock::time_point now = sys_days(year(2026) / 1 / 1) + hours(3);

  // --keep 3 with four dumps and the new one: three deleted, strays stay
  auto kept = CreateReport(s, opener(), {.keep = 3, .now = now});
  ASSERT_TRUE(kept) << kept.error().message();
  const json::Value* pruned = std::get<json::Fields>(kept->items.at(0).storage()).find("pruned");
  ASSERT_NE(pruned, nullptr);
  // Four older dumps and the new one make five, and keeping 3 deletes two: those of 2 and 3
  // January 2020. "pelmora-latest.sql.gz" does not match the pattern, so it is neither counted nor
  // deleted.
  EXPECT_EQ(std::get<int64_t>(pruned->storage()), 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"pelmora-20200104-010000.sql.gz", "pelmora-20200105-010000.sql.gz",
                                               NameFor(now), "pelmora-latest.sql.gz"}));
  EXPECT_EQ(kept->text, NameFor(now) + " (" + std::to_string(fs::file_size(dir_.root() / NameFor(now))) + " bytes)");

  // the stored rotation 1/0/0 keeps the newest day only
  run("INSERT INTO backup_settings (id, daily, weekly, monthly) VALUES (1, 1, 0, 0)");
  // Without keep the stored rotation applies. The newest dump takes the only daily place, the one
  // a second older is of the same day, and the two of 2020 find no room.
  auto rotated = CreateReport(s, opener(), {.now = now + seconds(1)});
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_EQ(names(), (std::vector<std::string>{NameFor(now + seconds(1)), "pelmora-latest.sql.gz"}));
  EXPECT_EQ(raised(), 0);

  auto bad = CreateReport(s, opener(), {.keep = 0, .now = now + seconds(2)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().app()->key, "invalid_keep");
  EXPECT_EQ(bad.error().message(), "--keep must be at least 1");
  // The refusal comes before anything is written: the folder still holds the one dump and the
  // stray file.
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(RotationDb, SettingsSetValidatesBeforeStoring) {
  struct Case {
    const char* name;
    SettingsChange change;
    std::string key;  // empty: stored
    std::string message;
    std::string after;
  };
  // The order matters: the cases run against one table, and each starts from what the last stored.
  // A field left out keeps its value, so weekly 8 over the defaults 7/4/12 gives 7/8/12. In the
  // last case only monthly is given, and the refusal comes from the merged result 0/0/0.
  const Case cases[] = {
      {"negative", {.daily = -1}, "invalid_retention", "each count must be between 0 and 365", "none"},
      {"too_wide", {.daily = 366}, "invalid_retention", "each count must be between 0 and 365", "none"},
      {"all_zero", {.daily = 0, .weekly = 0, .monthly = 0}, "invalid_retention",
       "keeping nothing would delete every backup: at least one count must be above 0", "none"},
      {"weekly_only", {.weekly = 8}, "", "rotation saved (applied at the next backup)", "7/8/12"},
      {"upper_bound", {.monthly = 365}, "", "rotation saved (applied at the next backup)", "7/8/365"},
      // two zeros from before plus one more given: all three zero
      {"zeros_over_stored", {.daily = 0, .weekly = 0}, "", "rotation saved (applied at the next backup)", "0/0/365"},
      {"last_zero", {.monthly = 0}, "invalid_retention",
       "keeping nothing would delete every backup: at least one count must be above 0", "0/0/365"},
  };
  for (const Case& c : cases) {
    auto r = SettingsSetReport(opener(), c.change);
    if (c.key.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->text, c.message) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().app()->code, "validation_error") << c.name;
      EXPECT_EQ(r.error().app()->key, c.key) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // Checked after refusals too, where the stored rotation must be the one from before.
    EXPECT_EQ(stored(), c.after) << c.name;
  }
  auto got = SettingsGetReport(opener());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "daily=0 weekly=0 monthly=365");
}

TEST_F(RotationDb, SettingsFailWhenTheRotationCannotBeRead) {
  run("INSERT INTO backup_settings (id, daily, weekly, monthly) VALUES (1, 30, 10, 6)");
  renameAway();
  for (const db::Opener& open : {opener(), deadServer()}) {
    auto got = SettingsGetReport(open);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().app()->code, "db_error");
    EXPECT_EQ(got.error().app()->key, "connection_failed");
    EXPECT_FALSE(got.error().message().empty());
    // A change to one count needs the other two from the table. If a failed read passed for the
    // defaults, this would store 7/8/12 over the operator's own counts.
    auto set = SettingsSetReport(open, {.weekly = 8});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().app()->key, "connection_failed");
  }
  run("RENAME TABLE backup_settings_gone TO backup_settings");
  // Neither failed call changed the row that was set aside.
  EXPECT_EQ(stored(), "30/10/6");
}

}  // namespace
}  // namespace pelmora::dbbackup
