/*
 * Runs the hostname change on scratch folders with every external program faked, and checks the
 * files, the reported text and the recorded program calls. Host builds the starting state; a test
 * then alters files or handlers, takes a snapshot if it expects a rollback, runs the change and
 * compares. The snapshot has to come after the alterations, since a rollback must bring back the
 * altered state and not the one Host built. The system hostname step and the rollback folder are
 * also tested directly, without the rest of the change. Each case makes its own Host, so files and
 * recorded calls don't carry over.
 */
#include "internal/sysinfo/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "internal/sysinfo/hostname_change.h"
#include "support/fakes/fake_runner.h"
#include "support/gateway/files_tmp.h"

namespace pelmora::sysinfo {
namespace {

namespace fs = std::filesystem;
using runner::exited;
using runner::FakeRunner;

// Two server blocks with different indentation, so comparing a whole file with
// siteText("new.example") shows that both directives were rewritten and that what stands before
// each was kept.
const std::string siteText(const std::string& name) {
  return "server {\n    listen 80;\n    server_name " + name + ";\n}\nserver {\n  listen 8443 ssl;\n  server_name " +
         name + ";\n}\n";
}

// The stream is a temporary, so the bytes are flushed and the file closed when the statement ends.
// Parent folders are not created.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}
// Follows links; a file that can't be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers the argument after the first occurrence of the flag, or an empty string when the flag is
// absent or stands last. In certbot's eleven arguments "-d" has index 9, so the host at index 10
// is answered.
std::string argAfter(const runner::Cmd& c, const std::string& flag) {
  for (size_t i = 0; i + 1 < c.argv.size(); ++i)
    if (c.argv[i] == flag) return c.argv[i + 1];
  return {};
}

// A scratch host: the three sites, a self-signed pair as files, /etc/hosts,
// and stand-ins for every program the change runs.
struct Host {
  support::FilesTmp tmp;
  HostnameLayout l;
  FakeRunner fake;
  // Read at each certbot call, so a test may set it after construction. The handler reaches it
  // through this, so a Host has to stay where it was built.
  bool certbotWorks = false;

  Host() {
    l.sites.clear();
    for (const char* s : {"admin", "user", "api"}) {
      tmp.put(std::string("sites/") + s + ".conf", siteText("old.example"));
      l.sites.push_back(tmp.at(std::string("sites/") + s + ".conf"));
    }
    tmp.put("tls/cert.pem", "OLD CERT\n");
    tmp.put("tls/key.pem", "OLD KEY\n");
    ::chmod(tmp.at("tls/key.pem").c_str(), 0600);
    l.certPath = tmp.at("tls/cert.pem");
    l.keyPath = tmp.at("tls/key.pem");
    l.acmeLive = tmp.at("live").string() + "/";
    tmp.put("etc/hosts", "127.0.0.1 localhost\n127.0.1.1 old.example old\n");
    l.hostsPath = tmp.at("etc/hosts");
    // Not created here, so the cloud step is skipped unless a test puts the file there.
    l.cloudCfg = tmp.at("etc/cloud/cloud.cfg");
    l.cloudCfgDir = tmp.at("etc/cloud/cloud.cfg.d");
    fs::create_directories(tmp.at("scratch"));
    l.tmpDir = tmp.at("scratch");
    l.tls.tlsDir = tmp.at("tls");
    l.tls.publicDirs = {};
    l.tls.hostAddresses = [] { return std::vector<netutil::IP>{}; };

    // Both files carry the -subj value, so their content tells which host the pair was made for:
    // "NEW CERT for /CN=new.example". The paths written are the ".tmp" names that
    // generateSelfSignedCert passes.
    fake.on({"openssl"}, FakeRunner::Handler([](const runner::Cmd& c) -> Result<runner::Output> {
              writeFile(argAfter(c, "-keyout"), "NEW KEY for " + argAfter(c, "-subj") + "\n");
              writeFile(argAfter(c, "-out"), "NEW CERT for " + argAfter(c, "-subj") + "\n");
              return exited(0);
            }));
    fake.on({"certbot"}, FakeRunner::Handler([this](const runner::Cmd& c) -> Result<runner::Output> {
              // Failing is the default, so a linked pair falls back to a self-signed one unless
              // the test sets certbotWorks.
              if (!certbotWorks) return exited(1, "", "Challenge failed for domain\n");
              const std::string host = argAfter(c, "-d");
              tmp.put("live/" + host + "/fullchain.pem", "ACME CERT\n");
              tmp.put("live/" + host + "/privkey.pem", "ACME KEY\n");
              return exited(0);
            }));
    fake.on({"nginx"}, exited(0));
    fake.on({"systemctl"}, exited(0));
    fake.on({"hostnamectl"}, exited(0));
  }

  // Every saved path's content or link target, and mode.
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> out;
    // The same paths in the same order as the backup saves them: the pair, then the sites.
    std::vector<std::string> paths = {l.certPath, l.keyPath};
    paths.insert(paths.end(), l.sites.begin(), l.sites.end());
    for (const auto& p : paths) {
      struct stat st {};
      // lstat keeps a link apart from a file with the same content, so a rollback that left a file
      // where a link stood is noticed.
      if (::lstat(p.c_str(), &st) != 0) {
        out[p] = "absent";
      } else if (S_ISLNK(st.st_mode)) {
        out[p] = "link " + fs::read_symlink(p).string();
      } else {
        // The mode is printed in decimal: a key of mode 0600 reads "384 OLD KEY".
        out[p] = std::to_string(st.st_mode & 07777) + " " + tmp.read(fs::relative(p, tmp.root()).string());
      }
    }
    return out;
  }
  // The rollback folder is made under l.tmpDir, so an empty folder shows it was removed.
  bool scratchEmpty() const { return fs::is_empty(l.tmpDir); }
  bool noTmpPem() const { return !fs::exists(l.certPath + ".tmp") && !fs::exists(l.keyPath + ".tmp"); }
  // The operator's way: each site a relative link to a file (mode 0640) in
  // a folder of its own. Answers the files the links lead to.
  std::vector<std::string> linkSitesIntoKept() {
    std::vector<std::string> kept;
    for (const auto& site : l.sites) {
      const std::string name = fs::path(site).filename().string();
      tmp.put("kept/" + name, tmp.read(fs::relative(site, tmp.root()).string()));
      ::chmod(tmp.at("kept/" + name).c_str(), 0640);
      fs::remove(site);
      // The target is resolved from the sites folder, not from the working directory, so the code
      // under test has to follow it relative to the link.
      fs::create_symlink("../kept/" + name, site);
      kept.push_back(tmp.at("kept/" + name));
    }
    return kept;
  }
  // Each site's link target and the bytes and mode of the file it leads to.
  std::vector<std::string> linkedSites(const std::vector<std::string>& kept) const {
    // state() sees only a link's target name; this adds the file behind it. kept must be in the
    // order of l.sites, as linkSitesIntoKept answers it. A mode of 0640 reads "416".
    std::vector<std::string> out;
    for (size_t i = 0; i < l.sites.size(); ++i) {
      struct stat st {};
      ::stat(kept[i].c_str(), &st);
      out.push_back((fs::is_symlink(l.sites[i]) ? fs::read_symlink(l.sites[i]).string() : "no link") + " " +
                    std::to_string(st.st_mode & 07777) + " " + slurp(kept[i]));
    }
    return out;
  }
  // The live folder of old.example is never created, so both links dangle. The change must judge
  // and save them by their target names alone.
  void linkPairIntoLive() {
    fs::remove(l.certPath);
    fs::remove(l.keyPath);
    fs::create_symlink(l.acmeLive + "old.example/fullchain.pem", l.certPath);
    fs::create_symlink(l.acmeLive + "old.example/privkey.pem", l.keyPath);
  }
};

TEST(SetHostname, RefusalsChangeNothing) {
  struct Case {
    std::string flag, key;
  };
  // A label of 64 letters is one over the limit, and two dots in a row or a final dot leave an
  // empty label. The last two rows show that the flag is trimmed before it is compared with the
  // current name.
  const Case cases[] = {
      {"", "hostname_required"},
      {"   ", "hostname_required"},
      {"localhost", "invalid_hostname"},
      {"a_b.example", "invalid_hostname"},
      {"-a.example", "invalid_hostname"},
      {"a-.example", "invalid_hostname"},
      {std::string(64, 'a') + ".example", "invalid_hostname"},
      {"a..example", "invalid_hostname"},
      {"a.example.", "invalid_hostname"},
      {"old.example", "hostname_unchanged"},
      {"  old.example\t", "hostname_unchanged"},
  };
  // The unchanged state and the empty call list together show that a refusal comes before any file
  // is written or program run.
  for (const auto& c : cases) {
    Host h;
    const auto before = h.state();
    auto r = SetHostnameReport(h.fake, c.flag, h.l);
    ASSERT_FALSE(r) << c.flag;
    ASSERT_TRUE(r.error().app()) << c.flag;
    EXPECT_EQ(r.error().app()->key, c.key) << c.flag;
    EXPECT_EQ(h.state(), before) << c.flag;
    EXPECT_TRUE(h.fake.calls().empty()) << c.flag;
  }
  Host h;
  EXPECT_EQ(SetHostnameReport(h.fake, "old.example", h.l).error().message(),
            "the panels are already served at \"old.example\"");
  // The upper bound itself: 63 characters in a label are still accepted.
  EXPECT_TRUE(validHostname(std::string(63, 'a') + ".b"));
  EXPECT_TRUE(validHostname("Old.Example"));
}

TEST(SetHostname, SelfSignedChange) {
  Host h;
  // The blanks around the name are dropped while its capitals are kept, in the sites, the
  // certificate and the hosts line alike.
  auto r = SetHostnameReport(h.fake, " New.Example ", h.l);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "panels now served at \"New.Example\" (previously \"old.example\")");
  EXPECT_EQ(json::CompactItem(std::get<json::Fields>(r->items.at(0).storage())),
            R"({"hostname":"New.Example","previous_hostname":"old.example","system_hostname_synced":true,"tls_mode":"self-signed"})");
  for (const auto& site : h.l.sites) EXPECT_EQ(currentPanelHostname(site).value(), "New.Example");
  EXPECT_EQ(h.tmp.read("tls/cert.pem"), "NEW CERT for /CN=New.Example\n");
  struct stat st {};
  ASSERT_EQ(::stat(h.l.keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The old certificate is a regular file, so isACMECert answers false and certbot is not tried.
  EXPECT_TRUE(h.fake.callsTo("certbot").empty());
  ASSERT_EQ(h.fake.callsTo("systemctl").size(), 1u);
  EXPECT_EQ(h.fake.callsTo("systemctl")[0].argv, (std::vector<std::string>{"systemctl", "restart", "pelmora-gateway"}));
  // The short name ends at the first dot, so "New.Example" also gives "New". The localhost line is
  // left alone.
  EXPECT_EQ(h.tmp.read("etc/hosts"), "127.0.0.1 localhost\n127.0.1.1 New.Example New\n");
  EXPECT_FALSE(fs::exists(h.l.cloudCfgDir));
  EXPECT_TRUE(h.scratchEmpty());
  EXPECT_TRUE(h.noTmpPem());
}

// Sites kept as links: renamed where the links lead, the links kept; a
// rollback puts back the files the links lead to as well. The write with
// O_NOFOLLOW refused every linked site, and the rollback saved only the
// link's target name.
TEST(SetHostname, LinkedSitesAreEditedWhereTheyLeadAndRolledBackThere) {
  {
    Host h;
    const auto kept = h.linkSitesIntoKept();
    auto r = SetHostnameReport(h.fake, "new.example", h.l);
    ASSERT_TRUE(r) << r.error().message();
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(fs::read_symlink(h.l.sites[i]), "../kept/" + fs::path(kept[i]).filename().string());
      EXPECT_EQ(slurp(kept[i]), siteText("new.example"));
      struct stat st {};
      ASSERT_EQ(::stat(kept[i].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // The new content is written beside the kept file and renamed over it; exactly three entries
    // mean no temporary was left there.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.tmp.at("kept")), fs::directory_iterator()), 3);
    EXPECT_TRUE(h.scratchEmpty());
  }
  {
    Host h;
    const auto kept = h.linkSitesIntoKept();
    ::chmod(kept[1].c_str(), 0604);
    // One site now has mode 0604 and the others 0640, so the rollback has to restore each file's
    // own mode.
    const auto before = h.linkedSites(kept);
    // The check fails after the sites were rewritten, so the rollback has to write the old bytes
    // back through the links.
    h.fake.on({"nginx", "-t"}, exited(1, "", "nginx: [emerg] bad\n"));
    auto r = SetHostnameReport(h.fake, "new.example", h.l);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().app()->key, "nginx_config_invalid");
    EXPECT_EQ(h.linkedSites(kept), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(h.tmp.at("kept")), fs::directory_iterator()), 3);
    EXPECT_TRUE(h.scratchEmpty());
  }
  {
    // A site link that leads nowhere is refused before anything changes.
    Host h;
    h.linkSitesIntoKept();
    // The pair and the admin site are saved before the user site fails, so the rollback folder
    // already has entries when it must be removed.
    fs::remove(h.tmp.at("kept/user.conf"));
    auto r = SetHostnameReport(h.fake, "new.example", h.l);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().app()->key, "backup_failed");
    EXPECT_EQ(r.error().message(), "follow " + h.l.sites[1] + ": no such file or directory");
    EXPECT_EQ(slurp(h.tmp.at("kept/admin.conf")), siteText("old.example"));
    EXPECT_TRUE(h.scratchEmpty());
    EXPECT_TRUE(h.fake.calls().empty());
  }
}

TEST(SetHostname, CertbotPairFollowsOrFallsBack) {
  {
    Host h;
    h.linkPairIntoLive();
    h.certbotWorks = true;
    auto r = SetHostnameReport(h.fake, "new.example", h.l);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, "panels now served at \"new.example\" (previously \"old.example\")");
    EXPECT_EQ(fs::read_symlink(h.l.certPath), h.l.acmeLive + "new.example/fullchain.pem");
    EXPECT_EQ(fs::read_symlink(h.l.keyPath), h.l.acmeLive + "new.example/privkey.pem");
    // is_symlink also sees a link that leads nowhere, which exists would report as absent.
    EXPECT_FALSE(fs::is_symlink(h.l.certPath + ".link-tmp"));
    EXPECT_FALSE(fs::is_symlink(h.l.keyPath + ".link-tmp"));
    ASSERT_EQ(h.fake.callsTo("certbot").size(), 1u);
    EXPECT_EQ(h.fake.callsTo("certbot")[0].argv,
              (std::vector<std::string>{"certbot", "certonly", "--webroot", "-w", "/var/www/html", "--non-interactive",
                                        "--agree-tos", "-m", "admin@new.example", "-d", "new.example"}));
    // A certbot success must not go on to the self-signed step.
    EXPECT_TRUE(h.fake.callsTo("openssl").empty());
    EXPECT_NE(json::CompactItem(std::get<json::Fields>(r->items.at(0).storage())).find(R"("tls_mode":"acme")"),
              std::string::npos);
  }
  {
    // certbotWorks stays false, so certbot exits 1. That doesn't fail the change: the self-signed
    // pair is used and the text carries a warning.
    Host h;
    h.linkPairIntoLive();
    auto r = SetHostnameReport(h.fake, "new.example", h.l);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text,
              "panels now served at \"new.example\" (previously \"old.example\") \u2014 warning: no Let's Encrypt "
              "certificate could be had for the new name (is it pointing at this server?): a self-signed one is used "
              "until you install with " +
                  std::string(LetsEncryptOption));
    // The rename replaced the link itself; nothing was written through it into the live folder.
    EXPECT_FALSE(fs::is_symlink(h.l.certPath));
    EXPECT_EQ(h.tmp.read("tls/cert.pem"), "NEW CERT for /CN=new.example\n");
  }
}

// Each failure from the sites on puts the pair and the sites back exactly
// as they were (files or links) and leaves no rollback folder or temporary.
TEST(SetHostname, FailuresRollBack) {
  // arrange prepares the fault on a fresh Host. An empty msg means that only the key is compared.
  struct Case {
    const char* name;
    std::function<void(Host&)> arrange;
    std::string key, msg;
  };
  const Case cases[] = {
      {"user site without server_name",
       [](Host& h) { h.tmp.put("sites/user.conf", "server {\n    listen 80;\n}\n"); }, "vhost_update_failed", ""},
      {"openssl fails",
       [](Host& h) {
         // Leaves a half-written key at the temporary path before failing, so noTmpPem shows that
         // the cleanup also covers a failed run.
         h.fake.on({"openssl"}, FakeRunner::Handler([](const runner::Cmd& c) -> Result<runner::Output> {
                     writeFile(argAfter(c, "-keyout"), "PARTIAL");
                     return exited(1, "", "string too long\n");
                   }));
       },
       "tls_failed",
       "openssl: exit status 1: string too long \u2014 rolled back, panels still reachable at \"old.example\""},
      {"nginx -t fails on links",
       [](Host& h) {
         // certbot fails here and self-signed files take the place of the links before nginx is
         // checked, so the rollback has to turn files back into links.
         h.linkPairIntoLive();
         h.fake.on({"nginx", "-t"}, exited(1, "", "  nginx: [emerg] could not build server_names_hash\n"));
       },
       "nginx_config_invalid",
       "nginx: [emerg] could not build server_names_hash \u2014 rolled back, panels still reachable at "
       "\"old.example\""},
      {"reload fails",
       [](Host& h) { h.fake.once({"nginx", "-s", "reload"}, exited(1, "", "no pid\n")); },
       "nginx_reload_failed", "exit status 1 \u2014 rolled back, panels still reachable at \"old.example\""},
  };
  for (const auto& c : cases) {
    Host h;
    c.arrange(h);
    ::chmod(h.l.sites[1].c_str(), 0640);
    // Taken after arrange and the chmod, so the fault's own files and the 0640 mode are part of
    // what must come back.
    const auto before = h.state();
    auto r = SetHostnameReport(h.fake, "new.example", h.l);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().app()->key, c.key) << c.name;
    if (!c.msg.empty()) {
      EXPECT_EQ(r.error().message(), c.msg) << c.name;
    }
    EXPECT_EQ(h.state(), before) << c.name;
    EXPECT_TRUE(h.scratchEmpty()) << c.name;
    EXPECT_TRUE(h.noTmpPem()) << c.name;
    // The gateway restart and the system hostname come only after nginx took the new state, so no
    // failure up to there may reach them.
    EXPECT_TRUE(h.fake.callsTo("systemctl").empty()) << c.name;
    EXPECT_TRUE(h.fake.callsTo("hostnamectl").empty()) << c.name;
    // The last nginx call is a reload in each case, even where the check or the first reload
    // failed: nginx is told to read the restored files.
    EXPECT_EQ(h.fake.callsTo("nginx").back().argv, (std::vector<std::string>{"nginx", "-s", "reload"})) << c.name;
  }
  Host h;
  // The certificate is saved first and the missing key then fails the backup, so nothing was
  // changed and only the folder has to go.
  fs::remove(h.l.keyPath);
  const auto before = h.state();
  auto r = SetHostnameReport(h.fake, "new.example", h.l);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().app()->key, "backup_failed");
  EXPECT_EQ(h.state(), before);
  EXPECT_TRUE(h.scratchEmpty());
  EXPECT_TRUE(h.fake.calls().empty());
}

TEST(SetHostname, EtcHostsLines) {
  struct Case {
    std::string before, host, after;
  };
  // Without a matching line the new one is appended after a line feed, which leaves a blank line
  // when the file already ends in one. Each matching line is rewritten, so two of them become two
  // equal lines. A match needs the address at the start of the line and a blank after it, so a
  // comment or the bare address counts as none.
  const Case cases[] = {
      {"127.0.0.1 localhost\n", "new.example", "127.0.0.1 localhost\n\n127.0.1.1 new.example new\n"},
      {"127.0.1.1 old.example old\n::1 localhost\n", "a.b.example", "127.0.1.1 a.b.example a\n::1 localhost\n"},
      {"127.0.1.1 one\n10.0.0.1 x\n127.0.1.1\told two\n", "new.example",
       "127.0.1.1 new.example new\n10.0.0.1 x\n127.0.1.1 new.example new\n"},
      {"# 127.0.1.1 in a comment\n", "new.example", "# 127.0.1.1 in a comment\n\n127.0.1.1 new.example new\n"},
      // nothing but blanks after the address: the next line stays
      {"127.0.0.1 localhost\n127.0.1.1 \n::1 localhost ip6-localhost\n", "new.example",
       "127.0.0.1 localhost\n127.0.1.1 new.example new\n::1 localhost ip6-localhost\n"},
      {"127.0.1.1\t \n\n::1 localhost\n", "new.example", "127.0.1.1 new.example new\n\n::1 localhost\n"},
      {"127.0.1.1\n::1 localhost\n", "new.example", "127.0.1.1\n::1 localhost\n\n127.0.1.1 new.example new\n"},
  };
  for (const auto& c : cases) {
    Host h;
    h.tmp.put("etc/hosts", c.before);
    ::chmod(h.l.hostsPath.c_str(), 0640);
    ASSERT_TRUE(syncSystemHostname(h.fake, c.host, h.l));
    EXPECT_EQ(h.tmp.read("etc/hosts"), c.after) << c.before;
    struct stat st {};
    ::stat(h.l.hostsPath.c_str(), &st);
    // The hosts file is rewritten where it stands, so its mode stays.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  Host cloud;
  // Only the existence of cloud.cfg matters, not its content; the folder for the drop-in is
  // created by the sync.
  cloud.tmp.put("etc/cloud/cloud.cfg", "x\n");
  ASSERT_TRUE(syncSystemHostname(cloud.fake, "new.example", cloud.l));
  EXPECT_EQ(cloud.tmp.read("etc/cloud/cloud.cfg.d/99-pelmora-preserve-hostname.cfg"), "preserve_hostname: true\n");

  Host broken;
  broken.fake.on({"hostnamectl"}, exited(1, "", "System has not been booted with systemd\n"));
  auto r = syncSystemHostname(broken.fake, "new.example", broken.l);
  ASSERT_FALSE(r);
  // The program's output is not part of this message, unlike those of certbot and openssl.
  EXPECT_EQ(r.error().message(), "hostnamectl: exit status 1");
  // hostnamectl runs first and its failure returns at once, before the hosts file is read or
  // written.
  EXPECT_EQ(broken.tmp.read("etc/hosts"), "127.0.0.1 localhost\n127.0.1.1 old.example old\n");
  // The same Host can be used again because the failed sync changed nothing. Within the whole
  // change this failure is only a warning, as the panels are already served at the new name.
  auto whole = SetHostnameReport(broken.fake, "new.example", broken.l);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->text, "panels now served at \"new.example\" (previously \"old.example\") \u2014 warning: could not "
                         "sync the Linux system hostname, check it manually");
}

TEST(RollbackFolder, SavesAndRestoresFilesAndLinks) {
  Host h;
  h.linkPairIntoLive();
  ::chmod(h.l.sites[2].c_str(), 0604);
  const auto before = h.state();
  auto folder = backupHostnameState(h.l);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_TRUE(fs::path(*folder).filename().string().starts_with("pelmora-hostname-"));
  // Entries are numbered in the order of the saved paths: 0 and 1 are the pair, 2 to 4 the sites.
  // A link's target name is kept in a file with ".link" added.
  EXPECT_EQ(slurp(*folder + "/0.link"), h.l.acmeLive + "old.example/fullchain.pem");
  struct stat st {};
  // Entry 4 is the third site; its copy has the site's own mode, from which the restore takes it.
  ASSERT_EQ(::stat((*folder + "/4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  // Everything changed: links become files, files links or gone.
  fs::remove(h.l.certPath);
  h.tmp.put("tls/cert.pem", "other");
  fs::remove(h.l.keyPath);
  // Still a regular file, so the restore rewrites it in place.
  h.tmp.put("sites/admin.conf", "changed");
  fs::remove(h.l.sites[1]);
  // A file was saved for this site but a link stands there now. The restore must replace the link
  // itself and not write to where it leads.
  fs::create_symlink("/nowhere", h.l.sites[1]);
  // With nothing at the path, the restore has to create the file anew with the saved mode.
  fs::remove(h.l.sites[2]);
  ASSERT_TRUE(restoreHostnameState(*folder, h.l));
  EXPECT_EQ(h.state(), before);
  // The restore leaves the folder to its caller. It is removed here so that the last check sees
  // only what the failed backup below leaves.
  fs::remove_all(*folder);

  // The last path to be saved is missing, so four entries are already written when the backup
  // fails and has to remove them.
  fs::remove(h.l.sites[2]);
  EXPECT_FALSE(backupHostnameState(h.l));
  EXPECT_TRUE(h.scratchEmpty());
}

}  // namespace
}  // namespace pelmora::sysinfo
