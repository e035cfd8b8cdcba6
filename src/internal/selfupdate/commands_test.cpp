// The update commands around a scripted updater: the log line, the log
// file, the restart, and what each outcome leaves (no database here: the
// notifications have their own test).
#include "internal/selfupdate/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/secret/secret.h"
#include "internal/selfupdate/updater.h"
#include "support/fakes/fake_runner.h"
#include "support/gateway/files_tmp.h"
#include "support/release_files.h"

namespace pelmora::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison and not as an error here.
std::string slurpFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// sys_days counts in UTC, so the expected text 04:51:07Z does not depend on the time zone of the
// machine.
const auto kAt = std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + 4h + 51min + 7s;

TEST(UpdateLog, Lines) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::optional<std::string> error;
    std::string want;
  };
  // Durations are rounded to the nearest second: 82.6 s becomes 83 s, written 1m23s, and 0.4 s
  // becomes 0s. Between hours and seconds a zero minute is kept, as in 1h0m5s. In the error each
  // run of line breaks, tabs and spaces shrinks to one space, which keeps an attempt on one line,
  // while the non-ASCII dash passes unchanged.
  const std::vector<Case> cases = {
      {82600ms, std::nullopt, "2025-03-10T04:51:07Z update 0.3.24 -> 0.3.25 ok duration=1m23s\n"},
      {45200ms, std::nullopt, "2025-03-10T04:51:07Z update 0.3.24 -> 0.3.25 ok duration=45s\n"},
      {400ms, std::nullopt, "2025-03-10T04:51:07Z update 0.3.24 -> 0.3.25 ok duration=0s\n"},
      {3605s, std::nullopt, "2025-03-10T04:51:07Z update 0.3.24 -> 0.3.25 ok duration=1h0m5s\n"},
      {2s, std::string("checksum mismatch:\n  expected a,\r\n\tgot b \u2014 refusing"),
       "2025-03-10T04:51:07Z update 0.3.24 -> 0.3.25 FAILED duration=2s error=checksum mismatch: expected a, got b "
       "\u2014 refusing\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(updateLogLine(kAt, "0.3.24", "0.3.25", c.elapsed, c.error), c.want);
}

TEST(UpdateLog, AppendsToA0640FileAndDropsTheLineWhenItCannot) {
  support::FilesTmp tmp;
  const fs::path log = tmp.at("update.log");
  // Two calls on one path: the first creates the file and the second has to add to it, so both
  // lines are expected in call order.
  recordUpdate(log, kAt, "0.3.23", "0.3.24", 1s, std::nullopt);
  recordUpdate(log, kAt, "0.3.24", "0.3.25", 1s, std::string("boom"));
  EXPECT_EQ(slurpFile(log),
            "2025-03-10T04:51:07Z update 0.3.23 -> 0.3.24 ok duration=1s\n"
            "2025-03-10T04:51:07Z update 0.3.24 -> 0.3.25 FAILED duration=1s error=boom\n");
  // The mask 07777 drops the file type but keeps the set-id and sticky bits, so the comparison
  // demands exactly 0640.
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  recordUpdate(tmp.at("missing/update.log"), kAt, "a", "b", 1s, std::nullopt);  // no crash, no file
  EXPECT_FALSE(fs::exists(tmp.at("missing")));
}

// The restart is handed to systemd as a timer, so it does not hang on the process that asked for
// it. The unit name is fixed, and --collect unloads the unit even after a failure, which leaves
// the name free for the next update.
TEST(UpdateRestart, OneTransientUnitCollectedAfterwards) {
  runner::FakeRunner r;
  r.on({"systemd-run"}, runner::exited(1, "", "System has not been booted with systemd"));
  restartServices(r);  // its failure is ignored
  ASSERT_EQ(r.calls().size(), 1u);
  // The order matters as well: systemd-run takes its own options first and treats the rest, from
  // systemctl on, as the command to start.
  EXPECT_EQ(r.calls()[0].argv,
            (std::vector<std::string>{"systemd-run", "--on-active=5s", "--unit=pelmora-post-update", "--collect",
                                      "systemctl", "restart", "pelmora-gateway", "pelmora-admin-fpm",
                                      "pelmora-user-fpm", "pelmora-api-fpm", "pelmora-broker"}));
}

// The commands over an updater whose service is a map of URLs.
class UpdateCommands : public testing::Test {
 protected:
  // Lays out a small installation under the temporary folder and points each path of the updater
  // into it, so that a real installation run replaces only the test's files.
  void SetUp() override {
    tmp_.put("bin/pelmora", "running");
    fs::create_directories(tmp_.at("root/webapp"));
    fs::create_directories(tmp_.at("tmp"));
    u_ = selfupdate::New("pelmora", "https://rel.test");
    u_.BinaryPath = tmp_.at("bin/pelmora").string();
    u_.WebappPath = tmp_.at("root/webapp").string();
    u_.DataPath = tmp_.at("root/data").string();
    u_.LockPath = tmp_.at("root/update.lock").string();
    u_.RunningPath = u_.BinaryPath;
    u_.TempDir = tmp_.at("tmp");
    // Has to be the key offer() signs with, or the offered release would not verify.
    u_.PublicKeys = {key_.publicKey()};
    u_.run = &migrate_;
    // The migration of the new binary is scripted to succeed. It has a runner of its own, so that
    // systemd_ records nothing but the restart.
    migrate_.on({u_.BinaryPath, "db", "migrate"}, runner::exited(0));
    // unreachable_ is looked at first and gives an error with no status at all, while an unknown
    // URL gives a normal answer with status 404. Both files_ and the flag are read on each call,
    // so tests change them between commands.
    u_.fetch = [this](const std::string& url, std::chrono::milliseconds, std::size_t) -> Result<selfupdate::Fetched> {
      if (unreachable_) return fail("request failed: Could not connect to server");
      auto it = files_.find(url);
      if (it == files_.end()) return selfupdate::Fetched{.status = 404};
      return selfupdate::Fetched{.status = 200, .body = it->second};
    };
    offer("0.3.25");
  }
  // Publishes a complete release: the description, the zip, its digest and the signature. The
  // signature covers the product word, the version and the digest, so these entries belong
  // together and are replaced as a set. A test breaks one of them afterwards to provoke a failure.
  void offer(const std::string& version) {
    const std::string zip = support::ReleaseZip().file("pelmora", "new", 0755).file("webapp/i.php", "i").bytes();
    const std::string digest = secret::Hash(zip);
    files_[u_.LatestURL] =
        R"({"success":true,"results":{"version":")" + version +
        R"(","date":"2026-12-01","file":"https://rel.test/z.zip","hash":"https://rel.test/z.sha256",)"
        R"("changes":{"added":["x"]}}})";
    files_["https://rel.test/z.zip"] = zip;
    files_["https://rel.test/z.sha256"] = digest + "\n";
    files_["https://rel.test/z.zip.sig"] = key_.signatureFile("pelmora", version, digest);
  }
  // The opener always fails, so these tests also show that a notification that cannot be stored
  // does not change a command's result.
  ApplyEnv env() {
    return {.open = [] { return Result<db::Handle>(fail("no database here")); },
            .run = &systemd_,
            .logPath = tmp_.at("update.log").string()};
  }
  std::string log() { return slurpFile(tmp_.at("update.log")); }

  support::FilesTmp tmp_;
  support::SigningKey key_;
  // migrate_ is reached through the pointer in u_, systemd_ through env(); both have to outlive
  // the commands that use them.
  runner::FakeRunner migrate_, systemd_;
  std::map<std::string, std::string> files_;
  bool unreachable_ = false;
  selfupdate::Updater u_;
};

TEST_F(UpdateCommands, CheckComparesWithTheRunningVersion) {
  auto noDB = [] { return Result<db::Handle>(fail("no database here")); };
  auto r = CheckReport(u_, "0.3.24", noDB);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "current: 0.3.24, latest: 0.3.25, update available: true");
  // The fields are compared as compact JSON, where the keys appear in alphabetical order.
  EXPECT_EQ(json::CompactItem(r->items[0].as<json::Fields>()),
            R"({"available":true,"changes":{"added":["x"]},"current_version":"0.3.24","date":"2026-12-01",)"
            R"("latest_version":"0.3.25"})");
  // An equal version is a successful check with available false; ApplyReport turns the same
  // situation into an error.
  offer("0.3.24");
  r = CheckReport(u_, "0.3.24", noDB);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "current: 0.3.24, latest: 0.3.24, update available: false");
  // A reply without date, file or hash is enough for a check, and a null "changes" is passed on as
  // null, not left out.
  files_[u_.LatestURL] = R"({"success":true,"results":{"version":"0.3.25","changes":null}})";
  r = CheckReport(u_, "0.3.24", noDB);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->items[0].as<json::Fields>().find("changes")->is<std::nullptr_t>());

  unreachable_ = true;
  r = CheckReport(u_, "0.3.24", noDB);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->code, "system_error");
  EXPECT_EQ(r.error().app()->key, "update_check_failed");
  // The message names the URL and keeps the client's own error at its end, so an operator sees
  // which service failed and why.
  EXPECT_EQ(r.error().message(), "could not reach " + u_.LatestURL + ": request failed: Could not connect to server");
}

TEST_F(UpdateCommands, ApplyLogsThenRestarts) {
  auto r = ApplyReport(u_, "0.3.24", env());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "updated from 0.3.24 to 0.3.25");
  EXPECT_EQ(json::CompactItem(r->items[0].as<json::Fields>()),
            R"({"installed_version":"0.3.25","previous_version":"0.3.24"})");
  // The search begins after the timestamp, because env() leaves the clock at its default. The 0s
  // holds as long as the attempt rounds down to zero seconds.
  EXPECT_NE(log().find(" update 0.3.24 -> 0.3.25 ok duration=0s\n"), std::string::npos) << log();
  ASSERT_EQ(systemd_.calls().size(), 1u);
  EXPECT_EQ(systemd_.calls()[0].argv[0], "systemd-run");
}

TEST_F(UpdateCommands, ALogThatCannotBeWrittenStopsNothing) {
  ApplyEnv e = env();
  // The parent folder does not exist and is not created, so the line is lost, yet the update and
  // the restart still go through.
  e.logPath = tmp_.at("no-such-folder/update.log").string();
  auto r = ApplyReport(u_, "0.3.24", e);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(systemd_.calls().size(), 1u);
}

TEST_F(UpdateCommands, RefusalsAndFailures) {
  // nothing newer: no attempt, no line
  auto r = ApplyReport(u_, "0.3.25", env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().app()->key, "already_up_to_date");
  EXPECT_EQ(r.error().app()->code, "validation_error");
  EXPECT_EQ(r.error().message(), "already on version 0.3.25");
  // The versions are compared before an attempt begins, so a refusal does not even create the log.
  EXPECT_FALSE(fs::exists(tmp_.at("update.log")));

  // a failed installation: one FAILED line, no restart
  files_["https://rel.test/z.sha256"] = "0000\n";
  // The zip is intact but its published digest now reads 0000, so the attempt stops at the
  // checksum. The line feed after the digest is trimmed, as the expected message shows.
  r = ApplyReport(u_, "0.3.24", env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().app()->code, "system_error");
  EXPECT_EQ(r.error().app()->key, "update_apply_failed");
  EXPECT_TRUE(r.error().message().starts_with("checksum mismatch: expected 0000, got ")) << r.error().message();
  const std::string line = log();
  // The refusal above wrote nothing, so this failure accounts for the only line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_NE(line.find(" update 0.3.24 -> 0.3.25 FAILED duration=0s error=checksum mismatch: expected 0000"),
            std::string::npos)
      << line;
  EXPECT_TRUE(systemd_.calls().empty());

  // The latest version is fetched before anything else, so the command ends with the check's key
  // and not with update_apply_failed.
  unreachable_ = true;
  r = ApplyReport(u_, "0.3.24", env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().app()->key, "update_check_failed");
}

TEST(UpdateSettings, TheInstallationsServiceAndKeys) {
  support::SigningKey key;
  selfupdate::Updater u = newUpdater({.URL = "https://mirror.test", .PublicKeys = key.publicKeyBase64()});
  EXPECT_EQ(u.LatestURL, "https://mirror.test/api/release/pelmora/latest");
  // The setting holds the key in base64, while the updater keeps the decoded bytes.
  EXPECT_EQ(u.PublicKeys, std::vector<std::string>{key.publicKey()});
  // Only its presence is tested, since calling the default step would make a real database dump.
  EXPECT_TRUE(u.PreUpdate);
  EXPECT_TRUE(u.fetch);
  // Empty settings fall back to the built-in address and key.
  u = newUpdater({});
  EXPECT_EQ(u.LatestURL, std::string(DefaultReleaseURL) + "/api/release/pelmora/latest");
  EXPECT_EQ(u.PublicKeys.size(), 1u) << "the built-in key decodes";
}

}  // namespace
}  // namespace pelmora::update
