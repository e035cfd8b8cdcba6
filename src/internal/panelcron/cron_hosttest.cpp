// The cron file as the real cron reads it: a task created through the
// commands runs at the next minute boundary under Debian's cron, which runs
// in a mount namespace of its own with the scratch cron folder standing at
// /etc/cron.d and nothing else to run (its spool, /run and /etc/crontab
// are private or empty there, so the machine's own jobs never start).
//
// The test database holds the probe task alone: the installed database's
// every-minute defaults would run beside the other tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/panelcron/commands.h"
#include "internal/panelcron/panelcron.h"
#include "support/process.h"
#include "support/require.h"
#include "support/db/testdb.h"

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
// ($2) has something in it (at most 150 s: the next minute boundary, with
// room for a slow start), then stops cron by its pid.
constexpr const char* kRunCron = R"(set -eu
cron_d=$1 log=$2 empty=$3
mount --bind "$cron_d" /etc/cron.d
mount -t tmpfs -o mode=0755 tmpfs /var/spool
mkdir -p /var/spool/cron/crontabs
chmod 1730 /var/spool/cron/crontabs
mount -t tmpfs -o mode=0755 tmpfs /run
if [ -e /etc/crontab ]; then mount --bind "$empty" /etc/crontab; fi
cron -f &
pid=$!
i=0
while [ ! -s "$log" ] && [ "$i" -lt 150 ] && kill -0 "$pid" 2>/dev/null; do
	sleep 1
	i=$((i + 1))
done
kill "$pid" 2>/dev/null || true
wait "$pid" || true
[ -s "$log" ] || { echo "no output in $log after ${i}s" >&2; exit 1; }
)";

TEST(PanelCronHost, TheRealCronRunsACreatedTaskAtTheNextMinute) {
  PELMORA_REQUIRE_ROOT();
  PELMORA_REQUIRE_TOOL("cron");
  PELMORA_REQUIRE_TOOL("unshare");
  testdb::Database d = testdb::Create("panelcron_host");
  PELMORA_TESTDB_REQUIRE(d);
  ASSERT_EQ(testdb::ApplySchema(d.handle), "");

  char tmpl[] = "/tmp/panelcron-host-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{dir};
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
  auto created = Create({.name = "probe", .schedule = "* * * * *", .command = "version"}, env);
  ASSERT_TRUE(created) << created.error().message();
  const std::string withProbe = readAll(env.layout.cronFile);

  const fs::path log = dir / "logs" / "panel-cron-probe.log";
  support::ProcessOptions o;
  o.timeout = std::chrono::seconds(200);
  auto run = support::runProcess("unshare",
                                 {"-m", "--propagation", "private", "--", "sh", "-c", kRunCron, "sh",
                                  (dir / "cron.d").string(), log.string(), (dir / "crontab-empty").string()},
                                 o);
  ASSERT_EQ(run.status, 0) << run.out << run.err << run.startError;
  EXPECT_EQ(readAll(log), "pelmora version 0.3.24\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(SetEnabled("probe", false, env));
  EXPECT_EQ(readAll(env.layout.cronFile), Render({}, env.layout));
  ASSERT_TRUE(SetEnabled("probe", true, env));
  EXPECT_EQ(readAll(env.layout.cronFile), withProbe);
}

}  // namespace
}  // namespace pelmora::panelcron
