// `panelCron` as an operator runs it: the built executable on the installed
// database, with /etc/cron.d a tmpfs of the case's own. The case's task has a
// name of its own and is deleted at the end; the installed defaults are only
// read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/panelcron/panelcron.h"
#include "support/host/private_cron.h"
#include "support/process.h"
#include "support/require.h"

namespace pelmora::panelcron {
namespace {

// Takes one scheduled task through create, list, disable, enable and delete, and compares the text
// of the cron file with the expected line along the way. cronFileText() reads the whole file and
// gives an empty string if it cannot be opened, while parsed() and item() unwrap the JSON answers.
// The text read right after the create is the reference: refused commands must leave it untouched,
// and a disable followed by an enable must restore it byte for byte. Each step works on the task
// as the one before left it, so their order matters.
std::string cronFileText() {
  std::ifstream in(CronDPath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bad output is recorded as a failure and still returned as a discarded value; item() tests for
// that before indexing, because operator[] throws on it.
nlohmann::json parsed(const support::ProcessResult& r) {
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
  return doc;
}

// The one item of a successful JSON answer.
nlohmann::json item(const support::ProcessResult& r) {
  EXPECT_EQ(r.status, 0) << r.out << r.err << r.startError;
  auto doc = parsed(r);
  // An empty object lets the caller's field comparisons fail on null instead of reading past an
  // empty list.
  if (doc.is_discarded() || !doc["results"]["panel_cron"].is_array() || doc["results"]["panel_cron"].empty())
    return nlohmann::json::object();
  return doc["results"]["panel_cron"][0];
}

TEST(PanelCronE2E, TheCommandsKeepTheCronFileInStepWithTheTable) {
  struct stat st;
  PELMORA_REQUIRE(::stat(config::ConfPath, &st) == 0,
                  std::string(config::ConfPath) + " is missing (no installed system here; scripts/setup makes one)");
  PELMORA_REQUIRE(::geteuid() == 0, "needs root (a tmpfs over /etc/cron.d)");
  // Must come before the first command, so that the probe task does not reach the host's own cron
  // folder. An empty string means the helper succeeded.
  ASSERT_EQ(support::privateCronFolder(), "");

  const std::string name = "e2e-probe-" + std::to_string(::getpid());
  const std::string line =
      "* * * * * root umask 077; /usr/local/bin/pelmora version >>/tarnvale/pelmora/logs/panel-cron-" + name +
      ".log 2>&1\n";
  // Deletes the task from the installed database even when an assertion leaves the test early. It
  // is set up before the create, and on a normal run the task is already gone, so the result is
  // ignored.
  struct Remove {
    std::string name;
    ~Remove() { (void)support::runPelmora({"panelCron", "delete", "--name", name}); }
  } remove{name};

  auto created = item(support::runPelmora(
      {"panelCron", "create", "--name", name, "--schedule", "* * * * *", "--command", "version", "--output=json"}));
  EXPECT_EQ(created["name"], name);
  EXPECT_EQ(created["command"], "/usr/local/bin/pelmora version");
  EXPECT_EQ(created["log"], "/tarnvale/pelmora/logs/panel-cron-" + name + ".log");
  EXPECT_EQ(created["state"], "enable");
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(created["id"].get<std::string>().size(), 36u);
  const std::string withTask = cronFileText();
  EXPECT_NE(withTask.find(line), std::string::npos) << withTask;

  // Refusals answer the failure envelope and change nothing.
  struct Refusal {
    std::vector<std::string> args;
    const char* code;
    const char* key;
  };
  // Each row breaks one rule: a name in use, a capital letter, a shorthand in place of the five
  // time fields, shell text after a command, a command that is not accepted, no change given, and
  // an unknown task. "--schedule=" is given but empty, so it counts as invalid and not as missing.
  const Refusal refusals[] = {
      {{"create", "--name", name, "--schedule", "0 6 * * *", "--command", "version"},
       "conflict",
       "panel_cron_already_exists"},
      {{"create", "--name", "Nightly", "--schedule", "0 6 * * *", "--command", "version"},
       "validation_error",
       "invalid_name"},
      {{"create", "--name", "x", "--schedule", "@daily", "--command", "version"},
       "validation_error",
       "invalid_schedule"},
      {{"create", "--name", "x", "--schedule", "0 6 * * *", "--command", "account list; reboot"},
       "validation_error",
       "invalid_command"},
      {{"create", "--name", "x", "--schedule", "0 6 * * *", "--command", "rootAccess status"},
       "validation_error",
       "invalid_command"},
      {{"update", "--name", name}, "validation_error", "nothing_to_update"},
      {{"update", "--name", name, "--schedule="}, "validation_error", "invalid_schedule"},
      {{"disable", "--name", "no-such-task-" + name}, "not_found", "panel_cron_not_found"},
  };
  for (const Refusal& c : refusals) {
    std::vector<std::string> args = {"panelCron"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--output=json");
    auto r = support::runPelmora(args);
    EXPECT_EQ(r.status, 1) << c.key << ": " << r.out;
    auto doc = parsed(r);
    EXPECT_EQ(doc["success"], false) << c.key;
    EXPECT_EQ(doc["errors"]["code"], c.code) << r.out;
    EXPECT_EQ(doc["errors"]["key"], c.key) << r.out;
  }
  auto text = support::runPelmora({"panelCron", "update", "--name", name});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "Error: give --schedule and/or --command\n");
  // One comparison after all the refusals is enough: had one of them altered the file, the text
  // would differ here.
  EXPECT_EQ(cronFileText(), withTask);

  // list, both forms: the executable in front in "command", not in "args".
  auto listed = support::runPelmora({"panelCron", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(name + "\t* * * * *\tversion\tenable\n"), std::string::npos) << listed.out;
  auto doc = parsed(support::runPelmora({"panelCron", "list", "--output=json"}));
  bool found = false;
  for (const auto& t : doc["results"]["panel_cron"]) {
    // The list also holds the installed default tasks, so the probe is picked out by name.
    if (t["name"] != name) continue;
    found = true;
    EXPECT_EQ(t["command"], "/usr/local/bin/pelmora version");
    EXPECT_EQ(t["args"], "version");
    EXPECT_EQ(t["log"], "/tarnvale/pelmora/logs/panel-cron-" + name + ".log");
  }
  EXPECT_TRUE(found) << doc.dump();

  auto off = support::runPelmora({"panelCron", "disable", "--name", name});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "task \"" + name + "\": disable\n");
  // A disabled task leaves the file but stays in the table, which is why the enable below needs no
  // schedule or command.
  EXPECT_EQ(cronFileText().find(name), std::string::npos);
  EXPECT_EQ(item(support::runPelmora({"panelCron", "enable", "--name", name, "--output=json"}))["state"], "enable");
  EXPECT_EQ(cronFileText(), withTask);

  auto del = support::runPelmora({"panelCron", "delete", "--name", name});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "task \"" + name + "\" deleted\n");
  EXPECT_EQ(cronFileText().find(name), std::string::npos);
}

}  // namespace
}  // namespace pelmora::panelcron
