// The file explorer as the panels drive it: the built binary's `gateway
// serve` with its local listener on 127.0.0.1:2302 against the installed
// system (pelmora.conf, the MariaDB on 127.0.0.1:3306, real Linux users and
// /home), a token from `account filesToken`, and curl sending what nginx
// sends (the proxy key, X-Real-IP, X-Pelmora-Space).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/text/ascii.h"
#include "internal/db/db.h"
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
using support::curl;
using support::HttpCall;
using support::HttpReply;
using support::item;
using support::runJSON;
using support::runPelmora;

// The same port is written out in kBase, in the share link's address and in the nginx
// configuration of ThroughNginx; change them together.
constexpr uint16_t kPort = 2302;
const std::string kBase = "http://127.0.0.1:2302/_files/";

// events() fills this by position, so the members must keep the order of its SELECT. NULL columns
// arrive as empty strings or 0.
struct Event {
  std::string action, login, path, ip, detail;
  int64_t bytes;
};

class FilesE2E : public support::GatewayE2E {
 protected:
  FilesE2E() : GatewayE2E("efil") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireSystem({kPort, 2078}));
    // A skip inside requireSystem is not a fatal failure, so the macro above lets it pass and it
    // has to be asked for separately.
    if (IsSkipped()) return;
    key_ = proxyKey();
    pkg_ = makePackage();
    user_ = makeAccount(pkg_);
  }

  void TearDown() override {
    // The mount comes off before the base class tears down. mounted_ is set only by the full-disk
    // test, once its mount has succeeded.
    if (!mounted_.empty()) (void)support::runProcess("umount", {mounted_.string()});
    GatewayE2E::TearDown();
  }

  void startGateway() { GatewayE2E::startGateway(kPort); }

  // Each call without --renew also writes an admin_files row to the account's activity. The tests
  // that read events() have to count that row or filter it out. Returns an empty string, with a
  // recorded failure, if the reply has no account item.
  std::string token(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"account", "filesToken", "--username", user_};
    args.insert(args.end(), extra.begin(), extra.end());
    json a = item(runJSON(args), "account");
    EXPECT_TRUE(a.is_object());
    return a.is_object() ? a["token"].get<std::string>() : "";
  }

  // A request as nginx passes it on: the key, the visitor's address and the
  // customer cookie; changes carry the explorer's header.
  HttpCall nginx(const std::string& method, const std::string& route, const std::string& tok) {
    HttpCall c;
    c.method = method;
    c.url = kBase + route;
    c.headers = {"X-Pelmora-Proxy: " + key_, "X-Real-IP: 203.0.113.77", "Cookie: pelmora_files=" + tok};
    // Stays the last header, because the test of the csrf refusal takes it off with pop_back.
    if (method != "GET" && method != "HEAD") c.headers.push_back("X-Requested-With: pelmora-explorer");
    return c;
  }
  HttpReply post(const std::string& route, const std::string& tok, const std::string& body) {
    HttpCall c = nginx("POST", route, tok);
    // Each call overwrites the same file. That works because curl() has its reply before the next
    // call starts, so two posts must not overlap.
    fs::path f = temp() / "body";
    support::spit(f, body);
    c.dataFile = f.string();
    return curl(c);
  }

  // Asks the database every 50 ms for up to six seconds until there are enough rows, so a row that
  // is written shortly after the reply is still seen. At the deadline it returns what it has, so
  // callers must check the size themselves. The rows come in the order of their ids.
  std::vector<Event> events(size_t atLeast) {
    std::vector<Event> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    do {
      // Each round reads all rows again, so those of the round before have to go or they would
      // appear twice.
      out.clear();
      auto rows = db_.query(
          "SELECT v.action, v.login, COALESCE(v.path, ''), COALESCE(v.ip, ''), COALESCE(v.detail, ''), "
          "COALESCE(v.bytes, 0) FROM activity v JOIN accounts a ON a.id = v.account_id WHERE a.username = ? "
          "AND v.source = 'panel' ORDER BY v.id",
          {user_});
      EXPECT_TRUE(rows) << rows.error().message();
      if (!rows) return out;
      for (const db::Row& r : rows->rows)
        out.push_back({r.str(0), r.str(1), r.str(2), r.str(3), r.str(4), r.i64(5).value_or(0)});
      if (out.size() >= atLeast) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return out;
  }

  fs::path storage() const { return GatewayE2E::storage(user_); }

  std::string key_, pkg_, user_;
  fs::path mounted_;
};

TEST_F(FilesE2E, FilesTokenAndSetEmail) {
  std::string upper = user_;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The name is given in upper case and must still find the account. The part after "admin:" ends
  // up in the event's detail as the operator; without --actor the detail says shell.
  json t = item(runJSON({"account", "filesToken", "--username", upper, "--actor", "admin:alice", "--client-ip",
                         "198.51.100.4", "--output=json"}),
                "account");
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t["username"], user_) << "the token names the account as stored";
  EXPECT_EQ(t["expires_in"], 1200);
  EXPECT_TRUE(t["token"].get<std::string>().starts_with("v1."));
  token();
  token({"--renew"});
  auto ev = events(2);
  // Three tokens were issued but only two rows may exist.
  ASSERT_EQ(ev.size(), 2u) << "--renew writes nothing";
  EXPECT_EQ(ev[0].action, "admin_files");
  EXPECT_EQ(ev[0].login, "panel");
  EXPECT_EQ(ev[0].ip, "198.51.100.4");
  EXPECT_EQ(ev[0].detail, "files opened by operator alice");
  EXPECT_EQ(ev[1].detail, "files opened by operator shell");

  EXPECT_EQ(support::keyOf(runJSON({"account", "filesToken", "--username", "nosuch-efil"}, 1)), "account_not_found");
  // Switched off directly in the database. It stays off for the rest of the test, so the setEmail
  // calls below also show that a disabled account can still be given an address.
  ASSERT_TRUE(db_.exec("UPDATE accounts SET state = 'disable' WHERE username = ?", {user_}));
  EXPECT_EQ(support::keyOf(runJSON({"account", "filesToken", "--username", user_}, 1)), "account_disabled");

  // Setting the same address a second time must succeed too, although nothing changes.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(item(runJSON({"account", "setEmail", "--username", user_, "--email", "jo@x.org"}), "account")["email"],
              "jo@x.org");
  // Only a bare address is accepted, not one with a display name around it.
  EXPECT_EQ(support::keyOf(runJSON({"account", "setEmail", "--username", user_, "--email", "Jo <jo@x.org>"}, 1)),
            "invalid_email");
}

TEST_F(FilesE2E, CurlDrivesTheExplorerAndTheTrash) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const std::string tok = token();

  // Refusals first: no cookie, no header.
  HttpCall anon;
  anon.url = kBase + "list?path=/";
  HttpReply r = curl(anon);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"unauthorized\",\"success\":false}\n");
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(r.headers["content-security-policy"], "sandbox; default-src 'none'");
  HttpCall noHeader = nginx("POST", "mkdir", tok);
  // Takes off X-Requested-With, while the key and the cookie stay, so the missing header is the
  // only reason left to refuse.
  noHeader.headers.pop_back();
  noHeader.extra = {"--data-binary", R"({"path":"/x"})"};
  EXPECT_EQ(curl(noHeader).body, "{\"error\":\"csrf\",\"success\":false}\n");

  // A large upload, streamed, then downloads with ranges and conditions.
  fs::path big = temp() / "big.bin";
  {
    std::string chunk(1 << 20, '\0');
    // The product is cut to a byte, which gives a pattern that runs through all 256 values and
    // then repeats. Sixty-four chunks of 1 MiB make the 67108864 bytes expected in the reply.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 64; ++i) out << chunk;
  }
  HttpCall up = nginx("PUT", "upload?path=/docs/big%3Cone%3E.bin", tok);
  up.uploadFile = big.string();
  r = curl(up);
  ASSERT_EQ(r.status, 200) << r.body << r.curlErr;
  EXPECT_EQ(r.body, "{\"size\":67108864,\"success\":true}\n");
  struct stat st {}, home {};
  ASSERT_EQ(::stat((storage() / "docs/big<one>.bin").c_str(), &st), 0);
  // The storage folder gives the expected owner, so the test needs no lookup of the account's uid.
  ASSERT_EQ(::stat(storage().c_str(), &home), 0);
  EXPECT_EQ(st.st_uid, home.st_uid) << "written as the account";
  EXPECT_EQ(st.st_size, 67108864);

  r = curl(nginx("GET", "list?path=/docs", tok));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"name\":\"big\\u003cone\\u003e.bin\",\"dir\":false,\"size\":67108864"), std::string::npos)
      << r.body;
  HttpCall ranged = nginx("GET", "download?path=/docs/big%3Cone%3E.bin", tok);
  // Both ends of a range are included, so 10-19 is ten bytes.
  ranged.headers.push_back("Range: bytes=10-19");
  r = curl(ranged);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), 10u);
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename*=UTF-8''big%3Cone%3E.bin");
  HttpCall cond = nginx("GET", "download?path=/docs/big%3Cone%3E.bin", tok);
  // Sends back the date from the ranged reply just received; as the file has not changed since,
  // the answer is 304 without a body.
  cond.headers.push_back("If-Modified-Since: " + r.headers["last-modified"]);
  EXPECT_EQ(curl(cond).status, 304);

  // Folders, a rename, the trash and back.
  EXPECT_EQ(post("mkdir", tok, R"({"path":"/new/deep"})").body, "{\"success\":true}\n");
  EXPECT_EQ(post("rename", tok, R"({"from":"/docs/big<one>.bin","to":"/new/report.pdf"})").body,
            "{\"success\":true}\n");
  EXPECT_EQ(post("delete", tok, R"({"paths":["/new/report.pdf"]})").body, "{\"success\":true}\n");
  json list = json::parse(curl(nginx("GET", "trash", tok)).body);
  ASSERT_EQ(list["entries"].size(), 1u);
  EXPECT_EQ(list["entries"][0]["path"], "new/report.pdf");
  EXPECT_EQ(list["size"], 67108864);
  const std::string id = list["entries"][0]["id"];
  // Puts another file in the old place, so the restore has to choose a new name, with "
  // (restored)" before the extension, and must leave this file alone.
  support::spit(storage() / "new/report.pdf", "taken");
  EXPECT_EQ(post("trash/restore", tok, R"({"ids":[")" + id + R"("]})").body,
            "{\"restored\":[\"/new/report (restored).pdf\"],\"success\":true}\n");
  EXPECT_EQ(support::slurp(storage() / "new/report.pdf"), "taken");
  EXPECT_EQ(post("delete", tok, R"({"paths":["/new/deep","/new/report.pdf"]})").body, "{\"success\":true}\n");
  list = json::parse(curl(nginx("GET", "trash", tok)).body);
  ASSERT_EQ(list["entries"].size(), 2u);
  // Of the two entries one is removed by its id, whichever is listed first, so emptying the trash
  // afterwards reports exactly one.
  EXPECT_EQ(post("trash/delete", tok, R"({"ids":[")" + list["entries"][0]["id"].get<std::string>() + R"("]})").body,
            "{\"success\":true}\n");
  EXPECT_EQ(post("trash/empty", tok, "").body, "{\"removed\":1,\"success\":true}\n");
  EXPECT_FALSE(fs::exists(storage() / "new/deep"));

  // A FIFO is no file to hand out.
  ASSERT_EQ(::mkfifo((storage() / "pipe").c_str(), 0644), 0);
  // Nothing ever writes to the pipe, so a server that opened it like a file could wait forever. It
  // answers as for a missing path.
  r = curl(nginx("GET", "download?path=/pipe", tok));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"not_found\",\"success\":false}\n");

  // Nine is the eight rows listed below and the admin_files row from token(), which the loop
  // filters out. Deleting from the trash, emptying it and the refused requests are not among the
  // expected rows.
  auto ev = events(9);
  std::vector<std::string> seen;
  for (const Event& e : ev)
    if (e.action != "admin_files") seen.push_back(e.action + " " + e.login + " " + e.ip + " " + e.path);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "upload explorer 203.0.113.77 /docs/big<one>.bin",
                      // The conditional download from the start counts (with 0 bytes); the range from 10 does not.
                      "download explorer 203.0.113.77 /docs/big<one>.bin",
                      "mkdir explorer 203.0.113.77 /new/deep",
                      "rename explorer 203.0.113.77 /docs/big<one>.bin \u2192 /new/report.pdf",
                      "delete explorer 203.0.113.77 /new/report.pdf",
                      "restore explorer 203.0.113.77 /new/report (restored).pdf",
                      "delete explorer 203.0.113.77 /new/deep",
                      "delete explorer 203.0.113.77 /new/report.pdf",
                  }));
}

TEST_F(FilesE2E, TheSpaceHeaderAndAddressNeedTheProxyKey) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const std::string tok = token();
  support::spit(storage() / "a.txt", "hello");

  HttpCall admin = nginx("GET", "download?path=/a.txt", "");
  // Replaces all the headers from nginx(): the admin space has a cookie name of its own, so the
  // customer cookie must not be there to help.
  admin.headers = {"X-Pelmora-Proxy: " + key_, "X-Real-IP: 203.0.113.8", "X-Pelmora-Space: admin",
                   "Cookie: pelmora_admin_files=" + tok};
  HttpReply r = curl(admin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");

  // With a wrong key both headers are gone: the admin cookie is not looked
  // at, and the customer cookie with the connection's address is.
  HttpCall wrong = admin;
  // The key is the first header and the cookie the last; the lines here rely on those positions.
  wrong.headers[0] = "X-Pelmora-Proxy: not-the-key";
  EXPECT_EQ(curl(wrong).status, 401);
  wrong.headers.back() = "Cookie: pelmora_files=" + tok;
  EXPECT_EQ(curl(wrong).status, 200);

  auto ev = events(3);
  // The token's own row and the two downloads that succeeded. The request that got 401 leaves
  // none.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].login, "admin-explorer");
  EXPECT_EQ(ev[1].ip, "203.0.113.8");
  EXPECT_EQ(ev[2].login, "explorer");
  EXPECT_EQ(ev[2].ip, "127.0.0.1");

  // The link pages are not served yet; their prefix is theirs all the same.
  HttpCall share;
  share.url = "http://127.0.0.1:2302/s/abc";
  EXPECT_EQ(curl(share).status, 404);
}

TEST_F(FilesE2E, ALockedVaultAnswers423OnEveryRoute) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const std::string tok = token();
  // The flag changes after the gateway has started and the token was issued, so the running
  // service has to notice it without a restart or a new token.
  ASSERT_TRUE(db_.exec("UPDATE accounts SET encrypted = 1 WHERE username = ?", {user_}));
  for (auto [method, route] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "list?path=/"}, {"GET", "download?path=/a"}, {"PUT", "upload?path=/a"}, {"POST", "mkdir"},
           {"POST", "delete"}, {"POST", "rename"}, {"GET", "trash"}, {"POST", "trash/restore"},
           {"POST", "trash/delete"}, {"POST", "trash/empty"}}) {
    // The paths do not exist and the POST requests have no body, yet the answer must be 423 and
    // not an error about either. The lock is therefore reported ahead of them.
    HttpCall c = nginx(method, route, tok);
    if (method == "PUT") c.extra = {"--data-binary", "x"};
    HttpReply r = curl(c);
    EXPECT_EQ(r.status, 423) << route;
    EXPECT_EQ(r.body, "{\"error\":\"locked\",\"success\":false}\n") << route;
  }
}

TEST_F(FilesE2E, TrashPurgeKeepsWhatIsYoungerThanTheDays) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // One day is 86400 seconds. The entry of 25 hours (90000) is past it and must go, the one of 23
  // hours (82800) must stay.
  for (auto [id, age] : std::vector<std::pair<std::string, int64_t>>{{"1-old25h", 25 * 3600}, {"1-new23h", 23 * 3600}}) {
    fs::path dir = storage() / ".pelmora-trash" / id;
    support::spit(dir / "item", "x");
    // The age is set through the "at" time in meta.json, in seconds since the epoch; the files
    // themselves are brand new.
    support::spit(dir / "meta.json", R"({"at":)" + std::to_string(now - age) + "}");
  }
  // Made by root here; the purge runs as the account, which must reach them.
  auto chown = support::runProcess("chown", {"-R", "--reference=" + storage().string(),
                                             (storage() / ".pelmora-trash").string()});
  ASSERT_EQ(chown.status, 0) << chown.err;
  EXPECT_EQ(support::keyOf(runJSON({"trash", "purge", "--days", "0"}, 1)), "invalid_days");
  json res = runJSON({"trash", "purge", "--days", "1", "--output=json"});
  EXPECT_TRUE(item(res, "trash").is_object()) << res.dump();
  // The command names no user, so trash of other accounts on this system may add to the count.
  EXPECT_GE(item(res, "trash")["removed"].get<int64_t>(), 1);
  EXPECT_FALSE(fs::exists(storage() / ".pelmora-trash/1-old25h"));
  EXPECT_TRUE(fs::exists(storage() / ".pelmora-trash/1-new23h"));
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

// A storage on a small file system of its own that fills up.
TEST_F(FilesE2E, AFullDiskAnswers507) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const std::string tok = token();
  fs::path img = temp() / "small.img";
  // Returns a bool so that each step can stop the test through ASSERT_TRUE, and prints the failing
  // tool's own message.
  auto run = [](const std::string& prog, std::vector<std::string> args) {
    auto r = support::runProcess(prog, args);
    EXPECT_EQ(r.status, 0) << prog << ": " << r.err;
    return r.status == 0;
  };
  struct stat home {};
  // Read before the mount: afterwards the same path shows the root folder of the new file system,
  // which has to be given this owner.
  ASSERT_EQ(::stat(storage().c_str(), &home), 0);
  ASSERT_TRUE(run("truncate", {"-s", "8M", img.string()}));
  // -m 0 reserves no blocks for root, and -F lets mkfs work on a plain file without asking.
  ASSERT_TRUE(run("mkfs.ext4", {"-q", "-F", "-m", "0", img.string()}));
  ASSERT_TRUE(run("mount", {"-o", "loop", img.string(), storage().string()}));
  // Set only after the mount has succeeded, so that TearDown unmounts exactly what is there.
  mounted_ = storage();
  ASSERT_EQ(::chown(storage().c_str(), home.st_uid, home.st_gid), 0);
  ASSERT_EQ(::chmod(storage().c_str(), 0700), 0);

  fs::path big = temp() / "big.bin";
  // 20 MiB against an image of 8 MiB, so the disk must fill up in the middle of the upload.
  support::spit(big, std::string(20 << 20, 'q'));
  HttpCall up = nginx("PUT", "upload?path=/big.bin", tok);
  up.uploadFile = big.string();
  HttpReply r = curl(up);
  EXPECT_EQ(r.status, 507) << r.body << r.curlErr;
  EXPECT_EQ(r.body, "{\"error\":\"quota\",\"success\":false}\n");
  // The upload has failed by now, and the space its partial file took must be free again.
  for (const auto& e : fs::directory_iterator(storage()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelmora-tmp-")) << "the partial file is gone";
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

// The same service through a real nginx in front, with the admin site's
// /_files/ location as db migrate writes it.
TEST_F(FilesE2E, ThroughNginx) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed here";
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const std::string tok = token();
  const fs::path dir = temp();
  const uint16_t port = support::freePort();
  fs::create_directories(dir / "tmp");
  // With daemon and master process off, nginx stays a single process in the foreground, which the
  // signal at the end can stop. proxy_set_header replaces whatever the client sent under the same
  // name, and this is what the forged headers below put to the test.
  support::spit(dir / "nginx.conf",
                "master_process off;\n"
                "daemon off;\n"
                "pid " + (dir / "nginx.pid").string() + ";\n"
                "error_log " + (dir / "error.log").string() + ";\n"
                "events {}\n"
                "http {\n"
                "  access_log off;\n"
                "  client_body_temp_path " + (dir / "tmp").string() + ";\n"
                "  proxy_temp_path " + (dir / "tmp").string() + ";\n"
                "  server {\n"
                "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
                "    location /_files/ {\n"
                "        include " + (dir / "proxy-key.conf").string() + ";\n"
                "        client_max_body_size 0;\n"
                "        proxy_request_buffering off;\n"
                "        proxy_buffering off;\n"
                "        proxy_read_timeout 3600s;\n"
                "        proxy_send_timeout 3600s;\n"
                "        proxy_http_version 1.1;\n"
                "        proxy_set_header Host $host;\n"
                "        proxy_set_header X-Real-IP $remote_addr;\n"
                "        proxy_set_header X-Pelmora-Space admin;\n"
                "        proxy_pass http://127.0.0.1:2302;\n"
                "    }\n"
                "  }\n"
                "}\n");
  // Kept in a file of its own and included from the location, in the same way as the key snippet
  // that `db migrate` adds to the sites.
  support::spit(dir / "proxy-key.conf", "proxy_set_header X-Pelmora-Proxy " + key_ + ";\n");
  // Checked first, so a mistake in the configuration shows nginx's own message and not a port that
  // never answers.
  auto t = support::runProcess("nginx", {"-t", "-c", (dir / "nginx.conf").string()});
  ASSERT_EQ(t.status, 0) << t.err;
  std::string why;
  auto nginx = support::Background::spawn("nginx", {"-c", (dir / "nginx.conf").string()}, {}, &why);
  ASSERT_TRUE(nginx) << why;
  // Waits up to five seconds, 500 times 10 ms, for nginx to listen.
  for (int i = 0; i < 500 && !support::portAnswers(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(support::portAnswers(port)) << nginx->err();

  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/_files/";
  auto call = [&](const std::string& method, const std::string& route) {
    HttpCall c;
    c.method = method;
    c.url = base + route;
    // From another loopback address, so the visitor differs from nginx.
    c.extra = {"--interface", "127.0.0.2"};
    // The client claims an address and a key of its own. If nginx passed this key on, the gateway
    // would ignore the admin space and with it this cookie, and the requests would get 401.
    c.headers = {"Cookie: pelmora_admin_files=" + tok, "X-Real-IP: 192.0.2.66", "X-Pelmora-Proxy: forged"};
    if (method != "GET") c.headers.push_back("X-Requested-With: pelmora-explorer");
    return c;
  };
  fs::path body = temp() / "up.bin";
  // 8 << 20 is the 8388608 bytes expected in the reply.
  support::spit(body, std::string(8 << 20, 'n'));
  HttpCall up = call("PUT", "upload?path=/via/nginx.bin");
  up.uploadFile = body.string();
  HttpReply r = curl(up);
  EXPECT_EQ(r.status, 200) << r.body << r.curlErr;
  EXPECT_EQ(r.body, "{\"size\":8388608,\"success\":true}\n");
  HttpCall down = call("GET", "download?path=/via/nginx.bin");
  down.headers.push_back("Range: bytes=0-9");
  r = curl(down);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "nnnnnnnnnn");

  auto ev = events(3);
  ASSERT_EQ(ev.size(), 3u);
  // Starts at 1 because the first row is the one token() wrote.
  for (size_t i = 1; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].login, "admin-explorer");
    EXPECT_EQ(ev[i].ip, "127.0.0.2") << "nginx's $remote_addr, not the forged header";
  }
  nginx->stop(SIGTERM, std::chrono::seconds(10));
}

}  // namespace
}  // namespace pelmora
