/*
 * Runs the host steps on a scratch folder with a fake runner and judges them by what they leave
 * behind: the bytes and modes of the files and the argument lists of the programs they asked for.
 * A test puts the files, sets the fake's answers, calls a step and compares; several call the step
 * again to show that a host already in state is left alone. The expected texts mostly come from
 * the same text functions the steps use, so the subject here is the writing, checking, putting
 * back and reloading rather than the wording. Calls are recorded across steps, so a test clears
 * them before it judges the next run.
 */
#include "internal/sysmigrate/host_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/file.h"
#include "internal/sysmigrate/host_texts.h"
#include "support/fakes/fake_runner.h"
#include "support/scratch.h"

namespace pelmora::sysmigrate {
namespace {

namespace fs = std::filesystem;
using StCalls = std::vector<std::vector<std::string>>;

// One text serves for all three sites. It has a local proxy_pass for the key snippet and a
// "location /", but no security headers, ModSecurity include or /_files/ location, so each site
// edit has something to do.
const std::string stSite =
    "server {\n"
    "    listen 2031 ssl;\n"
    "    ssl_certificate_key /k.pem;\n"
    "    proxy_set_header Host $host;\n"
    "    location /s/ {\n"
    "        proxy_pass http://127.0.0.1:2302;\n"
    "    }\n"
    "    location / {\n"
    "    }\n"
    "}\n";

class HostSteps : public ::testing::Test {
 protected:
  // The nginx program name keeps its default, so the steps that look for it on PATH go on only
  // where nginx is installed, although the fake answers its runs.
  void SetUp() override {
    l_.sitesDir = dir_ / "sites";
    l_.nginxDir = dir_ / "nginx";
    l_.configDir = dir_ / "config";
    l_.logsDir = dir_ / "logs";
    l_.poolPattern = (dir_ / "php/*/fpm-pelmora-*/pool.d/*.conf").string();
    l_.smbConf = dir_ / "smb.conf";
    l_.nftRuleset = dir_ / "nftables-pelmora.conf";
    // modules-enabled stays empty, so ModSecurity's module counts as missing until a test puts a
    // file there.
    for (auto d : {l_.sitesDir, l_.nginxDir / "modules-enabled", l_.configDir, l_.logsDir}) fs::create_directories(d);
    // Success is the answer where a test sets no other, so a test names only the failures it is
    // about.
    fake_.otherwise(runner::exited(0));
  }

  // The chmod after the write makes the mode exact whatever the umask is.
  void put(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
  }
  // Gives a marker instead of an empty text, so a missing file cannot pass for an empty one.
  static std::string bytes(const fs::path& p) { return readWholeFile(p).value_or("<unreadable>"); }
  // Does not follow links and gives 0 for a missing path.
  static mode_t mode(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  void sites() {
    // 0640 differs from the default of put(), so a step that loses a site's mode while rewriting
    // it is noticed.
    for (std::string_view s : PanelSpaces) put(l_.site(s), stSite, 0640);
  }

  // Declared before dir_, which is initialized from it; members are built in the order of their
  // declaration.
  support::Scratch scratch_{"host-steps"};
  fs::path dir_ = scratch_.root();
  HostLayout l_;
  runner::FakeRunner fake_;
};

TEST_F(HostSteps, ConfigAccessOpensTheFolderAndReloadsOnlyChangedPools) {
  ::chmod(l_.configDir.c_str(), 0700);
  fs::path admin = dir_ / "php/8.2/fpm-pelmora-admin/pool.d/www.conf";
  fs::path user = dir_ / "php/8.2/fpm-pelmora-user/pool.d/www.conf";
  // This pool lacks the trusted-proxies path and the next one has it already, so just the admin
  // unit may be reloaded. Mode 0600 has to survive the edit.
  put(admin, "php_admin_value[open_basedir] = /srv/a:/tmp\n", 0600);
  put(user, "php_admin_value[open_basedir] = /srv/u:" + std::string(TrustedProxiesPath) + "\n");
  configAccessMigrate(l_, fake_);
  EXPECT_EQ(mode(l_.configDir), 0711u);
  EXPECT_EQ(bytes(admin), "php_admin_value[open_basedir] = /srv/a:/tmp:/tarnvale/pelmora/config/trusted-proxies\n");
  EXPECT_EQ(mode(admin), 0600u);
  EXPECT_EQ(fake_.argvs(),
            (StCalls{{"systemctl", "daemon-reload"}, {"systemctl", "try-reload-or-restart", "pelmora-admin-fpm"}}));

  fake_.clearCalls();
  ::chmod(l_.configDir.c_str(), 0750);
  // The pools are in state by now, so this run may touch neither them nor the folder, whose mode
  // is no longer 0700.
  configAccessMigrate(l_, fake_);
  EXPECT_EQ(mode(l_.configDir), 0750u) << "only exactly 0700 is opened";
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(HostSteps, HardeningPutsBackOnlyTheRefusedSiteAndRepairsLogs) {
  sites();
  ::chmod(l_.site("user").c_str(), 0604);
  // One answer for each site in the order of PanelSpaces: admin accepted, user refused, api
  // accepted. The refusal in the middle shows that it neither stops the sites after it nor undoes
  // the one before.
  fake_.once({"nginx", "-t"}, runner::exited(0));
  fake_.once({"nginx", "-t"}, runner::exited(1, "", "[emerg] bad"));
  fake_.once({"nginx", "-t"}, runner::exited(0));
  // Only the last octal digit is cleared: 0644 becomes 0640, 0666 becomes 0660, and 0600 stays.
  // The hidden file shows that names starting with a dot are not passed over.
  put(l_.logsDir / "open.log", "", 0644);
  put(l_.logsDir / ".hidden.log", "", 0666);
  put(l_.logsDir / "private.log", "", 0600);
  put(dir_ / "target.log", "", 0644);
  // chmod follows links, so a step that did not leave links out would change a file outside the
  // logs folder.
  fs::create_symlink(dir_ / "target.log", l_.logsDir / "link.log");
  fs::create_directory(l_.logsDir / "sub");
  ::chmod((l_.logsDir / "sub").c_str(), 0755);

  hardeningMigrate(l_, fake_);
  EXPECT_EQ(withSecurityHeaders(bytes(l_.site("admin"))).changed, false);
  EXPECT_NE(bytes(l_.site("admin")), stSite);
  EXPECT_EQ(bytes(l_.site("user")), stSite);
  // The odd mode 0604 shows that the undo restores the mode the file had and not a fixed one.
  EXPECT_EQ(mode(l_.site("user")), 0604u);
  EXPECT_NE(bytes(l_.site("api")), stSite);
  EXPECT_EQ(mode(l_.site("api")), 0640u);
  // Three checks but a single reload, after the last site.
  EXPECT_EQ(fake_.argvs(),
            (StCalls{{"nginx", "-t"}, {"nginx", "-t"}, {"nginx", "-t"}, {"systemctl", "reload", "nginx"}}));
  EXPECT_EQ(mode(l_.logsDir / "open.log"), 0640u);
  EXPECT_EQ(mode(l_.logsDir / ".hidden.log"), 0660u);
  EXPECT_EQ(mode(l_.logsDir / "private.log"), 0600u);
  EXPECT_EQ(mode(dir_ / "target.log"), 0644u) << "a link's target is not the logs folder's";
  EXPECT_EQ(mode(l_.logsDir / "sub"), 0755u);
}

TEST_F(HostSteps, SmbAuditChecksAndPutsBackARefusedConf) {
  const std::string debian = "[global]\n   log file = /var/log/samba/log.%m\n   logging = file\n";
  put(l_.smbConf, debian, 0644);
  // Used up by the first run; the second one gets the default success.
  fake_.once({"testparm"}, runner::exited(1));
  smbAuditMigrate(l_, fake_);
  EXPECT_EQ(bytes(l_.smbConf), debian);
  // After a refusal the conf is back and smbd is not told to reload.
  EXPECT_EQ(fake_.argvs(), (StCalls{{"testparm", "-s", l_.smbConf.string()}}));

  fake_.clearCalls();
  smbAuditMigrate(l_, fake_);
  EXPECT_EQ(bytes(l_.smbConf), withSmbAudit(debian).text);
  EXPECT_EQ(fake_.argvs(), (StCalls{{"testparm", "-s", l_.smbConf.string()}, {"smbcontrol", "smbd", "reload-config"}}));

  fake_.clearCalls();
  // With the audit in place the step does not even run testparm.
  smbAuditMigrate(l_, fake_);
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(HostSteps, FirewallUnitStartsOnlyAnEnabledStoppedUnitWithARuleset) {
  firewallUnitMigrate(l_, fake_);
  EXPECT_TRUE(fake_.calls().empty()) << "no ruleset: no systemctl at all";

  put(l_.nftRuleset, "table inet pelmora {}\n");
  // systemctl is-active exits with 3 for a unit that is not running, while is-enabled keeps the
  // default 0: the one combination that leads to a start.
  fake_.on({"systemctl", "is-active"}, runner::exited(3));
  firewallUnitMigrate(l_, fake_);
  EXPECT_EQ(fake_.argvs(), (StCalls{{"systemctl", "is-enabled", "--quiet", "pelmora-firewall"},
                                    {"systemctl", "is-active", "--quiet", "pelmora-firewall"},
                                    {"systemctl", "start", "pelmora-firewall"}}));

  fake_.clearCalls();
  // A unit that is not enabled ends the step before it asks whether the unit runs.
  fake_.on({"systemctl", "is-enabled"}, runner::exited(1));
  firewallUnitMigrate(l_, fake_);
  EXPECT_EQ(fake_.argvs(), (StCalls{{"systemctl", "is-enabled", "--quiet", "pelmora-firewall"}}));
}

TEST_F(HostSteps, ModsecWithoutTheModuleWritesHarmlessSnippetsAndIncludesOnce) {
  sites();
  // The download is the first of the two apt-get calls; as it fails, the second must not follow.
  fake_.on({"apt-get"}, runner::exited(100, "", "Temporary failure resolving"));
  modsecMigrate(l_, fake_);
  // The sites get the include even without the module, and nginx refuses an include of a missing
  // file, so the harmless snippet has to exist.
  for (const ModsecPanel& p : ModsecPanels) {
    fs::path snippet = l_.snippetsDir() / ("pelmora-" + std::string(p.space) + "-login-modsec.conf");
    EXPECT_EQ(bytes(snippet), renderLoginModsecSnippet(p, false));
    EXPECT_EQ(mode(snippet), 0644u);
    EXPECT_EQ(bytes(l_.site(p.space)), withModsecInclude(stSite, p.space).text);
  }
  EXPECT_EQ(bytes(l_.site("api")), stSite);
  ASSERT_EQ(fake_.callsTo("apt-get").size(), 1u) << "a failed download installs nothing";
  // One check and one reload cover both sites, unlike the hardening, which checks them one by one.
  EXPECT_EQ(fake_.callsTo(std::vector<std::string>{"nginx", "-t"}).size(), 1u);
  EXPECT_EQ(fake_.callsTo(std::vector<std::string>{"systemctl", "reload", "nginx"}).size(), 1u);

  fake_.clearCalls();
  modsecMigrate(l_, fake_);
  // Only nginx and systemctl are looked at here; whether apt-get is tried again is left open.
  EXPECT_EQ(fake_.callsTo("nginx").size(), 0u) << "a second run checks nothing";
  EXPECT_EQ(fake_.callsTo("systemctl").size(), 0u);
}

TEST_F(HostSteps, ModsecThatNginxRefusesFallsBackToCommentsOnly) {
  sites();
  put(l_.nginxDir / "modules-enabled/50-mod-http-modsecurity.conf", "load_module x;\n");
  // In DetectionOnly the engine logs but blocks nothing, so the step has to switch it to On,
  // keeping the comment line and the mode.
  put(l_.nginxDir / "modsecurity.conf", "# engine\nSecRuleEngine DetectionOnly\n", 0640);
  // Refuses the first check, the one of the enabled form; the check after it gets the default
  // success.
  fake_.once({"nginx", "-t"}, runner::exited(1, "", "crs-setup.conf: Not able to open file"));
  modsecMigrate(l_, fake_);
  EXPECT_EQ(bytes(l_.nginxDir / "modsecurity.conf"), "# engine\nSecRuleEngine On\n");
  EXPECT_EQ(mode(l_.nginxDir / "modsecurity.conf"), 0640u);
  EXPECT_EQ(bytes(l_.nginxDir / "modsecurity_includes.conf"), modsecIncludesText());
  // Availability needed the includes file this run wrote, so the install ran first.
  EXPECT_EQ(fake_.callsTo("apt-get").size(), 2u);
  for (const ModsecPanel& p : ModsecPanels) {
    EXPECT_EQ(bytes(l_.site(p.space)), stSite);
    EXPECT_EQ(bytes(l_.snippetsDir() / ("pelmora-" + std::string(p.space) + "-login-modsec.conf")),
              renderLoginModsecSnippet(p, false));
  }
  // The refused check of the enabled form, then the one of the comments-only snippets with the
  // sites put back. Only the second is followed by a reload.
  EXPECT_EQ(fake_.callsTo(std::vector<std::string>{"nginx", "-t"}).size(), 2u);
  EXPECT_EQ(fake_.callsTo(std::vector<std::string>{"systemctl", "reload", "nginx"}).size(), 1u);

  // The next run (the rule set installed meanwhile) gets the enabled form.
  fake_.clearCalls();
  modsecMigrate(l_, fake_);
  // The includes file written by the last run now stands, so ModSecurity counts as available
  // without another install.
  EXPECT_EQ(fake_.callsTo("apt-get").size(), 0u);
  EXPECT_EQ(bytes(l_.snippetsDir() / "pelmora-admin-login-modsec.conf"),
            renderLoginModsecSnippet(ModsecPanels[0], true));
  EXPECT_EQ(bytes(l_.site("admin")), withModsecInclude(stSite, "admin").text);
}

TEST_F(HostSteps, ModsecInstalledButNotYetIncludedStillRunsTheInstallThenEnables) {
  sites();
  put(l_.nginxDir / "modules-enabled/50-mod-http-modsecurity.conf", "load_module x;\n");
  put(l_.nginxDir / "modsecurity.conf", "SecRuleEngine On\n", 0644);
  // A file replaced by a new one gets another inode number, so an equal number below means that
  // modsecurity.conf was not replaced.
  const ino_t before = [&] {
    struct stat st;
    return ::stat((l_.nginxDir / "modsecurity.conf").c_str(), &st) == 0 ? st.st_ino : 0;
  }();
  modsecMigrate(l_, fake_);
  // The module's file is there but the includes file is not, which is enough to run the download
  // and the installation.
  EXPECT_EQ(fake_.callsTo("apt-get").size(), 2u);
  for (const ModsecPanel& p : ModsecPanels)
    EXPECT_EQ(bytes(l_.snippetsDir() / ("pelmora-" + std::string(p.space) + "-login-modsec.conf")),
              renderLoginModsecSnippet(p, true));
  struct stat st;
  ASSERT_EQ(::stat((l_.nginxDir / "modsecurity.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before) << "an engine already on is not rewritten";
  EXPECT_EQ(fake_.argvs().size(), 4u);  // two apt-get, one nginx -t, one reload
  EXPECT_EQ(fake_.callsTo(std::vector<std::string>{"systemctl", "reload", "nginx"}).size(), 1u);
}

TEST_F(HostSteps, InstallModsecBoundsOnlyTheDownload) {
  installModsec(l_, fake_);
  auto calls = fake_.callsTo("apt-get");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"apt-get", "install", "-y", "-qq", "--download-only",
                                                     "libnginx-mod-http-modsecurity", "modsecurity-crs"}));
  EXPECT_EQ(calls[0].timeout, std::chrono::minutes(5));
  EXPECT_EQ(calls[0].env, (std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"apt-get", "install", "-y", "-qq", "--no-download",
                                                     "libnginx-mod-http-modsecurity", "modsecurity-crs"}));
  // Zero stands for no limit here.
  EXPECT_EQ(calls[1].timeout, std::chrono::milliseconds(0)) << "dpkg must never be killed midway";
  EXPECT_EQ(calls[1].env, calls[0].env);

  fake_.clearCalls();
  // A timeout has to count as a failed download, just like an exit code other than 0.
  fake_.once({"apt-get"}, runner::timedOut());
  installModsec(l_, fake_);
  EXPECT_EQ(fake_.callsTo("apt-get").size(), 1u) << "a download cut short installs nothing";
}

TEST_F(HostSteps, FilesProxyKeySnippetAndSites) {
  sites();
  // A fixed key of 40 characters, the length of a generated one, makes the key file and the
  // snippet comparable.
  l_.generateKey = [] { return Result<std::string>("K3yK3yK3yK3yK3yK3yK3yK3yK3yK3yK3yK3yK3yK"); };
  adminFilesMigrate(l_, fake_);
  filesProxyMigrate(l_, fake_);
  EXPECT_EQ(bytes(l_.keyFile()), "K3yK3yK3yK3yK3yK3yK3yK3yK3yK3yK3yK3yK3yK\n");
  EXPECT_EQ(mode(l_.keyFile()), 0600u);
  fs::path snippet = l_.snippetsDir() / "pelmora-files-proxy.conf";
  EXPECT_EQ(bytes(snippet), renderFilesProxySnippet("K3yK3yK3yK3yK3yK3yK3yK3yK3yK3yK3yK3yK3yK"));
  EXPECT_EQ(mode(snippet), 0600u);
  // The expected text applies the two edits in the order of the steps, so the new /_files/
  // location must carry the key snippet as well.
  EXPECT_EQ(bytes(l_.site("admin")), withFilesProxyKey(withAdminFiles(stSite, "2302").text, false).text);
  EXPECT_EQ(bytes(l_.site("user")), withFilesProxyKey(stSite, true).text);
  EXPECT_EQ(bytes(l_.site("api")), stSite);
  // One check and one reload for each step, though the second edits two sites.
  EXPECT_EQ(
      fake_.argvs(),
      (StCalls{{"nginx", "-t"}, {"systemctl", "reload", "nginx"}, {"nginx", "-t"}, {"systemctl", "reload", "nginx"}}));

  fake_.clearCalls();
  ::chmod(l_.keyFile().c_str(), 0644);
  adminFilesMigrate(l_, fake_);
  // A key file opened to 0644 is closed again even when there is nothing else to do, and without
  // running a program.
  filesProxyMigrate(l_, fake_);
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(mode(l_.keyFile()), 0600u);
}

TEST_F(HostSteps, FilesProxyKeyFileCases) {
  struct Case {
    const char* name;
    std::string file;  // "" with absent: no file
    bool absent;
    std::string key;  // the key in the snippet; "" when the step must end
    bool rewritten;
  };
  // Blanks around the key are cut off, and an empty or missing file gets a new key. A blank or
  // semicolon inside ends the step: in nginx's text "abc;include x" would close the directive and
  // begin another.
  for (const Case& c : {
           Case{"trimmed", "  abc123 \n\n", false, "abc123", false},
           Case{"no LF", "abc123", false, "abc123", false},
           Case{"empty", "", false, "NewKey", true},
           Case{"missing", "", true, "NewKey", true},
           Case{"blank inside", "ab c;\n", false, "", false},
           Case{"semicolon", "abc;include x\n", false, "", false},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one scratch folder, so the key, the snippets and the sites are reset before
    // each.
    fs::remove(l_.keyFile());
    fs::remove_all(l_.snippetsDir());
    sites();
    // 0640 is wider than allowed, so the mode check at the end shows that a key that is kept gets
    // its file closed too.
    if (!c.absent) put(l_.keyFile(), c.file, 0640);
    l_.generateKey = [] { return Result<std::string>("NewKey"); };
    fake_.clearCalls();
    filesProxyMigrate(l_, fake_);
    fs::path snippet = l_.snippetsDir() / "pelmora-files-proxy.conf";
    if (c.key.empty()) {
      EXPECT_FALSE(fs::exists(snippet));
      EXPECT_EQ(bytes(l_.site("user")), stSite);
      EXPECT_TRUE(fake_.calls().empty());
      continue;
    }
    EXPECT_EQ(bytes(snippet), renderFilesProxySnippet(c.key));
    // A usable key's file keeps its bytes, blanks included; only the snippet gets the trimmed
    // form.
    EXPECT_EQ(bytes(l_.keyFile()), c.rewritten ? c.key + "\n" : c.file);
    EXPECT_EQ(mode(l_.keyFile()), 0600u);
  }
}

TEST_F(HostSteps, FilesProxyRefusedPutsBothSitesBackAndKeepsTheSnippet) {
  sites();
  ::chmod(l_.site("admin").c_str(), 0600);
  // Refuses however often the step checks, unlike once(). generateKey is left unset, so the
  // built-in generator makes the key.
  fake_.on({"nginx", "-t"}, runner::exited(1));
  filesProxyMigrate(l_, fake_);
  EXPECT_EQ(bytes(l_.site("admin")), stSite);
  EXPECT_EQ(mode(l_.site("admin")), 0600u);
  EXPECT_EQ(bytes(l_.site("user")), stSite);
  // The snippet may stay, since no site includes it once both are put back.
  EXPECT_TRUE(fs::exists(l_.snippetsDir() / "pelmora-files-proxy.conf"));
  EXPECT_EQ(fake_.callsTo("systemctl").size(), 0u);
}

TEST_F(HostSteps, NginxStepsStopWithoutNginx) {
  sites();
  l_.nginx = "pelmora-no-such-nginx";
  modsecMigrate(l_, fake_);
  adminFilesMigrate(l_, fake_);
  filesProxyMigrate(l_, fake_);
  for (std::string_view s : PanelSpaces) EXPECT_EQ(bytes(l_.site(s)), stSite);
  // The steps end before their first write, so not even a key is made.
  EXPECT_FALSE(fs::exists(l_.keyFile()));
  EXPECT_TRUE(fake_.calls().empty());
}

}  // namespace
}  // namespace pelmora::sysmigrate
