// The link pages as a visitor reaches them on the installed system: links
// made with `pelmora share create`, the built binary's `gateway serve` with
// the installed config and its local listener on 127.0.0.1:2302, and curl
// playing nginx in front (the proxy key header, X-Real-IP, Host, Origin).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
#include "support/clients/python.h"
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

constexpr uint16_t kPort = 2302;
const std::string kBase = "http://127.0.0.1:2302/s/";
const fs::path kAuthLog = "/tarnvale/pelmora/logs/share-auth.log";
const std::string kHost = "files.example.org";

class SharePageDaemonE2E : public support::GatewayE2E {
 protected:
  SharePageDaemonE2E() : GatewayE2E("eshp") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireSystem({kPort, 2078}));
    if (IsSkipped()) return;
    key_ = proxyKey();
    user_ = makeAccount(makePackage());
    const fs::path s = storage(user_);
    support::spit(s / "docs/report.pdf", "%PDF-1.7 the report");
    support::spit(s / "docs/\xc3\xa9t\xc3\xa9.txt", "summer");
    // The account's own files, as an upload would have left them.
    runProcess("chown", {"-R", user_ + ":" + user_, s.string()});
    ASSERT_NO_FATAL_FAILURE(startGateway(kPort));
  }

  static support::ProcessResult runProcess(const std::string& p, const std::vector<std::string>& a) {
    return support::runProcess(p, a);
  }

  // `share create` for the account; the token it shows once.
  json create(std::vector<std::string> extra, const std::string& password = "") {
    std::vector<std::string> args = {"share", "create", "--account", user_, "--output=json"};
    args.insert(args.end(), extra.begin(), extra.end());
    support::ProcessOptions o;
    if (!password.empty()) {
      args.push_back("--password-stdin");
      o.stdinData = password + "\n";
    }
    auto r = runPelmora(args, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    json doc = json::parse(r.out, nullptr, false);
    json it = item(doc, "share");
    EXPECT_TRUE(it.is_object()) << r.out;
    return it;
  }

  // A request as nginx hands it on: the key, the visitor's address, the
  // visitor's Host.
  HttpCall nginx(const std::string& method, const std::string& route, const std::string& ip) {
    HttpCall c;
    c.method = method;
    c.url = kBase + route;
    c.headers = {"X-Pelmora-Proxy: " + key_, "X-Real-IP: " + ip, "Host: " + kHost};
    return c;
  }
  HttpReply postForm(HttpCall c, const std::string& body) {
    fs::path f = temp() / "body";
    support::spit(f, body);
    c.dataFile = f.string();
    c.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return curl(c);
  }

  std::string column(const std::string& sql, const std::string& arg) {
    auto r = db_.query(sql, {arg});
    if (!r || r->rows.empty()) return "<no row>";
    return r->rows[0].cols.at(0).value_or("<NULL>");
  }

  // The link's events (action ip path), waiting a little for the recorder.
  std::vector<std::string> events(const std::string& linkId, size_t atLeast) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    do {
      out.clear();
      auto rows = db_.query(
          "SELECT v.action, COALESCE(v.ip, ''), COALESCE(v.path, '') FROM activity v JOIN accounts a ON "
          "a.id = v.account_id WHERE a.username = ? AND v.source = 'share' AND v.login = ? ORDER BY v.id",
          {user_, linkId.substr(0, 8)});
      EXPECT_TRUE(rows) << rows.error().message();
      if (!rows) return out;
      for (const db::Row& r : rows->rows) out.push_back(r.str(0) + " " + r.str(1) + " " + r.str(2));
      if (out.size() >= atLeast) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return out;
  }

  std::string key_, user_;
};

TEST_F(SharePageDaemonE2E, AFileLinkFromPageToDownload) {
  json link = create({"--path", "docs/report.pdf", "--max-downloads", "1"});
  const std::string token = link["token"], id = link["id"];

  // The page, in the visitor's language, with the headers of every answer.
  for (auto [lang, word] : {std::pair{"fr-FR,fr;q=0.9", "lang=\"fr\""}, std::pair{"en-GB,en;q=0.8", "lang=\"en\""}}) {
    HttpCall c = nginx("GET", token, "203.0.113.50");
    c.headers.push_back(std::string("Accept-Language: ") + lang);
    HttpReply page = curl(c);
    ASSERT_EQ(page.status, 200) << page.body << page.curlErr;
    EXPECT_NE(page.body.find(word), std::string::npos) << lang;
    EXPECT_NE(page.body.find("report.pdf"), std::string::npos);
    EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(page.headers["cache-control"], "no-store");
    const std::string csp = page.headers["content-security-policy"];
    auto at = csp.find("'nonce-");
    ASSERT_NE(at, std::string::npos) << csp;
    const std::string nonce = csp.substr(at + 7, csp.find('\'', at + 7) - at - 7);
    EXPECT_NE(page.body.find("nonce=\"" + nonce + "\""), std::string::npos) << "the script's nonce is the header's";
  }

  // The file: counted once, and the second download is past max_downloads.
  HttpReply got = curl(nginx("GET", token + "/get", "203.0.113.50"));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "%PDF-1.7 the report");
  EXPECT_NE(got.headers["content-disposition"].find("report.pdf"), std::string::npos);
  EXPECT_EQ(column("SELECT downloads FROM shares WHERE id = ?", id), "1");
  EXPECT_EQ(curl(nginx("GET", token + "/get", "203.0.113.50")).status, 410);
  EXPECT_EQ(column("SELECT downloads FROM shares WHERE id = ?", id), "1");

  // The event carries the visitor's address that nginx gave.
  auto ev = events(id, 1);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0], "download 203.0.113.50 /docs/report.pdf");
}

TEST_F(SharePageDaemonE2E, APasswordFolderLinkUnlocksAndZips) {
  json link = create({"--path", "docs"}, "correct horse battery");
  const std::string token = link["token"], id = link["id"];
  EXPECT_EQ(link["has_password"], true);

  EXPECT_EQ(curl(nginx("GET", token, "203.0.113.60")).status, 401);

  // A wrong password is logged with the address nginx gave, never the
  // token or the password.
  HttpCall unlock = nginx("POST", token + "/unlock", "203.0.113.61");
  unlock.headers.push_back("Origin: https://" + kHost);
  HttpReply wrong = postForm(unlock, "password=guess");
  EXPECT_EQ(wrong.status, 401);
  const std::string log = support::slurp(kAuthLog);
  EXPECT_NE(log.find("203.0.113.61"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("guess"), std::string::npos);

  // Without the proxy key, X-Real-IP is the visitor's own claim: the
  // connection's address counts.
  HttpCall unkeyed = unlock;
  unkeyed.headers[0] = "X-Pelmora-Proxy: not-the-key";
  unkeyed.headers[1] = "X-Real-IP: 198.51.100.99";
  EXPECT_EQ(postForm(unkeyed, "password=guess2").status, 401);
  EXPECT_EQ(support::slurp(kAuthLog).find("198.51.100.99"), std::string::npos);

  // Another site's form is refused before the password is looked at.
  HttpCall foreign = nginx("POST", token + "/unlock", "203.0.113.61");
  foreign.headers.push_back("Origin: https://evil.example");
  EXPECT_EQ(postForm(foreign, "password=correct+horse+battery").status, 403);

  HttpReply right = postForm(unlock, "password=correct+horse+battery");
  ASSERT_EQ(right.status, 303) << right.body;
  EXPECT_EQ(right.headers["location"], "/s/" + token);
  const std::string setCookie = right.headers["set-cookie"];
  EXPECT_EQ(setCookie.rfind("pelmora_share_" + id.substr(0, 8) + "=", 0), 0u) << setCookie;
  for (const char* attr : {"Path=/s/", "Secure", "HttpOnly", "SameSite=Strict"})
    EXPECT_NE(setCookie.find(attr), std::string::npos) << attr << " in " << setCookie;
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));

  // Over plain HTTP the cookie goes back by hand, as nginx would pass it.
  // The archive goes to a file of its own (curl -i would mix the head in).
  const fs::path out = temp() / "docs.zip";
  std::vector<std::string> args = {"-sS", "-o", out.string(), "-w", "%{http_code}"};
  for (const std::string& h : nginx("GET", "", "203.0.113.61").headers) args.insert(args.end(), {"-H", h});
  args.insert(args.end(), {"-H", "Cookie: " + cookie, kBase + token + "/zip"});
  auto z = support::runProcess("/usr/bin/curl", args);
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(z.out, "200");
  auto t = support::runProcess("/usr/bin/unzip", {"-Z1", out.string()});
  ASSERT_EQ(t.status, 0) << t.out << t.err;
  EXPECT_NE(t.out.find("report.pdf"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\xc3\xa9t\xc3\xa9.txt"), std::string::npos) << t.out;
  EXPECT_EQ(support::runProcess("/usr/bin/unzip", {"-tq", out.string()}).status, 0);

  auto ev = events(id, 3);
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0], "login_failed 203.0.113.61 /docs");
  EXPECT_EQ(ev[1], "login_failed 127.0.0.1 /docs");
  EXPECT_EQ(ev[2].substr(0, ev[2].find(' ')), "download_zip");
  EXPECT_NE(ev[2].find(" 203.0.113.61 "), std::string::npos) << ev[2];
}

// The pages as Chromium shows them, fr and en, light and dark: no console
// error (a CSP refusal of our own scripts or styles would show there), the
// document's lang the visitor's. The screenshots go to PELMORA_SCREENS_DIR
// when it is set.
TEST_F(SharePageDaemonE2E, PagesLoadInChromiumWithoutErrors) {
  PELMORA_REQUIRE(::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/chromedriver", X_OK) == 0,
                  "chromium and chromium-driver (scripts/deps)");
  PELMORA_REQUIRE_PYTHON("selenium");
  const std::string file = create({"--path", "docs/report.pdf"})["token"];
  const std::string folder = create({"--path", "docs"})["token"];
  const std::string locked = create({"--path", "docs"}, "open sesame")["token"];
  const char* env = std::getenv("PELMORA_SCREENS_DIR");
  const std::string outDir = env && *env ? std::string(env) : temp().string();
  support::ProcessOptions o;
  // The form is not submitted: Chromium sends "Origin: null" for a form
  // POST under Referrer-Policy no-referrer, and the pages refuse that (403).
  o.env = {"CHROME_PROFILE=" + temp().string(), "HOME=" + temp().string()};
  o.timeout = std::chrono::minutes(5);
  auto r = support::runProcess(testsupport::kPython,
                               {std::string(PELMORA_SOURCE_DIR) + "/bench/sharepage/screens.py", outDir,
                                "download-file=" + kBase + file, "download-folder=" + kBase + folder,
                                "password=" + kBase + locked},
                               o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  size_t lines = 0;
  for (size_t at = 0; (at = r.out.find('\n', at)) != std::string::npos; at++) lines++;
  EXPECT_EQ(lines, 12u) << r.out;  // 3 pages x 2 languages x 2 schemes
}

}  // namespace
}  // namespace pelmora
