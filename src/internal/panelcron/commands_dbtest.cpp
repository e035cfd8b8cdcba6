/*
 * Runs the scheduled-task commands, and the Seed and Sync beneath them, against a test database
 * and a scratch cron folder, then compares table, file and answer. The fixture empties the table
 * before a test and offers two ways in: handle() for direct statements, Seed and Sync, and env(),
 * through which a command opens a connection of its own. Where a test compares the whole file, the
 * expected text comes from Render, so it checks that file and table agree. The shared state is
 * layout_, which a test must change before it calls env(). The last tests set competing Syncs
 * against each other through the named lock.
 */
#include "internal/panelcron/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json/value.h"
#include "internal/db/db.h"
#include "internal/panelcron/panelcron.h"
#include "support/db/testdb.h"
#include "support/db/testdb_fault.h"
#include "support/scratch.h"

namespace pelmora::panelcron {
namespace {

namespace fs = std::filesystem;

// The lock is server-wide, and suites of other processes share the server.
const std::string kLock = "pelmora-panel-cron-test-" + std::to_string(::getpid());

// Adds to the database suite a Layout whose cron file and logs lie in a scratch folder, so the
// cron folder of the machine running the tests is not written.
class PanelCronDb : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // An ASSERT or a skip in the base SetUp ends only that function, so without this return the
    // schema would be applied on a connection that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    // The counts in the tests are absolute (9 after a Seed, 0 after an undone Create), so they
    // need an empty table to start from.
    ASSERT_TRUE(handle().exec("DELETE FROM panel_cron"));
    // Only the cron folder is made here. A test that reads a task's log creates the logs folder
    // itself.
    fs::create_directories(dir_ / "cron.d");
    // Ten seconds of lock wait leave room for a Sync to queue behind another one; the test that
    // wants a refusal shortens it.
    layout_ = Layout{.cronFile = (dir_ / "cron.d" / "pelmora-panel").string(),
                     .logDir = (dir_ / "logs").string(),
                     .binary = "/usr/local/bin/pelmora",
                     .lock = kLock,
                     .lockWait = std::chrono::seconds(10)};
  }

  // Copies layout_ as it is at the call: a cronFile, lockWait or warn set afterwards does not
  // reach an Env already handed out.
  Env env() const {
    return {.open = [] { return db::OpenWith(settings()); }, .layout = layout_};
  }

  // A file that cannot be opened reads as an empty string, which differs even from a file without
  // tasks, since that one still holds the header lines.
  std::string cronText() const {
    std::ifstream in(layout_.cronFile, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool cronExists() const { return fs::exists(layout_.cronFile); }

  // The enabled rows as Sync must render them.
  std::string expectedText() {
    // Uses the creation time, then the name, as the order. Rows whose schedule cron cannot read
    // are not filtered out here, so a test with such rows must delete them before it compares.
    std::vector<Job> jobs;
    for (const db::Row& r :
         rows("SELECT name, schedule, command FROM panel_cron WHERE state = 'enable' ORDER BY created_at, name").rows)
      jobs.push_back({r.str(0), r.str(1), r.str(2), "enable"});
    return Render(jobs, layout_);
  }

  // Leaves out id and created_at, so two equal texts say nothing about those columns.
  std::string tableText() {
    std::string out;
    for (const db::Row& r : rows("SELECT name, schedule, command, state FROM panel_cron ORDER BY name").rows)
      out += r.str(0) + "|" + r.str(1) + "|" + r.str(2) + "|" + r.str(3) + "\n";
    return out;
  }

  // A missing key, or a value that is not a string, comes back as a visible marker, so the
  // comparison fails with a readable message. An item index past the end throws.
  static std::string field(const Report& r, const char* key, size_t item = 0) {
    const json::Value* v = r.items.at(item).as<json::Fields>().find(key);
    return v && v->is<std::string>() ? v->as<std::string>() : "<absent>";
  }
  // Meant for the answer of SeedMissing: the "created" list is read without checking that it is
  // there.
  static std::vector<std::string> created(const Report& r) {
    std::vector<std::string> out;
    for (const json::Value& v : r.items.at(0).as<json::Fields>().find("created")->as<json::Array>())
      out.push_back(v.as<std::string>());
    return out;
  }

  // Must stay declared before dir_, because members are initialised in declaration order and dir_
  // is taken from this object's root.
  support::Scratch scratch_{"panelcron-db"};
  fs::path dir_ = scratch_.root();
  Layout layout_;
};

// The two ASSERTs guard the lines after them: a success has no error to read, and an error that is
// no AppError has no code or key. They end only this helper, so the calling test goes on. An empty
// msg means the message is not compared.
void expectApp(const Result<Report>& r, const std::string& code, const std::string& key, const std::string& what,
               const std::string& msg = "") {
  ASSERT_FALSE(r) << what;
  ASSERT_TRUE(r.error().app()) << what << ": " << r.error().message();
  EXPECT_EQ(r.error().app()->code, code) << what;
  EXPECT_EQ(r.error().app()->key, key) << what << ": " << r.error().message();
  if (!msg.empty()) {
    EXPECT_EQ(r.error().app()->msg, msg) << what;
  }
}

// Listed in the order in which Seed reports them, since the tests compare whole vectors and a
// different order would fail.
const std::vector<std::string> kDefaultNames = {"webhook-deliver",    "quota-check",         "database-backup",
                                                "backup-remote-sync", "storage-backup-sync", "activity-collect",
                                                "trash-purge",        "activity-prune",      "update-check"};

TEST_F(PanelCronDb, SeedMakesTheNineDefaultsOnceAndBringsBackOnlyWhatWasDeleted) {
  SeedResult first = Seed(handle());
  ASSERT_TRUE(first.status) << first.status.error().message();
  EXPECT_EQ(first.created, kDefaultNames);
  EXPECT_EQ(count("SELECT COUNT(*) FROM panel_cron"), 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM panel_cron WHERE state = 'disable'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM panel_cron WHERE name = 'storage-backup-sync' AND state = 'disable'"), 1);

  SeedResult again = Seed(handle());
  ASSERT_TRUE(again.status);
  EXPECT_TRUE(again.created.empty());

  // An operator's changes stay; deleted defaults come back as they were.
  ASSERT_TRUE(
      handle().exec("UPDATE panel_cron SET schedule = '5 * * * *', state = 'disable' WHERE name = 'quota-check'"));
  // The names are given here in the opposite order to the one expected below: Seed reports in the
  // order of its defaults, not in that of the deletion.
  ASSERT_TRUE(handle().exec("DELETE FROM panel_cron WHERE name IN ('trash-purge', 'storage-backup-sync')"));
  ASSERT_TRUE(handle().exec("UPDATE panel_cron SET state = 'enable' WHERE name = 'update-check'"));
  SeedResult back = Seed(handle());
  ASSERT_TRUE(back.status);
  EXPECT_EQ(back.created, (std::vector<std::string>{"storage-backup-sync", "trash-purge"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM panel_cron WHERE name = 'trash-purge' AND schedule = '30 3 * * *' "
                  "AND command = 'trash purge --days=30' AND state = 'enable'"),
            1);
  // A default that starts disabled must also come back disabled; otherwise a deletion followed by
  // a seed would switch it on.
  EXPECT_EQ(count("SELECT COUNT(*) FROM panel_cron WHERE name = 'storage-backup-sync' AND state = 'disable'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM panel_cron WHERE name = 'quota-check' AND schedule = '5 * * * *' "
                  "AND state = 'disable'"),
            1);
}

TEST_F(PanelCronDb, SyncRendersTheEnabledRowsInCreationOrderThenLeavesTheFileAlone) {
  ASSERT_TRUE(Seed(handle()).status);
  ASSERT_TRUE(Sync(handle(), layout_));
  const std::string text = cronText();
  EXPECT_EQ(text, expectedText());
  // Three header lines and one line per enabled task: nine defaults less the one seeded as
  // disabled makes 8, so 11 line ends in all.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 8);
  EXPECT_EQ(text.find("storage-backup-sync"), std::string::npos);
  struct stat first {};
  ASSERT_EQ(::stat(layout_.cronFile.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 07777, 0644u);

  ASSERT_TRUE(Sync(handle(), layout_));
  struct stat again {};
  ASSERT_EQ(::stat(layout_.cronFile.c_str(), &again), 0);
  // Replacing the file by a rename would show as another inode, and writing it in place as another
  // modification time, so both are compared.
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  // Exactly one entry shows that no temporary file stays behind in the folder, which cron reads as
  // a whole.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "cron.d"), fs::directory_iterator()), 1);

  // Rows of different seconds go by creation time before their names.
  ASSERT_TRUE(handle().exec("UPDATE panel_cron SET created_at = '2001-01-01 00:00:00' WHERE name = 'update-check'"));
  ASSERT_TRUE(Sync(handle(), layout_));
  EXPECT_EQ(cronText(), expectedText());
  // Both the alphabet and the seeding order put activity-collect first, so update-check can stand
  // before it only because of its older created_at.
  EXPECT_LT(cronText().find("update-check"), cronText().find("activity-collect"));
}

TEST_F(PanelCronDb, CreateStoresTheTaskAndItsLineAndTheItemShowsThePaths) {
  auto r = Create({.name = "nightly-2", .schedule = "0 6 * * *", .command = "backup database create --keep=7"}, env());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "task \"nightly-2\" scheduled");
  EXPECT_EQ(field(*r, "id").size(), 36u);
  EXPECT_EQ(field(*r, "name"), "nightly-2");
  EXPECT_EQ(field(*r, "schedule"), "0 6 * * *");
  EXPECT_EQ(field(*r, "command"), "/usr/local/bin/pelmora backup database create --keep=7");
  EXPECT_EQ(field(*r, "log"), layout_.logDir + "/panel-cron-nightly-2.log");
  EXPECT_EQ(field(*r, "state"), "enable");
  // Looking the row up by the id from the answer ties the two together: an id made up for the
  // answer alone would count 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM panel_cron WHERE id = ? AND state = 'enable'", {field(*r, "id")}), 1);
  EXPECT_EQ(cronText(), Render({{"nightly-2", "0 6 * * *", "backup database create --keep=7", ""}}, layout_));
}

TEST_F(PanelCronDb, RefusalsLeaveTheTableAndTheFileAsTheyWere) {
  // This task gives the refusals something to damage, a row and a line in the file, and its name
  // serves the duplicate case.
  ASSERT_TRUE(Create({.name = "probe", .schedule = "* * * * *", .command = "version"}, env()));
  const std::string table = tableText(), file = cronText();

  struct Case {
    const char* what;
    CreateRequest req;
    const char* code;
    const char* key;
  };
  // A row varies one field and keeps ordinary values in the others, so the key that comes back
  // points at the field being tried. The last row has nothing wrong in its form and is refused
  // because of the row already stored.
  const Case cases[] = {
      {"upper-case name", {"Nightly", "0 6 * * *", "version"}, "validation_error", "invalid_name"},
      {"51-character name", {std::string(51, 'a'), "0 6 * * *", "version"}, "validation_error", "invalid_name"},
      {"double space", {"a", "0  6 * * *", "version"}, "validation_error", "invalid_schedule"},
      {"leading blank", {"a", " 0 6 * * *", "version"}, "validation_error", "invalid_schedule"},
      {"four fields", {"a", "0 6 * *", "version"}, "validation_error", "invalid_schedule"},
      {"nickname", {"a", "@daily", "version"}, "validation_error", "invalid_schedule"},
      {"shell syntax", {"a", "0 6 * * *", "account list; reboot"}, "validation_error", "invalid_command"},
      {"two blanks", {"a", "0 6 * * *", "account  list"}, "validation_error", "invalid_command"},
      {"501 bytes", {"a", "0 6 * * *", std::string(501, 'a')}, "validation_error", "invalid_command"},
      {"db migrate", {"a", "0 6 * * *", "db migrate"}, "validation_error", "invalid_command"},
      {"tls sync", {"a", "0 6 * * *", "tls sync"}, "validation_error", "invalid_command"},
      {"restore",
       {"a", "0 6 * * *", "backup database restore --name=x --confirm"},
       "validation_error",
       "invalid_command"},
      {"panelCron", {"a", "0 6 * * *", "panelCron seed"}, "validation_error", "invalid_command"},
      {"apiToken", {"a", "0 6 * * *", "apiToken list"}, "validation_error", "invalid_command"},
      {"rootAccess", {"a", "0 6 * * *", "rootAccess status"}, "validation_error", "invalid_command"},
      {"output flag", {"a", "0 6 * * *", "account list --output=json"}, "validation_error", "invalid_command"},
      {"ends in --", {"a", "0 6 * * *", "account list --"}, "validation_error", "invalid_command"},
      {"used name", {"probe", "0 6 * * *", "version"}, "conflict", "panel_cron_already_exists"},
  };
  for (const Case& c : cases) expectApp(Create(c.req, env()), c.code, c.key, c.what);

  expectApp(Create({"a", "0 6 * * *", "panelCron seed"}, env()), "validation_error", "invalid_command", "message",
            "a task cannot edit the scheduled tasks");
  expectApp(Create({"probe", "0 6 * * *", "version"}, env()), "conflict", "panel_cron_already_exists", "message",
            "a task with this name already exists");
  expectApp(Update({.name = "probe"}, env()), "validation_error", "nothing_to_update", "update alone",
            "give --schedule and/or --command");
  // An empty string still fills the optional, so it counts as given and fails the schedule check
  // instead of ending as "nothing_to_update".
  expectApp(Update({.name = "probe", .schedule = ""}, env()), "validation_error", "invalid_schedule", "empty schedule",
            "--schedule must be 5 cron fields of digits and * / , - , e.g. \"0 6 * * *\"");
  expectApp(Update({.name = "probe", .command = "db migrate"}, env()), "validation_error", "invalid_command",
            "update command", "the admin panel may not run \"db\"");

  // These commands look the name up without checking its form first, so an empty name is answered
  // like an unknown one, as not found.
  for (const char* name : {"nobody", ""}) {
    expectApp(Update({.name = name, .schedule = "1 * * * *"}, env()), "not_found", "panel_cron_not_found", name,
              "no scheduled task with that name");
    expectApp(SetEnabled(name, false, env()), "not_found", "panel_cron_not_found", name);
    expectApp(Delete(name, env()), "not_found", "panel_cron_not_found", name);
  }
  // Compared once after all the refusals, so a mismatch here tells that one of them wrote
  // something, but not which.
  EXPECT_EQ(tableText(), table);
  EXPECT_EQ(cronText(), file);
}

TEST_F(PanelCronDb, ACreateWhoseFileCannotBeWrittenIsUndone) {
  // The folder "missing" is never created, so the table can be changed but the file cannot be
  // written. It has to be set before env() copies the layout.
  layout_.cronFile = (dir_ / "missing" / "pelmora-panel").string();
  auto r = Create({.name = "probe", .schedule = "* * * * *", .command = "version"}, env());
  expectApp(r, "system_error", "panel_cron_sync_failed", "unwritable folder");
  EXPECT_NE(r.error().message().find("no such file or directory"), std::string::npos) << r.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM panel_cron"), 0);

  // The other commands keep their change and say the file is behind.
  ASSERT_TRUE(
      handle().exec("INSERT INTO panel_cron (id, name, schedule, command) VALUES (?, 'kept', '* * * * *', "
                    "'version')",
                    {db::NewID()}));
  // The row was inserted directly, because a Create in this state would be taken back and leave
  // nothing to disable.
  expectApp(SetEnabled("kept", false, env()), "system_error", "panel_cron_sync_failed", "disable");
  EXPECT_EQ(count("SELECT COUNT(*) FROM panel_cron WHERE name = 'kept' AND state = 'disable'"), 1);
}

// Rows stored before schedules were checked as cron reads them: one of them
// in the file made cron ignore the file, and every task stopped.
TEST_F(PanelCronDb, AStoredScheduleCronCannotReadStaysOutOfTheFileAndIsReported) {
  std::vector<std::string> warned;
  // The hook collects the warnings in a local vector and travels inside the copied layout, so it
  // must be in place before env() is called.
  layout_.warn = [&warned](std::string_view line) { warned.emplace_back(line); };
  fs::create_directories(dir_ / "logs");
  ASSERT_TRUE(Seed(handle()).status);
  ASSERT_TRUE(
      handle().exec("INSERT INTO panel_cron (id, name, schedule, command) VALUES (?, 'legacy', '99 * * * *', "
                    "'version'), (?, 'legacy-step', '*/0 * * * *', 'version')",
                    {db::NewID(), db::NewID()}));

  // The task is enabled already; the call serves to run a Sync, which must succeed although two
  // rows cannot be rendered.
  auto on = SetEnabled("quota-check", true, env());
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(on->text, "task \"quota-check\": enable");
  ASSERT_EQ(on->items.size(), 1u);
  // Two fields and no more: the tasks left out are reported through warn and the log, not in the
  // command's answer.
  EXPECT_EQ(on->items[0].as<json::Fields>().size(), 2u);

  const std::string text = cronText();
  EXPECT_EQ(text.find("legacy"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 8) << text;
  // expectedText() would render the unreadable rows too, so they go first. The file text was saved
  // above and is not read again.
  ASSERT_TRUE(handle().exec("DELETE FROM panel_cron WHERE name LIKE 'legacy%'"));
  EXPECT_EQ(text, expectedText());

  const std::string file = layout_.cronFile;
  // Comparing the whole vector also proves that one Sync warns once for each row left out and
  // about no other.
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "panel-cron: task \"legacy\" left out of " + file +
                            ": its schedule \"99 * * * *\" is not one cron reads (fix it with `pelmora panelCron "
                            "update`)",
                        "panel-cron: task \"legacy-step\" left out of " + file +
                            ": its schedule \"*/0 * * * *\" is not one cron reads (fix it with `pelmora panelCron "
                            "update`)",
                    }));
  std::ifstream in(dir_ / "logs" / "panel-cron-legacy.log");
  std::string logged;
  std::getline(in, logged);
  EXPECT_TRUE(logged.ends_with(" " + warned.at(0))) << logged;
  // The time in front changes from run to run, so only its length is checked: 20 characters of
  // time stamp and one blank before the warning.
  EXPECT_EQ(logged.size(), std::string("2026-01-01T00:00:00Z ").size() + warned.at(0).size()) << logged;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "logs" / "panel-cron-legacy.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PanelCronDb, UpdateDisableEnableDeleteAndSeedKeepTheFileInStepWithTheTable) {
  auto seeded = SeedMissing(env());
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_EQ(created(*seeded), kDefaultNames);
  EXPECT_EQ(seeded->text, "9 default task(s) created");
  const std::string withAll = cronText();
  ASSERT_EQ(withAll, expectedText());

  auto off = SetEnabled("webhook-deliver", false, env());
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(off->text, "task \"webhook-deliver\": disable");
  EXPECT_EQ(field(*off, "state"), "disable");
  EXPECT_EQ(cronText().find("webhook-deliver"), std::string::npos);
  EXPECT_EQ(cronText(), expectedText());

  // Back at its place in creation order: the same bytes as before.
  auto on = SetEnabled("webhook-deliver", true, env());
  ASSERT_TRUE(on);
  EXPECT_EQ(on->text, "task \"webhook-deliver\": enable");
  EXPECT_EQ(cronText(), withAll);
  // Enabling what is enabled still answers and writes nothing new.
  ASSERT_TRUE(SetEnabled("webhook-deliver", true, env()));

  ASSERT_TRUE(SetEnabled("storage-backup-sync", true, env()));
  // The umask stands before the command because the shell creates the log when it reaches the >>
  // redirection: 0666 less 077 gives a log of mode 0600.
  EXPECT_NE(cronText().find("40 2 * * * root umask 077; /usr/local/bin/pelmora backup storage sync >>"),
            std::string::npos);

  // The name is found whatever its case, and answered as stored.
  auto up = Update({.name = "QUOTA-CHECK", .schedule = "*/5 * * * *", .command = "quota check --x=1"}, env());
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->text, "task \"quota-check\" updated");
  EXPECT_EQ(field(*up, "name"), "quota-check");
  EXPECT_NE(cronText().find("*/5 * * * * root umask 077; /usr/local/bin/pelmora quota check --x=1 >>"),
            std::string::npos);
  EXPECT_EQ(cronText(), expectedText());

  auto del = Delete("trash-purge", env());
  ASSERT_TRUE(del);
  EXPECT_EQ(del->text, "task \"trash-purge\" deleted");
  EXPECT_EQ(cronText().find("trash-purge"), std::string::npos);

  auto again = SeedMissing(env());
  ASSERT_TRUE(again);
  // Only the deleted default is made again. The changed quota-check still exists under its name
  // and so is not seeded a second time.
  EXPECT_EQ(created(*again), std::vector<std::string>{"trash-purge"});
  EXPECT_EQ(again->text, "1 default task(s) created");
  EXPECT_EQ(cronText(), expectedText());
  EXPECT_NE(cronText().find("trash-purge"), std::string::npos);
}

TEST_F(PanelCronDb, ListShowsEachTaskWithTheExecutableInFrontAndItsLog) {
  // The rows are inserted in neither the expected order nor that of their ids. Expected is zero
  // first for its older time, then alpha before beta by name, as those two share a created_at.
  ASSERT_TRUE(
      handle().exec("INSERT INTO panel_cron (id, name, schedule, command, state, created_at) VALUES "
                    "('id-b', 'beta', '1 * * * *', 'quota check', 'disable', '2020-01-01 00:00:00'), "
                    "('id-a', 'alpha', '* * * * *', 'version', 'enable', '2020-01-01 00:00:00'), "
                    "('id-z', 'zero', '2 * * * *', 'activity prune', 'enable', '2019-01-01 00:00:00')"));
  auto r = List(env());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(field(*r, "name", 0), "zero");
  EXPECT_EQ(field(*r, "name", 1), "alpha");
  EXPECT_EQ(field(*r, "name", 2), "beta");
  EXPECT_EQ(field(*r, "id", 2), "id-b");
  EXPECT_EQ(field(*r, "command", 2), "/usr/local/bin/pelmora quota check");
  // "args" holds the command as stored, while "command" has the executable put in front; the
  // printed text below uses the stored form.
  EXPECT_EQ(field(*r, "args", 2), "quota check");
  EXPECT_EQ(field(*r, "log", 2), layout_.logDir + "/panel-cron-beta.log");
  EXPECT_EQ(field(*r, "state", 2), "disable");
  EXPECT_EQ(field(*r, "schedule", 2), "1 * * * *");
  EXPECT_EQ(r->text,
            "zero\t2 * * * *\tactivity prune\tenable\n"
            "alpha\t* * * * *\tversion\tenable\n"
            "beta\t1 * * * *\tquota check\tdisable");
}

TEST_F(PanelCronDb, AFailedStatementIsADatabaseFailureNeverAMissingTask) {
  ASSERT_TRUE(Create({.name = "probe", .schedule = "* * * * *", .command = "version"}, env()));
  {
    // The table is out of reach only within this block; the count at the end of the test needs it
    // back.
    testdb::HiddenTable hidden(handle(), "panel_cron");
    for (auto* what : {"update", "disable", "delete"}) {
      Result<Report> r = std::string(what) == "update"   ? Update({.name = "probe", .schedule = "1 * * * *"}, env())
                         : std::string(what) == "delete" ? Delete("probe", env())
                                                         : SetEnabled("probe", false, env());
      ASSERT_FALSE(r) << what;
      testdb::ExpectQueryFailed(r.error(), what);
    }
    expectApp(List(env()), "db_error", "query_failed", "list");
    // The key differs from the others because seeding fails on its insert, not on a look-up.
    expectApp(SeedMissing(env()), "db_error", "insert_failed", "seed");
  }
  // A wrong password: opening contacts no server, so the look-up is the
  // statement that fails.
  db::Settings wrong = settings();
  wrong.pass += "-wrong";
  Env bad{.open = [wrong] { return db::OpenWith(wrong); }, .layout = layout_};
  auto r = SetEnabled("probe", false, bad);
  ASSERT_FALSE(r);
  testdb::ExpectQueryFailed(r.error(), "wrong password");
  // Read over the working connection: the failed disable must have left the task enabled.
  EXPECT_EQ(count("SELECT COUNT(*) FROM panel_cron WHERE name = 'probe' AND state = 'enable'"), 1);
}

TEST_F(PanelCronDb, ASyncWaitsForTheLockAndGivesUpWithoutTouchingTheFile) {
  ASSERT_TRUE(Create({.name = "probe", .schedule = "* * * * *", .command = "version"}, env()));
  const std::string before = cronText();
  // Makes the table differ from the file. Without it a Sync that ignored the lock would write the
  // same text, and the comparison below would prove nothing.
  ASSERT_TRUE(handle().exec("UPDATE panel_cron SET state = 'disable'"));
  {
    auto held = db::TakeLock(handle(), kLock, std::chrono::seconds(1));
    ASSERT_TRUE(held) << held.error().message();
    layout_.lockWait = std::chrono::seconds(1);
    // Both calls are given the same handle(), yet this Sync must be refused while the lock is held
    // and report the lock as busy, after one second instead of ten.
    Status st = Sync(handle(), layout_);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(db::ErrLockBusy)) << st.error().message();
    EXPECT_EQ(cronText(), before);
  }
  // The lock went with the end of the block, so the same Sync now gets through; with no enabled
  // task it still writes a file, made of the header alone.
  ASSERT_TRUE(Sync(handle(), layout_));
  EXPECT_EQ(cronText(), Render({}, layout_));
}

// Without the lock, a Sync that read the table first could rename its
// rendering after one that read later, and a task just disabled would run
// on as root until the next change. The first Sync is held between reading
// and renaming while a second one disables the task: the second must wait
// for the first and so rename last.
TEST_F(PanelCronDb, ASyncHeldAfterReadingCannotBeOvertaken) {
  ASSERT_TRUE(Create({.name = "probe", .schedule = "* * * * *", .command = "version"}, env()));
  std::mutex m;
  std::condition_variable cv;
  bool firstRendered = false, secondDone = false;
  // Only this copy carries the hook, so the second Sync, which uses layout_, is not held up.
  Layout held = layout_;
  held.rendered = [&] {
    std::unique_lock l(m);
    firstRendered = true;
    cv.notify_all();
    // Under the lock the second Sync cannot end while this one waits:
    // the wait runs out and this rendering goes in first.
    cv.wait_for(l, std::chrono::seconds(2), [&] { return secondDone; });
  };
  Status first, second;
  std::thread a([&] {
    auto h = db::OpenWith(settings());
    ASSERT_TRUE(h);
    first = Sync(*h, held);
    h->close();
  });
  {
    std::unique_lock l(m);
    // The update must not come before this point: if the first Sync had read the row as disabled,
    // both renderings would be equal and their order could not be seen.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return firstRendered; }));
  }
  auto h = db::OpenWith(settings());
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->exec("UPDATE panel_cron SET state = 'disable' WHERE name = 'probe'"));
  // Waits for the first Sync, whose hook holds it for at most 2 seconds, well within the 10
  // seconds of lockWait.
  second = Sync(*h, layout_);
  {
    std::lock_guard l(m);
    // Without the lock this would be reached early and wake the first Sync, which would then
    // rename its older text, with the probe in it, over the newer one.
    secondDone = true;
    cv.notify_all();
  }
  a.join();
  h->close();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  // The first Sync wrote the probe's line, so a file without tasks means that the second one
  // renamed last.
  EXPECT_EQ(cronText(), Render({}, layout_));
}

TEST_F(PanelCronDb, RacingSyncsAlwaysEndWithTheNewestRowsInTheFile) {
  ASSERT_TRUE(Create({.name = "left", .schedule = "* * * * *", .command = "version"}, env()));
  ASSERT_TRUE(Create({.name = "right", .schedule = "* * * * *", .command = "version"}, env()));
  // The round number becomes the minute of the schedule, so this must not exceed 60: a minute of
  // 60 would be left out by Sync but kept by expectedText().
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  // The two end in different states, so a stale rename shows either way.
  auto worker = [&](std::string name, int parity) {
    auto h = db::OpenWith(settings());
    if (!h) {
      failures++;
      return;
    }
    for (int i = 0; i < kRounds; ++i) {
      // In the last round i is 24: parity 0 gives 24 % 2 = 0, so "left" ends disabled, and parity
      // 1 gives 25 % 2 = 1, so "right" ends enabled.
      const std::string state = (i + parity) % 2 ? "enable" : "disable";
      if (!h->exec("UPDATE panel_cron SET schedule = ?, state = ? WHERE name = ?",
                   {std::to_string(i) + " * * * *", state, name}))
        failures++;
      // Each thread syncs after its own update, so whichever Sync takes the lock last reads the
      // final rows of both.
      if (!Sync(*h, layout_)) failures++;
    }
    h->close();
  };
  for (int run = 0; run < 4; ++run) {
    std::thread a(worker, "left", 0), b(worker, "right", 1);
    a.join();
    b.join();
    // A failed update or a lock wait that ran out would make the comparison below meaningless, so
    // the test stops here instead. Both threads have been joined, so the rows no longer change.
    ASSERT_EQ(failures.load(), 0);
    EXPECT_EQ(cronText(), expectedText()) << "run " << run;
  }
}

}  // namespace
}  // namespace pelmora::panelcron
