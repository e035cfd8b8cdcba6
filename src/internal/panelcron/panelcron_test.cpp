#include "internal/panelcron/panelcron.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/cron_schedules.h"
#include "support/scratch.h"

namespace pelmora::panelcron {
namespace {

namespace fs = std::filesystem;

TEST(PanelCronSchedule, FiveFieldsOfCronCharactersJoinedBySingleSpaces) {
  struct Case {
    const char* schedule;
    bool valid;
  };
  const Case cases[] = {
      {"0 6 * * *", true},    {"*/15 * * * *", true}, {"0,30 1-5 * * 1-5", true}, {"59 23 31 12 7", true},
      {"0  6 * * *", false},  {" 0 6 * * *", false},  {"0 6 * * * ", false},      {"0\t6 * * *", false},
      {"0 6 * *", false},     {"0 6 * * * *", false}, {"@daily", false},          {"", false},
      {"0 6 * * MON", false}, {"0 6 * * ?", false},   {"0 6 * * *\n", false},     {"0 6 * * *;", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidSchedule(c.schedule), c.valid) << '"' << c.schedule << '"';
}

// One bad field made Debian's cron ignore the whole file, and with it
// every task: each field is checked as cron reads it, in its own place.
TEST(PanelCronSchedule, EachFieldAsDebiansCronReadsItInEachPlace) {
  for (const support::CronField& c : support::cronFields)
    for (std::size_t place = 0; place < 5; ++place) {
      const std::string schedule = support::scheduleWith(c.field, place);
      const bool cronRuns = c.verdict[place] == 'y';
      EXPECT_EQ(ValidSchedule(schedule), (c.why ? c.checked : c.verdict)[place] == 'y')
          << '"' << schedule << "\" cron " << (cronRuns ? "runs it" : "ignores the file")
          << (c.why ? std::string(", refused: ") + c.why : std::string());
    }
  // The schedules of the report that stopped every task.
  for (const char* s : {"99 * * * *", "*/0 * * * *", "60 * * * *", "1- * * * *", "- , / -- */"})
    EXPECT_FALSE(ValidSchedule(s)) << s;
}

TEST(PanelCronName, ALowercaseLetterThenUpToFortyNineOfLettersDigitsAndHyphens) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"nightly-2", true},
      {"a", true},
      {std::string(50, 'a'), true},
      {std::string(51, 'a'), false},
      {"Nightly", false},
      {"2nightly", false},
      {"-nightly", false},
      {"night_ly", false},
      {"night.ly", false},
      {"../x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validName(c.name), c.valid) << '"' << c.name << '"';
}

TEST(PanelCronCommand, PlainWordsThatTheAdminPanelMayRunAndNoTaskEditor) {
  const std::string words = "the command must be a single line of plain words";
  const std::string shell =
      "only letters, digits and _ . = : / @ , + - are allowed, separated by single spaces (no shell syntax)";
  struct Case {
    std::string command;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {"backup database create --keep=7", ""},
      {"quota check", ""},
      {"version", ""},
      {"trash purge --days=30", ""},
      {"account list --filter=a@b.org,x:y+z/w", ""},
      {"", words},
      {" account list", words},
      {"account list ", words},
      {"account list\n", words},
      {std::string(501, 'a'), words},
      {"account list; reboot", shell},
      {"account  list", shell},
      {"account\tlist", shell},
      {"account list\nreboot", shell},
      {"account list --x=\"y\"", shell},
      {"account list --x='y'", shell},
      {"account list --x=50%", shell},
      {"account list | tee", shell},
      {"account list --x=$HOME", shell},
      {"db migrate", "the admin panel may not run \"db\""},
      {"tls sync", "the admin panel may not run \"tls\""},
      {"backup database restore --name=x --confirm", "this backup command is not allowed from the panel"},
      {"account list extra", "arguments must be --flag=value"},
      {"account list --output=json", "--output is set by the broker"},
      {"account list --actor=admin:x", "--actor is set by the broker"},
      {"account list --", "arguments must be --flag=value"},
      {"sshKey authorized --x=y", "this command is not allowed from the panel"},
      {"panelCron seed", "a task cannot edit the scheduled tasks"},
      {"apiToken list", "a task cannot manage API tokens"},
      {"rootAccess status", "a task cannot manage root's access"},
  };
  for (const Case& c : cases) {
    Status st = ValidCommand(c.command);
    if (c.reason.empty()) {
      EXPECT_TRUE(st) << '"' << c.command << "\": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << '"' << c.command << '"';
      EXPECT_EQ(st.error().message(), c.reason) << '"' << c.command << '"';
    }
  }
  // 500 bytes of plain words still pass the length rule.
  std::string longest = "account list --x=" + std::string(500 - 17, 'a');
  ASSERT_EQ(longest.size(), 500u);
  EXPECT_TRUE(ValidCommand(longest));
}

TEST(PanelCronRender, TheEnabledDefaultsLineByLine) {
  std::vector<Job> enabled;
  for (const Job& j : Defaults())
    if (j.State != "disable") enabled.push_back(j);
  EXPECT_EQ(Render(enabled),
            "# Managed by pelmora (database table panel_cron): do not edit, use `pelmora panelCron` or the panel.\n"
            "# Rewritten in full on every change.\n"
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
            "* * * * * root umask 077; /usr/local/bin/pelmora webhook deliverPending "
            ">>/tarnvale/pelmora/logs/panel-cron-webhook-deliver.log 2>&1\n"
            "*/15 * * * * root umask 077; /usr/local/bin/pelmora quota check "
            ">>/tarnvale/pelmora/logs/panel-cron-quota-check.log 2>&1\n"
            "15 3 * * * root umask 077; /usr/local/bin/pelmora backup database create "
            ">>/tarnvale/pelmora/logs/panel-cron-database-backup.log 2>&1\n"
            "20 3 * * * root umask 077; /usr/local/bin/pelmora backup remote sync "
            ">>/tarnvale/pelmora/logs/panel-cron-backup-remote-sync.log 2>&1\n"
            "* * * * * root umask 077; /usr/local/bin/pelmora activity collect "
            ">>/tarnvale/pelmora/logs/panel-cron-activity-collect.log 2>&1\n"
            "30 3 * * * root umask 077; /usr/local/bin/pelmora trash purge --days=30 "
            ">>/tarnvale/pelmora/logs/panel-cron-trash-purge.log 2>&1\n"
            "45 3 * * * root umask 077; /usr/local/bin/pelmora activity prune "
            ">>/tarnvale/pelmora/logs/panel-cron-activity-prune.log 2>&1\n"
            "50 4 * * * root umask 077; /usr/local/bin/pelmora update check "
            ">>/tarnvale/pelmora/logs/panel-cron-update-check.log 2>&1\n");
}

TEST(PanelCronRender, NoJobsLeaveTheHeaderAloneAndLayoutPathsAreUsed) {
  EXPECT_EQ(Render({}),
            "# Managed by pelmora (database table panel_cron): do not edit, use `pelmora panelCron` or the panel.\n"
            "# Rewritten in full on every change.\n"
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
  Layout l{.logDir = "/tmp/logs", .binary = "/opt/pelmora"};
  const std::string text = Render({{"probe", "* * * * *", "version", "enable"}}, l);
  EXPECT_TRUE(
      text.ends_with("\n* * * * * root umask 077; /opt/pelmora version >>/tmp/logs/panel-cron-probe.log 2>&1\n"))
      << text;
}

TEST(PanelCronDefaults, NineTasksInSeedingOrderOnlyTheStorageCopyDisabled) {
  const std::vector<std::string> names = {"webhook-deliver",    "quota-check",         "database-backup",
                                          "backup-remote-sync", "storage-backup-sync", "activity-collect",
                                          "trash-purge",        "activity-prune",      "update-check"};
  ASSERT_EQ(Defaults().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const Job& j = Defaults()[i];
    EXPECT_EQ(j.Name, names[i]);
    EXPECT_EQ(j.State, j.Name == "storage-backup-sync" ? "disable" : "enable") << j.Name;
    // What db migrate seeds must pass the checks an operator's task passes.
    EXPECT_TRUE(validName(j.Name)) << j.Name;
    EXPECT_TRUE(ValidSchedule(j.Schedule)) << j.Name;
    Status st = ValidCommand(j.Command);
    EXPECT_TRUE(st) << j.Name << ": " << (st ? "" : st.error().message());
  }
}

// Public: the arranging lambdas of the table below take the fixture.
class PanelCronFile : public ::testing::Test {
 public:
  void SetUp() override { file_ = (dir_ / "pelmora-panel").string(); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static struct stat lstatOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  // The folder's entries besides the cron file: a temporary left behind
  // would show here.
  std::vector<std::string> others() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != "pelmora-panel") out.push_back(e.path().filename().string());
    return out;
  }
  void write(const std::string& bytes, mode_t mode) {
    {
      std::ofstream out(file_, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
  }

  support::Scratch scratch_{"panelcron"};
  fs::path dir_ = scratch_.root();
  std::string file_;
};

const std::string kText = Render({{"probe", "* * * * *", "version", "enable"}});

TEST_F(PanelCronFile, AFreshFileIsMode0644OfTheCallerAndASecondRunKeepsItsInodeAndTime) {
  ASSERT_TRUE(installCronFile(file_, kText));
  struct stat first = lstatOf(file_);
  EXPECT_TRUE(S_ISREG(first.st_mode));
  EXPECT_EQ(first.st_mode & 07777, 0644u);
  EXPECT_EQ(first.st_uid, ::geteuid());
  EXPECT_EQ(read(file_), kText);
  EXPECT_TRUE(others().empty());

  ASSERT_TRUE(installCronFile(file_, kText));
  struct stat again = lstatOf(file_);
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_TRUE(others().empty());
}

TEST_F(PanelCronFile, WhatCronWouldIgnoreOrMistrustIsReplacedWhole) {
  struct Case {
    const char* what;
    std::function<void(PanelCronFile&)> arrange;
  };
  const std::string target = (dir_ / "elsewhere").string();
  const Case cases[] = {
      {"other bytes", [](PanelCronFile& t) { t.write(kText + "* * * * * root reboot\n", 0644); }},
      {"a shorter text", [](PanelCronFile& t) { t.write(kText.substr(0, kText.size() - 1), 0644); }},
      {"group-writable", [](PanelCronFile& t) { t.write(kText, 0664); }},
      {"mode 0600", [](PanelCronFile& t) { t.write(kText, 0600); }},
      {"another owner",
       [](PanelCronFile& t) {
         t.write(kText, 0644);
         ASSERT_EQ(::chown(t.file_.c_str(), 65534, 65534), 0) << "needs root";
       }},
      {"a second hard link",
       [](PanelCronFile& t) {
         t.write(kText, 0644);
         ASSERT_EQ(::link(t.file_.c_str(), (t.dir_ / "elsewhere").c_str()), 0);
       }},
      {"a symbolic link to the same text",
       [target](PanelCronFile& t) {
         {
           std::ofstream out(target, std::ios::binary);
           out << kText;
         }
         ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
         ASSERT_EQ(::symlink(target.c_str(), t.file_.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another owner" && ::geteuid() != 0) {
      std::cout << "skipping \"another owner\": chown needs root\n";
      continue;
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path(), ec);
    c.arrange(*this);
    if (HasFatalFailure()) return;
    struct stat before = lstatOf(file_);

    ASSERT_TRUE(installCronFile(file_, kText));
    struct stat after = lstatOf(file_);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_EQ(after.st_uid, ::geteuid());
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(read(file_), kText);
    if (fs::exists(target)) {
      // The link itself was replaced, never what it pointed to.
      EXPECT_EQ(others(), std::vector<std::string>{"elsewhere"});
    } else {
      EXPECT_TRUE(others().empty());
    }
  }
}

TEST_F(PanelCronFile, AFailureLeavesNothingBehind) {
  const std::string missing = (dir_ / "no-such-folder" / "pelmora-panel").string();
  Status st = installCronFile(missing, kText);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no such file or directory"), std::string::npos) << st.error().message();

  // A folder standing at the path is not replaced by a file.
  ASSERT_TRUE(fs::create_directory(file_));
  EXPECT_FALSE(installCronFile(file_, kText));
  EXPECT_TRUE(fs::is_directory(file_));
  EXPECT_TRUE(others().empty());
}

}  // namespace
}  // namespace pelmora::panelcron
