// `db migrate` of the built executable against the installed system: the
// executable always reads the installed pelmora.conf and 127.0.0.1:3306.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runner/runner.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/fail2ban/config.h"
#include "internal/fail2ban/fail2ban.h"
#include "internal/panelcron/panelcron.h"
#include "support/fakes/systemctl_standin.h"
#include "support/host/etc_overlay.h"
#include "support/host/fail2ban_server.h"
#include "support/host/private_cron.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora {
namespace {

// The cron file as the installed table's enabled rows render it.
std::string renderedFromTable(db::Handle& h) {
  // The rendering is compared with the file byte for byte, so the row order has to be fixed; name
  // decides between jobs created at the same moment.
  auto rows =
      h.query("SELECT name, schedule, command FROM panel_cron WHERE state = 'enable' ORDER BY created_at, name");
  // An ASSERT cannot be used in a function that returns a value, so a failed query is recorded as
  // a failure and the rendering of an empty job list is returned.
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<panelcron::Job> jobs;
  if (rows)
    for (const db::Row& r : rows->rows) jobs.push_back({r.str(0), r.str(1), r.str(2), "enable"});
  return panelcron::Render(jobs);
}

// Reads in binary so that the comparison sees the exact bytes. A file that is missing yields an
// empty string, not an error.
std::string readCronFile() {
  std::ifstream in(panelcron::CronDPath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
namespace fs = std::filesystem;

// What the host steps of `db migrate` write, kept off the machine: /etc
// under an overlay (its upper folder holds exactly what the runs wrote),
// config/ and logs/ as copies bound over the real ones, and stand-ins first
// on PATH that the child inherits: the recording systemctl (no systemd
// here), and nginx and testparm wrappers that note each run before running
// the real program.
class PrivateHost {
 public:
  // Returns an empty string once the host is ready, otherwise the reason it cannot be, which the
  // tests pass to PELMORA_REQUIRE_NOTHING_MISSING. Call it before any step that writes to /etc,
  // config/ or logs/, because until then those are the machine's own.
  std::string start() {
    // Asked before dir_ is set, so a refusal here leaves the destructor with nothing to undo.
    if (std::string why = support::etcOverlayMissing(); !why.empty()) return why;
    dir_ = scratch_.emplace("db-migrate-host").root();
    if (std::string err = support::overlayEtc(dir_); !err.empty()) return err;
    for (const char* name : {"config", "logs"}) {
      fs::path real = fs::path("/tarnvale/pelmora") / name, copy = dir_ / name;
      // The -a keeps owners, modes and times, so the program meets the same permissions in the
      // copy as in the real folder.
      auto cp = support::runProcess("cp", {"-a", real.string(), copy.string()});
      if (cp.status != 0) return "cp -a " + real.string() + ": " + cp.err;
      // From here on the real path shows the copy, and whatever the child writes there lands in
      // the scratch folder.
      if (::mount(copy.c_str(), real.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "bind " + real.string() + ": " + std::strerror(errno);
      // Noted straight after each mount, so if the second one fails the destructor still unmounts
      // the first.
      bound_.push_back(real);
    }
    fs::create_directories(dir_ / "bin");
    for (const char* tool : {"nginx", "testparm"}) {
      // Looked up while PATH is still the old one. After the change below the same lookup would
      // find the wrapper, which would then exec itself.
      auto real = runner::lookPath(tool);
      if (!real) return std::string(tool) + " is not installed";
      fs::path w = dir_ / "bin" / tool;
      // The arguments go to the record as one line, so `nginx -t` leaves "nginx -t". The exec then
      // hands the real program's output and exit status back to the caller. The stream is a
      // temporary, so the script is written and closed before it is made executable.
      std::ofstream(w) << "#!/bin/sh\nprintf '%s\\n' \"" << tool << " $*\" >>\"$PELMORA_TOOL_RECORD\"\nexec " << *real
                       << " \"$@\"\n";
      ::chmod(w.c_str(), 0755);
    }
    // Copied into a string at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH",
             ((dir_ / "bin").string() + ":" + support::SystemctlStandIn::dir().string() + ":" + oldPath_).c_str(), 1);
    ::setenv("PELMORA_SYSTEMCTL_RECORD", systemctlRecord().c_str(), 1);
    ::setenv("PELMORA_TOOL_RECORD", toolRecord().c_str(), 1);
    return "";
  }
  ~PrivateHost() {
    // dir_ is empty when start() was never called or refused at its first check; nothing was
    // mounted or set then.
    if (dir_.empty()) return;
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("PELMORA_SYSTEMCTL_RECORD");
    ::unsetenv("PELMORA_TOOL_RECORD");
    // Unmounts in reverse order of mounting. MNT_DETACH takes the mount out of the tree even if
    // something still has a file open in it.
    for (auto it = bound_.rbegin(); it != bound_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    support::releaseEtcOverlay();
    // Goes last, because the overlay's upper folder and the bound copies live inside the scratch
    // folder.
    scratch_.reset();
  }

  // Must match the folder that support::overlayEtc uses under dir_. treeOf gives an empty map for
  // a folder that does not exist, so with a wrong name the comparison after the second run would
  // hold without comparing anything.
  fs::path upper() const { return dir_ / "etc-upper"; }
  std::string systemctlRecord() const { return (dir_ / "systemctl.calls").string(); }
  std::string toolRecord() const { return (dir_ / "tool.calls").string(); }
  // A record file that does not exist reads as no lines, which is how "no calls were made" looks
  // after clearRecords.
  static std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void clearRecords() const {
    // Removing a file that is not there is no error, so this also works when one of the records
    // was never written.
    fs::remove(systemctlRecord());
    fs::remove(toolRecord());
  }

 private:
  // Optional, so that the folder is made only in start() and can be removed at a chosen point in
  // the destructor.
  std::optional<support::Scratch> scratch_;
  fs::path dir_;
  // The real paths that have a copy bound over them, in the order they were mounted.
  std::vector<fs::path> bound_;
  std::string oldPath_;
};

// Every entry below the folder: its mode, change time and bytes.
std::map<std::string, std::string> treeOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    // lstat describes a link itself and not its target, so a link that is replaced shows up as a
    // change. An entry that cannot be read is left out of the map.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string bytes;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The modification time goes in to the nanosecond, so a file rewritten with the same bytes
    // still differs. A regular file of mode 0644 starts with "33188 ", the decimal form of
    // 0100644. Folders and links have no bytes here, and entries added or removed show up as keys.
    out[it->path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec) + " " + bytes;
  }
  return out;
}

// A missing file reads as an empty string, so the searches and comparisons in the tests then fail
// with a message instead of throwing.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t permOf(const fs::path& p) {
  struct stat st;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
  // missing path gives 0, which matches none of the modes the tests expect.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}


// The installer's three panel sites, enabled.
void installPanelSites() {
  // Call it only after PrivateHost::start(), since it overwrites files in /etc. The sites come
  // from the source tree, so the edits of `db migrate` are tested on the packaged text.
  const fs::path pkg = fs::path(PELMORA_SOURCE_DIR) / "packaging/nginx";
  for (const char* space : {"admin", "user", "api"}) {
    std::string name = std::string("pelmora-") + space + ".conf";
    fs::copy_file(pkg / name, "/etc/nginx/sites-available/" + name, fs::copy_options::overwrite_existing);
    // create_symlink throws if the name is already taken, so an existing link has to go first.
    fs::remove("/etc/nginx/sites-enabled/" + name);
    fs::create_symlink("/etc/nginx/sites-available/" + name, "/etc/nginx/sites-enabled/" + name);
  }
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
  PrivateHost host;  // the host steps edit /etc
  PELMORA_REQUIRE_NOTHING_MISSING(host.start());
  // db migrate writes the cron file at its fixed path: a tmpfs there, over
  // the overlay (which would hide it).
  PELMORA_REQUIRE(::geteuid() == 0, "needs root (a tmpfs over /etc/cron.d)");
  ASSERT_EQ(support::privateCronFolder(), "");

  support::ProcessResult first = support::runPelmora({"db", "migrate", "--output=json"}, patient());
  ASSERT_EQ(first.startError, "");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // With exceptions off, output that is not JSON becomes a discarded value, and the next check can
  // print the raw text.
  auto doc = nlohmann::json::parse(first.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << first.out;
  EXPECT_EQ(doc["success"], true);
  ASSERT_TRUE(doc["results"]["migration"].is_array()) << first.out;
  ASSERT_EQ(doc["results"]["migration"].size(), 1u);
  const auto& item = doc["results"]["migration"][0];
  EXPECT_EQ(item.size(), 2u) << first.out;
  // The number of known migrations, not of those applied in this run. A new migration changes it
  // here, in the range check below, in both expected outputs and in the schema_migrations counts
  // at the end.
  EXPECT_EQ(item["total"], 18);
  ASSERT_TRUE(item["applied"].is_array());
  // Starting from 0, the loop demands versions of at least 1 in strictly rising order: 17, 18
  // passes, while 18, 17 fails at 17. An empty list passes too, as the installed schema may
  // already be current.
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
    // Exactly one row for each default, so a job seeded twice fails as well as a missing one.
    EXPECT_EQ(n->rows.at(0).str(0), "1") << j.Name;
  }
  const std::string cron = readCronFile();
  EXPECT_EQ(cron, renderedFromTable(*installed));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/etc/cron.d")) names.push_back(e.path().filename());
  // The folder began as an empty tmpfs, so this also catches a temporary file left behind by the
  // run.
  EXPECT_EQ(names, std::vector<std::string>{"pelmora-panel"});
  struct stat cronStat {};
  ASSERT_EQ(::lstat(panelcron::CronDPath, &cronStat), 0);
  // Based on lstat, so a link in place of the file would not pass as a regular file.
  EXPECT_TRUE(S_ISREG(cronStat.st_mode));
  EXPECT_EQ(cronStat.st_mode & 07777, 0644u);
  EXPECT_EQ(cronStat.st_uid, 0u);
  auto tasks = installed->query("SELECT COUNT(*) FROM panel_cron");
  ASSERT_TRUE(tasks) << tasks.error().message();
  // Kept for the end of the test, where the same count shows that the two further runs added no
  // jobs.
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
  // A file replaced by a rename would have another inode, and one rewritten in place another time;
  // both must stay the same.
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
  // Eighteen rows with 18 as the highest version: for distinct versions counted from 1, this means
  // none was skipped.
  EXPECT_EQ(rows->rows.at(0).str(0), "18");
  EXPECT_EQ(rows->rows.at(0).str(1), "18");
  h->close();
}

TEST(DbMigrate, BringsTheHostServicesIntoTheExpectedStateOnce) {
  struct stat st;
  PELMORA_REQUIRE(::stat(config::ConfPath, &st) == 0,
                  std::string(config::ConfPath) + " is missing (no installed system here; scripts/setup makes one)");
  PrivateHost host;
  PELMORA_REQUIRE_NOTHING_MISSING(host.start());

  // The installer's part: the three sites, Debian's smb.conf, config/ at
  // 0700, a panel pool and a log file others may read.
  installPanelSites();
  fs::copy_file("/usr/share/samba/smb.conf", "/etc/samba/smb.conf", fs::copy_options::overwrite_existing);
  const fs::path pool = "/etc/php/8.2/fpm-pelmora-admin/pool.d/pelmora-admin.conf";
  fs::create_directories(pool.parent_path());
  // The path list lacks trusted-proxies on purpose. The run has to append it, so /srv/a:/tmp
  // becomes /srv/a:/tmp:/tarnvale/pelmora/config/trusted-proxies, and the whole file is compared
  // below.
  std::ofstream(pool) << "[pelmora-admin]\nphp_admin_value[open_basedir] = /srv/a:/tmp\n";
  ::chmod("/tarnvale/pelmora/config", 0700);
  std::ofstream("/tarnvale/pelmora/logs/gateway-auth.log") << "";
  ::chmod("/tarnvale/pelmora/logs/gateway-auth.log", 0644);

  // Two runs at once: they take turns, so the edits are made once and each
  // step that changed something reloads once.
  support::ProcessResult first, beside;
  std::thread other([&] { beside = support::runPelmora({"db", "migrate"}, patient()); });
  first = support::runPelmora({"db", "migrate"}, patient());
  // Each thread writes only its own result, and beside may be read only after this join.
  other.join();
  for (const auto* r : {&first, &beside}) {
    ASSERT_EQ(r->status, 0) << r->out << r->err;
    // Either run may be the one that did the work, so the number of applied migrations is left
    // open for both.
    EXPECT_NE(r->out.find(" migration(s) applied, schema at "), std::string::npos) << r->out;
    EXPECT_EQ(r->err, "");
  }

  // Was 0700 before the run. The execute bit for others lets them open a file in the folder by its
  // name without being able to list the folder.
  EXPECT_EQ(permOf("/tarnvale/pelmora/config"), 0711u);
  EXPECT_EQ(readText(pool),
            "[pelmora-admin]\nphp_admin_value[open_basedir] = /srv/a:/tmp:/tarnvale/pelmora/config/trusted-proxies\n");
  // One string for all five headers, so they must stand next to each other and in this order, not
  // merely occur somewhere in the site.
  const std::string hstsThenHeaders =
      "    add_header Strict-Transport-Security \"max-age=31536000\" always;\n"
      "    add_header X-Frame-Options \"DENY\" always;\n"
      "    add_header X-Content-Type-Options \"nosniff\" always;\n"
      "    add_header Referrer-Policy \"same-origin\" always;\n"
      "    add_header Content-Security-Policy \"frame-ancestors 'none'; base-uri 'self'; object-src 'none'\" always;\n";
  const std::string include = "include /etc/nginx/snippets/pelmora-files-proxy.conf;\n";
  for (const char* space : {"admin", "user", "api"}) {
    SCOPED_TRACE(space);
    std::string site = readText(std::string("/etc/nginx/sites-available/pelmora-") + space + ".conf");
    EXPECT_NE(site.find(hstsThenHeaders), std::string::npos) << site;
    // The api site must not have a login include, so the check below compares presence with this
    // flag and covers both cases.
    bool login = std::string(space) != "api";
    const std::string loginInclude = std::string("    include /etc/nginx/snippets/pelmora-") + space + "-login-modsec.conf;\n\n";
    size_t at = site.find(loginInclude);
    EXPECT_EQ(at != std::string::npos, login) << site;
    if (at != std::string::npos) {
      EXPECT_EQ(site.find(loginInclude, at + 1), std::string::npos) << "included twice";
    }
    // Every local proxy_pass has the key include on a line of its own before it.
    for (size_t at = site.find("proxy_pass http://127.0.0.1:"); at != std::string::npos;
         at = site.find("proxy_pass http://127.0.0.1:", at + 1)) {
      // The nearest include before this proxy_pass must come after the proxy_pass before it, or it
      // belongs to that one. With an include at 100 and proxy_pass lines at 160 and 400, the
      // second finds inc 100 and prev 160 and fails.
      size_t inc = site.rfind(include, at);
      size_t prev = site.rfind("proxy_pass ", at - 1);
      EXPECT_TRUE(inc != std::string::npos && (prev == std::string::npos || inc > prev)) << site.substr(0, at);
    }
  }
  EXPECT_NE(readText("/etc/nginx/sites-available/pelmora-admin.conf").find("    location /_files/ {\n"), std::string::npos);
  EXPECT_NE(readText("/etc/nginx/snippets/pelmora-admin-login-modsec.conf").find("    modsecurity on;\n"), std::string::npos);
  std::string key = readText("/tarnvale/pelmora/config/hlchk-buhks-pdp");
  // Forty characters and the line break. The snippet below must carry the same forty characters
  // without the break.
  ASSERT_EQ(key.size(), 41u);
  EXPECT_EQ(key.back(), '\n');
  EXPECT_EQ(permOf("/tarnvale/pelmora/config/hlchk-buhks-pdp"), 0600u);
  EXPECT_EQ(permOf("/etc/nginx/snippets/pelmora-files-proxy.conf"), 0600u);
  EXPECT_EQ(readText("/etc/nginx/snippets/pelmora-files-proxy.conf").find("proxy_set_header X-Pelmora-Proxy " +
                                                                           key.substr(0, 40) + ";\n") != std::string::npos,
            true);
  EXPECT_EQ(permOf("/tarnvale/pelmora/logs/gateway-auth.log"), 0640u);
  // Both checks come before clearRecords, because a call by name goes through the wrapper on PATH
  // and is recorded like one made by the program.
  auto logging = support::runProcess("testparm", {"-s", "--parameter-name=logging"});
  EXPECT_EQ(logging.out, "syslog@3 file\n") << logging.err;
  auto check = support::runProcess("nginx", {"-t"});
  EXPECT_EQ(check.status, 0) << check.err;

  auto calls = PrivateHost::lines(host.systemctlRecord());
  // The total over both runs, so a second pass repeating the edits would raise it. A new step that
  // changes nginx files and reloads raises it too.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reload nginx"), 5) << ::testing::PrintToString(calls);
  auto reload = std::find(calls.begin(), calls.end(), "daemon-reload");
  ASSERT_NE(reload, calls.end()) << ::testing::PrintToString(calls);
  // The search starts at the daemon-reload, so a reload of the service that came before it does
  // not count.
  EXPECT_NE(std::find(reload, calls.end(), "try-reload-or-restart pelmora-admin-fpm"), calls.end());

  // A second run on the host in that state writes, checks and reloads nothing.
  host.clearRecords();
  auto upper = treeOf(host.upper());
  // Needs its own snapshot: config/ is a bound copy and not part of the overlay's upper folder.
  auto config = treeOf("/tarnvale/pelmora/config");
  support::ProcessResult second = support::runPelmora({"db", "migrate"}, patient());
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(treeOf(host.upper()), upper);
  EXPECT_EQ(treeOf("/tarnvale/pelmora/config"), config);
  // Neither `nginx -t` nor testparm may run when there was nothing to edit.
  EXPECT_EQ(PrivateHost::lines(host.toolRecord()), std::vector<std::string>{});
  // Queries about a unit's state are allowed; anything else would act on a service.
  for (const std::string& c : PrivateHost::lines(host.systemctlRecord()))
    EXPECT_TRUE(c.starts_with("is-enabled ") || c.starts_with("is-active ")) << c;
}

// The chain from a failed login to a ban as `db migrate` leaves it: the logs
// the jails read, nginx's failed-sign-in mark in every site, and fail2ban's
// filters, action and jails, which fail2ban itself accepts.
TEST(DbMigrate, SetsUpTheChainFromAFailedLoginToABan) {
  struct stat st;
  PELMORA_REQUIRE(::stat(config::ConfPath, &st) == 0,
                  std::string(config::ConfPath) + " is missing (no installed system here; scripts/setup makes one)");
  PELMORA_REQUIRE(::stat("/etc/fail2ban", &st) == 0 && runner::lookPath("fail2ban-client"),
                  "fail2ban is not installed (scripts/deps)");
  PrivateHost host;
  PELMORA_REQUIRE_NOTHING_MISSING(host.start());
  installPanelSites();
  const fs::path logs = "/tarnvale/pelmora/logs";
  const char* const logNames[] = {"admin-failed.log", "user-failed.log", "api-failed.log", "gateway-auth.log",
                                  "share-auth.log"};
  // Removed from the bound copy, so the run has to create the logs itself. Only share-auth.log is
  // put back below, with mode 0604, to show that an existing file is corrected to 0640 as well.
  for (const char* log : logNames) fs::remove(logs / log);
  std::ofstream(logs / "share-auth.log") << "";
  ::chmod((logs / "share-auth.log").c_str(), 0604);
  std::ofstream("/tarnvale/pelmora/config/trusted-proxies") << "# the balancer\n192.0.2.10\n0.0.0.0/0\n";

  support::ProcessResult run = support::runPelmora({"db", "migrate"}, patient());
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  for (const char* log : logNames) {
    EXPECT_TRUE(fs::is_regular_file(logs / log)) << log;
    EXPECT_EQ(permOf(logs / log), 0640u) << log;
  }
  // The expected text comes from the program's own renderer, so this proves what was written and
  // where. Whether the text is valid is left to the checks by nginx and fail2ban at the end.
  EXPECT_EQ(readText("/etc/nginx/conf.d/pelmora-auth.conf"), fail2ban::renderNginxAuthConf({"192.0.2.10"}));
  EXPECT_EQ(permOf("/etc/nginx/conf.d/pelmora-auth.conf"), 0644u);
  for (const char* space : {"admin", "user", "api"}) {
    std::string site = readText(std::string("/etc/nginx/sites-available/pelmora-") + space + ".conf");
    // nginx writes to a log with an if= condition only when the value is neither empty nor "0", so
    // the failed sign-ins alone reach this file.
    EXPECT_NE(site.find(std::string("    access_log /tarnvale/pelmora/logs/") + space +
                        "-failed.log combined if=$pelmora_auth_failed;\n"),
              std::string::npos)
        << site;
    EXPECT_NE(site.find("        fastcgi_index index.php;\n        fastcgi_hide_header X-Pelmora-Auth;\n"),
              std::string::npos)
        << site;
  }
  // The proxy first, then the server's own addresses: renderJails gets them in this order and its
  // output is compared as a whole.
  std::vector<std::string> ignore = {"192.0.2.10"};
  for (const std::string& a : fail2ban::serverAddresses()) ignore.push_back(a);
  const std::pair<std::string_view, std::string> generated[] = {
      {fail2ban::PanelFilterPath, fail2ban::panelFailedFilter()},
      {fail2ban::SmbFilterPath, fail2ban::smbFilter()},
      {fail2ban::AuthFilterPath, fail2ban::authFilter()},
      {fail2ban::NftablesActionPath, fail2ban::nftablesAction()},
      {fail2ban::JailsPath, fail2ban::renderJails(ignore)}};
  for (const auto& [path, text] : generated) {
    EXPECT_EQ(readText(fs::path(path)), text) << path;
    EXPECT_EQ(permOf(fs::path(path)), 0644u) << path;
  }
  auto calls = PrivateHost::lines(host.systemctlRecord());
  // One reload has to cover all of the generated files.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reload fail2ban"), 1) << ::testing::PrintToString(calls);

  auto nginx = support::runProcess("nginx", {"-t"});
  EXPECT_EQ(nginx.status, 0) << nginx.err;
  // fail2ban's own check, with the log recidive reads on a private /var/log
  // (the machine's own override file, if any, left out).
  std::error_code ec;
  fs::remove(fail2ban::OverridesPath, ec);
  support::Fail2banServer f2b;
  // The parent of upper() is the host's scratch folder. f2b is declared after host and therefore
  // destroyed before it, while that folder still exists.
  ASSERT_EQ(f2b.prepare(host.upper().parent_path() / "f2b"), "");
  auto check = support::runProcess("fail2ban-client", {"-t"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
}  // namespace pelmora
