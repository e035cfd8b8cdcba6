/*
 * Runs Sync and Check against a real test database and a temporary directory tree. The fixture's
 * helpers insert accounts and accesses, the tests call Sync to turn those rows into a shares file,
 * and they compare the file's text with what Render gives or with literal lines. A counting reload
 * stands in for the real one, so the tests can tell whether a sync got as far as its last step.
 * Two tests use threads to pin down the locking: the file must appear whole to a reader, and the
 * rows must be read after the lock is taken. The Check test builds folders and symbolic links on
 * disk, because its answer depends on both the row and where the folder really leads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dbmigrate/dbmigrate.h"
#include "support/fakes/fake_runner.h"
#include "internal/samba/samba.h"
#include "internal/schema/embedded.h"
#include "support/db/testdb.h"

namespace pelmora::samba {
namespace {

namespace fs = std::filesystem;

// Gives each test its own database and directory tree. The tree mirrors the layout the code
// expects: home/<username>/storage for the folders and etc for the shares file.
class SambaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = testdb::Create("samba");
    PELMORA_TESTDB_REQUIRE(d_);
    ASSERT_EQ(testdb::ApplySchema(d_.handle), "");
    // The accounts inserted later refer to package 'p' by foreign key, so this row has to exist
    // before account() is called.
    ASSERT_TRUE(d_.handle.exec("INSERT INTO packages (id, name) VALUES ('p', 'p')"));

    // mkdtemp replaces the X characters in place, so the template must be a writable string;
    // afterwards tmpl holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "pelmora-samba-db-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "etc");
    settings_.homeRoot = (root_ / "home").string();
    settings_.sharesPath = (root_ / "etc" / "pelmora-shares.conf").string();
    // Counts the calls instead of touching a running Samba. Copies of settings_ made in the tests
    // carry this lambda along, so their reloads count here too.
    settings_.reload = [this]() -> Status {
      ++reloads_;
      return ok();
    };
  }
  void TearDown() override {
    // root_ is still empty when SetUp stopped before the directory was made, and then there is
    // nothing to remove.
    if (root_.empty()) return;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The username is also used as the account id, which lets access() take a username and store it
  // as account_id.
  void account(const std::string& username, const std::string& state = "enable") {
    // Static, so the number keeps rising across the tests of one process; the first account gets
    // 30001.
    static int uid = 30000;
    ASSERT_TRUE(d_.handle.exec("INSERT INTO accounts (id, username, package_id, uid, panel_password_hash, state) "
                               "VALUES (?, ?, 'p', ?, 'x', ?)",
                               {username, username, int64_t{++uid}, state}));
    fs::create_directories(root_ / "home" / username / "storage");
  }
  void access(const std::string& username, const std::string& login, const std::string& path, bool readOnly = false,
              const std::string& state = "enable", const std::string& protocol = "smb") {
    // Stores the path exactly as given, without normalizing it, so tests can insert rows such as
    // "x/../z/" or "../../..".
    auto r = d_.handle.exec(
        "INSERT INTO accesses (id, account_id, name, protocol, path, read_only, state) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {db::NewID(), username, login, protocol, path, int64_t{readOnly}, state});
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string home(const std::string& rel) const { return (root_ / "home" / rel).string(); }
  std::string sharesFile() const {
    // A file that does not exist reads as an empty string. Binary mode keeps the bytes as they are
    // for exact comparison.
    std::ifstream in(settings_.sharesPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A handle whose statements all fail, as when the server is unreachable.
  db::Handle broken() {
    // Only the database name changes. Opening the handle is still expected to succeed, so the
    // error surfaces in the first statement and not here.
    db::Settings s = d_.settings;
    s.name = d_.name + "_missing";
    auto h = db::OpenWith(s);
    EXPECT_TRUE(h);
    return *h;
  }

  testdb::Database d_;
  fs::path root_;
  Settings settings_;
  // Atomic because the parallel test calls reload from many threads.
  std::atomic<int> reloads_{0};
};

TEST_F(SambaDb, SyncWritesTheEnabledSmbAccessesOfEnabledAccountsByLogin) {
  ASSERT_TRUE(Sync(d_.handle, settings_));
  // With no accesses the file is still written: the header and one newline, the same start that
  // every rendered file has.
  EXPECT_EQ(sharesFile(), std::string(Header) + "\n");
  EXPECT_EQ(reloads_, 1);

  account("alice");
  account("bob");
  account("carol", "disable");
  // Rows go in out of login order (bob first, alice-z before alice-a), so the sorted result below
  // cannot come from insertion order. The empty path stands for the storage folder itself.
  access("bob", "bob-b", "", true);
  // The path must come out normalized: "x/../z/" becomes "z", without the trailing slash.
  access("alice", "alice-z", "x/../z/");
  access("alice", "alice-a", "docs");
  access("alice", "alice-off", "docs", false, "disable");
  access("alice", "alice-sftp", "docs", false, "enable", "sftp");
  access("carol", "carol-x", "");

  ASSERT_TRUE(Sync(d_.handle, settings_));
  EXPECT_EQ(sharesFile(), Render({
                              {.Name = "alice-a", .Path = home("alice/storage/docs"), .ReadOnly = false},
                              {.Name = "alice-z", .Path = home("alice/storage/z"), .ReadOnly = false},
                              {.Name = "bob-b", .Path = home("bob/storage"), .ReadOnly = true},
                          }));
  // The comparison above uses Render on both sides, so a mistake in Render would cancel out; these
  // literal lines check the text itself.
  EXPECT_NE(sharesFile().find("\n[bob-b]\n   path = " + home("bob/storage") + "\n"), std::string::npos);
  EXPECT_NE(sharesFile().find("   read only = yes\n"), std::string::npos);
  EXPECT_EQ(reloads_, 2);

  // With the default reload and no smbd running, nothing but pidof runs.
  runner::FakeRunner fake;
  fake.on({"pidof", "smbd"}, runner::exited(1));
  Settings plain = settings_;
  // A null reload selects the built-in one, which goes through the runner. The fake answers pidof
  // with exit status 1, meaning no such process.
  plain.reload = nullptr;
  plain.runner = &fake;
  ASSERT_TRUE(d_.handle.exec("UPDATE accesses SET state = 'disable' WHERE name = 'bob-b'"));
  ASSERT_TRUE(Sync(d_.handle, plain));
  EXPECT_EQ(fake.argvs(), (std::vector<std::vector<std::string>>{{"pidof", "smbd"}}));
  EXPECT_EQ(sharesFile().find("[bob-b]"), std::string::npos);
}

TEST_F(SambaDb, SyncKeepsThePreviousFileWhenTheQueryFailsAndReportsAFailedReload) {
  account("alice");
  access("alice", "alice-a", "");
  ASSERT_TRUE(Sync(d_.handle, settings_));
  const std::string before = sharesFile();

  db::Handle h = broken();
  auto st = Sync(h, settings_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Unknown database"), std::string::npos) << st.error().message();
  EXPECT_EQ(sharesFile(), before);
  // Still the one reload of the first sync: a failed query ends the run before both the write and
  // the reload.
  EXPECT_EQ(reloads_, 1);

  // A failed reload comes after the write: the new file stays.
  access("alice", "alice-b", "");
  Settings failing = settings_;
  failing.reload = []() -> Status { return fail("smbcontrol: exit status 1: no"); };
  st = Sync(d_.handle, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smbcontrol: exit status 1: no");
  EXPECT_NE(sharesFile().find("[alice-b]"), std::string::npos);

  Settings nowhere = settings_;
  // The parent directory does not exist, so the sync cannot succeed; the error must begin with the
  // path it was writing.
  nowhere.sharesPath = (root_ / "missing" / "pelmora-shares.conf").string();
  st = Sync(d_.handle, nowhere);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("writing " + nowhere.sharesPath + ": ", 0), 0u) << st.error().message();
}

// Every access is added by its own thread, which then syncs, while a reader
// loads the file as smbd would: each text seen must be whole, and once all
// runs are done the file must hold every share (a run that read older rows
// must not finish last).
TEST_F(SambaDb, ParallelSyncsNeverLeaveAPartialOrStaleFile) {
  account("alice");
  constexpr int kRuns = 24;
  std::map<std::string, std::string> blocks;  // "\n[login]\n" -> the section's whole text
  std::vector<Share> all;
  for (int i = 0; i < kRuns; ++i) {
    // Starting at 100 keeps the numbers at three digits (100 to 123), so text order equals numeric
    // order and the vector is already sorted by login for the final comparison.
    Share s{.Name = "alice-s" + std::to_string(100 + i), .Path = home("alice/storage/f" + std::to_string(i))};
    // Render puts the header and a newline before the section; cutting Header.size() + 1
    // characters leaves text that begins with "\n[alice-s100]\n" for the first share.
    blocks["\n[" + s.Name + "]\n"] = Render({s}).substr(Header.size() + 1);
    all.push_back(s);
  }
  const std::string head = std::string(Header) + "\n";
  // Accepts the header followed by any number of complete known sections. An empty file fails on
  // the header, and a file cut inside a section fails the comparison with that section's text.
  auto wellFormed = [&](const std::string& text) {
    if (text.rfind(head, 0) != 0) return false;
    size_t at = head.size();
    while (at < text.size()) {
      // The key runs from the current position through "]\n", such as "\n[alice-s100]\n". Once the
      // whole section matches, the position moves past it to the start of the next one.
      size_t close = text.find("]\n", at);
      if (close == std::string::npos) return false;
      auto it = blocks.find(text.substr(at, close + 2 - at));
      if (it == blocks.end() || text.compare(at, it->second.size(), it->second) != 0) return false;
      at += it->second.size();
    }
    return true;
  };
  // Creates the file before the reader starts, since a missing file would read as empty and count
  // as a bad read.
  ASSERT_TRUE(Sync(d_.handle, settings_));

  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  std::string firstBad;
  std::thread reader([&] {
    while (!stop) {
      std::string text = sharesFile();
      // Only the first bad text is kept for the message. The reader thread alone writes it, and
      // the test looks at it after the join.
      if (!wellFormed(text) && badReads++ == 0) firstBad = text;
    }
  });
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&, i] {
      // The state is left to the column's default, which is 'enable', so the new row belongs in
      // the file.
      auto r = d_.handle.exec("INSERT INTO accesses (id, account_id, name, protocol, path) VALUES (?, 'alice', ?, 'smb', ?)",
                              {db::NewID(), all[i].Name, "f" + std::to_string(i)});
      Status st = r ? Sync(d_.handle, settings_) : Status(fail(r.error()));
      if (!st) {
        std::lock_guard lock(mu);
        failures.push_back(st.error().message());
      }
    });
  // The writers are joined before the reader is stopped, so reading goes on for as long as a write
  // can happen.
  for (auto& t : runs) t.join();
  stop = true;
  reader.join();

  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(badReads, 0) << firstBad;
  EXPECT_EQ(sharesFile(), Render(all));
  // The shares file must be the directory's single entry, so no temporary file may be left behind.
  EXPECT_EQ(fs::directory_iterator(root_ / "etc")->path().filename(), "pelmora-shares.conf");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "etc"), fs::directory_iterator()), 1);
}

// Another run holds the lock (here the test, as another process would): a
// sync waits for it before reading the rows, so it writes what was committed
// while it waited.
TEST_F(SambaDb, SyncReadsTheRowsOnlyOnceItHoldsTheLock) {
  account("alice");
  access("alice", "alice-a", "");
  ASSERT_TRUE(Sync(d_.handle, settings_));
  const std::string before = sharesFile();

  // The lock is taken on the directory that holds the shares file. flock belongs to the open file
  // description, so this separate open conflicts with the sync's own even within one process.
  int fd = ::open((root_ / "etc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Status st;
  std::thread run([&] { st = Sync(d_.handle, settings_); });
  // Gives the run time to reach the lock; if it is slower, the test proves
  // less but cannot fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sharesFile(), before);
  // Committed while the lock is still held. If the sync had read its rows before waiting, alice-b
  // would be missing from the file at the end.
  access("alice", "alice-b", "");
  ::close(fd);
  run.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(sharesFile().find("[alice-b]"), std::string::npos) << sharesFile();
}

TEST_F(SambaDb, CheckPassesOnlyAnEnabledShareWhoseFolderStaysInItsStorage) {
  account("alice");
  account("carol", "disable");
  fs::create_directories(home("alice/storage/docs/sub"));
  fs::create_directories(root_ / "outside");
  fs::create_symlink(root_ / "outside", home("alice/storage/out"));
  fs::create_symlink("docs/sub", home("alice/storage/in"));
  fs::create_symlink(home("alice/storage/docs"), home("alice/storage/abs"));
  fs::create_symlink("missing", home("alice/storage/dangling"));
  // The link lies in home/alice/storage, so three steps up lead to the root of the temporary tree,
  // above home itself.
  fs::create_symlink("../../..", home("alice/storage/up"));
  // A folder that was fine when the access was made and has since been
  // replaced by a link to another account's storage.
  account("bob");
  fs::create_symlink(home("bob/storage"), home("alice/storage/swapped"));

  access("alice", "alice-all", "");
  access("alice", "alice-docs", "docs");
  access("alice", "alice-in", "in");
  access("alice", "alice-abs", "abs");
  access("alice", "alice-ro", "docs/sub", true);
  access("alice", "alice-out", "out");
  // Only the first part of this path is a link, so checking the last component alone would not
  // notice that it leads outside.
  access("alice", "alice-out2", "out/deeper");
  access("alice", "alice-swapped", "swapped");
  access("alice", "alice-gone", "gone");
  access("alice", "alice-dangling", "dangling");
  access("alice", "alice-up", "up");
  access("alice", "alice-climb", "../../..");  // a row edited by hand
  access("alice", "alice-off", "docs", false, "disable");
  access("alice", "alice-sftp", "docs", false, "enable", "sftp");
  access("carol", "carol-x", "");

  // Disabled, of another protocol, in a disabled account or not there at all: the caller gets the
  // same answer and cannot tell these apart.
  const AppError unknown{"not_found", "access_not_found", "no such share"};
  const AppError outside{"permission_denied", "share_outside_storage",
                         "the folder of this share leads outside the storage"};
  struct Case {
    const char* share;
    // No value means the share must pass.
    std::optional<AppError> want;
  };
  const std::vector<Case> cases = {
      {"alice-all", std::nullopt},
      {"alice-docs", std::nullopt},
      {"alice-in", std::nullopt},
      {"alice-abs", std::nullopt},
      {"alice-ro", std::nullopt},
      {"alice-out", outside},
      {"alice-out2", outside},
      {"alice-swapped", outside},
      {"alice-gone", outside},
      {"alice-dangling", outside},
      {"alice-up", outside},
      {"alice-climb", outside},
      {"alice-off", unknown},
      {"carol-x", unknown},
      {"alice-sftp", unknown},
      {"nobody-x", unknown},
      {"", unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    Status st = Check(d_.handle, c.share, settings_);
    if (!c.want) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    // The value is optional, so it has to be checked before the three fields are read through it.
    ASSERT_TRUE(st.error().app().has_value()) << st.error().message();
    EXPECT_EQ(st.error().app()->code, c.want->code);
    EXPECT_EQ(st.error().app()->key, c.want->key);
    EXPECT_EQ(st.error().app()->msg, c.want->msg);
  }

  // A database that cannot be reached fails closed too.
  db::Handle h = broken();
  // alice-all passed in the table above, so the unreachable database is the only difference here.
  Status st = Check(h, "alice-all", settings_);
  ASSERT_FALSE(st);
  ASSERT_TRUE(st.error().app().has_value());
  EXPECT_EQ(st.error().app()->key, "access_not_found");
}

}  // namespace
}  // namespace pelmora::samba
