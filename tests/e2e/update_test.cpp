// `update check` and `update apply` as an operator runs them: the built
// executable installed as /usr/local/bin/pelmora in a namespace of the
// test's own (tests/support/host/ns_holder.h with tests/support/update/ns-setup),
// a release service over TLS on localhost:8443 signed with the test's key,
// the database a test database, every write to /tarnvale/pelmora and /etc
// kept in the test's overlays, and a systemd-run that only records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/secret/secret.h"
#include "support/host/netns.h"
#include "support/host/ns_holder.h"
#include "support/process.h"
#include "support/clients/python.h"
#include "support/release_files.h"
#include "support/require.h"
#include "support/db/testdb.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the installed executable through whole updates and reads back what a run left: its
// answer, the installed files, the log, the notifications and the recorded restarts. SetUp builds
// what a run needs in one scratch folder, publishes a release there and starts the namespace last.
// This server reads its www folder at request time, so a test changes the offered release by
// calling publish between two runs, with no restart. It appends requested paths to requests.log,
// which shows afterwards whether a download was tried, and creates server.ready once the port is
// bound and TLS is set up.
constexpr const char* kServer = R"(import http.server, os, socket, ssl, sys
S = sys.argv[1]
class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
class Files(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=os.path.join(S, "www"), **k)
    def log_message(self, fmt, *args):
        with open(os.path.join(S, "requests.log"), "a") as f:
            f.write(self.path + "\n")
srv = Server(("::", 8443), Files)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(S, "server.pem"), os.path.join(S, "server.key"))
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
open(os.path.join(S, "server.ready"), "w").close()
srv.serve_forever()
)";

// In one read: the executable is tens of MB, too many for a character
// at a time in the sanitized build.
std::string readAll(const fs::path& p) {
  // A file that is missing or can't be sized reads as an empty string, so logLines and restarts
  // see a log that was never created as one without lines.
  std::ifstream f(p, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (!f || ec) return {};
  std::string out(size, '\0');
  f.read(out.data(), static_cast<std::streamsize>(size));
  // Cut to what was really read, in case the file shrank after its size was taken; otherwise zero
  // bytes would fill the tail.
  out.resize(static_cast<size_t>(f.gcount()));
  return out;
}
void writeAll(const fs::path& p, const std::string& bytes) {
  // Parent folders are made on the way, so publish can write www/api/release/pelmora/latest into a
  // new scratch folder. An existing file is replaced, not appended to.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// A final newline adds no empty element, while an empty line in the middle is kept: "a\n\nb\n"
// gives "a", "" and "b". An empty string gives no lines at all.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The port is the one kServer listens on, and the host must be a name in the certificate that
// SetUp makes.
const char* kBase = "https://localhost:8443";

// How a release is published (the defaults: as the maker does).
struct Published {
  std::string checksum{};  // empty: the archive's own
  // When false, no signature file is left beside the archive and a request for it gets a 404.
  bool signedRelease = true;
  // Null means the fixture's own key_, the one key that conf lists in RELEASE_PUBLIC_KEYS. A
  // different key gives a well-formed signature that the installation does not trust.
  const support::SigningKey* key = nullptr;
  // Empty leaves min_from out of the service's answer altogether, rather than sending an empty
  // value.
  std::string minFrom{};
};

// Gives each test its own database, scratch folder, signing key and namespace. Tests change the
// world through publish and writeAll, act through pelmora, and look at the result through in,
// logLines, restarts, backups and notifications.
class UpdateE2E : public testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_NOTHING_MISSING(support::NsHolder::unavailable());
    PELMORA_REQUIRE_TOOL("mariadb-dump");
    PELMORA_REQUIRE_TOOL("openssl");
    PELMORA_REQUIRE(fs::exists(testsupport::kPython), "Debian's python3 is missing");
    // Checked here because a later test dereferences the result of getpwnam for this user, which
    // is null when the user does not exist.
    PELMORA_REQUIRE(::getpwnam("pelmora-admin") != nullptr, "the user pelmora-admin is missing (scripts/setup)");
    db_ = testdb::Create("update_e2e");
    PELMORA_TESTDB_REQUIRE(db_);
    ASSERT_EQ(testdb::ApplySchema(db_.handle), "");
    ASSERT_TRUE(
        db_.handle.exec("INSERT INTO users (id, username, email, password, state) VALUES (UUID(), 'op', "
                        "'op@example.org', 'x', 'enable')"));

    char tmpl[] = "/tmp/pelmora-update-e2e.XXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable array. It creates the folder
    // with mode 0700; the chmod below opens it to 0755 so that processes under other users can
    // enter.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    s_ = tmpl;
    ::chmod(s_.c_str(), 0755);
    ASSERT_EQ(support::makeTestCA(s_, {"localhost"}, {"::1", "127.0.0.1"}), "");
    // Kept in memory for the whole test: releaseZip packs these bytes as the new executable, and
    // the tests hash them to tell whether the installed file is intact.
    binary_ = readAll(PELMORA_BIN);
    writeAll(s_ / "pelmora", binary_);
    writeAll(s_ / "release-server.py", kServer);
    fs::create_directory(s_ / "tmp");
    publish("0.3.25", releaseZip());

    ::setenv("PELMORA_UPDATE_SCRATCH", s_.c_str(), 1);
    // Last of the steps, because conf needs the database settings and the public key, and because
    // processes started from here inherit PELMORA_UPDATE_SCRATCH. The tmpfs over /usr/local/bin
    // keeps the installed executable and its backups off the real folder.
    ASSERT_EQ(ns_.start({.conf = conf(kBase),
                         .db = db_.settings,
                         .tmpfs = {"/usr/local/bin:0755"},
                         .setup = {std::string(PELMORA_SOURCE_DIR) + "/tests/support/update/ns-setup"}}),
              "");
  }
  void TearDown() override {
    // The namespace ends before the scratch folder is removed, since its processes work with files
    // there. The folder's path is still empty when SetUp stopped early, so there may be nothing to
    // remove.
    ns_.stop();
    std::error_code ec;
    if (!s_.empty()) fs::remove_all(s_, ec);
  }

  // The address is a parameter so that a test can point the installation at a port where nothing
  // listens. Everything else stays the same between two calls.
  std::string conf(const std::string& url) const {
    return "DB_USER=" + db_.settings.user + "\nDB_PASS=" + db_.settings.pass + "\nDB_NAME=" + db_.settings.name +
           "\nSECRET_KEY=" + std::string(64, 'a') + "\nRELEASE_URL=" + url +
           "\nRELEASE_PUBLIC_KEYS=" + key_.publicKeyBase64() + "\n";
  }
  // A path inside the namespace, seen from outside.
  fs::path in(const std::string& p) const {
    // Joining an absolute path would discard the /proc prefix and reach the host's own file. With
    // relative_path, "/etc/passwd" becomes "/proc/<pid>/root/etc/passwd".
    return fs::path("/proc/" + ns_.pid() + "/root") / fs::path(p).relative_path();
  }

  // An empty argument packs the executable under test. The entry that climbs to etc/passwd is
  // there so that the tests can see that extraction does not write outside its folder.
  std::string releaseZip(const std::string& binary = {}) const {
    return support::ReleaseZip()
        .file("pelmora", binary.empty() ? binary_ : binary, 0755)
        .dir("webapp/admin/sessions")
        .file("webapp/admin/index.php", "new admin")
        .file("webapp/user/index.php", "new user")
        .file("../../etc/passwd", "root::0:0::/:/bin/sh\n")
        .file("data/geoip/country_names.json", "{}")
        .bytes();
  }
  // The service's answer and files for the version.
  void publish(const std::string& version, const std::string& zip, const Published& p = {}) {
    const fs::path www = s_ / "www";
    // The digest goes into both the checksum file and the signature. A checksum given in Published
    // replaces it in the first alone, so a checksum case still carries a valid signature.
    const std::string digest = secret::Hash(zip);
    // The nested braces matter to the JSON library: a list whose elements are all pairs starting
    // with a string becomes an object, so "changes" is an object, while "one", "two" stays an
    // array.
    json results = {{"version", version},
                    {"date", "2026-12-01"},
                    {"file", std::string(kBase) + "/r/pelmora.zip"},
                    {"hash", std::string(kBase) + "/r/pelmora.zip.sha256"},
                    {"changes", {{"fixed", {"one", "two"}}}}};
    if (!p.minFrom.empty()) results["min_from"] = p.minFrom;
    writeAll(www / "api/release/pelmora/latest", json{{"success", true}, {"results", results}}.dump());
    writeAll(www / "r/pelmora.zip", zip);
    writeAll(www / "r/pelmora.zip.sha256",
             p.checksum.empty() ? digest + "  pelmora-" + version + ".zip\n" : p.checksum);
    // Releases of one test share these file names. Without the removal, an unsigned release would
    // be found next to the signature of the one published before it.
    fs::remove(www / "r/pelmora.zip.sig");
    if (p.signedRelease)
      writeAll(www / "r/pelmora.zip.sig", (p.key ? *p.key : key_).signatureFile("pelmora", version, digest));
  }

  // Runs the installed executable and returns its parsed answer, checking on the way what holds
  // for success and failure alike: no sanitizer report on stderr, valid JSON on stdout, and exit
  // status 0 exactly when the answer says success, else 1.
  json pelmora(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/local/bin/pelmora"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--output=json");
    // The installation's temporary folder where the test sees it.
    support::ProcessResult r = ns_.inside(argv, "", {"TMPDIR=" + (s_ / "tmp").string()});
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    // With exceptions off, output that isn't JSON becomes a discarded value, and the check below
    // can print the raw output.
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    EXPECT_EQ(r.status, j.value("success", false) ? 0 : 1) << r.out << r.err;
    return j;
  }
  static json item(const json& envelope) {
    EXPECT_TRUE(envelope.value("success", false)) << envelope.dump();
    return envelope["results"]["update"][0];
  }
  // Returns the key and the message. The default of true makes an answer without a success member
  // fail the check instead of passing for a refusal.
  static std::pair<std::string, std::string> failure(const json& envelope) {
    EXPECT_FALSE(envelope.value("success", true)) << envelope.dump();
    return {envelope["errors"].value("key", ""), envelope["errors"].value("msg", "")};
  }
  // Gives -1 when the query fails, a number that matches no count a test expects.
  int64_t notifications(const std::string& type) {
    auto r = db_.handle.query("SELECT COUNT(*) FROM notifications WHERE type = ?", {type});
    return r && !r->rows.empty() ? r->rows[0].i64(0).value_or(-1) : -1;
  }
  std::vector<std::string> logLines() { return lines(readAll(in("/tarnvale/pelmora/logs/update.log"))); }
  // One line for each call of the recording systemd-run, holding its arguments.
  std::vector<std::string> restarts() { return lines(readAll(s_ / "systemd-run.log")); }
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(in("/usr/local/bin")))
      if (e.path().filename().string().starts_with("pelmora.bak-")) out.push_back(e.path().filename());
    return out;
  }

  testdb::Database db_;
  support::NsHolder ns_;
  support::SigningKey key_;
  fs::path s_;
  std::string binary_;
};

TEST_F(UpdateE2E, CheckAgainstTheService) {
  const std::string latest = std::string(kBase) + "/api/release/pelmora/latest";
  // nothing answers
  writeAll(in("/tarnvale/pelmora/config/pelmora.conf"), conf("https://localhost:8444"));
  auto [key, msg] = failure(pelmora({"update", "check"}));
  EXPECT_EQ(key, "update_check_failed");
  EXPECT_TRUE(msg.starts_with("could not reach https://localhost:8444/api/release/pelmora/latest: ")) << msg;
  writeAll(in("/tarnvale/pelmora/config/pelmora.conf"), conf(kBase));

  json got = item(pelmora({"update", "check"}));
  EXPECT_EQ(got, json::parse(R"({"available": true, "changes": {"fixed": ["one", "two"]}, "current_version": "0.3.24",
                               "date": "2026-12-01", "latest_version": "0.3.25"})"));
  // Run directly rather than through pelmora, which would add --output=json; this is the text an
  // operator reads.
  EXPECT_EQ(ns_.inside({"/usr/local/bin/pelmora", "update", "check"}).out,
            "current: 0.3.24, latest: 0.3.25, update available: true\n");
  EXPECT_EQ(notifications("update_available"), 1) << "two checks of one version raise it once";
  // The archive is not a zip at all and the check still succeeds: it depends on the service's
  // answer, not on the files.
  publish("0.3.26", "zip");
  EXPECT_EQ(item(pelmora({"update", "check"}))["latest_version"], "0.3.26");
  EXPECT_EQ(notifications("update_available"), 2);
  // The version already running is neither available nor worth a notification, so the count stays
  // at 2.
  publish("0.3.24", "zip");
  EXPECT_EQ(item(pelmora({"update", "check"}))["available"], false);
  EXPECT_EQ(notifications("update_available"), 2);

  // A reply with HTTP 200 whose body says success false is a different failure from the 404 below,
  // and each has its own message.
  writeAll(s_ / "www/api/release/pelmora/latest", R"({"success": false, "results": null})");
  EXPECT_EQ(failure(pelmora({"update", "check"})).second, latest + " reported failure");
  fs::remove(s_ / "www/api/release/pelmora/latest");
  EXPECT_EQ(failure(pelmora({"update", "check"})).second, latest + " returned HTTP 404");
}

TEST_F(UpdateE2E, ApplyInstallsMigratesAndRestarts) {
  // An older backup lies there beforehand; the comparison with a single name further down shows
  // that it was cleared away.
  writeAll(in("/usr/local/bin/pelmora.bak-0.3.20"), "a stale copy");
  const std::string passwd = readAll(in("/etc/passwd"));
  json got = pelmora({"update", "apply"});
  EXPECT_EQ(item(got), json::parse(R"({"installed_version": "0.3.25", "previous_version": "0.3.24"})"));

  EXPECT_EQ(secret::Hash(readAll(in("/usr/local/bin/pelmora"))), secret::Hash(binary_));
  EXPECT_EQ(backups(), std::vector<std::string>{"pelmora.bak-0.3.24"});
  EXPECT_EQ(readAll(in("/tarnvale/pelmora/webapp/admin/index.php")), "new admin");
  EXPECT_EQ(readAll(in("/tarnvale/pelmora/webapp/user/index.php")), "new user");
  EXPECT_EQ(readAll(in("/tarnvale/pelmora/data/geoip/country_names.json")), "{}");
  EXPECT_EQ(readAll(in("/etc/passwd")), passwd) << "an entry naming ../../etc/passwd stays in the release's folder";
  // the panel's sessions folder as the installer made it
  struct stat st {};
  ASSERT_EQ(::stat(in("/tarnvale/pelmora/webapp/admin/sessions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getpwnam("pelmora-admin")->pw_uid);
  // the safety dump (the new binary's `db migrate` ran too: it answered
  // success, or the command would have failed as below)
  EXPECT_EQ(std::distance(fs::directory_iterator(in("/tarnvale/pelmora/backup/panel/database")), {}), 1);

  const auto log = logLines();
  ASSERT_EQ(log.size(), 1u);
  // The minutes appear when there are any: both "duration=7s" and "duration=1m5s" match.
  EXPECT_TRUE(std::regex_match(
      log[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ update 0\.3\.24 -> 0\.3\.25 ok duration=(\d+m)?\d+s)")))
      << log[0];
  // The restart is handed to a timer five seconds ahead instead of being run by the command
  // itself. With --collect the unit is unloaded even after a failure, which frees its fixed name
  // for the next update.
  EXPECT_EQ(restarts(),
            std::vector<std::string>{"--on-active=5s --unit=pelmora-post-update --collect systemctl restart "
                                     "pelmora-gateway pelmora-admin-fpm pelmora-user-fpm pelmora-api-fpm "
                                     "pelmora-broker"});

  // on the newest version: refused, no line
  publish("0.3.24", releaseZip());
  // The archives carry the executable under test, so after the first update it still reports
  // 0.3.24 as its version. Publishing 0.3.24 therefore offers nothing newer.
  auto [key, msg] = failure(pelmora({"update", "apply"}));
  EXPECT_EQ(key, "already_up_to_date");
  EXPECT_EQ(msg, "already on version 0.3.24");
  EXPECT_EQ(logLines().size(), 1u);

  // a logs folder that can't be written loses the line, not the update
  ASSERT_EQ(ns_.inside({"mount", "-t", "tmpfs", "-o", "ro", "tmpfs", "/tarnvale/pelmora/logs"}).status, 0);
  publish("0.3.26", releaseZip());
  EXPECT_EQ(item(pelmora({"update", "apply"}))["installed_version"], "0.3.26");
  // The second restart shows that the update ran to its last step although its log line could not
  // be written.
  EXPECT_EQ(restarts().size(), 2u);
}

TEST_F(UpdateE2E, RefusalsInstallNothing) {
  // Its public half is not in the configuration, so what it signs must be refused.
  support::SigningKey other;
  // nothing gets as far as the binary: a small one keeps each download short
  const std::string zip = releaseZip("#!/bin/sh\n");
  const std::string digest = secret::Hash(zip);
  struct Case {
    const char* what;
    // Called just before the case's own run. The cases share one www folder, so publishing them
    // all in advance would leave the last one for everybody.
    std::function<void()> prepare;
    std::string msg;  // the failure's beginning
  };
  // Versions start at 0.3.30, above the running 0.3.24, so that no case is refused for being up to
  // date. The number grows when a case is prepared: 0.3.30, then 0.3.31, and so on.
  int n = 30;
  auto next = [&] { return "0.3." + std::to_string(n++); };
  // The last two archives are cut at zip signatures: one before the local header (PK 03 04) that
  // follows the sessions folder, the other 30 bytes into the first central directory header (PK 01
  // 02). publish hashes and signs the cut bytes, so the checksum and signature agree and
  // extraction has to notice.
  const std::vector<Case> cases = {
      {"a second installation while one runs", [&] { publish(next(), zip); }, "another update is running"},
      {"a checksum mismatch", [&] { publish(next(), zip, {.checksum = std::string(64, 'f') + "\n"}); },
       "checksum mismatch: expected " + std::string(64, 'f') + ", got " + digest},
      {"no signature", [&] { publish(next(), zip, {.signedRelease = false}); },
       "this release is not signed (" + std::string(kBase) +
           "/r/pelmora.zip.sig returned HTTP 404) \u2014 refusing to install"},
      {"another key", [&] { publish(next(), zip, {.key = &other}); },
       "the release signature does not match any trusted key \u2014 refusing to install"},
      {"two-part version", [&] { publish("1.0", zip); }, "release version \"1.0\" is not a plain X.Y.Z"},
      {"pre-release version", [&] { publish("1.0.0-beta", zip); },
       "release version \"1.0.0-beta\" is not a plain X.Y.Z"},
      {"no webapp", [&] { publish(next(), support::ReleaseZip().file("pelmora", "x", 0755).bytes()); },
       "release zip has no \"webapp\" directory at its root"},
      {"a minimum above the running version", [&] { publish(next(), zip, {.minFrom = "0.3.25"}); },
       "version 0.3.24 cannot update directly to "},
      // signed and checksummed as cut: the maker's upload stopped short
      {"an archive cut where the entry after a folder would begin",
       [&] { publish(next(), zip.substr(0, zip.find("PK\x03\x04", zip.find("webapp/admin/sessions")))); },
       "extracting release: "},
      {"an archive whose central directory is cut",
       [&] { publish(next(), zip.substr(0, zip.find("PK\x01\x02") + 30)); }, "extracting release: "},
  };
  // The log and the notifications carry over from case to case, so both counters must go up by
  // exactly one each time.
  size_t failedLines = 0;
  int64_t raised = 0;
  for (const Case& c : cases) {
    c.prepare();
    // Cleared so that the download check at the end of the loop sees the requests of this case and
    // no earlier ones.
    fs::remove(s_ / "requests.log");
    int held = -1;
    if (std::string(c.what) == "a second installation while one runs") {
      // Opened from outside through /proc, but it is the same file as inside the namespace, so the
      // lock taken here conflicts with the one the command wants.
      held = ::open(in("/tarnvale/pelmora/update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    auto [key, msg] = failure(pelmora({"update", "apply"}));
    // Closing the only descriptor releases the lock; the next case would otherwise be refused as a
    // second update too.
    if (held >= 0) ::close(held);
    EXPECT_EQ(key, "update_apply_failed") << c.what;
    EXPECT_TRUE(msg.starts_with(c.msg)) << c.what << ": " << msg;
    EXPECT_EQ(secret::Hash(readAll(in("/usr/local/bin/pelmora"))), secret::Hash(binary_)) << c.what;
    EXPECT_TRUE(backups().empty()) << c.what;
    EXPECT_EQ(readAll(in("/tarnvale/pelmora/webapp/admin/index.php")), "old\n") << c.what;
    EXPECT_FALSE(fs::exists(in("/tarnvale/pelmora/backup/panel/database"))) << c.what << ": no dump was made";
    EXPECT_TRUE(restarts().empty()) << c.what;
    const auto log = logLines();
    ASSERT_EQ(log.size(), ++failedLines) << c.what;
    EXPECT_NE(log.back().find(" FAILED duration="), std::string::npos) << log.back();
    EXPECT_NE(log.back().find(" error=" + c.msg), std::string::npos) << log.back();
    EXPECT_EQ(notifications("update_failed"), ++raised) << c.what;
    EXPECT_TRUE(fs::is_empty(s_ / "tmp")) << c.what << ": the temporary folder is gone";
    // These two must be refused before any download. The searched text is also the beginning of
    // the .sha256 and .sig paths, so requests for those would be found as well.
    if (std::string(c.what).starts_with("a minimum") || std::string(c.what).starts_with("a second")) {
      EXPECT_EQ(readAll(s_ / "requests.log").find("/r/pelmora.zip"), std::string::npos) << c.what << ": no download";
    }
  }
}

TEST_F(UpdateE2E, AFailedMigrationKeepsTheCopyAndRestartsNothing) {
  // This release's executable is a script that fails whatever it is asked, so the update breaks at
  // `db migrate`, after the files are in place. Its stderr text and exit status 3 return in the
  // message below.
  publish("0.3.25", releaseZip("#!/bin/sh\necho \"schema too new\" >&2\nexit 3\n"));
  auto [key, msg] = failure(pelmora({"update", "apply"}));
  EXPECT_EQ(key, "update_apply_failed");
  EXPECT_EQ(msg, "binary and webapp installed, but `pelmora db migrate` failed: schema too new: exit status 3");
  EXPECT_EQ(backups(), std::vector<std::string>{"pelmora.bak-0.3.24"});
  // The backup holds the previous executable byte for byte, so an operator can put it back by
  // hand.
  EXPECT_EQ(secret::Hash(readAll(in("/usr/local/bin/pelmora.bak-0.3.24"))), secret::Hash(binary_));
  const auto log = logLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" FAILED duration="), std::string::npos) << log[0];
  EXPECT_EQ(notifications("update_failed"), 1);
  EXPECT_TRUE(restarts().empty());
}

}  // namespace
}  // namespace pelmora
