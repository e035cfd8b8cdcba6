// Upload links as a visitor uses them: the built binary's `gateway serve`
// against the installed system (pelmora.conf, the MariaDB on 127.0.0.1:3306,
// a real account with its Linux user and /home storage), links made with
// `share create`, and curl sending what nginx passes on (the proxy key,
// X-Real-IP) with the page's Origin. Debian's clamd runs on
// /run/clamav/clamd.ctl inside the test's own mount namespace.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/text/ascii.h"
#include "internal/antivirus/antivirus.h"
#include "internal/db/db.h"
#include "support/host/clamd.h"
#include "support/e2e.h"
#include "support/gateway/gateway_e2e.h"
#include "support/clients/net.h"
#include "support/process.h"
#include "support/host/storage_users.h"
#include "support/gateway/daemon.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::HttpCall;
using support::HttpReply;
using support::item;
using support::runJSON;
using support::runPelmora;

// put() spells this port out in its URL, so both have to change together.
constexpr uint16_t kPort = 2302;

// Each test makes its folders and links first, then starts the gateway and posts with put(). The
// base fixture supplies the account, the database and the gateway process.
class ShareUploadE2E : public support::GatewayE2E {
 protected:
  ShareUploadE2E() : GatewayE2E("eup") {}

  void SetUp() override {
    // Before anything starts a thread: the namespace is the whole process's,
    // and the gateway started later inherits it.
    if (support::clamdMissing().empty()) {
      ASSERT_EQ(support::privateRunClamav(), "");
      // Set only once the namespace is in place; startClamd() refuses to go on without it.
      privateClamav_ = true;
    }
    ASSERT_NO_FATAL_FAILURE(requireSystem({kPort}));
    // A skip inside requireSystem() leaves only that function, so it has to be looked at here
    // before an account is made.
    if (IsSkipped()) return;
    key_ = proxyKey();
    user_ = makeAccount(makePackage());
    // getpwnam returns a buffer that later calls may overwrite, so the ids are copied out at once.
    struct passwd* pw = ::getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    storage_ = storage(user_);
    tmp_ = temp().string();
  }

  void TearDown() override {
    // Scanner and mount go before the base teardown: a folder cannot be removed while a file
    // system is mounted on it. An empty mounted_ means that the test mounted nothing.
    clamd_.reset();
    if (!mounted_.empty()) (void)support::runProcess("umount", {mounted_.string()});
    GatewayE2E::TearDown();
  }

  void startGateway() { GatewayE2E::startGateway(kPort); }

  // A folder of the storage, the account's as the explorer would make it.
  void folder(const std::string& rel) {
    // Only the last component is handed to the account, which is enough for the one-level names
    // used here.
    fs::create_directories(storage_ / rel);
    ASSERT_EQ(::chown((storage_ / rel).c_str(), uid_, gid_), 0);
  }

  // An upload link; returns its token and sets its id.
  std::string link(const std::string& path, std::vector<std::string> extra, std::string* id = nullptr) {
    std::vector<std::string> args = {"share", "create", "--account", user_, "--kind", "upload", "--path", path};
    args.insert(args.end(), extra.begin(), extra.end());
    json made = item(runJSON(args), "share");
    EXPECT_TRUE(made.is_object()) << made.dump();
    // EXPECT does not stop the function, so a failed creation leaves here with an empty token
    // instead of indexing a value that is no object.
    if (!made.is_object()) return "";
    if (id) *id = made["id"].get<std::string>();
    return made["token"].get<std::string>();
  }

  // Writes a source file for curl outside the storage and returns its path. A second call with the
  // same name replaces the first.
  std::string file(const std::string& name, const std::string& data) {
    fs::path p = fs::path(tmp_) / name;
    support::spit(p, data);
    return p.string();
  }

  // One POST as nginx passes it on, with the page's Origin; files are
  // "path" or "path;filename=name" forms of curl's -F.
  HttpReply put(const std::string& token, const std::vector<std::string>& files, bool script = true) {
    HttpCall c;
    c.method = "POST";
    c.url = "http://127.0.0.1:2302/s/" + token + "/put";
    c.headers = {"X-Pelmora-Proxy: " + key_, "X-Real-IP: 203.0.113.40", "Host: files.example.test",
                 "Origin: https://files.example.test"};
    // This header chooses the form of the answer: JSON for the page's script, an HTML page without
    // it.
    if (script) c.headers.push_back("X-Requested-With: pelmora-share");
    // Each file is a part of its own under the one field name "files", in the order given; the
    // replies list them in the same order.
    for (const std::string& f : files) c.extra.insert(c.extra.end(), {"-F", "files=@" + f});
    return support::curl(c);
  }

  // Returns the number of files and then the bytes, as the link's row holds them. A missing row
  // fails the test and reads as 0 and 0.
  std::pair<uint64_t, uint64_t> counters(const std::string& id) {
    auto r = db_.query("SELECT files_count, bytes_total FROM shares WHERE id = ?", {id});
    EXPECT_TRUE(r && !r->rows.empty());
    if (!r || r->rows.empty()) return {0, 0};
    return {r->rows[0].u64(0).value_or(0), r->rows[0].u64(1).value_or(0)};
  }

  size_t notices(const std::string& type) {
    json doc = runJSON({"notification", "list", "--panel", "user", "--username", user_});
    std::string text = doc.dump();
    size_t n = 0;
    // Counts in the dumped text, so it does not matter how deep the notifications are nested. It
    // relies on dump() without indentation writing no space after the colon; the ++at steps past a
    // hit so that it is not found again.
    for (size_t at = 0; (at = text.find("\"type\":\"" + type + "\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // Call it before startGateway() and with the socket path the antivirus code uses, so the gateway
  // finds this clamd and no other.
  void startClamd(int64_t streamMax) {
    PELMORA_REQUIRE_NOTHING_MISSING(support::clamdMissing());
    ASSERT_TRUE(privateClamav_);
    clamd_ = std::make_unique<support::Clamd>();
    ASSERT_EQ(clamd_->start({.socket = std::string(antivirus::Socket), .streamMaxLength = streamMax}), "");
  }

  std::string key_, user_, tmp_;
  bool privateClamav_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  // Set mounted_ as soon as a mount succeeds; TearDown() unmounts only what it names.
  fs::path storage_, mounted_;
  std::unique_ptr<support::Clamd> clamd_;
};

TEST_F(ShareUploadE2E, CurlSendsFilesWithinTheLinksLimits) {
  ASSERT_NO_FATAL_FAILURE(folder("inbox"));
  ASSERT_NO_FATAL_FAILURE(folder("big"));
  ASSERT_NO_FATAL_FAILURE(folder("total"));
  std::string slots, perFile, total;
  const std::string t1 = link("inbox", {"--max-files", "3", "--label", "Drop box"}, &slots);
  const std::string t2 = link("big", {"--max-file-mb", "1"}, &perFile);
  const std::string t3 = link("total", {"--max-total-mb", "1"}, &total);
  // Written straight into the rows to start near the limits: 2 of 3 files used leaves one slot,
  // and 1000000 of 1048576 bytes leaves 48576, too little for the 100000 sent later.
  ASSERT_TRUE(db_.exec("UPDATE shares SET files_count = 2 WHERE id = ?", {slots}));
  ASSERT_TRUE(db_.exec("UPDATE shares SET bytes_total = 1000000 WHERE id = ?", {total}));
  ASSERT_NO_FATAL_FAILURE(startGateway());

  HttpReply a = put(t1, {file("a.txt", "first file"), file("b.txt", "second")});
  ASSERT_EQ(a.status, 200) << a.body << a.curlErr;
  EXPECT_EQ(a.headers["content-type"], "application/json");
  // a.txt takes the last slot and b.txt finds none. One refused file makes success false, yet the
  // status stays 200 and the other file is kept.
  EXPECT_EQ(a.body, "{\"files\":[{\"name\":\"a.txt\",\"size\":10},{\"name\":\"b.txt\",\"error\":\"limit_files\"}],"
                    "\"success\":false}\n");
  // 2 + 1 files and 0 + 10 bytes; the refused file adds to neither.
  EXPECT_EQ(counters(slots), (std::pair<uint64_t, uint64_t>{3, 10}));
  struct stat st{};
  ASSERT_EQ(::stat((storage_ / "inbox" / "a.txt").c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits, so those must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_gid, gid_);
  EXPECT_FALSE(fs::exists(storage_ / "inbox" / "b.txt"));

  // The limit is inclusive: 1 MB is 1048576 bytes and passes, one byte more is refused.
  HttpReply b = put(t2, {file("exact.bin", std::string(1048576, 'e')), file("over.bin", std::string(1048577, 'o'))});
  EXPECT_EQ(b.body, "{\"files\":[{\"name\":\"exact.bin\",\"size\":1048576},{\"name\":\"over.bin\",\"error\":"
                    "\"limit_file_size\"}],\"success\":false}\n");
  EXPECT_EQ(counters(perFile), (std::pair<uint64_t, uint64_t>{1, 1048576}));
  EXPECT_EQ(fs::file_size(storage_ / "big" / "exact.bin"), 1048576u);

  HttpReply c = put(t3, {file("more.bin", std::string(100000, 'm'))});
  EXPECT_EQ(c.body, "{\"files\":[{\"name\":\"more.bin\",\"error\":\"limit_total\"}],\"success\":false}\n");
  // The refused file leaves both counters as they were set above.
  EXPECT_EQ(counters(total), (std::pair<uint64_t, uint64_t>{0, 1000000}));

  // Without the script's header: the "uploaded" page, also when all failed.
  HttpReply page = put(t3, {file("again.bin", std::string(100000, 'm'))}, false);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("again.bin &mdash; "), std::string::npos) << page.body;

  // Only temporary-free folders.
  for (const char* dir : {"inbox", "big", "total"})
    for (const auto& e : fs::directory_iterator(storage_ / dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".pelmora-")) << e.path();

  // One notification per link with a stored file, however many requests.
  put(t2, {file("later.bin", "x")});
  // Two links stored something, t1 and t2. The second request to t2 adds no notice, and t3 stored
  // nothing.
  EXPECT_EQ(notices("share_upload"), 2u);
}

TEST_F(ShareUploadE2E, NamesAsTheStorageKeepsThem) {
  ASSERT_NO_FATAL_FAILURE(folder("n"));
  const std::string t = link("n", {});
  for (const char* existing : {"report.pdf", "archive.tar.gz", "README", ".profile"}) {
    // Old and new content differ, so an overwritten file would show.
    support::spit(storage_ / "n" / existing, "old");
    ASSERT_EQ(::chown((storage_ / "n" / existing).c_str(), uid_, gid_), 0);
  }
  ASSERT_NO_FATAL_FAILURE(startGateway());
  struct Case {
    std::string sent, stored;
  };
  // The number goes before the last dot only, hence "archive.tar (1).gz". In ".profile" that dot
  // is the first character, so the stem is empty and the name begins with a space. A path keeps
  // its last part, a name with nothing usable becomes "file", and the ".pelmora-" prefix, which
  // the upload's temporary files also bear, is defused with "_".
  const std::vector<Case> cases = {
      {"report.pdf", "report (1).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"}, {"README", "README (1)"},
      {".profile", " (1).profile"},     {"../../etc/passwd", "passwd"},           {"\x01\x02", "file"},
      {".pelmora-x", "_.pelmora-x"},
  };
  const std::string src = file("content", "new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // curl's filename= replaces the name sent while the content stays the same file, so one source
    // serves all cases.
    HttpReply r = put(t, {src + ";filename=" + c.sent});
    json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body << r.curlErr;
    EXPECT_EQ(j["files"][0]["name"], c.stored) << r.body;
    EXPECT_EQ(support::slurp(storage_ / "n" / c.stored), "new");
  }
  // The taken name still has its first content: the upload went beside it.
  EXPECT_EQ(support::slurp(storage_ / "n" / "report.pdf"), "old");
}

TEST_F(ShareUploadE2E, TwoUploadsOfOneNameAtOnce) {
  ASSERT_NO_FATAL_FAILURE(folder("same"));
  const std::string t = link("same", {});
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // 8 MiB each, so that the two transfers have time to overlap. Both files are written before the
  // threads start.
  const std::string a = file("a", std::string(8 << 20, 'a')), b = file("b", std::string(8 << 20, 'b'));
  HttpReply ra, rb;
  // Each thread writes only its own reply, and both are read after the joins.
  std::thread ta([&] { ra = put(t, {a + ";filename=report.pdf"}); });
  std::thread tb([&] { rb = put(t, {b + ";filename=report.pdf"}); });
  ta.join();
  tb.join();
  EXPECT_EQ(ra.status, 200);
  EXPECT_EQ(rb.status, 200);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(storage_ / "same")) names.push_back(e.path().filename());
  // A directory lists in no fixed order. Sorted, "report (1).pdf" comes first because a space is
  // below a dot.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names, (std::vector<std::string>{"report (1).pdf", "report.pdf"}));
  std::string x = support::slurp(storage_ / "same" / "report.pdf"), y = support::slurp(storage_ / "same" / "report (1).pdf");
  EXPECT_EQ(x.size(), size_t{8 << 20});
  EXPECT_EQ(y.size(), size_t{8 << 20});
  // Which request gets the plain name is open, so the letters only have to differ. The two
  // searches below then prove that each file is one letter throughout, with nothing mixed in from
  // the other upload.
  EXPECT_NE(x[0], y[0]);
  EXPECT_EQ(x.find_first_not_of(x[0]), std::string::npos);
  EXPECT_EQ(y.find_first_not_of(y[0]), std::string::npos);
}

// The link's folder on a small file system of its own that fills up.
TEST_F(ShareUploadE2E, AStorageThatFillsAnswersNoSpace) {
  ASSERT_NO_FATAL_FAILURE(folder("full"));
  const fs::path img = fs::path(tmp_) / "small.img";
  // An 8 MiB image, formatted and loop-mounted over the folder. -F lets mkfs work on a plain file,
  // and -m 0 reserves no blocks for root, so the limit is the same for every user.
  for (const auto& [prog, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"truncate", {"-s", "8M", img.string()}},
           {"mkfs.ext4", {"-q", "-F", "-m", "0", img.string()}},
           {"mount", {"-o", "loop", img.string(), (storage_ / "full").string()}}}) {
    auto r = support::runProcess(prog, args);
    ASSERT_EQ(r.status, 0) << prog << ": " << r.err;
  }
  // Recorded before the next assertion, so that a failure there still gets unmounted.
  mounted_ = storage_ / "full";
  // Needed again after the mount: the new file system's root directory belongs to root and hides
  // the folder prepared above.
  ASSERT_EQ(::chown(mounted_.c_str(), uid_, gid_), 0);
  std::string id;
  const std::string t = link("full", {}, &id);
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // 20 MiB cannot fit in 8. The small file follows in the same request to show that the failed one
  // gave its space back.
  HttpReply r = put(t, {file("huge.bin", std::string(20 << 20, 'h')), file("small.txt", "fits")});
  EXPECT_EQ(r.body, "{\"files\":[{\"name\":\"huge.bin\",\"error\":\"no_space\"},{\"name\":\"small.txt\",\"size\":4}],"
                    "\"success\":false}\n");
  // Only "fits" counts: one file, 4 bytes.
  EXPECT_EQ(counters(id), (std::pair<uint64_t, uint64_t>{1, 4}));
  for (const auto& e : fs::directory_iterator(mounted_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelmora-tmp-")) << "the partial file is gone";
  EXPECT_EQ(support::slurp(mounted_ / "small.txt"), "fits");
}

TEST_F(ShareUploadE2E, ClamdDecidesWhileItRuns) {
  // Streams are capped at 64 KiB, so the 100 KiB file below is more than clamd accepts.
  ASSERT_NO_FATAL_FAILURE(startClamd(64 * 1024));
  ASSERT_NO_FATAL_FAILURE(folder("scan"));
  std::string id;
  const std::string t = link("scan", {}, &id);
  ASSERT_NO_FATAL_FAILURE(startGateway());

  // The marker stands once at the end and once at the start of a file, and a refused file comes
  // between good and bad ones: each is judged by itself and the request goes on.
  HttpReply r = put(t, {file("clean.txt", "nothing to see"), file("bad.bin", std::string("xx") + support::kClamdMarker),
                        file("large.bin", std::string(100 * 1024, 'l')),
                        file("bad2.bin", std::string(support::kClamdMarker) + "yy")});
  EXPECT_EQ(r.body, "{\"files\":[{\"name\":\"clean.txt\",\"size\":14},{\"name\":\"bad.bin\",\"error\":\"infected\"},"
                    "{\"name\":\"large.bin\",\"error\":\"not_scanned\"},{\"name\":\"bad2.bin\",\"error\":\"infected\"}],"
                    "\"success\":false}\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(storage_ / "scan")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"clean.txt"});
  EXPECT_EQ(counters(id), (std::pair<uint64_t, uint64_t>{1, 14}));
  // Two infected files in the request, but one notice.
  EXPECT_EQ(notices("share_infected"), 1u);
  EXPECT_NE(gateway_->err().find("share " + id + ": infected upload refused (" + support::kClamdSignature + ")"),
            std::string::npos)
      << gateway_->err();

  // Killed: the socket stays, nobody answers: not scanned, at once.
  clamd_->kill();
  // Makes sure this is the case of a socket without a listener and not the one of no socket
  // further down, which has the opposite outcome.
  ASSERT_TRUE(fs::exists(antivirus::Socket));
  // Taken from the steady clock, so a change of the system time cannot spoil the limit below.
  auto t0 = std::chrono::steady_clock::now();
  HttpReply dead = put(t, {file("while-dead.txt", "x")});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(dead.body, "{\"files\":[{\"name\":\"while-dead.txt\",\"error\":\"not_scanned\"}],\"success\":false}\n");

  // No socket at all: stored without a scan.
  fs::remove(antivirus::Socket);
  HttpReply none = put(t, {file("unscanned.txt", std::string("zz") + support::kClamdMarker)});
  // The same marker that was refused above is stored here, which proves that no scan took place.
  EXPECT_EQ(none.body, "{\"files\":[{\"name\":\"unscanned.txt\",\"size\":32}],\"success\":true}\n");
}

}  // namespace
}  // namespace pelmora
