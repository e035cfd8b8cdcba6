// `debug report` as an operator runs it on this machine: the built binary,
// the installed database, the host's own tools (no systemd here), and, in a
// mount namespace of the test's own, stand-ins for systemctl and journalctl
// with a platform tree holding the faults the report must find.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/e2e.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::runPelmora;

class DebugReportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_ROOT();
    PELMORA_REQUIRE_INSTALLED_SYSTEM(db_);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp failed or skipped, and then the handle may never have
    // been opened.
    if (db_.valid()) db_.close();
  }
  static nlohmann::json item(const support::ProcessResult& r) {
    // Output that is not JSON does not throw here; the callers check is_object() and print the raw
    // text.
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    return support::item(doc, "debug");
  }
  // Collects into a set, so two findings of one level with the same title count once. The totals
  // checked in WholeRunOnThisMachine therefore rely on distinct titles.
  static std::set<std::string> titles(const nlohmann::json& it, const std::string& level) {
    std::set<std::string> out;
    if (!it["findings"].is_array()) return out;
    for (const auto& f : it["findings"])
      if (f["level"] == level) out.insert(f["title"].get<std::string>());
    return out;
  }

  db::Handle db_;
  support::Scratch scratch_{"pelmora-debug"};
  // Initialised from scratch_, so it has to stay declared below it.
  fs::path dir_ = scratch_.root();
};

TEST_F(DebugReportE2E, WholeRunOnThisMachine) {
  const auto text = runPelmora({"debug", "report"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Tarnvale diagnostic report (format 1)\nproduct: pelmora "));
  EXPECT_NE(text.out.find("\nprivacy: secrets removed; domains, users, e-mails and IP addresses replaced by aliases "
                          "(DOMAIN#1, IP#2...)\n\n== Findings ==\n"),
            std::string::npos);
  EXPECT_TRUE(text.out.ends_with("\n== end of report ==\n\n"));  // the report, then the line break of text mode
  // Without systemd these tools exist but fail. The report has to note their exit status in place
  // and still finish with status 0.
  for (const char* mark : {"(systemctl: exit status 1)", "(timedatectl: exit status 1)", "(journalctl: exit status 1)",
                           "\ndatabase: reachable, schema "})
    EXPECT_NE(text.out.find(mark), std::string::npos) << mark;

  // Five is accepted here, while FlagsAreChecked expects four to be refused.
  const auto json = runPelmora({"debug", "report", "--output=json", "--raw", "--lines", "5"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json it = item(json);
  ASSERT_TRUE(it.is_object()) << json.out.substr(0, 400);
  EXPECT_TRUE(it["report"].get<std::string>().ends_with("\n== end of report ==\n"));
  EXPECT_NE(it["report"].get<std::string>().find("identifiers NOT masked (--raw)"), std::string::npos);
  // quotas are off on these machines: at least that warning
  EXPECT_TRUE(titles(it, "WARN").contains("disk quotas are not enforced"));
  // The counters in the reply must agree with the findings listed beside them.
  EXPECT_EQ(it["warnings"].get<int>(), static_cast<int>(titles(it, "WARN").size()));
  EXPECT_EQ(it["errors"].get<int>(), static_cast<int>(titles(it, "ERROR").size()));
}

TEST_F(DebugReportE2E, FlagsAreChecked) {
  for (const char* bad : {"4", "501"}) {
    const auto r = runPelmora({"debug", "report", "--output=json", "--lines", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(support::keyOf(nlohmann::json::parse(r.out, nullptr, false)), "invalid_lines") << r.out;
  }
  const std::string fifo = (dir_ / "fifo").string();
  // Opening a FIFO for writing blocks until somebody reads from it, and nobody does here. A
  // program that simply opened the target would hang, hence the time limit below.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Neither target is a regular file, and both must be refused with the same key.
  for (const std::string& target : {fifo, std::string("/dev/null")}) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = runPelmora({"debug", "report", "--output=json", "--file", target});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(support::keyOf(nlohmann::json::parse(r.out, nullptr, false)), "report_write_failed") << r.out;
  }
  const std::string kept = (dir_ / "kept.txt").string();
  support::spit(kept, "old");
  ::chmod(kept.c_str(), 0644);
  const auto r = runPelmora({"debug", "report", "--file", kept});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The file holds the bare report, while standard output has the same text and the extra line
  // break of text mode.
  EXPECT_EQ(support::slurp(kept) + "\n", r.out);
}

TEST_F(DebugReportE2E, NoNetworkNoDatabase) {
  PELMORA_REQUIRE_TOOL("unshare");
  const auto r = support::runProcess("unshare", {"-n", "--", PELMORA_BIN, "debug", "report"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\ndatabase: UNREACHABLE: "), std::string::npos);
  EXPECT_NE(r.out.find("\n[ERROR] the pelmora database cannot be reached\n"), std::string::npos);
}

// The faults of a platform tree and of the services, each found: the tree is
// a tmpfs over the install root in a mount namespace of the run's own.
TEST_F(DebugReportE2E, StandInsFindTheFaults) {
  PELMORA_REQUIRE_TOOL("unshare");
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  // props fills in ActiveState, SubState, NRestarts and UnitFileState in that order, so `props
  // active running 3 enabled` is a running unit that was restarted three times. Units without a
  // case are reported as not found, --failed lists nothing, and other calls exit with 1.
  support::spit(bin / "systemctl", R"(#!/bin/sh
props() { printf 'LoadState=loaded\nActiveState=%s\nSubState=%s\nResult=success\nNRestarts=%s\nMainPID=0\nActiveEnterTimestamp=\nUnitFileState=%s\n' "$@"; }
if [ "$1" = show ]; then
  case "$2" in
    pelmora-gateway) props inactive dead 0 enabled ;;
    smbd) props inactive dead 0 enabled ;;
    cron) props inactive dead 0 disabled ;;
    nginx) props active running 3 enabled ;;
    mariadb) props active running 2 enabled ;;
    *) printf 'LoadState=not-found\n' ;;
  esac
  exit 0
fi
[ "$1" = --failed ] && exit 0
exit 1
)");
  // Only the kernel log (-k) has an entry, the out-of-memory kill that one of the expected
  // warnings is about.
  support::spit(bin / "journalctl", R"(#!/bin/sh
if [ "$1" = -k ]; then
  echo '2025-03-13T01:02:03+0000 host kernel: Out of memory: Killed process 42 (php-fpm8.2)'
  exit 0
fi
echo '-- No entries --'
)");
  fs::permissions(bin / "systemctl", fs::perms(0755));
  fs::permissions(bin / "journalctl", fs::perms(0755));
  const std::string conf = support::slurp("/tarnvale/pelmora/config/pelmora.conf");
  // Copied out beforehand, because the tmpfs in the script hides the installed tree.
  support::spit(dir_ / "pelmora.conf", conf);
  // Minutes ago in the PHP log's own form.
  const std::time_t ago = std::time(nullptr) - 600;
  std::tm tm{};
  ::gmtime_r(&ago, &tm);
  char stamp[64];
  // Gives a stamp such as [13-Mar-2025 01:02:03 UTC]. Ten minutes ago lies within the last hour,
  // the period the expected warning names.
  std::strftime(stamp, sizeof stamp, "[%d-%b-%Y %H:%M:%S UTC]", &tm);
  support::spit(dir_ / "php.log", std::string(stamp) + " PHP Warning: fopen(x): Permission denied in y.php\n");
  // $1 is the scratch folder and $2 the binary, which must lie outside the install root that the
  // tmpfs covers. Both hidden.php and the session file have mode 0600, yet the expected finding
  // counts one file, so sessions must be left out. PATH changes only on the last line, so the
  // commands before it are the real tools.
  const std::string script = R"(set -e
mount -t tmpfs -o mode=0755 tmpfs /tarnvale/pelmora
mkdir -p /tarnvale/pelmora/config /tarnvale/pelmora/logs /tarnvale/pelmora/webapp/admin/public /tarnvale/pelmora/webapp/admin/sessions
cp "$1/pelmora.conf" /tarnvale/pelmora/config/pelmora.conf
chmod 0640 /tarnvale/pelmora/config/pelmora.conf
cp "$1/php.log" /tarnvale/pelmora/logs/admin-php-error.log
echo '<?php' > /tarnvale/pelmora/webapp/admin/public/index.php
echo '<?php' > /tarnvale/pelmora/webapp/admin/hidden.php
chmod 0600 /tarnvale/pelmora/webapp/admin/hidden.php
echo s > /tarnvale/pelmora/webapp/admin/sessions/sess_1
chmod 0600 /tarnvale/pelmora/webapp/admin/sessions/sess_1
PATH="$1/bin:$PATH" exec "$2" debug report --output=json --raw
)";
  // Private propagation keeps the tmpfs out of the machine's own mount table, and it disappears
  // with the process. The "sh" after the script becomes $0, which makes the scratch folder $1.
  const auto r = support::runProcess(
      "unshare", {"-m", "--propagation", "private", "--", "sh", "-c", script, "sh", dir_.string(), PELMORA_BIN});
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 400);
  const nlohmann::json it = item(r);
  ASSERT_TRUE(it.is_object()) << r.out.substr(0, 400);
  const auto errors = titles(it, "ERROR"), warnings = titles(it, "WARN");
  for (const std::string& e : {std::string("pelmora-gateway is inactive (dead)"),
                               std::string("/tarnvale/pelmora/config/pelmora.conf is readable by other users"),
                               std::string("1 web file(s) or folder(s) cannot be read by the accounts that serve them")})
    EXPECT_TRUE(errors.contains(e)) << e << "\n" << it["findings"].dump(2);
  // smbd is as dead as the gateway above but counts only as a warning.
  for (const std::string& w :
       {std::string("smbd is inactive (dead)"), std::string("nginx restarted 3 times"),
        std::string("the kernel killed processes for lack of memory in the last 7 days"),
        std::string("admin-php-error.log: 1 \"Permission denied\" / read-only errors in the last hour")})
    EXPECT_TRUE(warnings.contains(w)) << w << "\n" << it["findings"].dump(2);
  for (const auto& f : it["findings"]) {
    EXPECT_EQ(f["title"].get<std::string>().find("cron"), std::string::npos);  // disabled: nothing
    EXPECT_EQ(f["title"].get<std::string>().find("mariadb"), std::string::npos);  // 2 restarts: nothing
  }
  const std::string report = it["report"].get<std::string>();
  EXPECT_NE(report.find("\nnginx                     active/running   success  3         \n"), std::string::npos);
  EXPECT_EQ(report.find("clamav-daemon"), std::string::npos);
  EXPECT_NE(report.find("\n        0600 root:root /tarnvale/pelmora/webapp/admin/hidden.php\n"), std::string::npos);
}

}  // namespace
}  // namespace pelmora
