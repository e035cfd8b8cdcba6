// The installer's panel sites, Debian's smb.conf and a panel pool brought
// into the expected state by the real steps, checked by the real nginx -t and
// testparm, then served by a real nginx with ModSecurity in front of php-cgi
// and a header echo as the file service. /etc lies under an overlay, /run,
// /var/log and the panels' web folders under tmpfs mounts of this process's
// own namespace, so the machine is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "internal/sysmigrate/host_steps.h"
#include "internal/sysmigrate/host_texts.h"
#include "support/clients/net.h"
#include "support/fakes/fake_runner.h"
#include "support/host/etc_overlay.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::sysmigrate {
namespace {

namespace fs = std::filesystem;

// The services' checks run for real; systemctl (no systemd here), smbcontrol
// (no smbd) and apt-get are answered and recorded.
class HostRunner : public runner::Runner {
 public:
  // Exit 0 lets the reloads asked of systemctl and smbcontrol count as done. apt-get fails as on a
  // host without a network, so a step that tries to install packages gets none from here.
  HostRunner() {
    answered.otherwise(runner::exited(0));
    answered.on({"apt-get"}, runner::exited(100, "", "no network here"));
  }
  // The argv is recorded before the program is chosen, so `all` also holds the real nginx and
  // testparm runs, while answered.argvs() holds just the three faked programs. An empty argv
  // throws at at(0).
  Result<runner::Output> run(const runner::Cmd& cmd) override {
    all.push_back(cmd.argv);
    const std::string& p = cmd.argv.at(0);
    if (p == "systemctl" || p == "smbcontrol" || p == "apt-get") return answered.run(cmd);
    return runner::system().run(cmd);
  }
  runner::FakeRunner answered;
  // What the second run is judged by: it has to stay empty, which also rules out a needless nginx
  // -t or testparm.
  std::vector<std::vector<std::string>> all;
};

// A server started in the background and ended by its process id.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const fs::path& log) {
    // The parent leaves the constructor with the child's id, or with -1 when fork failed; the
    // child never returns from here, it becomes the server or exits with 127.
    pid_ = ::fork();
    if (pid_ != 0) return;
    // O_APPEND lets the three php-cgi processes share one log without overwriting each other.
    // O_CLOEXEC closes only this descriptor at exec; the copies dup2 makes on 1 and 2 do not
    // inherit the flag and stay open.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Without a log the server still starts, writing to the output it inherited.
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // execvp wants a null-terminated array of char pointers. They borrow the strings of argv,
    // which live until exec replaces the process image.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // Asks with SIGTERM first and polls at most 500 times with 10 ms between, about five seconds, so
  // that a server that ignores the signal cannot hang the test.
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st;
    for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  // A copy would hold the same process id, and both destructors would signal it.
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  // -1 is also what a failed fork leaves here; the destructor then has nothing to end.
  pid_t pid_ = -1;
};

// Tries up to 1000 times with 10 ms between, so at least ten seconds pass before it gives up with
// false. The caller prints nginx's log in that case.
bool waitForPort(int port) {
  for (int i = 0; i < 1000; ++i) {
    if (support::acceptsOnLoopback(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Every regular file below the folder with its bytes (the overlay's upper
// folder holds exactly what was written since it stood).
std::map<std::string, std::string> treeOf(const fs::path& dir) {
  // Maps each path to "mode:nanoseconds of the modification time:bytes", so a file rewritten with
  // the same bytes still differs between two snapshots. Folders and links get an entry too, with
  // nothing after the second colon.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error code keeps a missing folder from throwing; the result is then an empty map.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    // lstat does not follow links, so a link is recorded with its own mode and time and not those
    // of its target.
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_nsec) + ":" +
                               (S_ISREG(st.st_mode) ? readWholeFile(it->path()).value_or("") : "");
  }
  return out;
}

// The marker keeps a missing file from comparing equal to an empty one and shows up in the failure
// message.
std::string slurpFile(const fs::path& p) { return readWholeFile(p).value_or("<unreadable>"); }
// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A missing
// path gives 0, and a link gives its own mode, not its target's.
mode_t modeOf(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A status of 0 means that no usable status line came back, for example when the connection
// failed.
struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
};

// curl -k with the headers of the answer kept apart from its body.
Answer fetch(const std::string& url, std::vector<std::string> extra = {}) {
  // Headers (-D -) and body (-o /dev/stdout) go to the same output, headers first, to be split
  // below. --http1.1 fixes the form of the status line, on which the offset of the status digits
  // depends.
  std::vector<std::string> args = {"-k", "-s", "--max-time", "30", "--http1.1", "-D", "-", "-o", "/dev/stdout"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  auto r = support::runProcess("curl", args);
  Answer a;
  // The first blank line ends the headers. When there is none, substr(0, npos) takes the whole
  // output as headers and the body stays empty.
  size_t split = r.out.find("\r\n\r\n");
  a.headers = r.out.substr(0, split);
  a.body = split == std::string::npos ? "" : r.out.substr(split + 4);
  // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 403 Forbidden" gives "403". The size check
  // also keeps substr from throwing when the output is empty.
  if (a.headers.size() > 12) a.status = std::atoi(a.headers.substr(9, 3).c_str());
  return a;
}

// Answers GET, POST and PUT with the request's own headers as a JSON object, names in lower case,
// so a test can read exactly what nginx passed on. It reads the request body before it answers,
// and its port is the default of HostLayout::filesPort.
const char* const EchoServer = R"PY(
import json, http.server
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get('Content-Length') or 0)
        if n: self.rfile.read(n)
        body = json.dumps({k.lower(): v for k, v in self.headers.items()}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = answer
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(('127.0.0.1', 2302), H).serve_forever()
)PY";

// The layout keeps its default paths unless a test changes them, so the steps edit the paths under
// /etc that nginx and testparm read by themselves; the overlay sends those writes to the scratch
// folder.
class HostStepsNginx : public ::testing::Test {
 protected:
  // The requirements come before the first mount, so a machine that lacks something is left as it
  // was. The order after that matters too: /etc is covered before a test can write there.
  void SetUp() override {
    PELMORA_REQUIRE_NOTHING_MISSING(support::etcOverlayMissing());
    for (const char* tool : {"nginx", "testparm", "php-cgi", "curl", "/usr/bin/python3"})
      PELMORA_REQUIRE(testsupport::haveTool(tool), std::string(tool) + " is not installed");
    PELMORA_REQUIRE(
        fs::exists("/usr/share/modsecurity-crs/rules") && fs::exists("/etc/nginx/modsecurity_includes.conf"),
        "libnginx-mod-http-modsecurity and modsecurity-crs are not installed (scripts/deps)");
    PELMORA_REQUIRE(fs::exists("/tarnvale/pelmora/tls/cert.pem"), "no installed TLS pair (scripts/setup makes one)");
    // The admin, user and api sites and the file service, in that order. With a port already
    // taken, nginx could not bind it or a request would reach a foreign server.
    for (int port : {2031, 2083, 2304, 2302})
      PELMORA_REQUIRE(support::portFree(port), "port " + std::to_string(port) + " is taken (run the case isolated)");
    // An empty string means the overlay stands. A fatal failure here keeps the test body from
    // running, so the steps never reach the machine's own /etc.
    ASSERT_EQ(support::overlayEtc(dir_), "");
    for (const char* where : {"/run", "/var/log", "/tarnvale/pelmora/webapp"}) {
      ASSERT_EQ(::mount("tmpfs", where, "tmpfs", 0, "mode=0755"), 0) << where << ": " << std::strerror(errno);
      // Recorded only after the mount succeeded, so TearDown detaches just what was mounted when a
      // later one fails.
      mounted_.push_back(where);
    }
    // The fresh tmpfs mounts hide the machine's folders, and nginx's logs and the PHP sockets need
    // these two to exist.
    fs::create_directories("/var/log/nginx");
    fs::create_directories("/run/php");
  }
  void TearDown() override {
    // Last mounted, first detached. MNT_DETACH lets the unmount succeed even while a file below is
    // still open.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    support::releaseEtcOverlay();
  }

  // The order decides the call list the first test expects. adminFilesMigrate has to come before
  // filesProxyMigrate: it adds a new local proxy_pass, which must get the key snippet in the same
  // run.
  void runSteps(HostRunner& run) {
    configAccessMigrate(l_, run);
    hardeningMigrate(l_, run);
    modsecMigrate(l_, run);
    smbAuditMigrate(l_, run);
    firewallUnitMigrate(l_, run);
    adminFilesMigrate(l_, run);
    filesProxyMigrate(l_, run);
  }

  support::Scratch scratch_{"host-steps-nginx"};
  fs::path dir_ = scratch_.root();
  std::vector<std::string> mounted_;
  HostLayout l_;
};

TEST_F(HostStepsNginx, InstalledSitesComeIntoStateOnceAndServeAsExpected) {
  // The installer's part: the three sites enabled, a panel pool, config/ 0700.
  const fs::path pkg = fs::path(PELMORA_SOURCE_DIR) / "packaging/nginx";
  // Starts from the site files the package ships, so a change to them that the steps cannot edit
  // shows up here.
  for (std::string_view space : PanelSpaces) {
    std::string name = "pelmora-" + std::string(space) + ".conf";
    fs::copy_file(pkg / name, l_.site(space), fs::copy_options::overwrite_existing);
    ::chmod(l_.site(space).c_str(), 0644);
    // An installed system has them enabled already.
    fs::remove(fs::path("/etc/nginx/sites-enabled") / name);
    // nginx reads the enabled name, which leads to the file the steps edit. The old entry had to
    // go first, since create_symlink fails on an existing name.
    fs::create_symlink(l_.site(space), fs::path("/etc/nginx/sites-enabled") / name);
  }
  // The folder name fits poolPattern, and its "pelmora-admin" part returns in the unit expected to
  // be reloaded, pelmora-admin-fpm.
  const fs::path pool = "/etc/php/8.2/fpm-pelmora-admin/pool.d/admin.conf";
  fs::create_directories(pool.parent_path());
  std::ofstream(pool) << "[admin]\nphp_admin_value[open_basedir] = /srv/a:/tmp\n";
  // Debian's own, as a fresh host has it (an installed system's is edited).
  fs::copy_file("/usr/share/samba/smb.conf", l_.smbConf, fs::copy_options::overwrite_existing);
  // These two folders lie outside /etc and so outside the overlay; they are moved to the scratch
  // folder so that the mode changes stay there.
  l_.configDir = dir_ / "config";
  l_.logsDir = dir_ / "logs";
  // No such file exists, so the firewall step ends without asking systemctl anything.
  l_.nftRuleset = dir_ / "no-ruleset.conf";
  fs::create_directories(l_.configDir);
  ::chmod(l_.configDir.c_str(), 0700);
  fs::create_directories(l_.logsDir);
  // Readable by others on purpose: hardenLogs has to turn 0644 into 0640.
  std::ofstream(l_.logsDir / "gateway-auth.log") << "x\n";
  ::chmod((l_.logsDir / "gateway-auth.log").c_str(), 0644);

  HostRunner first;
  runSteps(first);

  EXPECT_EQ(modeOf(l_.configDir), 0711u);
  // The path is appended after a colon, and it is the host's fixed one although configDir points
  // into the scratch folder.
  EXPECT_EQ(slurpFile(pool),
            "[admin]\nphp_admin_value[open_basedir] = /srv/a:/tmp:/tarnvale/pelmora/config/trusted-proxies\n");
  const std::string hstsAndHeaders =
      "    add_header Strict-Transport-Security \"max-age=31536000\" always;\n"
      "    add_header X-Frame-Options \"DENY\" always;\n"
      "    add_header X-Content-Type-Options \"nosniff\" always;\n"
      "    add_header Referrer-Policy \"same-origin\" always;\n"
      "    add_header Content-Security-Policy \"frame-ancestors 'none'; base-uri 'self'; object-src 'none'\" always;\n";
  for (std::string_view space : PanelSpaces) {
    std::string site = slurpFile(l_.site(space));
    EXPECT_NE(site.find(hstsAndHeaders), std::string::npos) << space;
    // The edit functions serve as the check: applied to a text already in state they report no
    // change, so `changed` being false proves the edit is there.
    EXPECT_FALSE(withFilesProxyKey(site, space == "user").changed) << space << ": a local proxy_pass lacks the key";
  }
  EXPECT_EQ(withModsecInclude(slurpFile(l_.site("admin")), "admin").changed, false);
  EXPECT_EQ(withModsecInclude(slurpFile(l_.site("user")), "user").changed, false);
  // Only the admin and customer sites have a sign-in page to protect; the api site must not
  // include the snippet.
  EXPECT_EQ(slurpFile(l_.site("api")).find("login-modsec"), std::string::npos);
  EXPECT_NE(slurpFile(l_.site("admin")).find("    location /_files/ {\n"), std::string::npos);
  for (const ModsecPanel& p : ModsecPanels)
    EXPECT_EQ(slurpFile("/etc/nginx/snippets/pelmora-" + std::string(p.space) + "-login-modsec.conf"),
              renderLoginModsecSnippet(p, true));
  std::string key = slurpFile(l_.keyFile());
  // The 40 characters of the generated key and the line feed after it.
  EXPECT_EQ(key.size(), 41u);
  EXPECT_TRUE(key.ends_with('\n'));
  EXPECT_EQ(modeOf(l_.keyFile()), 0600u);
  // The snippet carries the key in its text, so it is kept as closed as the key file.
  EXPECT_EQ(modeOf("/etc/nginx/snippets/pelmora-files-proxy.conf"), 0600u);
  EXPECT_EQ(modeOf(l_.logsDir / "gateway-auth.log"), 0640u);

  // testparm reads its default smb.conf, the one just edited, and prints the value as Samba
  // understands it: syslog up to level 3 beside the file logging that was there.
  auto logging = support::runProcess("testparm", {"-s", "--parameter-name=logging"});
  EXPECT_EQ(logging.out, "syslog@3 file\n") << logging.err;
  auto check = support::runProcess("nginx", {"-t"});
  EXPECT_EQ(check.status, 0) << check.err;

  using Argvs = std::vector<std::vector<std::string>>;
  // The nginx and testparm checks are missing because they ran for real. In order: the changed
  // pool (two calls), hardening, ModSecurity, Samba, the /_files/ location and the key. The
  // firewall step adds nothing, and without an apt-get call ModSecurity was found installed.
  EXPECT_EQ(first.answered.argvs(), (Argvs{{"systemctl", "daemon-reload"},
                                           {"systemctl", "try-reload-or-restart", "pelmora-admin-fpm"},
                                           {"systemctl", "reload", "nginx"},
                                           {"systemctl", "reload", "nginx"},
                                           {"smbcontrol", "smbd", "reload-config"},
                                           {"systemctl", "reload", "nginx"},
                                           {"systemctl", "reload", "nginx"}}));

  // A second run on the host in state writes, checks and reloads nothing.
  auto upper = treeOf(dir_ / "etc-upper");
  auto scratch = treeOf(l_.configDir);
  HostRunner second;
  runSteps(second);
  // gtest evaluates the streamed message only on failure, so at(0) is not reached while the list
  // is empty.
  EXPECT_TRUE(second.all.empty()) << second.all.size() << " programs run, first " << second.all.at(0).at(0);
  EXPECT_EQ(treeOf(dir_ / "etc-upper"), upper);
  EXPECT_EQ(treeOf(l_.configDir), scratch);

  // Served: php-cgi as each panel's PHP, the header echo as the file service.
  for (std::string_view space : PanelSpaces) {
    // The page prints its panel's name and the requested path, which lets the cases below tell
    // which PHP answered and for which URL.
    fs::path pub = fs::path("/tarnvale/pelmora/webapp") / space / "public";
    fs::create_directories(pub);
    std::ofstream(pub / "index.php") << "<?php echo 'php " << space << " ', $_SERVER['REQUEST_URI'];\n";
  }
  // The destructors end the servers when the test body is left, also by a failed ASSERT, and so
  // before TearDown takes their folders away.
  std::vector<std::unique_ptr<Background>> servers;
  for (std::string_view space : PanelSpaces)
    servers.push_back(std::make_unique<Background>(
        std::vector<std::string>{"php-cgi", "-b", "/run/php/pelmora-" + std::string(space) + ".sock"},
        dir_ / "php.log"));
  servers.push_back(
      std::make_unique<Background>(std::vector<std::string>{"/usr/bin/python3", "-c", EchoServer}, dir_ / "echo.log"));
  // With "daemon off;" nginx stays in the foreground, so the process id kept is that of its master
  // and SIGTERM ends the server.
  servers.push_back(
      std::make_unique<Background>(std::vector<std::string>{"nginx", "-g", "daemon off;"}, dir_ / "nginx.log"));
  for (int port : {2031, 2083, 2304, 2302})
    ASSERT_TRUE(waitForPort(port)) << port << ": " << slurpFile(dir_ / "nginx.log");

  // The key as it travels in the header, without the file's line feed.
  const std::string k = key.substr(0, 40);
  struct Case {
    std::string url;
    int status;
    std::string bodyHas;
    std::string space;  // for the echo: the X-Pelmora-Space it must see ("-": none)
  };
  // "admin" and "-" mark answers that come from the echo. The user site's two routes to the file
  // service must not pass on a space, though the request names one.
  for (const Case& c : std::vector<Case>{
           {"https://127.0.0.1:2031/", 200, "php admin /", ""},
           {"https://127.0.0.1:2031/login", 200, "php admin /login", ""},
           {"https://127.0.0.1:2031/_files/list", 200, "\"x-pelmora-space\": \"admin\"", "admin"},
           {"https://127.0.0.1:2083/", 200, "php user /", ""},
           {"https://127.0.0.1:2083/impersonate", 200, "php user /impersonate", ""},
           {"https://127.0.0.1:2083/s/abc", 200, "x-pelmora-proxy", "-"},
           {"https://127.0.0.1:2083/_files/list", 200, "x-pelmora-proxy", "-"},
           {"https://127.0.0.1:2304/", 200, "php api /", ""},
       }) {
    SCOPED_TRACE(c.url);
    // The client claims the admin space itself and sends a Host of its own: the first must not get
    // through the user site, the second must reach the file service unchanged.
    Answer a = fetch(c.url, {"-H", "Host: panel.example", "-H", "X-Pelmora-Space: admin"});
    EXPECT_EQ(a.status, c.status) << a.headers << a.body;
    EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
    // Checked on the PHP and the proxied routes alike, since nginx hands a server's add_header
    // lines down only to locations that have none of their own.
    for (const char* h : {"X-Frame-Options: DENY", "X-Content-Type-Options: nosniff", "Referrer-Policy: same-origin",
                          "Content-Security-Policy: frame-ancestors 'none'; base-uri 'self'; object-src 'none'"})
      EXPECT_NE(a.headers.find(h), std::string::npos) << h << "\n" << a.headers;
    // The PHP pages answer with plain text, so there is no JSON to look into.
    if (c.space.empty()) continue;
    // With exceptions off, a broken body gives a discarded value, which fails the next check with
    // the body printed.
    auto seen = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << a.body;
    EXPECT_EQ(seen.value("x-pelmora-proxy", ""), k);
    EXPECT_EQ(seen.value("x-real-ip", ""), "127.0.0.1");
    EXPECT_EQ(seen.value("host", ""), "panel.example");
    if (c.space == "-")
      EXPECT_FALSE(seen.contains("x-pelmora-space")) << a.body;
    else
      EXPECT_EQ(seen.value("x-pelmora-space", ""), c.space);
  }

  // ModSecurity with the core rule set in front of the sign-in pages.
  Answer injection = fetch("https://127.0.0.1:2031/login", {"--data-urlencode", "user=' OR '1'='1' --", "-d", "p=x"});
  EXPECT_EQ(injection.status, 403) << injection.body;
  // The query decodes to a script element, so this shows that the arguments of a GET are inspected
  // too, and on the customer site.
  Answer script = fetch("https://127.0.0.1:2083/login?next=%3Cscript%3Ealert(1)%3C/script%3E");
  EXPECT_EQ(script.status, 403) << script.body;
  // An ordinary sign-in has to reach PHP; without this case a site that refuses everything would
  // pass the two checks above.
  Answer plain = fetch("https://127.0.0.1:2083/login", {"-d", "user=alice&password=secret"});
  EXPECT_EQ(plain.status, 200);
  EXPECT_NE(plain.body.find("php user /login"), std::string::npos) << plain.body;
}

// The operator keeps smb.conf and the panel sites as links into folders of
// their own: the edits land in the files the links lead to, with their
// modes, the links stay, and an edit the real nginx -t refuses is put back
// there too. Each edit turned the link into a copy before, and so did its
// undo, leaving the operator's file unedited.
TEST_F(HostStepsNginx, LinkedSitesAndSmbConfAreEditedWhereTheLinksLead) {
  const fs::path pkg = fs::path(PELMORA_SOURCE_DIR) / "packaging/nginx";
  const fs::path kept = "/etc/nginx/pelmora-kept";
  fs::create_directories(kept);
  std::map<std::string, std::string> installed;
  for (std::string_view space : PanelSpaces) {
    const std::string name = "pelmora-" + std::string(space) + ".conf";
    // These files get mode 0640, so an edit that wrote a new file with the usual 0644 would be
    // noticed in linksStand.
    fs::copy_file(pkg / name, kept / name, fs::copy_options::overwrite_existing);
    ::chmod((kept / name).c_str(), 0640);
    // The bytes before any step, to compare with after the refused edit.
    installed[name] = slurpFile(kept / name);
    fs::remove(l_.site(space));
    // Two links in a row: the enabled name leads to the site's name in sitesDir, and that one to
    // the kept file.
    fs::create_symlink(kept / name, l_.site(space));
    fs::remove(fs::path("/etc/nginx/sites-enabled") / name);
    fs::create_symlink(l_.site(space), fs::path("/etc/nginx/sites-enabled") / name);
  }
  fs::create_directories("/etc/samba/kept");
  fs::copy_file("/usr/share/samba/smb.conf", "/etc/samba/kept/smb.conf", fs::copy_options::overwrite_existing);
  ::chmod("/etc/samba/kept/smb.conf", 0640);
  fs::remove(l_.smbConf);
  // The target is relative, so linksStand also notices a link that was made anew with an absolute
  // path.
  fs::create_symlink("kept/smb.conf", l_.smbConf);
  l_.logsDir = dir_ / "logs";
  fs::create_directories(l_.logsDir);

  // Run after the refused and after the accepted edits: links and modes must be as they were set
  // up, and a name starting with a dot beside the sites or the kept files counts as a leftover of
  // a write.
  auto linksStand = [&] {
    for (std::string_view space : PanelSpaces) {
      const std::string name = "pelmora-" + std::string(space) + ".conf";
      EXPECT_EQ(fs::read_symlink(l_.site(space)), kept / name) << space;
      EXPECT_EQ(modeOf(kept / name), 0640u) << space;
    }
    EXPECT_EQ(fs::read_symlink(l_.smbConf), "kept/smb.conf");
    EXPECT_EQ(modeOf("/etc/samba/kept/smb.conf"), 0640u);
    std::vector<std::string> names;
    for (const fs::path& dir : {kept, fs::path("/etc/samba/kept"), l_.sitesDir})
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".")) names.push_back(e.path());
    EXPECT_TRUE(names.empty()) << names.front();
  };

  // nginx refuses the whole configuration: each site is put back where its
  // link leads.
  std::ofstream("/etc/nginx/conf.d/zz-broken.conf") << "this is no directive\n";
  // The bad directive lies outside the sites, so the check fails whichever site was edited, and
  // all three edits have to be undone.
  HostRunner refused;
  hardeningMigrate(l_, refused);
  linksStand();
  for (std::string_view space : PanelSpaces) {
    const std::string name = "pelmora-" + std::string(space) + ".conf";
    EXPECT_EQ(slurpFile(kept / name), installed[name]) << space;
  }
  // No reload may follow when not one edit was kept. The refused nginx checks do not show in this
  // list, as they ran for real.
  EXPECT_EQ(refused.answered.argvs(), std::vector<std::vector<std::string>>{});
  // Has to go before the next run, or nginx would refuse those edits as well.
  fs::remove("/etc/nginx/conf.d/zz-broken.conf");

  HostRunner run;
  hardeningMigrate(l_, run);
  smbAuditMigrate(l_, run);
  linksStand();
  for (std::string_view space : PanelSpaces) {
    const std::string site = slurpFile(kept / ("pelmora-" + std::string(space) + ".conf"));
    EXPECT_FALSE(withSecurityHeaders(site).changed) << space;
  }
  EXPECT_FALSE(withSmbAudit(slurpFile("/etc/samba/kept/smb.conf")).changed);
  // testparm opens the usual path and follows the link, so this confirms that the edit landed in
  // the file Samba would read.
  auto logging = support::runProcess("testparm", {"-s", "--parameter-name=logging"});
  EXPECT_EQ(logging.out, "syslog@3 file\n") << logging.err;
  EXPECT_EQ(support::runProcess("nginx", {"-t"}).status, 0);
}

}  // namespace
}  // namespace pelmora::sysmigrate
