/*
 * Drives the debug report with controlled inputs: a fake runner answers for programs, lambdas
 * answer for the host name, clock, quotas and disk use, and files live in a scratch folder. The
 * Collect fixture starts from a nearly healthy machine; its tests change some inputs, collect a
 * report, and look up sections and findings by title. Other tests call checkResources, phpLogTime,
 * DebugResult and writeReportFile directly, and the last Collect tests go through DebugReport for
 * the flags, the masking and the file write. Wording, spacing and order are compared literally, so
 * a change to the report's text has to be made here too.
 */
#include "internal/debugreport/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "core/json/value.h"
#include "support/fakes/fake_runner.h"
#include "support/scratch.h"

namespace pelmora::debugreport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using std::chrono::system_clock;

// The report's clock stands at 12:00 UTC on 14 March 2025. Log lines in the tests are dated
// against it: 11:50 that day is within the last hour, 11:59 the day before is not.
const system_clock::time_point Now = std::chrono::sys_days(std::chrono::year(2025) / 3 / 14) + 12h;

// Builds the key=value answer of `systemctl show` for one unit. Result and the start time are
// fixed, so a finding can only come from the states, the restart count or the load state. A pid of
// 0 is how systemd reports a unit without a main process.
std::string props(const std::string& active, const std::string& sub, const std::string& unitFile,
                  int restarts = 0, const std::string& load = "loaded", int64_t pid = 0) {
  return "LoadState=" + load + "\nActiveState=" + active + "\nSubState=" + sub + "\nResult=success\nNRestarts=" +
         std::to_string(restarts) + "\nMainPID=" + std::to_string(pid) +
         "\nActiveEnterTimestamp=Fri 2025-03-14 09:26:53 UTC\nUnitFileState=" + unitFile + "\n";
}

// A machine in good health, files under a scratch folder; each test breaks
// what it is about.
class Collect : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = tmp_.root().string();
    src_.run = &fake_;
    // The database is down in this fixture, so a full collection carries one ERROR for it, and
    // tests that compare all errors or count them must include it.
    src_.open = [] { return Result<db::Handle>(fail(std::string("dial tcp 127.0.0.1:3306: connection refused"))); };
    src_.quotaStatus = [] { return quota::Enforcement{.enforced = true, .mount = "/home"}; };
    src_.hostname = [] { return std::string("box-7.example.net"); };
    // A path without an entry in disk_ reads as 10% blocks and 10% inodes, far below any finding.
    // The map is consulted at call time, so tests may fill it after SetUp.
    src_.diskUse = [this](const std::string& path) { return disk_.contains(path) ? disk_[path] : diag::DiskReading{10, 10, true}; };
    src_.now = [] { return Now; };
    src_.version = "9.9.9";
    // updateLog is left out and therefore stays unset, which is the starting point of the
    // UpdateLog test.
    src_.paths = {.installRoot = d + "/root",
                  .binary = d + "/bin/pelmora",
                  .restoreDir = d + "/bin",
                  .phpEtc = d + "/php",
                  .nginxErrorLog = d + "/nginx-error.log",
                  .meminfo = d + "/meminfo"};
    // 500 of 1000 kB available is 50%, which gives no memory finding.
    tmp_.put("meminfo", "MemTotal:       1000 kB\nMemFree:  10 kB\nMemAvailable:    500 kB\n");
    tmp_.put("bin/pelmora", "elf");
    fs::create_directories(tmp_.at("root/webapp"));
    // Programs without an answer of their own exit 0 and print nothing. The general systemctl
    // answer makes units look healthy until unit() describes one by name.
    fake_.otherwise(runner::exited(0));
    fake_.on({"systemctl", "show"}, runner::exited(0, props("active", "running", "enabled")));
    // nginx prints the outcome of its test on the error stream even on success, so the text is
    // given as the third argument.
    fake_.on({"nginx", "-t"}, runner::exited(0, "", "nginx: configuration file /etc/nginx/nginx.conf test is successful\n"));
  }
  // The unit name makes this answer more specific than the general "systemctl show" one from
  // SetUp, and it has to win over it.
  void unit(const std::string& name, const std::string& answer) { fake_.on({"systemctl", "show", name}, runner::exited(0, answer)); }

  // Starts with a new report and a new scrubber on each call, so findings and mask numbers from an
  // earlier collection in the same test do not carry over.
  diag::Report collect(bool mask = true) {
    diag::Report r{.Product = "pelmora", .Version = "9.9.9"};
    diag::Scrubber s(mask);
    collectReport(r, s, 40, src_);
    return r;
  }
  static std::string sectionOf(const diag::Report& r, const std::string& title) {
    for (const auto& s : r.Sections)
      if (s.Title == title) return s.Body;
    // Records the failure but still returns, so a missing section shows up by title and the
    // caller's comparison then runs on empty text.
    ADD_FAILURE() << "no section " << title;
    return {};
  }
  // Keeps the order in which findings were added, so comparing the result also checks the order of
  // collection.
  static std::vector<std::string> titles(const diag::Report& r, const std::string& level) {
    std::vector<std::string> out;
    for (const auto& f : r.Findings)
      if (f.Level == level) out.push_back(f.Title);
    return out;
  }
  // The pointer leads into r's own list: it dangles once r is reassigned or destroyed. Tests that
  // collect again look the finding up again, and calls on a temporary report use the result within
  // the same expression.
  static const diag::Finding* finding(const diag::Report& r, const std::string& title) {
    for (const auto& f : r.Findings)
      if (f.Title == title) return &f;
    return nullptr;
  }

  support::Scratch tmp_;
  runner::FakeRunner fake_;
  Sources src_;
  // Disk readings by path, for the paths a test wants to differ from the default.
  std::map<std::string, diag::DiskReading> disk_;
};

TEST_F(Collect, SectionsInOrder) {
  const diag::Report r = collect();
  std::vector<std::string> got;
  for (const auto& s : r.Sections) got.push_back(s.Title);
  EXPECT_EQ(got, (std::vector<std::string>{"System", "Pelmora", "Updates (last lines of update.log)", "Services",
                                           "Pelmora data", "Processes", "Permissions", "Pelmora configuration tests",
                                           "Pelmora logs", "Configuration tests", "Journals"}));
  // Tests that match the end of a body with ends_with depend on this too.
  for (const auto& s : r.Sections) EXPECT_FALSE(s.Body.ends_with('\n')) << s.Title;
}

TEST_F(Collect, SystemSectionWithoutSystemd) {
  const std::string boot = "System has not been booted with systemd as init system (PID 1). Can't operate.\n";
  // A failing program's complaint takes the place of the value, followed by the program and its
  // exit status in brackets.
  fake_.on({"timedatectl"}, runner::exited(1, "", boot));
  fake_.on({"uname", "-srm"}, runner::exited(0, "Linux 6.1.0 x86_64\n"));
  // Only the first line of output may reach the one-line "virtualization" entry; "extra" must not.
  fake_.on({"systemd-detect-virt"}, runner::exited(0, "docker\nextra\n"));
  fake_.on({"uptime", "-p"}, runner::exited(0, "up 3 hours\n"));
  // This program fails but printed something on standard output. The block has to show both that
  // text and the exit status.
  fake_.on({"df"}, runner::exited(1, "df: no file systems processed\n"));
  const std::string body = sectionOf(collect(), "System");
  EXPECT_NE(body.find("\nkernel: Linux 6.1.0 x86_64\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nvirtualization: docker\n"), std::string::npos);
  EXPECT_NE(body.find("\nuptime: up 3 hours\n"), std::string::npos);
  EXPECT_NE(body.find("\ntimezone / clock sync: System has not been booted with systemd as init system (PID 1). "
                      "Can't operate. (timedatectl: exit status 1)\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\n\ndisk:\ndf: no file systems processed\n(df: exit status 1)\n\ninodes:\n"), std::string::npos);
  // The command run through the shell has a time limit of 3 seconds, so a hanging shell cannot
  // hold up the report.
  const auto sh = fake_.callsTo("sh").at(0);
  EXPECT_EQ(sh.argv.at(1), "-c");
  EXPECT_EQ(sh.timeout, 3s);
  // The first df call is the one for disk space; the exclusions keep memory-backed and overlay
  // mounts out of the table.
  EXPECT_EQ(fake_.callsTo("df").at(0).argv,
            (std::vector<std::string>{"df", "-hT", "-x", "tmpfs", "-x", "devtmpfs", "-x", "overlay"}));
}

TEST_F(Collect, ServicesAndTheirFindings) {
  // pelmora-gateway and smbd give the same answer but end as ERROR and WARN: a unit that is down
  // is an error when its UnitSpec marks it as required.
  unit("pelmora-gateway", props("inactive", "dead", "enabled"));
  unit("smbd", props("inactive", "dead", "enabled"));
  // A unit that is down but also disabled gives no finding, though its journal is still read, as
  // the last check shows.
  unit("cron", props("inactive", "dead", "disabled"));
  // Three restarts give a warning and mariadb's two do not, which fixes the limit between them.
  unit("nginx", props("active", "running", "enabled", 3));
  unit("mariadb", props("active", "running", "enabled", 2));
  // Neither a unit systemd does not know nor one with an empty answer gets a row in the table.
  unit("clamav-daemon", props("inactive", "dead", "", 0, "not-found"));
  unit("fail2ban", "");
  const diag::Report r = collect();
  EXPECT_EQ(titles(r, "ERROR"), (std::vector<std::string>{"pelmora-gateway is inactive (dead)",
                                                          "the pelmora database cannot be reached"}));
  // nginx comes before smbd although smbd was set up first: the order follows the list of units,
  // not the order of the fake answers.
  EXPECT_EQ(titles(r, "WARN"), (std::vector<std::string>{"nginx restarted 3 times", "smbd is inactive (dead)"}));
  // A unit that is down carries its systemd result as detail; a restart warning has no detail.
  EXPECT_EQ(finding(r, "smbd is inactive (dead)")->Detail, "result: success");
  EXPECT_EQ(finding(r, "nginx restarted 3 times")->Detail, "");
  const std::string services = sectionOf(r, "Services");
  EXPECT_TRUE(services.starts_with("unit                      state            result   restarts  since\n"));
  EXPECT_NE(services.find("\npelmora-gateway           inactive/dead    success  0         Fri 2025-03-14 09:26:53 UTC\n"),
            std::string::npos)
      << services;
  EXPECT_EQ(services.find("clamav"), std::string::npos);
  EXPECT_EQ(services.find("fail2ban"), std::string::npos);
  const std::string journals = sectionOf(r, "Journals");
  EXPECT_NE(journals.find("--- journalctl -u smbd (warnings and above)\n"), std::string::npos);
  EXPECT_EQ(journals.find("clamav"), std::string::npos);
  // The value after -n is the 40 that collect() passes as lines, and -p warning also lets through
  // messages more severe than warnings.
  EXPECT_EQ(fake_.callsTo(std::vector<std::string>{"journalctl", "-u", "cron"}).at(0).argv,
            (std::vector<std::string>{"journalctl", "-u", "cron", "-p", "warning", "-n", "40", "--no-pager", "-o",
                                      "short-iso"}));
}

// One answer to the `systemctl --failed` query. With missing set, systemctl cannot be run at all
// and answer is not used; warned says whether the finding is expected.
struct FailedCase {
  const char* name;
  runner::Output answer;
  bool missing;
  bool warned;
};

class FailedUnits : public Collect, public ::testing::WithParamInterface<FailedCase> {};

TEST_P(FailedUnits, Finding) {
  const FailedCase& c = GetParam();
  if (c.missing)
    fake_.missing("systemctl");
  else
    fake_.on({"systemctl", "--failed"}, c.answer);
  const diag::Report r = collect();
  // Checked in both directions, so a finding raised without failed units breaks the test as much
  // as one that is absent.
  EXPECT_EQ(finding(r, "systemd reports failed units") != nullptr, c.warned);
  // Without systemctl there is no finding, but the section must say why the list is empty.
  if (c.missing) {
    EXPECT_NE(sectionOf(r, "Services").find("failed units:\n(systemctl: exec: "), std::string::npos);
  }
}

// The "None" case prints a single empty line, which must not count as a failed unit.
INSTANTIATE_TEST_SUITE_P(Cases, FailedUnits,
                         ::testing::Values(FailedCase{"Some", runner::exited(0, "x.service loaded failed failed X\n"),
                                                      false, true},
                                           FailedCase{"None", runner::exited(0, "\n"), false, false},
                                           // the complaint of a systemctl without systemd is no list
                                           FailedCase{"NoSystemd",
                                                      runner::exited(1, "", "System has not been booted with systemd "
                                                                            "as init system (PID 1). Can't operate.\n"
                                                                            "Failed to connect to bus: Host is down\n"),
                                                      false, false},
                                           FailedCase{"Missing", {}, true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// Readings for "/" and for the install path, the text of meminfo, and the full lists of expected
// titles; an empty list means that no finding of that level may appear.
struct ResourceCase {
  const char* name;
  diag::DiskReading root, install;
  std::string meminfo;
  std::vector<std::string> errors, warnings;
};

class Resources : public Collect, public ::testing::WithParamInterface<ResourceCase> {};

TEST_P(Resources, Thresholds) {
  const ResourceCase& c = GetParam();
  disk_["/"] = c.root;
  disk_[src_.paths.installRoot] = c.install;
  // An empty text stands for a missing file, not for an empty one, so the fixture's copy is
  // removed.
  if (c.meminfo.empty())
    fs::remove(tmp_.at("meminfo"));
  else
    tmp_.put("meminfo", c.meminfo);
  diag::Report r{.Product = "pelmora"};
  // Called on its own so that the fixture's database error stays out of the lists compared below.
  checkResources(r, src_);
  EXPECT_EQ(titles(r, "ERROR"), c.errors);
  EXPECT_EQ(titles(r, "WARN"), c.warnings);
}

// 50% available, so the disk cases see no memory finding.
const std::string Mem50 = "MemTotal: 1000 kB\nMemAvailable: 500 kB\n";
// The cases sit on both sides of each limit: 89% is quiet, 90% warns, 96% still warns and 97% is
// an error, with 90% of inodes enough even when blocks are at 89%. For memory, 79 of 1000 kB is 7%
// and warns, 80 is 8% and does not. A missing MemAvailable counts as 0%, while without a total no
// share can be worked out and nothing is reported. A reading marked unreadable is ignored even at
// 99%.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resources,
    ::testing::Values(
        ResourceCase{"Fine", {89, 89, true}, {10, 10, true}, Mem50, {}, {}},
        ResourceCase{"Blocks96", {96, 1, true}, {10, 10, true}, Mem50, {}, {"the disk of / is filling up (96% blocks, 1% inodes)"}},
        ResourceCase{"Blocks97", {97, 1, true}, {10, 10, true}, Mem50, {"the disk of / is almost full (97% blocks, 1% inodes)"}, {}},
        ResourceCase{"Inodes90", {89, 90, true}, {10, 10, true}, Mem50, {}, {"the disk of / is filling up (89% blocks, 90% inodes)"}},
        ResourceCase{"Unreadable", {99, 99, false}, {10, 10, true}, Mem50, {}, {}},
        ResourceCase{"Memory7", {10, 10, true}, {10, 10, true}, "MemTotal: 1000 kB\nMemAvailable: 79 kB\n", {}, {"little memory available (7%)"}},
        ResourceCase{"Memory8", {10, 10, true}, {10, 10, true}, "MemTotal: 1000 kB\nMemAvailable: 80 kB\n", {}, {}},
        ResourceCase{"NoAvailableLine", {10, 10, true}, {10, 10, true}, "MemTotal: 1000 kB\n", {}, {"little memory available (0%)"}},
        ResourceCase{"NoTotal", {10, 10, true}, {10, 10, true}, "MemAvailable: 1 kB\n", {}, {}},
        ResourceCase{"NoMeminfo", {10, 10, true}, {10, 10, true}, "", {}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// Both paths are examined, also on one file system.
TEST_F(Collect, InstallPathNamedInFindings) {
  disk_[src_.paths.installRoot] = {99, 0, true};
  diag::Report r{.Product = "pelmora"};
  checkResources(r, src_);
  // "/" keeps the default reading of 10%, so the one finding must come from the install path.
  ASSERT_EQ(r.Findings.size(), 1u);
  EXPECT_EQ(r.Findings[0].Title, "the disk of " + src_.paths.installRoot + " is almost full (99% blocks, 0% inodes)");
}

TEST_F(Collect, UpdateLog) {
  // not wired yet: said so, no finding
  EXPECT_EQ(sectionOf(collect(), "Updates (last lines of update.log)"), "(update log not available yet)");
  // The path is now set but the file does not exist yet, which the section words differently from
  // a log that is not available.
  src_.paths.updateLog = tmp_.at("update.log").string();
  diag::Report r = collect();
  EXPECT_EQ(sectionOf(r, "Updates (last lines of update.log)"),
            "(no update recorded yet: the journal starts with the first update made by a version that writes it)");
  EXPECT_EQ(finding(r, "the last update failed"), nullptr);
  const std::string failed = "2025-03-10T04:51:07Z update 1.0.0 -> 1.1.0 FAILED duration=3s error=bad signature";
  // The failed update is followed by an empty line: the last line with text decides, not the last
  // line of the file.
  tmp_.put("update.log", "2025-03-09T04:51:07Z update 0.9.0 -> 1.0.0 ok duration=1m2s\n" + failed + "\n\n");
  r = collect();
  ASSERT_NE(finding(r, "the last update failed"), nullptr);
  EXPECT_EQ(finding(r, "the last update failed")->Detail, failed);
  // The same failure followed by a successful update no longer counts, since the finding is about
  // the latest update.
  tmp_.put("update.log", failed + "\n2025-03-11T04:51:07Z update 1.0.0 -> 1.1.0 ok duration=3s\n");
  EXPECT_EQ(finding(collect(), "the last update failed"), nullptr);
}

TEST_F(Collect, RootSSHStatus) {
  // The default rootStatus fails, and the report then leaves the line out without showing an error
  // in its place.
  EXPECT_EQ(sectionOf(collect(), "Pelmora").find("root ssh:"), std::string::npos);
  src_.rootStatus = [] {
    return Result<RootSSH>(RootSSH{.permitRootLogin = "yes", .passwordAuth = "yes", .passwordLoginEnabled = true,
                                   .keyCount = 2, .usedKeyCount = 1});
  };
  const diag::Report r = collect();
  const std::string body = sectionOf(r, "Pelmora");
  // The whole section is compared, so a new line in it must be added here. The binary appears
  // through ModeOf, as the files in the other sections do.
  EXPECT_EQ(body, "version: 9.9.9\nroot: " + src_.paths.installRoot + "\nbinary: " + diag::ModeOf(src_.paths.binary) +
                      "\nroot ssh: PermitRootLogin=yes PasswordAuthentication=yes, 2 authorized keys (1 seen in use)");
  ASSERT_NE(finding(r, "root can log in over SSH with a password"), nullptr);
  EXPECT_EQ(finding(r, "root can log in over SSH with a password")->Detail,
            "forbid it from the Server access page once a root SSH key works");
}

TEST_F(Collect, DatabaseUnreachable) {
  const diag::Report r = collect();
  // The error from opening the database appears word for word here and in the finding, and the
  // quotas are still reported after it because they do not come from the database.
  EXPECT_TRUE(sectionOf(r, "Pelmora data")
                  .starts_with("database: UNREACHABLE: dial tcp 127.0.0.1:3306: connection refused\ndisk quotas: "
                               "enforced=true mount=/home\n"));
  EXPECT_EQ(finding(r, "the pelmora database cannot be reached")->Detail, "dial tcp 127.0.0.1:3306: connection refused");
}

TEST_F(Collect, QuotasAndRestorePoints) {
  // A default Enforcement is not enforced and has no mount, hence the empty text after "mount=".
  src_.quotaStatus = [] { return quota::Enforcement{}; };
  diag::Report r = collect();
  EXPECT_NE(sectionOf(r, "Pelmora data").find("disk quotas: enforced=false mount=\n\nrestore points kept by the last update (to roll back by hand):\n(none)"),
            std::string::npos);
  EXPECT_EQ(finding(r, "disk quotas are not enforced")->Detail, "accounts are not limited to their package's disk size");
  // 1.10.0 is expected ahead of 1.9.0, which is how the names sort as text: "1" comes before "9".
  tmp_.put("bin/pelmora.bak-1.10.0", "x");
  tmp_.put("bin/pelmora.bak-1.9.0", "x");
  r = collect();
  EXPECT_TRUE(sectionOf(r, "Pelmora data")
                  .ends_with(":\n" + diag::ModeOf(tmp_.at("bin/pelmora.bak-1.10.0").string()) + "\n" +
                             diag::ModeOf(tmp_.at("bin/pelmora.bak-1.9.0").string())));
}

TEST_F(Collect, BrokerUmask) {
  // The test's own pid is given as the main process, so the report reads the real state of this
  // process and the umask set below shows up in it.
  unit("pelmora-broker", props("active", "running", "enabled", 0, "loaded", ::getpid()));
  unit("pelmora-admin-fpm", props("active", "running", "enabled", 0, "loaded", ::getpid()));
  // The umask belongs to the whole process, so the old value is put back straight after each
  // collection; otherwise files made by later steps would get other modes.
  const mode_t old = ::umask(0077);
  diag::Report r = collect();
  ::umask(old);
  const std::string pid = std::to_string(::getpid());
  const std::string body = sectionOf(r, "Processes");
  EXPECT_TRUE(body.starts_with("pelmora-broker pid " + pid + ": Umask=0077 NoNewPrivs=")) << body;
  EXPECT_NE(body.find("\npelmora-admin-fpm master pid " + pid + ": NoNewPrivs="), std::string::npos);
  // This unit keeps the general answer with MainPID=0, and without a process there is no line for
  // it.
  EXPECT_EQ(body.find("pelmora-user-fpm"), std::string::npos);
  ASSERT_NE(finding(r, "the broker runs with umask 0077"), nullptr);
  ::umask(0022);
  r = collect();
  ::umask(old);
  // 0022 is accepted, so the finding depends on the value and not merely on the broker running.
  EXPECT_EQ(finding(r, "the broker runs with umask 0022"), nullptr);
}

TEST_F(Collect, Permissions) {
  // Mode 0640 is enough for the "readable by other users" finding because of the group's read bit.
  // The second half of the test sets 0600 and the finding goes away.
  tmp_.put("root/config/pelmora.conf", "DB_PASS=x\n");
  const std::string conf = tmp_.at("root/config/pelmora.conf").string();
  ::chmod(conf.c_str(), 0640);
  tmp_.put("root/webapp/admin/public/index.php", "<?php");
  tmp_.put("root/webapp/user/public/index.php", "<?php");
  // A web file with mode 0600 is the one the pool accounts cannot read.
  tmp_.put("root/webapp/admin/secret.php", "<?php");
  ::chmod(tmp_.at("root/webapp/admin/secret.php").c_str(), 0600);
  // This session file has the same 0600 mode but is private on purpose: it must appear neither in
  // the unreadable count of 1 nor in the "web code: 3 files" total.
  tmp_.put("root/webapp/admin/storage/sessions/sess_1", "");
  ::chmod(tmp_.at("root/webapp/admin/storage/sessions/sess_1").c_str(), 0600);
  // An exit status of 1 from `test -r` means the account may not read the file. pelmora-admin gets
  // the fallback answer of 0 and so reads as true.
  fake_.on({"runuser", "-u", "pelmora-user"}, runner::exited(1));
  diag::Report r = collect();
  EXPECT_EQ(finding(r, conf + " is readable by other users")->Detail, diag::ModeOf(conf));
  EXPECT_EQ(finding(r, "1 web file(s) or folder(s) cannot be read by the accounts that serve them")->Detail,
            diag::ModeOf(tmp_.at("root/webapp/admin/secret.php").string()));
  const std::string userIndex = tmp_.at("root/webapp/user/public/index.php").string();
  EXPECT_EQ(finding(r, "pelmora-user cannot open " + userIndex)->Detail,
            "the user space shows a blank page or an access error; check owners and modes above");
  const std::string body = sectionOf(r, "Permissions");
  EXPECT_NE(body.find("\nweb code: 3 files\n"), std::string::npos) << body;
  EXPECT_NE(body.find("can each pool account open its entry point?\n"
                      "  pelmora-admin  webapp/admin/public/index.php: true\n"
                      "  pelmora-user   webapp/user/public/index.php: false\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(fake_.callsTo("runuser").size(), 2u);  // no index.php for api: not tested
  // The -- ends runuser's own options, so what follows is run as the command for that account.
  EXPECT_EQ(fake_.callsTo("runuser").at(0).argv,
            (std::vector<std::string>{"runuser", "-u", "pelmora-admin", "--", "test", "-r",
                                      tmp_.at("root/webapp/admin/public/index.php").string()}));

  // The configuration file's mode closes the section, also when it gives no finding, as the check
  // after the second collection shows.
  EXPECT_TRUE(body.ends_with("\n" + diag::ModeOf(conf)));

  ::chmod(conf.c_str(), 0600);
  ::chmod(tmp_.at("root/webapp/admin/secret.php").c_str(), 0644);
  // Collected again after both modes were repaired: the two findings about files are gone, while
  // the faked runuser answer still holds.
  r = collect();
  EXPECT_EQ(finding(r, conf + " is readable by other users"), nullptr);
  EXPECT_EQ(r.count("ERROR"), 2);  // the database and pelmora-user's entry point
  EXPECT_TRUE(sectionOf(r, "Permissions").ends_with("\n" + diag::ModeOf(conf)));
}

TEST_F(Collect, ConfigurationTests) {
  fake_.on({"nginx", "-t"}, runner::exited(1, "", "nginx: [emerg] unknown directive \"x\"\n"));
  // The version folder chooses the program: php/8.2 is tested with /usr/sbin/php-fpm8.2, once for
  // each pool's own file.
  tmp_.put("php/8.2/fpm-pelmora-admin/php-fpm.conf", "");
  tmp_.put("php/8.2/fpm-pelmora-api/php-fpm.conf", "");
  tmp_.put("php/8.2/fpm-pelmora-user/php-fpm.conf", "");
  tmp_.put("php/8.2/fpm/php-fpm.conf", "");  // the distribution's own pool: not ours
  const std::string d = src_.paths.phpEtc;
  fake_.on({"php-fpm8.2", "-t", "-y", d + "/8.2/fpm-pelmora-admin/php-fpm.conf"},
           runner::exited(0, "", "NOTICE: configuration file " + d + "/8.2/fpm-pelmora-admin/php-fpm.conf test is successful\n"));
  // The exit status 78 is the same as for the broken file below, so the text has to tell them
  // apart. When the log cannot be opened for lack of permission, the configuration was not really
  // judged, and the finding says it could not be tested.
  fake_.on({"php-fpm8.2", "-t", "-y", d + "/8.2/fpm-pelmora-api/php-fpm.conf"},
           runner::exited(78, "", "ERROR: failed to open error_log (/x): Permission denied (13)\nERROR: FPM initialization failed\n"));
  fake_.on({"php-fpm8.2", "-t", "-y", d + "/8.2/fpm-pelmora-user/php-fpm.conf"},
           runner::exited(78, "", "ERROR: unknown entry 'x'\n"));
  const diag::Report r = collect();
  // The detail joins what the program printed with its name and exit status.
  EXPECT_EQ(finding(r, "nginx configuration test fails")->Detail,
            "nginx: [emerg] unknown directive \"x\"\n(nginx: exit status 1)");
  // Here the detail is the line that stopped the test, without the general "initialization failed"
  // line or the exit status.
  EXPECT_EQ(finding(r, "PHP-FPM configuration could not be tested here: " + d + "/8.2/fpm-pelmora-api/php-fpm.conf")->Detail,
            "ERROR: failed to open error_log (/x): Permission denied (13)");
  EXPECT_EQ(finding(r, "PHP-FPM configuration test fails: " + d + "/8.2/fpm-pelmora-user/php-fpm.conf")->Detail,
            "ERROR: unknown entry 'x'\n(/usr/sbin/php-fpm8.2: exit status 78)");
  // Three calls for four files: the distribution's pool is left out. The fake finds the calls by
  // the bare program name although the full path was run.
  EXPECT_EQ(fake_.callsTo("php-fpm8.2").size(), 3u);
  EXPECT_EQ(fake_.callsTo("php-fpm8.2").at(0).argv.at(0), "/usr/sbin/php-fpm8.2");
  const std::string body = sectionOf(r, "Pelmora configuration tests");
  EXPECT_NE(body.find("\n\nphp-fpm8.2 -t -y " + d + "/8.2/fpm-pelmora-admin/php-fpm.conf:\nNOTICE: "), std::string::npos) << body;
  // Admin comes before api in the text, so the pools appear in name order.
  EXPECT_LT(body.find("fpm-pelmora-admin"), body.find("fpm-pelmora-api"));
}

TEST_F(Collect, PhpLogPermissionErrors) {
  // 11:00 on 13 March is 25 hours before the fixed clock, so it counts as older.
  const std::string yesterday = "[13-Mar-2025 11:00:00 UTC] PHP Warning: fopen(/x): Permission denied in a.php";
  // Two "Permission denied" lines and one read-only line make the 3 in the title; the "ok" line
  // does not match.
  tmp_.put("root/logs/admin-php-error.log", yesterday + "\n" + yesterday + "\n[13-Mar-2025 11:30:00 UTC] ok\n" +
                                                "[13-Mar-2025 11:59:00 UTC] mkdir(): Read-only file system\n");
  diag::Report r = collect();
  const diag::Finding* f = finding(r, "admin-php-error.log: 3 older \"Permission denied\" / read-only errors, none in the last hour");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Level, "INFO");
  EXPECT_EQ(f->Detail, "last: [13-Mar-2025 11:59:00 UTC] mkdir(): Read-only file system");

  // Ten minutes before the fixed clock, so within the last hour.
  const std::string recent = "[14-Mar-2025 11:50:00 UTC] PHP Warning: Permission denied";
  // Appended, so the three older errors are still in the file. The title must count 1 and not 4,
  // and the INFO finding about older errors must give way to the warning.
  std::ofstream(tmp_.at("root/logs/admin-php-error.log"), std::ios::app) << recent << "\n";
  r = collect();
  f = finding(r, "admin-php-error.log: 1 \"Permission denied\" / read-only errors in the last hour");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Level, "WARN");
  EXPECT_EQ(f->Detail, "last: " + recent);
  EXPECT_EQ(r.count("INFO"), 0);

  // a line without a time counts as recent
  tmp_.put("root/logs/api-php-error.log", "Permission denied somewhere\n");
  EXPECT_NE(finding(collect(), "api-php-error.log: 1 \"Permission denied\" / read-only errors in the last hour"), nullptr);
}

TEST_F(Collect, LogsSection) {
  tmp_.put("root/logs/gateway-auth.log", "a\nb\nc\n");
  tmp_.put("nginx-error.log", "oops\n");
  const std::string body = sectionOf(collect(), "Pelmora logs");
  const std::string logs = src_.paths.installRoot + "/logs/";
  // A log that does not exist keeps its heading and shows the open error, so the reader can tell a
  // missing file from an empty one.
  EXPECT_TRUE(body.starts_with("--- admin-php-error.log (last 40 lines)\n(open " + logs +
                               "admin-php-error.log: no such file or directory)\n\n"));
  // The file's own final newline and one empty line separate two logs.
  EXPECT_NE(body.find("--- gateway-auth.log (last 40 lines)\na\nb\nc\n\n--- share-auth.log"), std::string::npos);
  // The nginx log is the last one and is headed by its full path, not by its file name.
  EXPECT_TRUE(body.ends_with("\n\n--- " + src_.paths.nginxErrorLog + " (last 40 lines)\noops"));
}

TEST_F(Collect, JournalsAndOutOfMemory) {
  // The fixture's empty answer gives no finding in the other tests; one kernel line is enough to
  // raise it.
  fake_.on({"journalctl", "-k"}, runner::exited(0, "2025-03-13T01:02:03+0000 box kernel: Out of memory: Killed process 9\n"));
  const diag::Report r = collect();
  EXPECT_NE(finding(r, "the kernel killed processes for lack of memory in the last 7 days"), nullptr);
  // journalctl does the filtering itself through -g, where the bar means either of the two
  // wordings.
  EXPECT_EQ(fake_.callsTo(std::vector<std::string>{"journalctl", "-k"}).at(0).argv,
            (std::vector<std::string>{"journalctl", "-k", "--since", "7 days ago", "--no-pager", "-g",
                                      "Out of memory|oom-kill"}));
  EXPECT_TRUE(sectionOf(r, "Journals").ends_with("--- kernel: out-of-memory events (7 days)\n"
                                                  "2025-03-13T01:02:03+0000 box kernel: Out of memory: Killed process 9"));
}

TEST(PhpLogTime, Zones) {
  using std::chrono::sys_days;
  const auto at = sys_days(std::chrono::year(2025) / 3 / 14) + 9h + 26min + 53s;
  EXPECT_EQ(phpLogTime("[14-Mar-2025 09:26:53 UTC] PHP Warning"), at);
  // An unknown zone name does not reject the line; the time is read as if it were UTC.
  EXPECT_EQ(phpLogTime("[14-Mar-2025 09:26:53 XYZ] other zone"), at);  // zero offset
  EXPECT_FALSE(phpLogTime("PHP Warning: no bracket at all, long enough"));
  EXPECT_FALSE(phpLogTime("[14-Mar-2025 09:26:53 UTC"));  // 25 bytes
  EXPECT_FALSE(phpLogTime("[14-Foo-2025 09:26:53 UTC] bad month"));
  // April has 30 days, so the date is rejected and not carried over to 1 May.
  EXPECT_FALSE(phpLogTime("[31-Apr-2025 09:26:53 UTC] no such day"));
  // The stamp has a fixed width, and a one-digit hour shifts everything after it.
  EXPECT_FALSE(phpLogTime("[14-Mar-2025 9:26:53 UTC] short hour"));

  // the server's own zone, in winter and in summer time
  const char* old = ::getenv("TZ");
  // Copied before the change, because setenv may invalidate the text getenv returned. The pointer
  // is used afterwards only to tell unset from set.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  // CET is one hour ahead of UTC, so 10:26:53 there is the same moment as 09:26:53 UTC above.
  EXPECT_EQ(phpLogTime("[14-Mar-2025 10:26:53 CET] winter"), at);
  // The expected time keeps 11:26:53 without an offset, the same treatment as the unknown zone XYZ
  // above.
  EXPECT_EQ(phpLogTime("[14-Jul-2025 11:26:53 CEST] summer, cut to CES: another zone"),
            sys_days(std::chrono::year(2025) / 7 / 14) + 11h + 26min + 53s);
  // A zone named in the line takes precedence over the server's own.
  EXPECT_EQ(phpLogTime("[14-Mar-2025 09:26:53 UTC] still UTC"), at);
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(DebugResult, FindingsNullWhenNone) {
  // With no findings the item holds null, not an empty list, and readers of the JSON have to
  // accept both forms.
  const Report empty = DebugResult(diag::Report{.Product = "pelmora"}, "text");
  EXPECT_EQ(json::Compact(empty.items.at(0)), R"({"errors":0,"findings":null,"report":"text","warnings":0})");
  EXPECT_EQ(empty.text, "text");
  diag::Report r{.Product = "pelmora"};
  // INFO appears among the findings but in neither count: three findings give one error and one
  // warning. A finding without detail has no "detail" key.
  r.add("INFO", "i");
  // The secret runs up to the next space, so "YES)" is replaced together with its bracket; that is
  // why the expected text has no closing one.
  r.add("ERROR", "db", "Error 1045: Access denied for user 'pelmora' (using password: YES) password=hunter2");
  r.add("WARN", "w");
  EXPECT_EQ(json::Compact(DebugResult(r, "t").items.at(0)),
            R"({"errors":1,"findings":[{"level":"INFO","title":"i"},{"level":"ERROR","title":"db","detail":)"
            R"("Error 1045: Access denied for user 'pelmora' (using password: [REDACTED] password=[REDACTED]"},)"
            R"({"level":"WARN","title":"w"}],"report":"t","warnings":1})");
}

TEST_F(Collect, LinesAreChecked) {
  // 4 and 501 lie just outside the range, and 5 and 500 below are its accepted ends.
  for (int64_t bad : {4, 501, -1}) {
    auto r = DebugReport({.lines = bad}, src_);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().app());
    EXPECT_EQ(r.error().app()->key, "invalid_lines");
    EXPECT_EQ(r.error().app()->code, "validation_error");
    EXPECT_EQ(r.error().app()->msg, "--lines must be between 5 and 500");
  }
  // The check comes before any program runs, so a bad value costs no time.
  EXPECT_TRUE(fake_.calls().empty());  // nothing collected
  for (int64_t good : {5, 500}) {
    auto r = DebugReport({.lines = good}, src_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->text.ends_with("\n== end of report ==\n"));
  }
  // Element 6 is the value after -n in the journalctl call. The loop collected twice, first with 5
  // and then with 500, so back() picks the second run.
  EXPECT_EQ(fake_.callsTo(std::vector<std::string>{"journalctl", "-u", "nginx"}).back().argv.at(6), "500");
}

// The masked text hides the host, the addresses and e-mails the tools print;
// the raw one keeps them; secrets go from both.
TEST_F(Collect, MaskedAndRawText) {
  fake_.on({"ss", "-tlnH"}, runner::exited(0, "LISTEN 0 128 10.0.0.5:22 0.0.0.0:*\nLISTEN 0 128 10.0.0.5:443\n"));
  tmp_.put("root/logs/autologin.log", "ticket for ops@corp.example by box-7.example.net token=abc123\n");
  // Default options: identifiers masked, 40 lines, no file written.
  auto masked = DebugReport({}, src_);
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->text.find("10.0.0.5"), std::string::npos);
  EXPECT_NE(masked->text.find("LISTEN 0 128 IP#1:22 0.0.0.0:*\nLISTEN 0 128 IP#1:443"), std::string::npos);
  EXPECT_NE(masked->text.find("ticket for EMAIL#1 by HOST#1 token=[REDACTED]"), std::string::npos);
  auto raw = DebugReport({.raw = true}, src_);
  ASSERT_TRUE(raw);
  // The token is removed here too: --raw turns off the masking of identifiers, not the removal of
  // secrets.
  EXPECT_NE(raw->text.find("ticket for ops@corp.example by box-7.example.net token=[REDACTED]"), std::string::npos);
  EXPECT_NE(raw->text.find("privacy: secrets removed; identifiers NOT masked (--raw)\n"), std::string::npos);
}

class ReportFile : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) { return tmp_.at(rel).string(); }
  support::Scratch tmp_;
};

TEST_F(ReportFile, NewFileIsPrivate) {
  ASSERT_TRUE(writeReportFile(path("r.txt"), "report\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path("r.txt").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(tmp_.read("r.txt"), "report\n");
}

TEST_F(ReportFile, ExistingFileRewrittenModeKept) {
  // The old text is much longer than the new one: without truncation, 9994 of the 10000 bytes
  // would remain after "short\n".
  tmp_.put("r.txt", std::string(10000, 'o'));
  ::chmod(path("r.txt").c_str(), 0644);
  ASSERT_TRUE(writeReportFile(path("r.txt"), "short\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path("r.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(tmp_.read("r.txt"), "short\n");
}

TEST_F(ReportFile, LinkToARegularFileIsFollowed) {
  tmp_.put("target", "old");
  fs::create_symlink(path("target"), path("link"));
  // The link must still be a link afterwards, so the text has to be written through it and not put
  // in its place by a rename.
  ASSERT_TRUE(writeReportFile(path("link"), "new"));
  EXPECT_EQ(tmp_.read("target"), "new");
  EXPECT_TRUE(fs::is_symlink(path("link")));
}

TEST_F(ReportFile, FifoWithoutReaderRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // An ordinary open for writing waits until a FIFO has a reader. The time limit and the error
  // text below both rest on a non-blocking open, which fails at once instead.
  const auto start = std::chrono::steady_clock::now();
  auto w = writeReportFile(path("fifo"), "report");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "open " + path("fifo") + ": no such device or address");
}

// A reader waiting on the FIFO lets the open succeed; the type check still
// refuses, and the reader sees the end at once with nothing written.
TEST_F(ReportFile, FifoWithReaderRefusedNothingWritten) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Opening the reading end with O_NONBLOCK does not wait for a writer, so one thread can hold the
  // reader and then call the function.
  const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto w = writeReportFile(path("fifo"), "report");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "refusing to write " + path("fifo") + ": not a regular file");
  char buf[16];
  // 0 means the end of the stream: the writer has closed and left nothing behind. Text in the pipe
  // would give a positive count, and a writer still open would give -1.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0);
  ::close(reader);
}

TEST_F(ReportFile, DeviceRefused) {
  // /dev/null would accept both the open and the write, so the refusal has to come from the check
  // of the file type.
  auto w = writeReportFile("/dev/null", "report");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "refusing to write /dev/null: not a regular file");
  // Missing parent folders are not created; the open error is passed on with the path.
  w = writeReportFile(path("no/such/dir/r.txt"), "report");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "open " + path("no/such/dir/r.txt") + ": no such file or directory");
}

TEST_F(Collect, FileFailureFailsTheCommand) {
  // The plain error from writeReportFile comes back as an application error with a code and key,
  // its message unchanged.
  auto r = DebugReport({.file = "/dev/null"}, src_);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->code, "system_error");
  EXPECT_EQ(r.error().app()->key, "report_write_failed");
  EXPECT_EQ(r.error().app()->msg, "refusing to write /dev/null: not a regular file");
  auto ok = DebugReport({.file = tmp_.at("out.txt").string()}, src_);
  ASSERT_TRUE(ok);
  // The file and the returned text must match byte for byte, so writing to a file does not change
  // what the caller gets.
  EXPECT_EQ(tmp_.read("out.txt"), ok->text);
}

}  // namespace
}  // namespace pelmora::debugreport
