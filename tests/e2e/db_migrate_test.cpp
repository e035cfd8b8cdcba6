// `db migrate` of the built executable against the installed system: the
// executable always reads the installed pelmora.conf and 127.0.0.1:3306.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/panelcron/panelcron.h"
#include "support/private_cron.h"
#include "support/process.h"
#include "support/require.h"

namespace pelmora {
namespace {

// The cron file as the installed table's enabled rows render it.
std::string renderedFromTable(db::Handle& h) {
  auto rows =
      h.query("SELECT name, schedule, command FROM panel_cron WHERE state = 'enable' ORDER BY created_at, name");
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<panelcron::Job> jobs;
  if (rows)
    for (const db::Row& r : rows->rows) jobs.push_back({r.str(0), r.str(1), r.str(2), "enable"});
  return panelcron::Render(jobs);
}

std::string readCronFile() {
  std::ifstream in(panelcron::CronDPath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

support::ProcessOptions patient() {
  support::ProcessOptions o;
  o.timeout = std::chrono::minutes(5);  // a concurrent run may hold the lock for a minute
  return o;
}

TEST(DbMigrate, BringsTheInstalledSchemaUpToDateThenHasNothingToDo) {
  struct stat st;
  PELMORA_REQUIRE(::stat(config::ConfPath, &st) == 0,
                  std::string(config::ConfPath) + " is missing (no installed system here; scripts/setup makes one)");
  // db migrate writes the cron file at its fixed path.
  PELMORA_REQUIRE(::geteuid() == 0, "needs root (a tmpfs over /etc/cron.d)");
  ASSERT_EQ(support::privateCronFolder(), "");

  support::ProcessResult first = support::runPelmora({"db", "migrate", "--output=json"}, patient());
  ASSERT_EQ(first.startError, "");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  auto doc = nlohmann::json::parse(first.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << first.out;
  EXPECT_EQ(doc["success"], true);
  ASSERT_TRUE(doc["results"]["migration"].is_array()) << first.out;
  ASSERT_EQ(doc["results"]["migration"].size(), 1u);
  const auto& item = doc["results"]["migration"][0];
  EXPECT_EQ(item.size(), 2u) << first.out;
  EXPECT_EQ(item["total"], 18);
  ASSERT_TRUE(item["applied"].is_array());
  int last = 0;
  for (const auto& v : item["applied"]) {
    ASSERT_TRUE(v.is_number_integer()) << first.out;
    EXPECT_GT(v.get<int>(), last);
    EXPECT_LE(v.get<int>(), 18);
    last = v.get<int>();
  }

  // The defaults are seeded and rendered; the file is the only one there.
  auto installed = db::Open();
  ASSERT_TRUE(installed) << installed.error().message();
  for (const panelcron::Job& j : panelcron::Defaults()) {
    auto n = installed->query("SELECT COUNT(*) FROM panel_cron WHERE name = ?", {j.Name});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->rows.at(0).str(0), "1") << j.Name;
  }
  const std::string cron = readCronFile();
  EXPECT_EQ(cron, renderedFromTable(*installed));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/etc/cron.d")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"pelmora-panel"});
  struct stat cronStat {};
  ASSERT_EQ(::lstat(panelcron::CronDPath, &cronStat), 0);
  EXPECT_TRUE(S_ISREG(cronStat.st_mode));
  EXPECT_EQ(cronStat.st_mode & 07777, 0644u);
  EXPECT_EQ(cronStat.st_uid, 0u);
  auto tasks = installed->query("SELECT COUNT(*) FROM panel_cron");
  ASSERT_TRUE(tasks) << tasks.error().message();
  const std::string taskCount = tasks->rows.at(0).str(0);

  support::ProcessResult text = support::runPelmora({"db", "migrate"}, patient());
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "0 migration(s) applied, schema at 0018\n");
  EXPECT_EQ(text.err, "");

  support::ProcessResult json = support::runPelmora({"db", "migrate", "--output=json"}, patient());
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n"
            "  \"success\": true,\n"
            "  \"results\": {\n"
            "    \"migration\": [\n"
            "      {\n"
            "        \"applied\": [],\n"
            "        \"total\": 18\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n");

  // Nothing seeded again, and the file left as it was.
  struct stat after {};
  ASSERT_EQ(::lstat(panelcron::CronDPath, &after), 0);
  EXPECT_EQ(after.st_ino, cronStat.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, cronStat.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, cronStat.st_mtim.tv_nsec);
  EXPECT_EQ(readCronFile(), cron);
  tasks = installed->query("SELECT COUNT(*) FROM panel_cron");
  ASSERT_TRUE(tasks) << tasks.error().message();
  EXPECT_EQ(tasks->rows.at(0).str(0), taskCount);
  installed->close();

  auto h = db::Open();
  ASSERT_TRUE(h) << h.error().message();
  auto rows = h->query("SELECT COUNT(*), MAX(version) FROM schema_migrations");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->rows.at(0).str(0), "18");
  EXPECT_EQ(rows->rows.at(0).str(1), "18");
  h->close();
}

}  // namespace
}  // namespace pelmora
