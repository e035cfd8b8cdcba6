/*
 * Checks listing, pruning, login lookup and journal collection against a test database, with
 * journalctl replaced by a scripted runner. Each test gets its own temporary directory, which
 * holds small country tables and, under "data", the files a collection leaves for the next one.
 * The collection tests feed made-up journal lines through CollectReport, then look at the reported
 * count, the stored rows, the arguments journalctl was given and the cursor file. Several tests
 * run the collection more than once on the same directory, so the order of their runs and of the
 * edits to the cursor file between them matters.
 */
#include "internal/activity/commands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "core/fd.h"
#include "core/file.h"
#include "support/fakes/fake_runner.h"
#include "support/db/testdb_activity.h"

namespace pelmora::activity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes the highest byte first; each cast keeps only the low eight bits of its shift. 0x0affffff
// becomes the bytes 0a ff ff ff. The braces build the string from four separate chars, so zero
// bytes stay in it, where a C string would end at the first.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Adds a scratch directory to the database fixture. The "data" directory inside it is not created
// here: tests that need a file there before the run make it themselves, and the others rely on
// CollectReport to do so.
class ActivityCommands : public ActivityDbTest {
 protected:
  void SetUp() override {
    ActivityDbTest::SetUp();
    // The base set-up may skip or fail the test. Returning here leaves dir_ empty, which is how
    // TearDown knows there is nothing to delete.
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id and the test name keep test processes running side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("activity-cmd-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "geoip");
    std::ofstream(dir_ / "geoip" / "country_ipv4.bin", std::ios::binary)
        << be32(0x0a000000) + be32(0x0affffff) + "QQ" + be32(0x7f000000) + be32(0x7fffffff) + "ZZ";
    // QQ is left out on purpose, so that one code in the tables has no names.
    std::ofstream(dir_ / "geoip" / "country_names.json") << R"({"ZZ": {"fr": "Boucle", "en": "Loopback"}})";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    ActivityDbTest::TearDown();
  }
  db::Opener opener() {
    return [] { return db::OpenWith(settings()); };
  }
  // The options keep a bare pointer to the fake, which must therefore outlive the run. The file
  // test and the clock stay empty, so the defaults apply unless a test sets them.
  CollectOptions options(runner::FakeRunner& fake) {
    return CollectOptions{.dataDir = (dir_ / "data").string(),
                          .runner = &fake,
                          .lookPath = [](const std::string&) { return std::optional<std::string>("/usr/bin/journalctl"); }};
  }
  std::string cursorPath() { return (dir_ / "data" / "activity.cursor").string(); }
  fs::path dir_;
};

// sshd lines of root accepting alice, one per address.
std::string journal(int n, int first = 0) {
  std::string out;
  for (int i = first; i < first + n; ++i) {
    nlohmann::json j = {{"MESSAGE", "Accepted password for alice from 10.0." + std::to_string(i / 250) + "." +
                                        std::to_string(i % 250) + " port 1 ssh2"},
                        {"SYSLOG_IDENTIFIER", "sshd"},
                        {"_UID", "0"},
                        {"_PID", "1"},
                        {"__CURSOR", "c" + std::to_string(i)}};
    out += j.dump() + "\n";
  }
  return out;
}

// A failed result is recorded as a test failure with its message and then counts as 0, so a test
// that expects 0 still fails on an error.
uint64_t collected(const Result<Report>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return 0;
  return r->items.at(0).as<json::Fields>().find("collected")->as<uint64_t>();
}

// Keeps the permission, set-id and sticky bits and drops the file type. A file that cannot be
// examined gives 0, which matches no mode expected here.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(ActivityCommands, ListPagingFiltersAndCountries) {
  std::vector<Event> evs;
  // 600 rows are more than the largest page of 500, so the sizes checked below come from the limit
  // and not from running out of rows. Bob's two events go in last and are therefore the newest.
  for (int i = 0; i < 600; ++i) evs.push_back({.Account = "alice", .Source = "ftp", .Action = "login", .IP = "10.1.1.1"});
  evs.push_back({.Account = "bob", .Source = "sftp", .Action = "upload", .Login = "bob", .Path = "/a\nforged\trow",
                 .IP = "127.0.0.1", .Bytes = 5});
  evs.push_back({.Account = "bob", .Source = "sftp", .Action = "login"});
  ASSERT_TRUE(Insert(handle(), evs));
  geoip::Tables countries((dir_ / "geoip").string());
  auto page = [&](ListFilter f) {
    auto r = listActivity(handle(), f, countries);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : std::vector<json::Value>{};
  };
  EXPECT_EQ(page({.limit = 0}).size(), 100u);
  // A limit over 500 falls back to 100; it is not cut down to 500.
  EXPECT_EQ(page({.limit = 501}).size(), 100u);
  EXPECT_EQ(page({.limit = 500}).size(), 500u);
  auto all = page({.account = "bob"});
  ASSERT_EQ(all.size(), 2u);
  const auto& bare = all[0].as<json::Fields>();  // newest first
  // The time and the id differ from run to run, so they are copied from the item itself;
  // everything else is compared literally, including the absence of "country_name" for an event
  // without an address.
  EXPECT_EQ(json::Compact(bare), R"({"action":"login","at":)" + json::Compact(*bare.find("at")) +
                                     R"(,"bytes":0,"country_code":"","detail":"","id":)" +
                                     json::Compact(*bare.find("id")) +
                                     R"(,"ip":"","login":"","ok":true,"path":"","source":"sftp","username":"bob"})");
  const auto& up = all[1].as<json::Fields>();
  EXPECT_EQ(json::Compact(*up.find("country_code")), R"("ZZ")");
  EXPECT_EQ(json::Compact(*up.find("country_name")), R"({"en":"Loopback","fr":"Boucle"})");
  EXPECT_EQ(json::Compact(*up.find("bytes")), "5");
  // a code without names: code only
  auto alice = page({.account = "alice", .limit = 1})[0].as<json::Fields>();
  EXPECT_EQ(json::Compact(*alice.find("country_code")), R"("QQ")");
  EXPECT_FALSE(alice.contains("country_name"));

  EXPECT_EQ(page({.account = "bob", .source = "sftp", .action = "upload"}).size(), 1u);
  EXPECT_EQ(page({.account = "alice", .source = "sftp"}).size(), 0u);
  const uint64_t bobUp = up.find("id")->as<uint64_t>();
  auto before = page({.limit = 500, .before = bobUp});
  ASSERT_EQ(before.size(), 500u);
  // The bound is exclusive, and the ids of one insert are expected to be consecutive, so the page
  // starts at the last of alice's rows, just below bob's upload.
  EXPECT_EQ(before.front().as<json::Fields>().find("id")->as<uint64_t>(), bobUp - 1);

  // the text form: one row per event, whatever a name holds
  auto rep = ListReport(opener(), {.account = "bob"}, countries);
  ASSERT_TRUE(rep);
  // Two rows need one newline between them and none at the end. The newline inside the upload's
  // path would make it two if it were printed as it is.
  auto nl = std::count(rep->text.begin(), rep->text.end(), '\n');
  EXPECT_EQ(nl, 1) << rep->text;
  EXPECT_NE(rep->text.find("/a forged row"), std::string::npos) << rep->text;
}

TEST_F(ActivityCommands, PruneReport) {
  const auto now = std::chrono::system_clock::now();
  // One event on each side of the retention limit: 91 days old goes, 89 days old stays.
  ASSERT_TRUE(Insert(handle(), {{.Account = "alice", .Source = "ftp", .Action = "login", .At = now - 91 * 24h},
                                {.Account = "alice", .Source = "ftp", .Action = "login", .At = now - 89 * 24h}}));
  auto r = PruneReport(opener());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "1 event(s) removed");
  EXPECT_EQ(stored(), 1);
}

TEST_F(ActivityCommands, ResolverAccessLoginWinsOverAccount) {
  // The access named "bob" belongs to alice's account while an account "bob" exists too, so the
  // lookup must give alice's uid and the access's protocol.
  run("INSERT INTO accesses (id, account_id, name, protocol) VALUES ('x1', 'acct-alice', 'bob', 'sftp'), "
      "('x2', 'acct-bob', 'bob-smb', 'smb')");
  auto r = loginResolver(handle());
  ASSERT_TRUE(r) << r.error().message();
  auto bob = (*r)("bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->account, "alice");
  EXPECT_EQ(bob->source, "sftp");
  EXPECT_EQ(bob->uid, 20001u);
  EXPECT_EQ((*r)("alice")->source, "ssh");
  EXPECT_EQ((*r)("bob-smb")->uid, 20002u);
  EXPECT_FALSE((*r)("carol"));
}

TEST_F(ActivityCommands, NoJournalNeedsNoDatabase) {
  runner::FakeRunner fake;
  auto o = options(fake);
  o.lookPath = [](const std::string&) { return std::optional<std::string>(); };
  // This opener fails if it is called, so a successful report proves the database was not opened.
  auto r = CollectReport([]() -> Result<db::Handle> { return fail("unreachable"); }, o);
  EXPECT_EQ(collected(r), 0u);
  EXPECT_EQ(r->text, "no journal here");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ActivityCommands, FirstRunThenCursorFile) {
  runner::FakeRunner fake;
  fake.on({"journalctl"}, runner::exited(0, journal(3)));
  auto r = CollectReport(opener(), options(fake));
  EXPECT_EQ(collected(r), 3u);
  EXPECT_EQ(r->text, "3 event(s) collected");
  EXPECT_EQ(fake.calls().at(0).argv,
            (std::vector<std::string>{"/usr/bin/journalctl", "--no-pager", "-q", "-o", "json", "--all", "-t", "sshd", "-t",
                                      "sshd-session", "-t", "sftp-server", "-t", "smbd_audit", "--since=-10min"}));
  EXPECT_EQ(readWholeFile(cursorPath()).value_or(""), "c2");
  EXPECT_EQ(modeOf(cursorPath()), 0600u);
  EXPECT_EQ(modeOf((dir_ / "data" / "activity.sessions").string()), 0600u);
  EXPECT_EQ(stored(), 3);

  // journalctl rewrites the file itself, leaving 0644
  ::chmod(cursorPath().c_str(), 0644);
  fake.clearCalls();
  // The same three lines count again because this run reads on from a cursor, and such a reading
  // passes nothing over.
  EXPECT_EQ(collected(CollectReport(opener(), options(fake))), 3u);
  EXPECT_EQ(fake.calls().at(0).argv.back(), "--cursor-file=" + cursorPath());
  EXPECT_EQ(modeOf(cursorPath()), 0600u);
}

// An empty cursor file makes journalctl print the whole journal.
TEST_F(ActivityCommands, EmptyCursorIsAFirstRun) {
  fs::create_directories(dir_ / "data");
  std::ofstream(cursorPath()).close();
  runner::FakeRunner fake;
  fake.on({"journalctl"}, runner::exited(0, journal(1)));
  EXPECT_EQ(collected(CollectReport(opener(), options(fake))), 1u);
  EXPECT_EQ(fake.calls().at(0).argv.back(), "--since=-10min");
  EXPECT_EQ(readWholeFile(cursorPath()).value_or(""), "c0");
}

// A refused cursor used to stop collection for good while runs reported 0.
TEST_F(ActivityCommands, RefusedCursorIsSetAsideAndReadingRestarts) {
  fs::create_directories(dir_ / "data");
  std::ofstream(cursorPath()) << "s=gone";
  runner::FakeRunner fake;
  // This answer serves the first call only; the second call, made without the cursor, gets the
  // lines below.
  fake.once({"journalctl"}, runner::exited(1, "", "Failed to seek to cursor: Invalid argument"));
  fake.on({"journalctl"}, runner::exited(0, journal(2)));
  auto r = CollectReport(opener(), options(fake));
  EXPECT_EQ(collected(r), 2u);
  EXPECT_NE(r->text.find("activity.cursor.bad"), std::string::npos) << r->text;
  ASSERT_EQ(fake.calls().size(), 2u);
  EXPECT_EQ(fake.calls()[0].argv.back(), "--cursor-file=" + cursorPath());
  EXPECT_EQ(fake.calls()[1].argv.back(), "--since=-10min");
  EXPECT_EQ(readWholeFile((dir_ / "data" / "activity.cursor.bad").string()).value_or(""), "s=gone");
  EXPECT_EQ(readWholeFile(cursorPath()).value_or(""), "c1");
}

// An sshd line accepting alice from 10.1.0.<i>, logged at the given
// microsecond, with the cursor "c<i>".
std::string timedLine(int i, int64_t us) {
  nlohmann::json j = {{"MESSAGE", "Accepted password for alice from 10.1.0." + std::to_string(i) + " port 1 ssh2"},
                      {"SYSLOG_IDENTIFIER", "sshd"},
                      {"_UID", "0"},
                      {"_PID", "1"},
                      {"__REALTIME_TIMESTAMP", std::to_string(us)},
                      {"__CURSOR", "c" + std::to_string(i)}};
  return j.dump() + "\n";
}

// An emptied or refused cursor made each run read the last ten minutes
// again and store every entry of them once more.
TEST_F(ActivityCommands, AReadingFromTenMinutesBackStoresNoEntryTwice) {
  // The runs build on each other. The first stores c0 and c1. The second sees four lines and
  // stores c2 and c3: c2 shares c1's microsecond but has another cursor, so time alone must not
  // rule it out. The third adds only c4 and the last adds nothing, which makes five rows.
  const int64_t t0 = 1'765'000'000'000'000;
  // c1 and c2 were logged in the same microsecond; the first run saw only c1.
  const std::string lines[] = {timedLine(0, t0), timedLine(1, t0 + 5), timedLine(2, t0 + 5), timedLine(3, t0 + 9),
                               timedLine(4, t0 + 12)};
  struct Run {
    std::string name;
    std::function<void()> before;
    int shown;  // lines journalctl prints, from the first
    uint64_t want;
  } runs[] = {
      {"first run", [] {}, 2, 2},
      {"emptied cursor", [&] { std::ofstream(cursorPath()).close(); }, 4, 2},
      {"refused cursor", [&] { std::ofstream(cursorPath()) << "s=gone"; }, 5, 1},
      {"no cursor, nothing new", [&] { fs::remove(cursorPath()); }, 5, 0},
  };
  for (const Run& r : runs) {
    r.before();
    std::string out;
    for (int i = 0; i < r.shown; ++i) out += lines[i];
    runner::FakeRunner fake;
    // journalctl refuses every cursor here: only the runs that start ten
    // minutes back read anything.
    fake.on({"journalctl"}, [out](const runner::Cmd& c) -> Result<runner::Output> {
      if (c.argv.back().starts_with("--cursor-file=")) return runner::exited(1, "", "Failed to seek to cursor");
      return runner::exited(0, out);
    });
    EXPECT_EQ(collected(CollectReport(opener(), options(fake))), r.want) << r.name;
  }
  EXPECT_EQ(stored(), 5);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT ip) FROM activity"), 5);

  // Reading on from the cursor never passes anything over.
  runner::FakeRunner fake;
  // This line carries the oldest time, t0, yet must be stored. The cursor argument checked below
  // also shows that the previous run wrote a cursor again although it stored nothing.
  fake.on({"journalctl"}, runner::exited(0, timedLine(5, t0)));
  EXPECT_EQ(collected(CollectReport(opener(), options(fake))), 1u);
  EXPECT_EQ(fake.calls().at(0).argv.back(), "--cursor-file=" + cursorPath());
}

TEST_F(ActivityCommands, BatchesOf500AndAFailureAfterTheWholeOutput) {
  runner::FakeRunner fake;
  // 1200 events make batches of 500, 500 and 200.
  fake.on({"journalctl"}, runner::exited(0, journal(1200)));
  EXPECT_EQ(collected(CollectReport(opener(), options(fake))), 1200u);
  EXPECT_EQ(stored(), 1200);

  // The first event of the first batch is refused: that batch stops there,
  // the two after it are stored, and the cursor still advances.
  run("DELETE FROM activity; CREATE TRIGGER activity_refuse BEFORE INSERT ON activity FOR EACH ROW "
      "IF NEW.ip = '10.0.0.0' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF");
  fs::remove(cursorPath());
  auto r = CollectReport(opener(), options(fake));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->key, "insert_failed");
  EXPECT_NE(r.error().message().find("refused by test"), std::string::npos);
  EXPECT_EQ(stored(), 700);
  EXPECT_EQ(readWholeFile(cursorPath()).value_or(""), "c1199");
}

// A download the collector still holds when journalctl's output ends is
// stored with the rest of the run, not lost.
TEST_F(ActivityCommands, HeldDownloadIsStoredAtTheEnd) {
  run("INSERT INTO accesses (id, account_id, name, protocol) VALUES ('x2', 'acct-bob', 'bob-smb', 'smb')");
  nlohmann::json j = {{"MESSAGE", "bob-smb|10.0.0.9|openat|ok|r|/home/bob/storage/gone.txt"},
                      {"SYSLOG_IDENTIFIER", "smbd_audit"},
                      {"_UID", "0"},
                      {"_PID", "7"},
                      {"__CURSOR", "s1"}};
  runner::FakeRunner fake;
  fake.on({"journalctl"}, runner::exited(0, journal(1) + j.dump() + "\n"));
  auto o = options(fake);
  // The file test reports false for both values, as the path does not exist on the test machine.
  o.isFile = [](const std::string&) { return std::pair{false, false}; };
  EXPECT_EQ(collected(CollectReport(opener(), o)), 2u);
  auto rows = testdb::Suite::rows("SELECT action, path FROM activity WHERE source = 'smb'").rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].str(0) + " " + rows[0].str(1), "download /gone.txt");
}

TEST_F(ActivityCommands, OverlongAndUndecodableLinesAreSkipped) {
  runner::FakeRunner fake;
  // The long line is 1,048,586 bytes, ten over 1 MiB. The good line after the two bad ones shows
  // that reading picks up again at the next newline.
  fake.on({"journalctl"}, runner::exited(0, journal(1) + std::string((1 << 20) + 10, 'x') + "\nnot json\n" + journal(1, 1)));
  EXPECT_EQ(collected(CollectReport(opener(), options(fake))), 2u);
}

// Overlapping runs stored events twice.
TEST_F(ActivityCommands, SecondRunWhileOneHoldsTheLock) {
  fs::create_directories(dir_ / "data");
  pelmora::Fd held(::open((dir_ / "data" / "activity.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // A flock lock belongs to the open file description, so this one shuts out the collection's own
  // open of the file even within the same process. It lasts until held is destroyed.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  runner::FakeRunner fake;
  fake.on({"journalctl"}, runner::exited(0, journal(1)));
  auto r = CollectReport(opener(), options(fake));
  EXPECT_EQ(collected(r), 0u);
  EXPECT_EQ(r->text, "another collection is running");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ActivityCommands, JournalctlThatCannotStart) {
  runner::FakeRunner fake;
  // The path lookup still finds journalctl here; only starting it fails. That must be an error,
  // unlike a machine without journalctl, which reports 0 events.
  fake.missing("journalctl");
  auto r = CollectReport(opener(), options(fake));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().app()->key, "journal_failed");
}

}  // namespace
}  // namespace pelmora::activity
