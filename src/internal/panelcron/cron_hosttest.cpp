// The cron file as the real cron reads it: a task created through the
// commands runs at the next minute boundary under Debian's cron, which runs
// in a mount namespace of its own with the scratch cron folder standing at
// /etc/cron.d and nothing else to run (its spool, /run and /etc/crontab
// are private or empty there, so the machine's own jobs never start).
//
// The test database holds the probe task and a row whose schedule cron
// cannot read (one stored before schedules were checked): cron ignores a
// whole file for one such line, so the probe runs only if Sync left it
// out. At the same minute tick cron also reads one file per field of the
// schedule table in each of its five places, so the table the schedule
// check follows is cron's own verdict.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "internal/db/db.h"
#include "internal/panelcron/commands.h"
#include "internal/panelcron/panelcron.h"
#include "support/cron_schedules.h"
#include "support/db/testdb.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::panelcron {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts cron with the scratch folder at /etc/cron.d, waits until the log
// ($2) has something in it (at most 68 s: the next minute boundary, with
// room for a slow start), gives the other lines of that minute up to ten
// seconds to leave their marks ($5 of them in $4), then stops cron by its
// pid.
constexpr const char* kRunCron = R"sh(set -eu
cron_d=$1 log=$2 empty=$3 marks=$4 expected=$5
mount --bind "$cron_d" /etc/cron.d
mount -t tmpfs -o mode=0755 tmpfs /var/spool
mkdir -p /var/spool/cron/crontabs
chmod 1730 /var/spool/cron/crontabs
mount -t tmpfs -o mode=0755 tmpfs /run
if [ -e /etc/crontab ]; then mount --bind "$empty" /etc/crontab; fi
cron -f &
pid=$!
i=0
while [ ! -s "$log" ] && [ "$i" -lt 68 ] && kill -0 "$pid" 2>/dev/null; do
	sleep 1
	i=$((i + 1))
done
j=0
while [ "$(ls "$marks" | wc -l)" -lt "$expected" ] && [ "$j" -lt 10 ]; do
	sleep 1
	j=$((j + 1))
done
kill "$pid" 2>/dev/null || true
wait "$pid" || true
[ -s "$log" ] || { echo "no output in $log after ${i}s" >&2; exit 1; }
)sh";

// A file of two lines: the schedule under test running nothing, then a line
// of every minute that leaves a mark when cron took the file.
void writeFieldProbe(const fs::path& cronD, const fs::path& marks, const std::string& name,
                     const std::string& schedule) {
  const fs::path file = cronD / name;
  std::ofstream(file) << schedule << " root true\n* * * * * root : >" << (marks / name).string() << "\n";
  fs::permissions(file, fs::perms(0644));
}

TEST(PanelCronHost, TheRealCronRunsACreatedTaskBesideAStoredScheduleItCannotRead) {
  PELMORA_REQUIRE_ROOT();
  PELMORA_REQUIRE_TOOL("cron");
  PELMORA_REQUIRE_TOOL("unshare");
  testdb::Database d = testdb::Create("panelcron_host");
  PELMORA_TESTDB_REQUIRE(d);
  ASSERT_EQ(testdb::ApplySchema(d.handle), "");

  const support::Scratch scratch("panelcron-host");
  const fs::path& dir = scratch.root();
  fs::create_directories(dir / "cron.d");
  fs::create_directories(dir / "logs");
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  { std::ofstream(dir / "crontab-empty"); }

  const Env env{.open = [&d] { return db::OpenWith(d.settings); },
                .layout = {.cronFile = (dir / "cron.d" / "pelmora-panel").string(),
                           .logDir = (dir / "logs").string(),
                           .binary = PELMORA_BIN,
                           .lock = "pelmora-panel-cron-host-" + std::to_string(::getpid())}};
  {
    auto h = db::OpenWith(d.settings);
    ASSERT_TRUE(h);
    ASSERT_TRUE(
        h->exec("INSERT INTO panel_cron (id, name, schedule, command) VALUES (?, 'broken', '99 * * * *', "
                "'version')",
                {db::NewID()}));
  }
  auto created = Create({.name = "probe", .schedule = "* * * * *", .command = "version"}, env);
  ASSERT_TRUE(created) << created.error().message();
  const std::string withProbe = readAll(env.layout.cronFile);
  EXPECT_EQ(withProbe.find("broken"), std::string::npos) << withProbe;

  fs::create_directories(dir / "marks");
  std::size_t marks = 0;
  for (std::size_t row = 0; row < std::size(support::cronFields); ++row)
    for (std::size_t place = 0; place < 5; ++place) {
      writeFieldProbe(dir / "cron.d", dir / "marks", "field-" + std::to_string(row) + "-" + std::to_string(place),
                      support::scheduleWith(support::cronFields[row].field, place));
      if (support::cronFields[row].verdict[place] == 'y') ++marks;
    }

  const fs::path log = dir / "logs" / "panel-cron-probe.log";
  support::ProcessOptions o;
  o.timeout = std::chrono::seconds(90);
  auto run = support::runProcess(
      "unshare",
      {"-m", "--propagation", "private", "--", "sh", "-c", kRunCron, "sh", (dir / "cron.d").string(), log.string(),
       (dir / "crontab-empty").string(), (dir / "marks").string(), std::to_string(marks)},
      o);
  ASSERT_EQ(run.status, 0) << run.out << run.err << run.startError;
  EXPECT_EQ(readAll(log), "pelmora version 0.3.24\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(readAll(dir / "logs" / "panel-cron-broken.log").find("panel-cron: task \"broken\" left out of "),
            std::string::npos);

  for (std::size_t row = 0; row < std::size(support::cronFields); ++row) {
    const support::CronField& c = support::cronFields[row];
    for (std::size_t place = 0; place < 5; ++place) {
      const std::string name = "field-" + std::to_string(row) + "-" + std::to_string(place);
      EXPECT_EQ(fs::exists(dir / "marks" / name), c.verdict[place] == 'y')
          << '"' << support::scheduleWith(c.field, place) << "\": the table says cron "
          << (c.verdict[place] == 'y' ? "runs the file" : "ignores the file");
    }
  }

  ASSERT_TRUE(SetEnabled("probe", false, env));
  EXPECT_EQ(readAll(env.layout.cronFile), Render({}, env.layout));
  ASSERT_TRUE(SetEnabled("probe", true, env));
  EXPECT_EQ(readAll(env.layout.cronFile), withProbe);
}

}  // namespace
}  // namespace pelmora::panelcron
