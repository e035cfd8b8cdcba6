// The copies' commands on the test MariaDB: the accounts read for the
// files' copy, and the "backup_failed" notifications of failed copies,
// once per local day and kind.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "internal/backupremote/commands.h"
#include "support/fakes/fake_runner.h"
#include "support/db/testdb.h"
#include "support/vault/accounts_db.h"

namespace pelmora::backupremote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string localDay(system_clock::time_point t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Each test starts from the same state: two enabled operators, one disabled user, three accounts
// with different folder layouts and a configured destination in a temporary folder. Commands go to
// the fake runner, while accounts and notifications use the real test database.
class RemoteCommandsDb : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // Suite::SetUp returns normally even after a skip or a fatal assertion, so this must stop here
    // before the handle is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    // A leftover accounts_gone would make the rename in the last test fail, because its target
    // name would be taken.
    run("DROP TABLE IF EXISTS accounts_gone");
    run("DELETE FROM notifications; DELETE FROM users; DELETE FROM accounts");
    // The disabled user must get no notification: the expected lists below name op1 and op2 alone.
    run("INSERT INTO users (id, username, email, password, state) VALUES "
        "(UUID(), 'op1', 'op1@example.org', 'x', 'enable'), (UUID(), 'op2', 'op2@example.org', 'x', 'enable'), "
        "(UUID(), 'off', 'off@example.org', 'x', 'disable')");
    uint32_t uid = 61000;
    // The names go in out of alphabetical order so that the copy's order by name can be seen. Only
    // carol is encrypted, which makes her .vault folder the one to copy.
    for (auto [name, encrypted] : {std::pair{"carol", true}, {"alice", false}, {"bob", false}})
      ASSERT_TRUE(support::vault::insertAccount(handle(), name, uid++, encrypted));

    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pelmora-backupremote-db.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "ssh");
    std::ofstream(root_ / "ssh/backup_rsync") << "key";
    std::ofstream(root_ / "config/backup-remote.conf") << "HOST=backup.example.org\nUSER=root\nPATH=/srv/copies\n";
    // alice has a storage folder, bob has a home without one, and carol has just .vault. That
    // gives one plain copy, one skip and one vault copy.
    fs::create_directories(root_ / "home/alice/storage");
    fs::create_directories(root_ / "home/bob");
    fs::create_directories(root_ / "home/carol/.vault");
  }
  // The rename undoes the last test's change. In the other tests there is no accounts_gone, so its
  // failure is expected and ignored.
  void TearDown() override {
    (void)handle().multi("RENAME TABLE accounts_gone TO accounts");
    if (!root_.empty()) fs::remove_all(root_);
  }
  // Runs one or more statements separated by semicolons. It returns void because ASSERT_TRUE needs
  // that, and a failed assertion leaves this helper alone, not the test that called it.
  void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // Each call of the opener makes a connection of its own from a copy of the settings, apart from
  // the handle the test itself queries with.
  db::Opener opener() const {
    return [s = settings()] { return db::OpenWith(s); };
  }
  // Every call builds a fresh Remote over the same paths, so nothing carries over between two
  // commands except the files, the database and the fake's recorded calls.
  Remote remote() {
    return Remote({.configPath = root_ / "config/backup-remote.conf",
                   .keyDir = root_ / "ssh",
                   .dumpDir = root_ / "database",
                   .run = &fake_});
  }
  // The stored notifications of a kind: operator and parameters.
  std::vector<std::string> raised(const std::string& keyPrefix) {
    std::vector<std::string> out;
    // The LIKE pattern finds the kind by the start of its key inside the stored JSON, such as
    // "key":"backup-remote: followed by the day. Ordering by username puts op1 before op2.
    for (const auto& row : rows("SELECT username, params, severity, link FROM notifications WHERE type = "
                                "'backup_failed' AND params LIKE ? ORDER BY username, created_at",
                                {"%\"key\":\"" + keyPrefix + "%"})
                               .rows)
      out.push_back(row.str(0) + " " + row.str(1) + " " + row.str(2) + " " + row.str(3));
    return out;
  }

  runner::FakeRunner fake_;
  fs::path root_;
};

TEST_F(RemoteCommandsDb, AFailedMirrorNotifiesOncePerDay) {
  fake_.on({"rsync"}, runner::exited(255, "", "root@backup.example.org: Permission denied (publickey).\n"));
  system_clock::time_point now = system_clock::now();
  // The clock reads now by reference, so adding to now below moves the time that the command sees.
  const WallClock clock = [&] { return now; };
  const std::string msg = "rsync: exit status 255: root@backup.example.org: Permission denied (publickey).";
  // The second failure, five minutes later, must still be returned in full to the caller. Only its
  // notification is held back.
  for (int i = 0; i < 2; ++i) {
    auto r = SyncReport(remote(), opener(), clock);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().app());
    EXPECT_EQ(r.error().app()->code, "system_error");
    EXPECT_EQ(r.error().app()->key, "remote_sync_failed");
    EXPECT_EQ(r.error().message(), msg);
    now += minutes(5);
  }
  const std::string params =
      R"({"error":"remote copy: )" + msg + R"(","key":"backup-remote:)" + localDay(now) + R"("})";
  // Two failures leave one row for each enabled operator, not two.
  EXPECT_EQ(raised("backup-remote:"),
            (std::vector<std::string>{"op1 " + params + " danger /backups", "op2 " + params + " danger /backups"}));

  // another day's failure is told again
  now += hours(24);
  ASSERT_FALSE(SyncReport(remote(), opener(), clock));
  // Two operators times two days make four rows.
  EXPECT_EQ(raised("backup-remote:").size(), 4u);

  // a long text is clipped to 200 bytes with its prefix
  run("DELETE FROM notifications");
  // The clock still stands on a day already reported, so deleting the rows above is what lets this
  // failure be stored.
  fake_.on({"rsync"}, runner::exited(12, "", std::string(500, 'x')));
  ASSERT_FALSE(SyncReport(remote(), opener(), clock));
  auto stored = rows("SELECT JSON_VALUE(params, '$.error') FROM notifications LIMIT 1");
  ASSERT_EQ(stored.rows.size(), 1u);
  // The prefix "remote copy: rsync: exit status 12: " takes 36 bytes, so 164 of the 500 x
  // characters remain.
  EXPECT_EQ(stored.rows[0].str(0), ("remote copy: rsync: exit status 12: " + std::string(500, 'x')).substr(0, 200));
}

TEST_F(RemoteCommandsDb, FilesCopyCountsEveryAccountAndNamesItsFailures) {
  // The remote folder is made over ssh before the first rsync, so both programs need an answer.
  fake_.on({"ssh"}, runner::exited(0));
  fake_.on({"rsync"}, runner::exited(0));
  auto ok = StorageSyncReport(remote(), opener(), root_ / "home");
  ASSERT_TRUE(ok) << ok.error().message();
  // bob counts among the three although just two rsync calls follow, since having nothing to copy
  // is not a failure.
  EXPECT_EQ(ok->text, "3 account(s) copied to backup.example.org");
  const json::Value* synced = std::get<json::Fields>(ok->items.at(0).storage()).find("synced");
  ASSERT_NE(synced, nullptr);
  EXPECT_EQ(std::get<std::int64_t>(synced->storage()), 3);
  // in the order of the names, bob (no storage folder) skipped
  const auto calls = fake_.callsTo("rsync");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv.back(), "root@backup.example.org:/srv/copies/accounts/alice/storage/");
  // The encrypted account's local .vault arrives as vault, without the dot.
  EXPECT_EQ(calls[1].argv.back(), "root@backup.example.org:/srv/copies/accounts/carol/vault/");
  EXPECT_TRUE(raised("backup-storage:").empty());

  // alice's files vanish under the copy (a success), carol's copy fails
  fake_.on({"rsync"}, runner::FakeRunner::Handler([](const runner::Cmd& c) -> Result<runner::Output> {
             // The last argument is the destination, which holds the account's name, so the fake
             // can fail one account and not the other.
             if (c.argv.back().find("/carol/") != std::string::npos)
               return runner::exited(23, "", "rsync error: some files/attrs were not transferred (code 23)\n");
             return runner::exited(24, "", "file has vanished\n");
           }));
  const std::string failure =
      "1 account(s) failed: carol: rsync error: some files/attrs were not transferred (code 23)";
  // One account's failure fails the whole command, and the repeat must not notify a second time.
  for (int i = 0; i < 2; ++i) {
    auto r = StorageSyncReport(remote(), opener(), root_ / "home");
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().app());
    EXPECT_EQ(r.error().app()->key, "storage_sync_failed");
    EXPECT_EQ(r.error().message(), failure);
  }
  const std::string params =
      R"({"error":"files copy: )" + failure + R"(","key":"backup-storage:)" + localDay(system_clock::now()) + R"("})";
  EXPECT_EQ(raised("backup-storage:"),
            (std::vector<std::string>{"op1 " + params + " danger /backups", "op2 " + params + " danger /backups"}));
  EXPECT_TRUE(raised("backup-remote:").empty()) << "the two copies keep apart";

  // the remote folder cannot be made: the copy's own error, nothing copied
  fake_.clearCalls();
  // This answer replaces the earlier success for ssh.
  fake_.on({"ssh"}, runner::exited(255, "", "Host key verification failed.\n"));
  auto refused = StorageSyncReport(remote(), opener(), root_ / "home");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ssh: exit status 255: Host key verification failed.");
  // The calls were cleared above, so an empty list shows that the loop over the accounts never
  // started a copy.
  EXPECT_TRUE(fake_.callsTo("rsync").empty());
}

TEST_F(RemoteCommandsDb, AccountsThatCannotBeReadCopyNothing) {
  fake_.otherwise(runner::exited(0));
  // Nothing is expected to listen on port 1, so connecting fails whatever the suite's own settings
  // are.
  const db::Opener unreachable = [] {
    return db::OpenWith(db::Settings{.host = "127.0.0.1", .port = 1, .user = "x", .pass = "", .name = "x"});
  };
  auto noServer = StorageSyncReport(remote(), unreachable, root_ / "home");
  ASSERT_FALSE(noServer);
  ASSERT_TRUE(noServer.error().app());
  EXPECT_EQ(noServer.error().app()->code, "db_error");

  // Here the connection opens and the query fails, the other way to lose the account list.
  // TearDown gives the table its name back.
  run("RENAME TABLE accounts TO accounts_gone");
  auto gone = StorageSyncReport(remote(), opener(), root_ / "home");
  ASSERT_FALSE(gone);
  ASSERT_TRUE(gone.error().app());
  EXPECT_EQ(gone.error().app()->code, "db_error");
  EXPECT_EQ(gone.error().app()->key, "query_failed");
  // This covers both attempts: the accounts are read before any command runs, so not even the
  // remote folder is made.
  EXPECT_TRUE(fake_.calls().empty());
}

}  // namespace
}  // namespace pelmora::backupremote
