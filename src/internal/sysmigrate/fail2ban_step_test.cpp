/*
 * Runs fail2banMigrate on a folder tree of the tests' own and checks the files, modes and commands
 * it leaves behind. The fixture builds the folders that HostLayout points to, writes the same
 * small site for each panel, and has a fake runner answer commands with success unless a test says
 * otherwise. Covered are a first run, a repeat that must change nothing, and the ways the step
 * ends early or takes its edits back. Snapshots of the whole tree and the recorded command list
 * make an extra write or reload show up as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/file.h"
#include "internal/fail2ban/config.h"
#include "internal/sysmigrate/host_steps.h"
#include "support/fakes/fake_runner.h"
#include "support/scratch.h"

namespace pelmora::sysmigrate {
namespace {

namespace fs = std::filesystem;
using BanCalls = std::vector<std::vector<std::string>>;

// The unedited site of each panel, and the text a refused nginx check has to bring back.
const std::string banSite =
    "server {\n"
    "    listen 2031 ssl;\n"
    "    access_log /var/log/nginx/pelmora.log;\n"
    "    location ~ \\.php$ {\n"
    "        fastcgi_index index.php;\n"
    "    }\n"
    "}\n";

// The first three are the panels' own logs, without which the step stops; the last two are
// attempted but their failure is ignored.
const char* const banLogs[] = {"admin-failed.log", "user-failed.log", "api-failed.log", "gateway-auth.log",
                               "share-auth.log"};

class Fail2banStep : public ::testing::Test {
 protected:
  void SetUp() override {
    l_.sitesDir = dir_ / "sites";
    l_.nginxDir = dir_ / "nginx";
    l_.configDir = dir_ / "config";
    l_.logsDir = dir_ / "logs";
    l_.fail2banDir = dir_ / "fail2ban";
    l_.nginx = "sh";  // any program on PATH: the checks go to the fake runner
    // Reads the member at each call, so a test can add an address between two runs.
    l_.serverAddresses = [this] { return addresses_; };
    for (auto d : {l_.sitesDir, l_.nginxDir / "conf.d", l_.configDir, l_.logsDir, l_.fail2banDir / "filter.d",
                   l_.fail2banDir / "action.d", l_.fail2banDir / "jail.d"})
      fs::create_directories(d);
    // The mode differs from the 0644 of the generated files, so an edit that failed to keep a
    // site's mode would be noticed.
    for (std::string_view s : PanelSpaces) put(l_.site(s), banSite, 0640);
    fake_.otherwise(runner::exited(0));
  }

  // The chmod sets the exact mode whatever the umask, also on a file that already exists.
  static void put(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
  }
  // The marker makes a missing file fail the comparison with a readable text.
  static std::string bytes(const fs::path& p) { return readWholeFile(p).value_or("<absent>"); }
  // Looks at a link itself rather than its target, and gives 0 when nothing is there.
  static mode_t mode(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  fs::path authConf() const { return l_.nginxDir / "conf.d/pelmora-auth.conf"; }
  fs::path jails() const { return l_.fail2banDir / "jail.d/pelmora.conf"; }
  // Every file below the scratch folder with its mode and bytes.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      out[e.path().string()] = std::to_string(mode(e.path())) + ":" + (e.is_regular_file() ? bytes(e.path()) : "");
    return out;
  }

  // Has to stay above dir_, which is initialized from it in declaration order.
  support::Scratch scratch_{"fail2ban-step"};
  fs::path dir_ = scratch_.root();
  HostLayout l_;
  std::vector<std::string> addresses_ = {"203.0.113.5", "2001:db8::5"};
  runner::FakeRunner fake_;
};

TEST_F(Fail2banStep, BringsTheChainIntoStateOnceThenDoesNothing) {
  put(l_.configDir / "trusted-proxies", "10.0.0.0/8\n192.0.2.1 # the balancer\n0.0.0.0/0\nword\n");
  // Starts as 0644 with content, to show that the mode is tightened while the bytes stay.
  put(l_.logsDir / "gateway-auth.log", "kept\n", 0644);

  fail2banMigrate(l_, fake_);
  for (const char* log : banLogs) EXPECT_EQ(mode(l_.logsDir / log), 0640u) << log;
  EXPECT_EQ(bytes(l_.logsDir / "gateway-auth.log"), "kept\n");
  EXPECT_EQ(bytes(authConf()), fail2ban::renderNginxAuthConf({"10.0.0.0/8", "192.0.2.1"}));
  EXPECT_EQ(mode(authConf()), 0644u);
  for (std::string_view s : PanelSpaces) {
    EXPECT_EQ(bytes(l_.site(s)), fail2ban::withFailedLog(banSite, s).text) << s;
    EXPECT_EQ(mode(l_.site(s)), 0640u) << s;
  }
  const std::pair<const char*, std::string> generated[] = {
      {"filter.d/pelmora-panel-failed.conf", fail2ban::panelFailedFilter()},
      {"filter.d/pelmora-smb.conf", fail2ban::smbFilter()},
      {"filter.d/pelmora-auth.conf", fail2ban::authFilter()},
      {"action.d/pelmora-nftables.conf", fail2ban::nftablesAction()},
      {"jail.d/pelmora.conf", fail2ban::renderJails({"10.0.0.0/8", "192.0.2.1", "203.0.113.5", "2001:db8::5"})}};
  for (const auto& [name, text] : generated) {
    EXPECT_EQ(bytes(l_.fail2banDir / name), text) << name;
    EXPECT_EQ(mode(l_.fail2banDir / name), 0644u) << name;
  }
  EXPECT_EQ(fake_.argvs(),
            (BanCalls{{"nginx", "-t"}, {"systemctl", "reload", "nginx"}, {"systemctl", "reload", "fail2ban"}}));

  // Forgets the first run's commands, so that the check for none speaks of the repeat alone.
  fake_.clearCalls();
  auto before = tree();
  fail2banMigrate(l_, fake_);
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(tree(), before);

  // A new server address: only the jail file changes, only fail2ban reloads.
  addresses_.push_back("198.51.100.7");
  fail2banMigrate(l_, fake_);
  EXPECT_EQ(bytes(jails()),
            fail2ban::renderJails({"10.0.0.0/8", "192.0.2.1", "203.0.113.5", "2001:db8::5", "198.51.100.7"}));
  EXPECT_EQ(fake_.argvs(), (BanCalls{{"systemctl", "reload", "fail2ban"}}));
}

// A panel log that cannot be made stops the step before anything else: the
// gateway's logs, nginx's files and fail2ban's stay as they were.
TEST_F(Fail2banStep, AnUnwritablePanelLogTouchesNothingElse) {
  // A folder in the log's place makes opening it for writing fail even for root, whom file modes
  // would not stop.
  fs::create_directory(l_.logsDir / "api-failed.log");
  auto before = tree();
  fail2banMigrate(l_, fake_);
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_FALSE(fs::exists(l_.logsDir / "gateway-auth.log"));
  EXPECT_FALSE(fs::exists(l_.logsDir / "share-auth.log"));
  // Panel logs reached before the failing one may have been made, so both are left out of the two
  // snapshots.
  for (const char* made : {"admin-failed.log", "user-failed.log"}) before.erase((l_.logsDir / made).string());
  auto after = tree();
  for (const char* made : {"admin-failed.log", "user-failed.log"}) after.erase((l_.logsDir / made).string());
  EXPECT_EQ(after, before);
}

// The nginx part runs first and does not depend on fail2ban's folder, which the step must not
// create. With no trusted-proxies file the proxy list is empty.
TEST_F(Fail2banStep, WithoutFail2banNginxStillGetsItsPart) {
  fs::remove_all(l_.fail2banDir);
  fail2banMigrate(l_, fake_);
  EXPECT_EQ(bytes(authConf()), fail2ban::renderNginxAuthConf({}));
  EXPECT_EQ(bytes(l_.site("api")), fail2ban::withFailedLog(banSite, "api").text);
  EXPECT_FALSE(fs::exists(l_.fail2banDir));
  EXPECT_EQ(fake_.argvs(), (BanCalls{{"nginx", "-t"}, {"systemctl", "reload", "nginx"}}));
}

TEST_F(Fail2banStep, WithoutNginxOrLogsFolderNothingHappens) {
  auto before = tree();
  l_.nginx = "no-such-nginx-here";
  fail2banMigrate(l_, fake_);
  // With a findable program again, only the absent logs folder can stop the second run.
  l_.nginx = "sh";
  l_.logsDir = dir_ / "no-logs";
  fail2banMigrate(l_, fake_);
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(tree(), before);
}

// A refused nginx check puts the sites back and the auth conf as it was
// before this run: removed when the run made it, its bytes back when an
// earlier run's sites rely on it; fail2ban is not touched.
TEST_F(Fail2banStep, ARefusedNginxCheckPutsTheSitesAndTheAuthConfBack) {
  fake_.on({"nginx", "-t"}, runner::exited(1, "", "[emerg] unknown directive"));
  fail2banMigrate(l_, fake_);
  EXPECT_FALSE(fs::exists(authConf())) << "made by this run, so removed";
  for (std::string_view s : PanelSpaces) EXPECT_EQ(bytes(l_.site(s)), banSite) << s;
  EXPECT_FALSE(fs::exists(jails()));

  // An earlier run's state: the conf without proxies, the sites edited.
  const std::string earlier = fail2ban::renderNginxAuthConf({});
  put(authConf(), earlier);
  for (std::string_view s : PanelSpaces) put(l_.site(s), fail2ban::withFailedLog(banSite, s).text, 0640);
  // The sites already carry the edit, so the new proxy changes the auth conf alone, and that is
  // enough to call for an nginx check.
  put(l_.configDir / "trusted-proxies", "192.0.2.1\n");
  fake_.clearCalls();
  fail2banMigrate(l_, fake_);
  EXPECT_EQ(bytes(authConf()), earlier);
  EXPECT_EQ(mode(authConf()), 0644u);
  // The check ran once; after its refusal neither service may be reloaded.
  EXPECT_EQ(fake_.argvs(), (BanCalls{{"nginx", "-t"}}));
  EXPECT_FALSE(fs::exists(jails()));
}

}  // namespace
}  // namespace pelmora::sysmigrate
