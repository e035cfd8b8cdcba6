// The request front in its order of checks, with the token store's look-up
// replaced and answers recorded in memory. (File requests, which switch
// identity, run in the end-to-end tests; here only how their account-request
// path ends, with RunAs's system calls answered in memory.)
#include "internal/gateway/rest/rest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/secret/secret.h"
#include "internal/gateway/http/response_recorder.h"
#include "internal/net/account_share.h"
#include "support/gateway/account_path_fakes.h"
#include "support/scratch.h"

namespace pelmora::gateway::rest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives a real REST and TokenStore without a database, a system user or a socket. The callbacks
// read the fixture's fields through this, so a test can change row_, mounted_ or now_ between two
// calls and the next request sees it.
class RestFront : public testing::Test {
 protected:
  void SetUp() override {
    row_ = TokenRow{.access = "acme-api",
                    .readOnly = false,
                    .path = "",
                    .accessState = "enable",
                    .username = "acme",
                    .uid = 5001,
                    .accountState = "enable",
                    .encrypted = false};
    rebuild();
  }

  // Makes a new store and front. The request windows live in the store, so a rebuild also starts
  // the counting afresh.
  void rebuild() {
    auto store = std::make_shared<TokenStore>(
        TokenStoreOptions{.authLog = (dir_ / "gateway-auth.log").string(),
                          .lookup = [this](const std::string& digest) -> Result<std::optional<TokenRow>> {
                            // The store passes on a digest, never the token, so the fake has to
                            // hash its own token to compare. No match is an empty optional, not an
                            // error.
                            if (digest != secret::Hash(token_)) return std::optional<TokenRow>();
                            return std::optional<TokenRow>(row_);
                          },
                          .lookupUser = [this](const std::string&) -> Result<std::optional<linuxuser::PasswdEntry>> {
                            linuxuser::PasswdEntry e;
                            e.gid = 5002;
                            e.home = home_;
                            return std::optional<linuxuser::PasswdEntry>(e);
                          }});
    // The options without a value here, such as events and bandwidth, stay null, and the front has
    // to work without them.
    rest_ = std::make_unique<REST>(RESTOptions{
        .store = store, .mounted = [this](const std::string&) { return mounted_; }, .now = [this] { return now_; }});
  }

  struct Answer {
    int status = 0;
    http::Headers headers;
    std::string body;
    json doc;
  };
  Answer call(const std::string& method, const std::string& path, const std::string& auth = "") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.rawPath = path;
    r.target = path;
    r.remoteAddr = "192.0.2.9:4000";
    if (!auth.empty()) r.headers.set("Authorization", auth);
    http::ResponseRecorder w;
    // Makes the recorder leave out the body, as HTTP requires for HEAD.
    w.head = method == "HEAD";
    rest_->ServeHTTP(w, r);
    // With exceptions switched off, an empty or broken body gives a discarded value instead of a
    // throw, so HEAD answers can pass through here too.
    Answer a{w.code, w.sent, w.body, json::parse(w.body, nullptr, false)};
    // The four common headers on every answer.
    EXPECT_EQ(w.sent.get("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(w.sent.get("Cache-Control"), "no-store") << path;
    EXPECT_EQ(w.sent.get("Referrer-Policy"), "no-referrer") << path;
    EXPECT_EQ(w.sent.get("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'") << path;
    return a;
  }
  std::string bearer() const { return "Bearer " + token_; }
  // Counts the refusals logged since the test began; a log that was never created counts as 0.
  // Each line must have the same reason, whether the header was missing or the token wrong.
  size_t lines() {
    std::ifstream in(dir_ / "gateway-auth.log");
    std::string l;
    size_t n = 0;
    while (std::getline(in, l)) {
      EXPECT_NE(l.find(" auth_failed ip=192.0.2.9 reason=invalid_credentials"), std::string::npos) << l;
      ++n;
    }
    return n;
  }
  // Compares the whole document, so an extra or missing field fails as well as a wrong text.
  void expectError(const Answer& a, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(a.doc, (json{{"success", false}, {"error", {{"code", code}, {"message", message}}}})) << a.body;
  }

  // The order of the fields matters: dir_ is made from scratch_, and rest_ comes last so that it
  // is destroyed before the fields its callbacks read.
  support::Scratch scratch_{"pelmora-rest-front"};
  fs::path dir_ = scratch_.root();
  TokenRow row_;
  std::string token_ = "vxk_0123456789abcdefghijABCDEFGHIJ0123456789";
  // Matters only while row_.encrypted is true; a plain account is served whatever this says.
  bool mounted_ = false;
  std::string home_ = "/home/acme";
  // Stands still unless a test moves it, so the requests of a test fall into one window however
  // long they really take.
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<REST> rest_;
};

TEST_F(RestFront, TheDescriptionNeedsNoToken) {
  Answer a = call("GET", "/v1/openapi.json");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  ASSERT_TRUE(a.doc.is_object()) << "the document is JSON";
  EXPECT_EQ(a.doc["openapi"], "3.0.3");
  EXPECT_EQ(a.doc["info"]["title"], "Pelmora REST API");
  EXPECT_EQ(a.doc["info"]["version"], "1");
  EXPECT_TRUE(a.doc["paths"].contains("/v1/me"));
  for (const char* op : {"get", "put", "post", "patch", "delete"})
    EXPECT_TRUE(a.doc["paths"]["/v1/files/{path}"].contains(op)) << op;
  EXPECT_EQ(a.doc["components"]["securitySchemes"]["bearer"]["type"], "http");

  Answer head = call("HEAD", "/v1/openapi.json");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Any other method is a route that needs the token.
  expectError(call("POST", "/v1/openapi.json"), 401, "unauthorized",
              "send the token as: Authorization: Bearer <token>");
  // With the token the POST passes every gate and fails only at routing, so it adds no log line.
  // The single line counted below is from the POST without a token.
  expectError(call("POST", "/v1/openapi.json", bearer()), 404, "not_found", "unknown route, see /v1/openapi.json");
  EXPECT_EQ(lines(), 1u);
}

// These paths end before the header is looked at. "/v1" is among them because the prefix tested is
// "/v1/", with its slash.
TEST_F(RestFront, PathsOutsideV1AreNotFoundWithoutALogLine) {
  for (const char* p : {"/", "/v2/x", "/v1", "/openapi.json", "/v1openapi.json"})
    expectError(call("GET", p), 404, "not_found", "unknown route, see /v1/openapi.json");
  EXPECT_EQ(lines(), 0u);
}

TEST_F(RestFront, TokensAreCheckedAndRefusalsLogged) {
  struct Case {
    std::string auth, message;
  };
  // The first four fail on the shape of the header and are logged by the front; the last two reach
  // the store, which logs them itself. The messages tell the two groups apart.
  const std::vector<Case> cases = {
      {"", "send the token as: Authorization: Bearer <token>"},
      {"bearer " + token_, "send the token as: Authorization: Bearer <token>"},
      {"Bearer" + token_, "send the token as: Authorization: Bearer <token>"},
      {"Basic YTpi", "send the token as: Authorization: Bearer <token>"},
      {"Bearer vxk_wrong_wrong_wrong_wrong", "invalid token"},
      {"Bearer " + token_ + "x", "invalid token"},
  };
  // The log grows across the cases, so the expected count rises with them: 1 after the first, 6
  // after the last.
  size_t n = 0;
  for (const Case& c : cases) {
    Answer a = call("GET", "/v1/me", c.auth);
    expectError(a, 401, "unauthorized", c.message);
    EXPECT_EQ(a.headers.get("WWW-Authenticate"), "Bearer realm=\"pelmora\"") << c.auth;
    EXPECT_EQ(lines(), ++n) << "exactly one line per refusal: " << c.auth;
  }
  // Blanks around the token are no part of it.
  EXPECT_EQ(call("GET", "/v1/me", "Bearer   " + token_ + "  ").status, 200);
}

TEST_F(RestFront, MeTellsWhoTheTokenIs) {
  Answer a = call("GET", "/v1/me", bearer());
  ASSERT_EQ(a.status, 200) << a.body;
  // 33554432 is 32 times 1048576 and 50331648 is 48 times that. Programs read these fields, so a
  // changed limit should be noticed here.
  EXPECT_EQ(a.doc, json::parse(R"({"success":true,"access":"acme-api","account":"acme","read_only":false,
    "limits":{"max_base64_file_bytes":33554432,"max_json_body_bytes":50331648,"requests_per_minute":600}})"));
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(call("HEAD", "/v1/me", bearer()).status, 404);
  // Shares the letters of the files route but not its slash, so it is an unknown route and not a
  // bad path.
  expectError(call("GET", "/v1/filesx", bearer()), 404, "not_found", "unknown route, see /v1/openapi.json");
  expectError(call("GET", "/v1/nothing", bearer()), 404, "not_found", "unknown route, see /v1/openapi.json");
  // The path is refused before any file work starts, so this needs no folder and no switch of
  // identity.
  expectError(call("GET", "/v1/files/a/.pelmora-tmp-0123456789abcdef", bearer()), 400, "invalid_path",
              "this path is not allowed");
  expectError(call("GET", "/v1/files/a\\b", bearer()), 400, "invalid_path", "this path is not allowed");
}

TEST_F(RestFront, ALockedVaultIsRefusedEvenForMe) {
  // No rebuild is needed, since the look-up returns a copy of row_ for each request.
  row_.encrypted = true;
  expectError(call("GET", "/v1/me", bearer()), 423, "vault_locked", "the encrypted storage of this account is locked");
  mounted_ = true;
  EXPECT_EQ(call("GET", "/v1/me", bearer()).status, 200);
}

// An account whose requests hold its share of the listener's HTTP/2 stream
// threads is told to come back, and its place returns with its request.
TEST_F(RestFront, AnAccountPastItsShareOfThreadsIsBusy) {
  // There is one place per account, and the line below takes it by hand, in the role of another
  // request that is still running.
  net::SharesByKey shares(1);
  ASSERT_TRUE(shares.take("acme")) << "another request of the account";
  {
    // Puts these shares in force for the calls inside the block. Without such a scope the other
    // tests run with no limit on places.
    net::AccountShareScope scope(shares);
    Answer a = call("GET", "/v1/me", bearer());
    expectError(a, 503, "busy", "too many requests of this account are running at once: try again later");
    EXPECT_EQ(a.headers.get("Retry-After"), "30");
  }
  // Returns the place taken by hand. The refused request got none, so it has none to return.
  shares.give("acme");
  {
    net::AccountShareScope scope(shares);
    EXPECT_EQ(call("GET", "/v1/me", bearer()).status, 200);
  }
  // Zero shows that the served request gave its place back when it ended.
  EXPECT_EQ(shares.held("acme"), 0u);
}

TEST_F(RestFront, The601stRequestOfAMinuteWaitsForTheNextWindow) {
  // All 600 requests carry the same time and fill one window exactly; the count is compared with
  // "at most", so the 600th still passes.
  for (int i = 1; i <= 600; ++i) {
    // Unknown routes count too.
    ASSERT_EQ(call("GET", i % 2 ? "/v1/me" : "/v1/unknown", bearer()).status, i % 2 ? 200 : 404) << i;
  }
  Answer a = call("GET", "/v1/me", bearer());
  expectError(a, 429, "rate_limited", "at most 600 requests per minute per token");
  EXPECT_EQ(a.headers.get("Retry-After"), "60");
  // At 59 seconds the window is still the old one. The refused requests are counted in it but
  // don't move its start, so a client that keeps trying isn't shut out for longer.
  now_ += std::chrono::seconds(59);
  EXPECT_EQ(call("GET", "/v1/me", bearer()).status, 429);
  // Exactly 60 seconds after the first request a new window opens, and the count starts again at
  // 1.
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(call("GET", "/v1/me", bearer()).status, 200);
}

TEST_F(RestFront, AFolderThatCannotBeOpenedIsUnavailableOnAConnectionThatStays) {
  // Answers the calls that switch the thread's identity, so the request gets as far as opening the
  // folder without root rights.
  support::FakeThreadIds ids;
  home_ = (dir_ / "acme").string();
  fs::create_directories(dir_ / "acme/storage");
  fs::create_directories(dir_ / "outside");
  // The link lies inside the storage but leads out of it. Opening it has to fail just like the
  // folder that doesn't exist.
  fs::create_symlink(dir_ / "outside", dir_ / "acme/storage/away");
  for (const std::string folder : {"missing", "away"}) {
    row_.path = folder;
    Answer a = call("GET", "/v1/files/", bearer());
    expectError(a, 503, "unavailable", "the folder of this access is unavailable");
    // The failure concerns only this folder, so the connection stays open for further requests,
    // unlike after a failed switch of identity.
    EXPECT_FALSE(a.headers.has("Connection")) << folder;
  }
}

TEST_F(RestFront, AFailedIdentitySwitchIsLoggedAndAnswered500OnAClosedConnection) {
  // Lets the switch of identity end without the new uid in force, which the request has to notice
  // before it touches a file.
  support::UidNotApplied refused;
  home_ = (dir_ / "acme").string();
  // The folder has to exist: row_.path is empty, so the access opens the storage itself, and the
  // identity is the only thing left to fail.
  fs::create_directories(dir_ / "acme/storage");
  // Capture has to begin before the call, and reading the text below ends it. The checks come
  // after that, so their own output isn't caught.
  testing::internal::CaptureStderr();
  Answer a = call("GET", "/v1/files/", bearer());
  const std::string log = testing::internal::GetCapturedStderr();
  expectError(a, 500, "internal_error", "internal error");
  EXPECT_EQ(a.headers.get("Connection"), "close");
  // The line names the access and the uid from row_, while the client was told only "internal
  // error".
  EXPECT_NE(log.find(" rest acme-api: the thread identity did not change to 5001\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace pelmora::gateway::rest
