// The dump folder, the rotation and the tool steps, with the dump and
// restore steps replaced: names, modes, the integrity check before a
// restore, what Prune and Retain may delete.
#include "internal/dbbackup/dbbackup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/dbbackup/gzip.h"
#include "support/fakes/fake_runner.h"
#include "support/scratch.h"

namespace pelmora::dbbackup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Builds the instant from a UTC calendar date, so the process's time zone has no part in it. The
// day, month and time of day are not range-checked here; the callers pass real dates.
std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// Only Name is set. Size and Created keep their defaults, so in these tests Keep has just the
// names and their order to decide by.
std::vector<Backup> named(const std::vector<std::string>& names) {
  std::vector<Backup> out;
  for (const auto& n : names) out.push_back({.Name = n});
  return out;
}

TEST(DumpName, FormAndPattern) {
  // The extra 999 ms show that the fraction is cut off and not rounded: 03:15:07.999 still gives
  // 031507.
  EXPECT_EQ(NameFor(utc(2025, 3, 9, 3, 15, 7) + milliseconds(999)), "pelmora-20250309-031507.sql.gz");
  EXPECT_EQ(NameFor(utc(2024, 12, 31, 23, 59, 59)), "pelmora-20241231-235959.sql.gz");
  // The pattern counts digits and does not check the calendar. The second name has month 13, day
  // 99 and the time 25:61:61, and is still valid; the case unreadable_times below relies on such
  // names reaching Keep.
  for (const char* good : {"pelmora-20250309-031507.sql.gz", "pelmora-99991399-256161.sql.gz"})
    EXPECT_TRUE(validName(good)) << good;
  // Each name misses the pattern in one way, for instance seven date digits, a .tmp suffix, a
  // folder in front, a newline at the end, or the letter O in place of a zero. The newline matters
  // because some regex matchers let an end anchor match just before it.
  for (const char* bad : {"", "pelmora-latest.sql.gz", "pelmora-2025030-031507.sql.gz", "notes.txt",
                          "pelmora-20250309-031507.sql.gz.tmp", "../pelmora-20250309-031507.sql.gz",
                          "pelmora-20250309-031507.sql", "pelmora-20250309-031507.sql.gz\n",
                          "x/pelmora-20250309-031507.sql.gz", "pelmora-2025O309-031507.sql.gz"})
    EXPECT_FALSE(validName(bad)) << bad;
}

struct KeepCase {
  const char* name;
  // The three counts are the day, week and month slots, in that order: {0, 1, 0} is a single week
  // slot.
  Retention r;
  std::vector<std::string> dumps;  // newest first
  std::set<std::string> kept;
};

class KeepTest : public ::testing::TestWithParam<KeepCase> {};

// Compares sets, so only the choice of names counts and not the order in which Keep found them.
// One dump may fill a day, a week and a month slot at once, which is why the first case keeps
// three dumps under six slots.
TEST_P(KeepTest, Keeps) {
  const KeepCase& c = GetParam();
  EXPECT_EQ(c.r.Keep(named(c.dumps)), c.kept);
}

std::string d(const char* stamp) { return std::string("pelmora-") + stamp + ".sql.gz"; }

INSTANTIATE_TEST_SUITE_P(
    Table, KeepTest,
    ::testing::Values(
        // six dumps under 2/2/2: the newest (day, week, month), the later of
        // 03-09 (day, week) and 02-28 (month)
        KeepCase{"example",
                 {2, 2, 2},
                 {d("20250310-031500"), d("20250309-031500"), d("20250309-010000"), d("20250302-031500"),
                  d("20250228-031500"), d("20250131-031500")},
                 {d("20250310-031500"), d("20250309-031500"), d("20250228-031500")}},
        // 2024-12-30 is a Monday of 2025-W01: one week with 2025-01-02
        KeepCase{"iso_week_across_years",
                 {0, 1, 0},
                 {d("20250102-000000"), d("20241230-000000"), d("20241229-000000")},
                 {d("20250102-000000")}},
        KeepCase{"iso_week_two_slots",
                 {0, 2, 0},
                 {d("20250102-000000"), d("20241230-000000"), d("20241229-000000")},
                 {d("20250102-000000"), d("20241229-000000")}},
        KeepCase{"only_the_newest", {0, 0, 1}, {d("20250310-031500"), d("20250309-031500"), d("20250201-000000")},
                 {d("20250310-031500")}},
        // one day slot for two dumps of a day: the newer one
        KeepCase{"same_day", {1, 0, 0}, {d("20250309-031500"), d("20250309-010000")}, {d("20250309-031500")}},
        // the older one of the day survives on a week slot still free
        KeepCase{"same_day_week_slot", {1, 1, 0}, {d("20250309-031500"), d("20250309-010000")},
                 {d("20250309-031500")}},
        KeepCase{"same_day_no_week", {2, 0, 0}, {d("20250309-031500"), d("20250309-010000"), d("20250308-010000")},
                 {d("20250309-031500"), d("20250308-010000")}},
        // digits that are no time always survive and take no slot
        KeepCase{"unreadable_times",
                 {1, 0, 0},
                 {d("20251309-031500"), d("20250309-251500"), d("20250230-000000"), d("20250309-010000"),
                  d("20250308-000000")},
                 {d("20251309-031500"), d("20250309-251500"), d("20250230-000000"), d("20250309-010000")}},
        KeepCase{"leap_day", {5, 0, 0}, {d("20240229-120000")}, {d("20240229-120000")}},
        KeepCase{"negative_counts", {-1, -5, 1}, {d("20250309-031500"), d("20250201-000000")},
                 {d("20250309-031500")}},
        KeepCase{"empty", {7, 4, 12}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The UTC day decides, whatever the local time zone: 00:30 in Berlin on
// the 10th is the 9th in UTC, and that is the dump's name and day.
TEST(KeepTest, UtcDayDecides) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may overwrite or free what getenv returned. After that, the old
  // pointer serves only as the sign that TZ was set at all.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // Berlin is one hour ahead of UTC in early March, so this is 00:30 on the 10th there.
  const std::chrono::system_clock::time_point t = utc(2025, 3, 9, 23, 30);
  const std::string name = NameFor(t);
  EXPECT_EQ(name, "pelmora-20250309-233000.sql.gz");
  EXPECT_EQ((Retention{1, 0, 0}.Keep(named({name, d("20250309-010000")}))), std::set<std::string>{name});
  // TZ belongs to the whole process, so it is put back for the tests that follow. The checks above
  // are EXPECT and not ASSERT, because a fatal failure would return before this point.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Lookup, FirstFoundInOrder) {
  // Makes a finder that knows a single program. The inner lambda copies the name, since the
  // parameter is gone by the time the finder is called.
  auto only = [](std::string have) {
    return [have](const std::string& n) -> std::optional<std::string> {
      if (n == have) return "/opt/bin/" + n;
      return std::nullopt;
    };
  };
  EXPECT_EQ(lookup({"mariadb-dump", "mysqldump"}, only("mysqldump")).value(), "/opt/bin/mysqldump");
  EXPECT_EQ(lookup({"mariadb-dump", "mysqldump"}, only("mariadb-dump")).value(), "/opt/bin/mariadb-dump");
  // The finder knows gzip, which is not among the candidates, so the search fails and the error
  // lists the names in the order they were tried.
  auto none = lookup({"mariadb-dump", "mysqldump"}, only("gzip"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "none of mariadb-dump, mysqldump is installed");
}

// The space in the password is deliberate test data: the value has to arrive as one piece, and the
// search through the arguments below has a distinctive text to look for.
config::Config testSettings() { return {"127.0.0.1", "3340", "u", "se cret", "pel"}; }

// ToolDump and ToolRestore only build a step; the second pair of parentheses runs it. The fake
// runner records each call, so the test can look at arguments, environment and standard input
// after both steps are done.
TEST(ToolSteps, ArgumentsAndPasswordOnlyInEnvironment) {
  runner::FakeRunner fake;
  fake.on({"/usr/bin/mariadb-dump"}, runner::exited(0, "-- dump\n"));
  fake.on({"/usr/bin/mariadb"}, runner::exited(0));
  Finder find = [](const std::string& n) { return std::optional<std::string>("/usr/bin/" + n); };
  std::string got;
  // Appends, because a sink may be called several times for one dump.
  runner::ByteSink sink = [&](std::string_view c) -> Status {
    got.append(c);
    return ok();
  };
  ASSERT_TRUE(ToolDump(fake, find)(sink, testSettings()));
  EXPECT_EQ(got, "-- dump\n");
  std::string script = "SELECT 1;";
  // Hands out at most `room` bytes and removes them from the script. Once the script is empty it
  // returns 0, which tells the reader that the input has ended.
  runner::ByteSource src = [&](char* buf, std::size_t room) -> Result<std::size_t> {
    std::size_t n = std::min(room, script.size());
    std::copy_n(script.data(), n, buf);
    script.erase(0, n);
    return n;
  };
  ASSERT_TRUE(ToolRestore(fake, find)(src, testSettings()));

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The whole vector is compared, so an added, dropped or reordered argument fails the test. The
  // database name comes last, after the options.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/bin/mariadb-dump", "--host=127.0.0.1", "--port=3340",
                                                     "--user=u", "--single-transaction", "--no-tablespaces",
                                                     "--routines", "pel"}));
  EXPECT_EQ(calls[1].argv,
            (std::vector<std::string>{"/usr/bin/mariadb", "--host=127.0.0.1", "--port=3340", "--user=u", "pel"}));
  EXPECT_EQ(calls[1].stdinData, "SELECT 1;");
  for (const auto& c : calls) {
    // Exactly one variable is passed, with the space in its value intact and no quoting added.
    EXPECT_EQ(c.env, std::vector<std::string>{"MYSQL_PWD=se cret"});
    EXPECT_FALSE(c.replaceEnv);
    // Command lines can usually be read by other users of the machine through the process list, so
    // no argument may contain the password, not even as part of a longer one.
    for (const auto& a : c.argv) EXPECT_EQ(a.find("se cret"), std::string::npos);
  }

  // A second answer for the same program replaces the first. The error is expected to carry the
  // program's path, its exit status and its standard error with the surrounding blanks and newline
  // trimmed.
  fake.on({"/usr/bin/mariadb-dump"}, runner::exited(2, "", "  mariadb-dump: Got error: 1045\n"));
  auto failed = ToolDump(fake, find)(sink, testSettings());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "/usr/bin/mariadb-dump: exit status 2: mariadb-dump: Got error: 1045");
  // The finder finds nothing, so the step fails on the lookup; the empty settings play no part in
  // the message.
  auto missing = ToolRestore(fake, [](const std::string&) { return std::optional<std::string>(); })(src, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "none of mariadb, mysql is installed");
}

// GzipWriter writes only to a descriptor, hence the temporary file. The writer leaves fd open with
// its offset at the end, so the lseek has to come before the bytes are read back.
std::string gzipOf(const std::string& plain) {
  char tmpl[] = "/tmp/pelmora-gz.XXXXXX";
  int fd = ::mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  {
    GzipWriter w(fd);
    EXPECT_TRUE(w.write(plain));
    EXPECT_TRUE(w.finish());
  }
  ::lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(tmpl);
  return out;
}

// A text that compresses poorly, so a cut lands inside the data.
std::string script(std::size_t bytes) {
  std::string s;
  // A fixed seed gives the same text on each run, and the unsigned 32-bit arithmetic wraps in a
  // defined way. The result may exceed `bytes` by less than one line, as the last statement is
  // never cut.
  std::uint32_t x = 12345;
  while (s.size() < bytes) {
    x = x * 1103515245 + 12345;
    s += "INSERT INTO t VALUES (" + std::to_string(x) + ");\n";
  }
  return s;
}

// Gives each test its own scratch folder and a Store whose dump and restore steps are lambdas on
// the fixture. A test sets dumpText_ and dumpError_ to steer the dump, reads what the restore step
// received from restored_, and tells from the two counters whether a step ran at all. gtest builds
// a new fixture for each test, so the counters start at zero.
class StoreTest : public ::testing::Test {
 protected:
  // Only the path is set. The folder is not created, so tests can see what Create and List do
  // without one.
  void SetUp() override { dir_ = root_ / "backup/panel/database"; }

  // The lambdas hold `this`, so a Store must not outlive the fixture. Several Stores made here
  // share one folder and the same counters.
  Store store() {
    return Store(Options{.dir = dir_,
                         .settings = [] { return testSettings(); },
                         .dump =
                             [this](const runner::ByteSink& sink, const config::Config& c) -> Status {
                               ++dumps_;
                               EXPECT_EQ(c.DBName, "pel");
                               if (auto st = sink(dumpText_); !st) return st;
                               // The error comes after the text has gone to the sink, so Create
                               // faces the harder case: a dump that fails when part of its output
                               // has already been taken.
                               if (!dumpError_.empty()) return fail(dumpError_);
                               return ok();
                             },
                         .restore =
                             [this](const runner::ByteSource& src, const config::Config&) -> Status {
                               ++restores_;
                               // Starts over on each call, so a second Restore in one test does
                               // not append to the first.
                               restored_.clear();
                               char buf[5000];
                               // Reads until the source returns 0. A source error is passed on and
                               // not taken for the end, and a script longer than 5000 bytes is put
                               // together from several reads.
                               for (;;) {
                                 auto n = src(buf, sizeof buf);
                                 if (!n) return fail(std::move(n.error()));
                                 if (*n == 0) return ok();
                                 restored_.append(buf, *n);
                               }
                             }});
  }
  // The stream is a temporary, closed at the end of its statement, so the bytes are on file before
  // the next line. The mode is set separately because the umask cuts down the one a new file gets.
  void put(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    fs::permissions(dir_ / name, static_cast<fs::perms>(mode));
  }
  // Lists everything in the folder, strays and leftovers included, unlike List. The sort is needed
  // because a directory iterator has no defined order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    if (!fs::exists(dir_)) return out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  support::Scratch scratch_{"pelmora-dbbackup"};
  // Initialised from scratch_, so it has to stay declared after it: members are set up in the
  // order of declaration.
  fs::path root_ = scratch_.root(), dir_;
  std::string dumpText_ = "-- dump\nCREATE TABLE t (id INT);\n";
  std::string dumpError_;
  std::string restored_;
  int dumps_ = 0, restores_ = 0;
};

// lstat looks at the entry itself and not at a link's target. The mask keeps the setuid, setgid
// and sticky bits, so a comparison with 0600 also fails if one of those is set.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(StoreTest, CreateWritesGzipOfTheDumpWithModes) {
  Store s = store();
  auto b = s.Create(utc(2025, 3, 9, 3, 15));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Name, "pelmora-20250309-031500.sql.gz");
  EXPECT_EQ(modeOf(dir_), 0700u);
  // The folders above the dump folder are created on the way and must be closed to others as well.
  EXPECT_EQ(modeOf(root_ / "backup"), 0700u);
  EXPECT_EQ(modeOf(dir_ / b->Name), 0600u);
  EXPECT_EQ(b->Size, static_cast<std::int64_t>(fs::file_size(dir_ / b->Name)));
  // what the restore step receives is the dump's text, byte for byte
  ASSERT_TRUE(s.Restore(b->Name));
  EXPECT_EQ(restored_, dumpText_);
  auto listed = s.List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Created, b->Created);
}

TEST_F(StoreTest, CreateLeavesNothingOfAFailedDumpAndNeverTouchesATakenName) {
  Store s = store();
  dumpError_ = "/usr/bin/mariadb-dump: exit status 2: access denied";
  auto failed = s.Create(utc(2025, 3, 9, 3, 15));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), dumpError_);
  // The dump step had already delivered its text when it failed, so an empty folder means that the
  // partial file was removed.
  EXPECT_TRUE(names().empty());

  dumpError_.clear();
  put("pelmora-20250309-031500.sql.gz", "earlier");
  // The same second gives the same name as the file just put there. The count of one checked below
  // comes from the failed dump above.
  auto taken = s.Create(utc(2025, 3, 9, 3, 15));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("file exists"), std::string::npos) << taken.error().message();
  EXPECT_EQ(dumps_, 1);  // the tool never ran for the taken name
  std::ifstream f(dir_ / "pelmora-20250309-031500.sql.gz");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "earlier");
}

// Several creations of one second at once: exactly one wins, the others
// fail without removing its file, and the winner's file is whole.
TEST_F(StoreTest, ConcurrentCreatesOfOneSecond) {
  // 2 << 20 is 2 MiB. A larger dump keeps the winner busy writing, which gives the other five a
  // chance to meet its unfinished file.
  dumpText_ = script(2 << 20);
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      // Each thread has a Store of its own, so the exclusion cannot rest on state inside one
      // object; it has to come from the file system.
      Store s = store();
      if (s.Create(utc(2025, 3, 9, 3, 15))) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  // names() hides nothing, so this also shows that no temporary file was left behind.
  ASSERT_EQ(names(), std::vector<std::string>{"pelmora-20250309-031500.sql.gz"});
  Store s = store();
  ASSERT_TRUE(s.Restore("pelmora-20250309-031500.sql.gz"));
  EXPECT_EQ(restored_, dumpText_);
}

TEST_F(StoreTest, ListSkipsStrayEntriesAndSortsNewestFirst) {
  Store s = store();
  auto empty = s.List();
  ASSERT_TRUE(empty) << empty.error().message();  // no folder yet
  EXPECT_TRUE(empty->empty());

  // The three files are put in neither date order nor size order, and their sizes differ, so a
  // wrong sort or a size given to the wrong name shows in the result.
  put("pelmora-20250101-000000.sql.gz", "a");
  put("pelmora-20250309-031500.sql.gz", "bb");
  put("pelmora-20241231-235959.sql.gz", "ccc");
  put("pelmora-latest.sql.gz", "x");
  put("notes.txt", "x");
  put("pelmora-2025030-031500.sql.gz", "x");
  // The folder and the link have valid names with dates later than the real dumps, so they would
  // head the list if only the name were checked.
  fs::create_directory(dir_ / "pelmora-20250401-000000.sql.gz");
  fs::create_symlink("/etc/passwd", dir_ / "pelmora-20250402-000000.sql.gz");
  auto list = s.List();
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const auto& b : *list) got.push_back(b.Name + ":" + std::to_string(b.Size));
  EXPECT_EQ(got, (std::vector<std::string>{"pelmora-20250309-031500.sql.gz:2", "pelmora-20250101-000000.sql.gz:1",
                                           "pelmora-20241231-235959.sql.gz:3"}));
}

TEST_F(StoreTest, NamesOutsideThePatternTouchNothing) {
  Store s = store();
  put("notes.txt", "keep me");
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere/pelmora-20250309-031500.sql.gz") << "x";
  for (const char* bad : {"notes.txt", "../elsewhere/pelmora-20250309-031500.sql.gz", "", "pelmora-latest.sql.gz"}) {
    auto del = s.Delete(bad);
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().is(ErrInvalidName));
    EXPECT_EQ(del.error().message(), "invalid backup name");
    EXPECT_TRUE(s.Read(bad).error().is(ErrInvalidName));
    EXPECT_TRUE(s.Restore(bad).error().is(ErrInvalidName));
  }
  EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere/pelmora-20250309-031500.sql.gz"));
  EXPECT_EQ(restores_, 0);

  // This name fits the pattern but exists only under elsewhere, so all three calls must answer
  // "not found" and not "invalid name".
  const std::string missing = "pelmora-20250309-031500.sql.gz";
  for (auto err : {s.Delete(missing).error(), s.Read(missing).error(), s.Restore(missing).error()}) {
    EXPECT_TRUE(err.is(ErrNotFound));
    EXPECT_EQ(err.message(), "no backup with that name");
  }
}

TEST_F(StoreTest, DeleteFailureOtherThanMissingIsReturned) {
  Store s = store();
  // A folder that is not empty cannot be removed as a single entry, whoever runs the test. A
  // failure made by permissions would not occur for root.
  fs::create_directories(dir_ / "pelmora-20250309-031500.sql.gz/inner");
  auto del = s.Delete("pelmora-20250309-031500.sql.gz");
  ASSERT_FALSE(del);
  EXPECT_FALSE(del.error().is(ErrNotFound));
  EXPECT_NE(del.error().message().find("remove " + (dir_ / "pelmora-20250309-031500.sql.gz").string()),
            std::string::npos);
}

TEST_F(StoreTest, ReadUpToExactly32MiB) {
  Store s = store();
  // The limit itself is allowed: 33554432 bytes are read, 33554433 are refused. The content is no
  // gzip data, so Read evidently hands out bytes without checking them.
  const std::string atLimit(MaxReadBytes, 'z');
  put("pelmora-20250309-031500.sql.gz", atLimit);
  put("pelmora-20250309-031501.sql.gz", atLimit + "z");
  auto whole = s.Read("pelmora-20250309-031500.sql.gz");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->size(), MaxReadBytes);
  auto big = s.Read("pelmora-20250309-031501.sql.gz");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrTooLarge));
  EXPECT_EQ(big.error().message(), "this backup is too large to download from the panel: copy it from the server");
}

// A dump swapped for a link to another file is never read through it.
TEST_F(StoreTest, LinkedDumpIsNotFollowed) {
  Store s = store();
  // The target is a whole gzip file, so the refusal below has to come from the link and not from
  // damaged content.
  put("target", gzipOf("secret"));
  fs::create_symlink(dir_ / "target", dir_ / "pelmora-20250309-031500.sql.gz");
  EXPECT_FALSE(s.Read("pelmora-20250309-031500.sql.gz"));
  EXPECT_FALSE(s.Restore("pelmora-20250309-031500.sql.gz"));
  EXPECT_EQ(restores_, 0);
}

struct DamageCase {
  const char* name;
  std::function<std::string(const std::string& gz)> damage;
  const char* message;  // after "<name> "
};

// StoreTest already derives from ::testing::Test, so the parameter is added through
// WithParamInterface; TestWithParam would bring in Test a second time.
class RestoreDamageTest : public StoreTest, public ::testing::WithParamInterface<DamageCase> {};

// Nothing of a file that is not whole reaches the restore step.
TEST_P(RestoreDamageTest, RefusedBeforeTheClientStarts) {
  const DamageCase& c = GetParam();
  const std::string gz = gzipOf(script(1 << 20));
  put("pelmora-20250309-031500.sql.gz", c.damage(gz));
  Store s = store();
  auto st = s.Restore("pelmora-20250309-031500.sql.gz");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::string("pelmora-20250309-031500.sql.gz ") + c.message);
  EXPECT_EQ(restores_, 0);
}

// Flips the lowest bit of one byte. A gzip trailer is four bytes of CRC followed by four of
// length, so size - 6 hits the third CRC byte and size - 2 the third length byte.
std::string flipped(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestoreDamageTest,
    ::testing::Values(
        DamageCase{"plain_text", [](const std::string&) { return std::string("CREATE TABLE t (id INT);\n"); },
                   "is not a valid gzip file: incorrect header check"},
        DamageCase{"empty", [](const std::string&) { return std::string(); },
                   "is not a valid gzip file: unexpected end of file"},
        DamageCase{"header_only", [](const std::string& gz) { return gz.substr(0, 6); },
                   "is not a valid gzip file: unexpected end of file"},
        DamageCase{"cut_at_60_percent", [](const std::string& gz) { return gz.substr(0, gz.size() * 6 / 10); },
                   "is not a complete gzip file: unexpected end of file; nothing was restored"},
        // the deflate data whole, the 8 bytes of CRC and length missing
        DamageCase{"no_trailer", [](const std::string& gz) { return gz.substr(0, gz.size() - 8); },
                   "is not a complete gzip file: unexpected end of file; nothing was restored"},
        DamageCase{"half_trailer", [](const std::string& gz) { return gz.substr(0, gz.size() - 3); },
                   "is not a complete gzip file: unexpected end of file; nothing was restored"},
        DamageCase{"wrong_crc", [](const std::string& gz) { return flipped(gz, gz.size() - 6); },
                   "is not a complete gzip file: incorrect data check; nothing was restored"},
        DamageCase{"wrong_length", [](const std::string& gz) { return flipped(gz, gz.size() - 2); },
                   "is not a complete gzip file: incorrect length check; nothing was restored"},
        DamageCase{"trailing_bytes", [](const std::string& gz) { return gz + "garbage"; },
                   "is not a complete gzip file: bytes after the end of the gzip stream; nothing was restored"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two members, as `cat a.gz b.gz` makes: the whole text arrives.
TEST_F(StoreTest, ConcatenatedMembersRestoreWhole) {
  // The reader has to go on after the first trailer: stopping there would restore only the first
  // statement and report success.
  put("pelmora-20250309-031500.sql.gz", gzipOf("SELECT 1;\n") + gzipOf("SELECT 2;\n"));
  Store s = store();
  ASSERT_TRUE(s.Restore("pelmora-20250309-031500.sql.gz"));
  EXPECT_EQ(restored_, "SELECT 1;\nSELECT 2;\n");
}

TEST_F(StoreTest, PruneBounds) {
  struct Case {
    std::int64_t keep;
    std::size_t left;
    std::int64_t deleted;
  };
  // Five dumps exist each time. Keeping 5 or 9 deletes nothing, keeping 3 deletes 2, and keeping 1
  // deletes 4.
  for (Case c : {Case{5, 5, 0}, Case{9, 5, 0}, Case{3, 3, 2}, Case{1, 1, 4}}) {
    // Starts each round with an empty folder, as the round before has deleted some of the dumps.
    fs::remove_all(dir_);
    for (int i = 1; i <= 5; ++i) put("pelmora-2025030" + std::to_string(i) + "-000000.sql.gz", "x");
    put("pelmora-latest.sql.gz", "stray");
    Store s = store();
    auto n = s.Prune(c.keep);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.deleted) << c.keep;
    auto left = s.List();
    ASSERT_EQ(left->size(), c.left) << c.keep;
    // Pruning goes from the old end, so the newest dump is still first whatever the number kept.
    EXPECT_EQ(left->front().Name, "pelmora-20250305-000000.sql.gz");
    EXPECT_TRUE(fs::exists(dir_ / "pelmora-latest.sql.gz"));
  }
}

TEST_F(StoreTest, RetainDeletesOnlyWhatTheRotationDropsAndNeverStrays) {
  for (const char* n : {"pelmora-20250310-031500.sql.gz", "pelmora-20250309-031500.sql.gz",
                        "pelmora-20250309-010000.sql.gz", "pelmora-20250302-031500.sql.gz",
                        "pelmora-20250228-031500.sql.gz", "pelmora-20250131-031500.sql.gz",
                        "pelmora-20251309-000000.sql.gz", "pelmora-latest.sql.gz", "notes.txt"})
    put(n, "x");
  Store s = store();
  auto n = s.Retain({2, 2, 2});
  ASSERT_TRUE(n) << n.error().message();
  // The three are 20250309-010000, 20250302-031500 and 20250131-031500, which find no free slot.
  // The dump with month 13 stays although its time cannot be read, and takes no slot from the
  // others.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(names(), (std::vector<std::string>{"notes.txt", "pelmora-20250228-031500.sql.gz",
                                               "pelmora-20250309-031500.sql.gz", "pelmora-20250310-031500.sql.gz",
                                               "pelmora-20251309-000000.sql.gz", "pelmora-latest.sql.gz"}));
}

}  // namespace
}  // namespace pelmora::dbbackup
