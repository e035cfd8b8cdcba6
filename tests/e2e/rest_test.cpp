// The REST API as a program has it: the built binary's `gateway serve` on
// port 2084 against the installed system (its pelmora.conf, the MariaDB on
// 127.0.0.1:3306, real Linux users and /home), with accesses made by the
// built binary's own commands, and real clients: curl and Debian's Python
// (http.client on one kept-alive connection).
//
// Each test makes a package, an account with a REST access and, when it
// needs one, its own daemon; everything is removed again afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/secret/base64.h"
#include "internal/db/db.h"
#include "support/e2e.h"
#include "support/gateway/gateway_e2e.h"
#include "support/clients/net.h"
#include "support/process.h"
#include "support/clients/python.h"
#include "support/require.h"
#include "support/clients/rest.h"
#include "support/host/storage_users.h"
#include "support/gateway/daemon.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::HttpReply;
using support::item;
using support::restCurl;
using support::RestCall;
using support::runJSON;
using support::runPelmora;
using support::slurp;
using support::spit;

// The daemon's log of refused logins. It outlives a single test, so the tests compare line counts
// taken before and after instead of expecting a fixed content.
const fs::path kAuthLog = "/tarnvale/pelmora/logs/gateway-auth.log";

// A std::mt19937 gives the same sequence for the same seed everywhere, so a failing test sees the
// same bytes on its next run. Masking with 0xff keeps the low eight bits of each number, so zero
// bytes and bytes above 0x7f occur in the data too.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// A file that cannot be opened counts as 0 lines, so a count taken before the log exists still
// works as a starting point. A last line without a newline is counted as well.
size_t lineCount(const fs::path& p) {
  std::ifstream in(p);
  std::string l;
  size_t n = 0;
  while (std::getline(in, l)) ++n;
  return n;
}

// With exceptions turned off, a body that is not JSON becomes a discarded value instead of
// throwing. It compares unequal to the expected document, so the check fails with a message and
// the test goes on.
json parsed(const HttpReply& r) { return json::parse(r.body, nullptr, false); }
// Returns the text at error.code, or an empty string when the body is no JSON object or has no
// error member. Comparing with a named code therefore fails cleanly on a success reply or an empty
// body.
std::string codeOf(const HttpReply& r) {
  json j = parsed(r);
  return j.is_object() && j.contains("error") ? j["error"]["code"].get<std::string>() : "";
}

// One row of the activity table as events() reads it. SQL NULL in path or detail becomes an empty
// string, and NULL in bytes becomes -1, which keeps it apart from a transfer of 0 bytes.
struct Event {
  std::string action, path, detail;
  int64_t bytes = -1;
};

// Fixture for the tests below: SetUp leaves one package, one account and one writable REST access,
// and each test starts the daemon itself, because some have to prepare files or database rows
// first. The request helpers use this access unless they are given another token.
class RestE2E : public support::GatewayE2E {
 protected:
  RestE2E() : GatewayE2E("erst") {}

  void SetUp() override {
    // A skip or a fatal failure inside the helper returns only from the helper. The macro stops
    // SetUp after a failure and the IsSkipped() check stops it after a skip; without them accounts
    // would be made on a system that does not qualify.
    ASSERT_NO_FATAL_FAILURE(requireSystem({2078, support::RestPort}));
    if (IsSkipped()) return;
    // The order matters: makeAccount() reads pkg_, and createAccess() needs the account's name.
    pkg_ = makePackage();
    user_ = makeAccount();
    api_ = support::createAccess(user_, "api", "rest");
    ASSERT_TRUE(api_.password.starts_with("vxk_")) << api_.password;
  }

  // Hides the base class's version, so that every further account a test asks for lands in the
  // same package. It must not be called before pkg_ is set.
  std::string makeAccount() { return GatewayE2E::makeAccount(pkg_); }
  void startGateway() { GatewayE2E::startGateway(support::RestPort); }
  using GatewayE2E::storage;
  // Declaring this overload would hide the base class's storage(user); the using declaration above
  // keeps both, and storage(other) still works for a second account.
  fs::path storage() const { return storage(user_); }

  // For requests without a body, sent with the fixture's own token. put() and send() below cover
  // those that carry one.
  HttpReply call(const std::string& method, const std::string& target, std::vector<std::string> headers = {}) {
    return restCurl({.method = method, .target = target, .token = api_.password, .headers = std::move(headers)});
  }
  // Uploads data as the raw request body. An empty token means the fixture's access, so this
  // helper cannot be used to send a request without a token; the tests call restCurl directly for
  // that.
  HttpReply put(const std::string& target, const std::string& data, std::vector<std::string> headers = {},
                const std::string& token = "") {
    // put() and send() share this one file and overwrite it on each call. That works because
    // restCurl returns only after the reply, but two calls at the same time would mix up their
    // bodies.
    fs::path f = temp() / "body";
    spit(f, data);
    return restCurl({.method = "PUT",
                     .target = target,
                     .token = token.empty() ? api_.password : token,
                     .headers = std::move(headers),
                     .uploadFile = f.string()});
  }
  // Sends a JSON body with any method. The body is passed as text and not as a json value, so a
  // test can build a huge or unusual document by hand.
  HttpReply send(const std::string& method, const std::string& target, const std::string& body,
                 const std::string& token = "") {
    fs::path f = temp() / "body";
    spit(f, body);
    return restCurl({.method = method,
                     .target = target,
                     .token = token.empty() ? api_.password : token,
                     .headers = {"Content-Type: application/json"},
                     .dataFile = f.string()});
  }

  // The account's REST events of one login, oldest first, once ready says
  // they are all there (the recorder writes within a second or so).
  std::vector<Event> events(const std::string& login, const std::function<bool(const std::vector<Event>&)>& ready,
                            std::chrono::seconds wait = std::chrono::seconds(6)) {
    // Polls every 50 ms until ready accepts the list or the time is over. Running out of time is
    // no failure here: the rows found so far are returned, and the caller has to check them. The
    // do loop makes at least one query whatever the wait.
    std::vector<Event> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
      // Each round reads the whole list again, so rows of the round before must go or they would
      // appear twice.
      out.clear();
      auto rows = db_.query(
          "SELECT v.action, COALESCE(v.path, ''), COALESCE(v.detail, ''), COALESCE(v.bytes, -1) "
          "FROM activity v JOIN accounts a ON a.id = v.account_id WHERE a.username = ? AND v.source = 'rest' "
          "AND v.login = ? ORDER BY v.id",
          {user_, login});
      // A failed query is reported and ends the polling at once, since rows has no result to read
      // in that case.
      EXPECT_TRUE(rows) << rows.error().message();
      if (!rows) return out;
      for (const db::Row& r : rows->rows) out.push_back({r.str(0), r.str(1), r.str(2), r.i64(3).value_or(-1)});
      if (ready(out)) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return out;
  }

  std::string pkg_, user_;
  // Holds the access's login name, which the activity rows carry, and its password, which is the
  // bearer token of the requests.
  support::AccessLogin api_;
};

TEST_F(RestE2E, TheDescriptionMeAndRefusedTokens) {
  PELMORA_REQUIRE_PYTHON("json");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // Taken after the daemon has started, so that only lines caused by the requests below are
  // counted.
  const size_t before = lineCount(kAuthLog);

  // Sent without a token: the description is readable before a client has an access.
  HttpReply doc = restCurl({.target = "/v1/openapi.json"});
  ASSERT_EQ(doc.status, 200) << doc.curlErr;
  EXPECT_EQ(doc.headers["content-type"], "application/json; charset=utf-8");
  support::ProcessOptions withDoc;
  withDoc.stdinData = doc.body;
  // json.tool ends with a non-zero status when its input does not parse, so a second JSON parser,
  // besides the one in this test, has to accept the description.
  auto tool = support::runProcess(testsupport::kPython, {"-m", "json.tool"}, withDoc);
  EXPECT_EQ(tool.status, 0) << tool.err;

  HttpReply me = call("GET", "/v1/me");
  ASSERT_EQ(me.status, 200) << me.body;
  // Compares the whole document, so an added or missing member fails as well. Two of these limits
  // return in later tests: 33554432 in the oversized base64 upload and 600 in the request window.
  EXPECT_EQ(parsed(me), (json{{"success", true},
                              {"access", api_.login},
                              {"account", user_},
                              {"read_only", false},
                              {"limits",
                               {{"max_base64_file_bytes", 33554432},
                                {"max_json_body_bytes", 50331648},
                                {"requests_per_minute", 600}}}}));
  EXPECT_EQ(me.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(me.headers["referrer-policy"], "no-referrer");
  // A successful login adds nothing to the log of refused ones.
  EXPECT_EQ(lineCount(kAuthLog), before);

  // The password is right and only the scheme is written in lower case. The gateway takes the
  // exact word Bearer, so this is refused like a wrong token and logged like one.
  HttpReply lower = restCurl({.target = "/v1/me", .authorization = "bearer " + api_.password});
  EXPECT_EQ(lower.status, 401);
  EXPECT_EQ(lower.headers["www-authenticate"], "Bearer realm=\"pelmora\"");
  EXPECT_EQ(codeOf(lower), "unauthorized");
  EXPECT_EQ(lineCount(kAuthLog), before + 1) << "exactly one line";
  std::ifstream log(kAuthLog);
  // Reads through to the end and keeps the last line, which is the one the refused request has
  // just added.
  std::string last, l;
  while (std::getline(log, l)) last = l;
  EXPECT_NE(last.find(" auth_failed ip=127.0.0.1 reason=invalid_credentials"), std::string::npos) << last;

  // Both requests come without a token and get 404, not 401: an unknown route is answered before
  // any login is asked for, which is why the count below does not grow for them.
  for (const char* p : {"/", "/v2/x"}) {
    HttpReply r = restCurl({.target = p});
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(codeOf(r), "not_found") << p;
  }
  // The right prefix alone is not enough. This is the second logged refusal, after the one with
  // the lower-case scheme, hence before + 2.
  EXPECT_EQ(restCurl({.target = "/v1/me", .token = "vxk_" + std::string(40, 'x')}).status, 401);
  EXPECT_EQ(lineCount(kAuthLog), before + 2) << "no line for the unknown routes, one for the bad token";
}

TEST_F(RestE2E, CurlDrivesEveryFileOperation) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // Large enough that curl asks for 100-continue.
  const std::string big = randomBytes(3 << 20, 1);
  HttpReply r = put("/v1/files/docs/big.bin", big);
  // 201 means the file is new. The same PUT once more gives 200, because it then replaces one. The
  // folder docs did not exist either and is made on the way.
  ASSERT_EQ(r.status, 201) << r.body << r.curlErr;
  EXPECT_EQ(parsed(r)["size"], big.size());
  EXPECT_EQ(put("/v1/files/docs/big.bin", big).status, 200);
  EXPECT_EQ(slurp(storage() / "docs/big.bin"), big);
  // Chunked.
  fs::path body = temp() / "chunked";
  spit(body, "chunked body");
  // Given this header, curl sends the body in chunks and without a Content-Length, so the gateway
  // learns the size only at the end.
  r = restCurl({.method = "PUT", .target = "/v1/files/docs/chunked.txt", .token = api_.password,
                .headers = {"Transfer-Encoding: chunked"}, .uploadFile = body.string()});
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(slurp(storage() / "docs/chunked.txt"), "chunked body");

  // Written as the account, never as root.
  struct stat st {}, home {};
  // The storage folder itself belongs to the account's Linux user, so its owner and group are the
  // reference. Both the folder made on the way and the uploaded file must match it.
  ASSERT_EQ(::stat(storage().c_str(), &home), 0);
  for (const char* p : {"docs", "docs/big.bin"}) {
    ASSERT_EQ(::stat((storage() / p).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, home.st_uid) << p;
    EXPECT_EQ(st.st_gid, home.st_gid) << p;
  }

  // Two ways to ask for the same thing, the query parameter and the standard header If-None-Match:
  // *, and both must refuse with the same code while the file exists.
  r = put("/v1/files/docs/big.bin?overwrite=false", "x");
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(codeOf(r), "exists");
  EXPECT_EQ(codeOf(put("/v1/files/docs/big.bin", "x", {"If-None-Match: *"})), "exists");
  // This tag is not the file's current one, so the write is refused. The code differs from the one
  // above, so a client can tell a changed file from an existing one.
  r = put("/v1/files/docs/big.bin", "x", {"If-Match: \"1-1\""});
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(codeOf(r), "etag_mismatch");
  // With parents=false a missing folder is an error, and the refused request must not leave the
  // folder behind.
  EXPECT_EQ(put("/v1/files/missing/x.txt?parents=false", "x").status, 404);
  EXPECT_FALSE(fs::exists(storage() / "missing"));

  // Downloads.
  r = call("GET", "/v1/files/docs/big.bin", {"Range: bytes=0-99"});
  EXPECT_EQ(r.status, 206);
  // Both ends of a byte range count, so 0-99 is 100 bytes.
  EXPECT_EQ(r.body, big.substr(0, 100));
  // Taken from a partial reply, yet it names the whole file: it is used below for a conditional
  // GET and compared with the tag that ?stat reports.
  const std::string etag = r.headers["etag"];
  ASSERT_FALSE(etag.empty());
  // Two separate ranges cannot share one Content-Range, so the reply is a multipart body with one
  // part for each.
  r = call("GET", "/v1/files/docs/big.bin", {"Range: bytes=0-9,100-109"});
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.headers["content-type"].starts_with("multipart/byteranges")) << r.headers["content-type"];
  EXPECT_EQ(call("GET", "/v1/files/docs/big.bin", {"If-None-Match: " + etag}).status, 304);
  r = call("HEAD", "/v1/files/docs/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-length"], std::to_string(big.size()));
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=big.bin");
  r = call("GET", "/v1/files/docs/big.bin");
  EXPECT_EQ(r.body, big);

  // ?stat with the hash sha256sum gives.
  auto sum = support::runProcess("sha256sum", {(storage() / "docs/big.bin").string()});
  r = call("GET", "/v1/files/docs/big.bin?stat=1&hash=sha256");
  // sha256sum prints 64 hex digits and then the file name; only the digits are compared.
  EXPECT_EQ(parsed(r)["sha256"], sum.out.substr(0, 64));
  EXPECT_EQ(parsed(r)["etag"], etag);

  // Paging.
  for (const char* n : {"p/a", "p/b", "p/c"}) ASSERT_EQ(put(std::string("/v1/files/") + n, n).status, 201);
  r = call("GET", "/v1/files/p?limit=2");
  ASSERT_EQ(parsed(r)["entries"].size(), 2u) << r.body;
  // The cursor is the last name of the page. With a, b and c and a limit of 2, the first page ends
  // at b, and cursor=b continues after it with c alone. A page without next_cursor is the last
  // one.
  EXPECT_EQ(parsed(r)["next_cursor"], "b");
  r = call("GET", "/v1/files/p?limit=2&cursor=b");
  EXPECT_EQ(parsed(r)["entries"].size(), 1u);
  EXPECT_FALSE(parsed(r).contains("next_cursor"));

  // Base64: URL-safe, unpadded, with line breaks.
  std::string b64 = secret::EncodeRawURLBase64(std::string("\xfb\xff\xfe hello", 9));
  // The first three bytes encode to -__-, which uses both characters that differ from the standard
  // alphabet. The line break goes in right after these four, and the decoder has to skip it.
  b64.insert(4, "\n");
  r = send("POST", "/v1/files/b64/u.bin", json{{"content_base64", b64}}.dump());
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(slurp(storage() / "b64/u.bin"), std::string("\xfb\xff\xfe hello", 9));
  // Built to pass the body limit and fail the file limit: 44739249 characters hold 11184812 full
  // groups of four, so at least 33554436 bytes, just over 33554432, while the JSON around them
  // stays well under 50331648.
  r = send("POST", "/v1/files/b64/big.bin", "{\"content_base64\":\"" + std::string(44739249, 'A') + "\"}");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(codeOf(r), "payload_too_large");

  // Folders, moves, copies.
  EXPECT_EQ(send("POST", "/v1/files/m/n", R"({"action":"mkdir"})").status, 201);
  // Making a folder that is already there succeeds with the same status, so a client can repeat
  // the request.
  EXPECT_EQ(send("POST", "/v1/files/m/n", R"({"action":"mkdir"})").status, 201);
  // PATCH with to and POST with the action move do the same thing. The target is counted from the
  // root of the access, not from the source's folder. Each file in p was filled with its own first
  // path, so the content shows which file arrived.
  EXPECT_EQ(send("PATCH", "/v1/files/p/a", R"({"to":"m/a"})").status, 200);
  EXPECT_EQ(send("POST", "/v1/files/m/a", R"({"action":"move","to":"m/n/a"})").status, 200);
  EXPECT_EQ(slurp(storage() / "m/n/a"), "p/a");
  r = send("POST", "/v1/files/p/b", R"({"action":"copy","to":"p/c"})");
  // A copy onto an existing file is a 409, whereas the PUT with a failed precondition gave 412;
  // the error code is the same.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(codeOf(r), "exists");
  EXPECT_EQ(send("POST", "/v1/files/p/b", R"({"action":"copy","to":"p/c","overwrite":true})").status, 201);
  EXPECT_EQ(slurp(storage() / "p/c"), "p/b");
  r = send("POST", "/v1/files/m", R"({"action":"copy","to":"m2"})");
  EXPECT_EQ(r.status, 201);
  // The copied folder counts itself: m, m/n and m/n/a make 3.
  EXPECT_EQ(parsed(r)["entries"], 3);

  // Deletes.
  r = call("DELETE", "/v1/files/m");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(codeOf(r), "not_empty");
  // Without recursive=true a folder with content is kept, as the refusal before this shows.
  EXPECT_EQ(call("DELETE", "/v1/files/m?recursive=true").status, 200);
  EXPECT_FALSE(fs::exists(storage() / "m"));
  // The override is read without regard to case and keeps the rules of a real DELETE: m2 has
  // content and is refused, while the single file p/c goes.
  EXPECT_EQ(call("POST", "/v1/files/m2", {"X-HTTP-Method-Override: delete"}).status, 409);
  EXPECT_EQ(call("POST", "/v1/files/p/c", {"X-HTTP-Method-Override: delete"}).status, 200);
  EXPECT_FALSE(fs::exists(storage() / "p/c"));
  r = call("OPTIONS", "/v1/files/p");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers["allow"], "GET, HEAD, PUT, POST, PATCH, DELETE");
}

TEST_F(RestE2E, APutCutMidBodyLeavesTheOldContent) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_EQ(put("/v1/files/keep.bin", "the old content").status, 201);
  const fs::path big = temp() / "big";
  spit(big, randomBytes(20 << 20, 2));
  const fs::path conf = temp() / "curl.conf";
  // curl reads the header from this file, so the token does not show in the process list while the
  // slow upload runs.
  spit(conf, "header = \"Authorization: Bearer " + api_.password + "\"\n");
  ::chmod(conf.c_str(), 0600);
  std::string why;
  auto slow = support::Background::spawn(
      "curl", {"-sk", "-K", conf.string(), "--limit-rate", "500k", "-T", big.string(),
               "https://127.0.0.1:2084/v1/files/keep.bin"},
      {}, &why);
  ASSERT_TRUE(slow) << why;
  // Bytes of the new body in the temporary file beside the old one: the
  // upload is under way (at 500 KiB/s it would take 40 s).
  const auto tempBytes = [&] {
    uintmax_t n = 0;
    bool any = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(storage(), ec))
      if (e.path().filename().string().starts_with(".pelmora-tmp-")) {
        any = true;
        // The gateway may remove the file between the listing and this call. The error code turns
        // that into a skipped entry instead of an exception.
        const uintmax_t size = fs::file_size(e.path(), ec);
        if (!ec) n += size;
      }
    return any ? std::optional<uintmax_t>(n) : std::nullopt;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       tempBytes().value_or(0) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(tempBytes().value_or(0), 0u) << "the upload never began";
  // Shows that the upload is cut in the middle: had curl already finished, the kill below would
  // test nothing.
  EXPECT_TRUE(slow->running());
  // No exit status comes back for a process that a signal ended, so a value here would mean curl
  // had ended by itself.
  EXPECT_FALSE(slow->stop(SIGKILL, std::chrono::seconds(5)).has_value()) << "killed, not ended";
  // The gateway notices the cut connection and drops its temporary file.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       tempBytes() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(tempBytes()) << "a temporary file stayed";
  EXPECT_EQ(slurp(storage() / "keep.bin"), "the old content");
}

TEST_F(RestE2E, OneKeptAliveClientMeetsTheWindowAndTheReadOnlyAccess) {
  PELMORA_REQUIRE_PYTHON("http.client", "ssl", "json");
  // A second access of the same account, limited to reading, beside the writable one from the
  // fixture.
  const support::AccessLogin ro = support::createAccess(user_, "ro", "rest", {"--read-only"});
  spit(storage() / "a.txt", "a");
  fs::create_directories(storage() / "d");
  spit(storage() / "d/b.txt", "b");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // The first loop sends 601 requests over one connection with the first token. The first 600 fill
  // the window of requests_per_minute, so index 600 is the first to be refused. Each reply must be
  // read to its end, or http.client refuses the next request on that connection. The second part
  // tries every kind of write with the read-only token and then one read.
  const std::string script = R"py(
import http.client, json, ssl, sys
tokens = sys.stdin.read().split()
ctx = ssl._create_unverified_context()
def conn():
    return http.client.HTTPSConnection("127.0.0.1", 2084, context=ctx)
out = {}
c = conn()
codes = []
for i in range(601):
    c.request("GET", "/v1/me", headers={"Authorization": "Bearer " + tokens[0]})
    r = c.getresponse()
    r.read()
    codes.append(r.status)
    if i == 600:
        out["retry_after"] = r.getheader("Retry-After")
out["first"] = sorted(set(codes[:600]))
out["last"] = codes[600]
c = conn()
writes = [
    ("PUT", "/v1/files/new.txt", b"x", {}),
    ("PUT", "/v1/files/a.txt", b"x", {}),
    ("POST", "/v1/files/u.txt", json.dumps({"content_base64": "eA"}).encode(), {"Content-Type": "application/json"}),
    ("POST", "/v1/files/n", json.dumps({"action": "mkdir"}).encode(), {}),
    ("POST", "/v1/files/a.txt", json.dumps({"action": "move", "to": "z.txt"}).encode(), {}),
    ("PATCH", "/v1/files/a.txt", json.dumps({"to": "d/a.txt"}).encode(), {}),
    ("POST", "/v1/files/d", json.dumps({"action": "copy", "to": "e"}).encode(), {}),
    ("DELETE", "/v1/files/a.txt", None, {}),
    ("DELETE", "/v1/files/d?recursive=true", None, {}),
    ("POST", "/v1/files/d", None, {"X-HTTP-Method-Override": "DELETE"}),
]
ro = []
for method, path, body, headers in writes:
    headers = dict(headers, Authorization="Bearer " + tokens[1])
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    doc = json.loads(r.read())
    ro.append([r.status, doc["error"]["code"]])
c.request("GET", "/v1/files/a.txt", headers={"Authorization": "Bearer " + tokens[1]})
r = c.getresponse()
out["ro_read"] = [r.status, r.read().decode()]
out["ro"] = ro
print(json.dumps(out))
)py";
  // The tokens go in through standard input in the order the script indexes them: 0 is the
  // writable access, 1 the read-only one.
  auto r = testsupport::runPython(script, api_.password + "\n" + ro.password + "\n");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 0) << r->err;
  json out = json::parse(r->out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << r->out;
  EXPECT_EQ(out["first"], json::array({200}));
  EXPECT_EQ(out["last"], 429);
  EXPECT_EQ(out["retry_after"], "60");
  // The code is read_only and not a rate limit, although the other access of the account has just
  // used up its window: the window is counted per access. The POST with the override header is
  // refused like a plain DELETE.
  for (const auto& w : out["ro"]) EXPECT_EQ(w, json::array({403, "read_only"})) << out.dump();
  EXPECT_EQ(out["ro_read"], json::array({200, "a"}));
  // The statuses alone would not show a write that happened before the refusal, so the disk is
  // checked too: both old files are unchanged and none of the targets exists.
  EXPECT_EQ(slurp(storage() / "a.txt"), "a");
  EXPECT_EQ(slurp(storage() / "d/b.txt"), "b");
  for (const char* p : {"new.txt", "u.txt", "n", "z.txt", "d/a.txt", "e"}) EXPECT_FALSE(fs::exists(storage() / p)) << p;
}

TEST_F(RestE2E, ALockedVaultIsRefusedEvenForMe) {
  const std::string locked = makeAccount();
  const support::AccessLogin a = support::createAccess(locked, "api", "rest");
  // Marked encrypted, its vault is not mounted: a locked vault.
  ASSERT_TRUE(db_.exec("UPDATE accounts SET encrypted = 1 WHERE username = ?", {locked}));
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // The token is valid and /v1/me touches no file, yet the reply is 423: the lock is checked for
  // the account before the route does its work.
  HttpReply r = restCurl({.target = "/v1/me", .token = a.password});
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(codeOf(r), "vault_locked");
  EXPECT_EQ(put("/v1/files/x.txt", "x", {}, a.password).status, 423);
  EXPECT_FALSE(fs::exists(storage(locked) / "x.txt"));
}

TEST_F(RestE2E, TheHistoryRecordsWhatSucceeded) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const std::string data = randomBytes(1000, 3);
  ASSERT_EQ(put("/v1/files/h/f.bin", data).status, 201);
  // The base64 text decodes to hello, so the history must show 5 bytes, the decoded size and not
  // the length of the text sent.
  EXPECT_EQ(send("POST", "/v1/files/h/b.txt", R"({"content_base64":"aGVsbG8="})").status, 201);
  EXPECT_EQ(send("POST", "/v1/files/h/dir", R"({"action":"mkdir"})").status, 201);
  EXPECT_EQ(send("PATCH", "/v1/files/h/b.txt", R"({"to":"h/c.txt"})").status, 200);
  EXPECT_EQ(send("POST", "/v1/files/h/c.txt", R"({"action":"copy","to":"h/d.txt"})").status, 201);
  EXPECT_EQ(call("DELETE", "/v1/files/h/d.txt").status, 200);
  EXPECT_EQ(call("GET", "/v1/files/h/f.bin").status, 200);
  // A range that starts at byte 0 counts as a download, with the 100 bytes it sent. The one below
  // that starts at 100 does not, so a client that fetches a file in pieces leaves one entry and
  // not one per piece.
  EXPECT_EQ(call("GET", "/v1/files/h/f.bin", {"Range: bytes=0-99"}).status, 206);
  // None of these is recorded.
  EXPECT_EQ(call("GET", "/v1/files/h/f.bin", {"Range: bytes=100-"}).status, 206);
  EXPECT_EQ(call("HEAD", "/v1/files/h/f.bin").status, 200);
  EXPECT_EQ(call("GET", "/v1/files/h").status, 200);
  EXPECT_EQ(call("GET", "/v1/files/h/f.bin?stat=1").status, 200);
  EXPECT_EQ(call("DELETE", "/v1/files/h/none").status, 404);
  EXPECT_EQ(put("/v1/files/h/f.bin?overwrite=false", "x").status, 412);

  // In the order of the requests above. All of them together give a single login row, at the
  // front. A size of -1 means that the loop below does not compare the bytes.
  const std::vector<std::tuple<std::string, std::string, std::string, int64_t>> want = {
      {"login", "", "", -1},
      {"upload", "/h/f.bin", "", 1000},
      {"upload", "/h/b.txt", "", 5},
      {"mkdir", "/h/dir", "", -1},
      {"rename", "/h/b.txt", "/h/c.txt", -1},
      {"copy", "/h/c.txt", "/h/d.txt", -1},
      {"delete", "/h/d.txt", "", -1},
      {"download", "/h/f.bin", "", 1000},
      {"download", "/h/f.bin", "", 100},
  };
  // Waits only until enough rows are there; a surplus row could still follow, which is why the
  // list is read again after the stop.
  auto ev = events(api_.login, [&](const std::vector<Event>& e) { return e.size() >= want.size(); });
  // The daemon stores what its recorder still holds before it ends: a late
  // event would be there once it has.
  stopGateway();
  // This condition accepts any list, so it makes exactly one query.
  ev = events(api_.login, [](const std::vector<Event>&) { return true; });
  // Must stop the test on a mismatch, since the loop below indexes ev by the positions of want.
  ASSERT_EQ(ev.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [action, path, detail, bytes] = want[i];
    EXPECT_EQ(ev[i].action, action) << i;
    EXPECT_EQ(ev[i].path, path) << i;
    EXPECT_EQ(ev[i].detail, detail) << i;
    if (bytes >= 0) {
      EXPECT_EQ(ev[i].bytes, bytes) << i;
    }
  }
}

// Fault guarded: a FIFO a customer made must never make a request hang.
TEST_F(RestE2E, AFifoNeverMakesARequestHang) {
  fs::create_directories(storage() / "p");
  // Opening a FIFO to read normally blocks until someone opens it to write, and here nobody does.
  // A plain open in the gateway would therefore wait without end.
  ASSERT_EQ(::mkfifo((storage() / "p/fifo").c_str(), 0644), 0);
  spit(storage() / "p/a.txt", "a");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // Download, stat and hash each get their own request, so that none of the three can hang
  // unnoticed.
  for (const char* q : {"", "?stat=1", "?stat=1&hash=sha256"}) {
    const auto t0 = std::chrono::steady_clock::now();
    // curl gives up after 10 seconds, so a hang ends as a failed check and does not block the test
    // run. The limit below is 5 seconds, so even a late reply fails.
    HttpReply r = restCurl({.target = std::string("/v1/files/p/fifo") + q, .token = api_.password,
                            .extra = {"--max-time", "10"}});
    EXPECT_EQ(r.status, 403) << q << r.curlErr;
    EXPECT_EQ(codeOf(r), "forbidden") << q;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << q;
  }
  HttpReply r = send("POST", "/v1/files/p", R"({"action":"copy","to":"q"})");
  EXPECT_EQ(r.status, 201) << r.body;
  // The folder, a.txt and the FIFO make 3, although the FIFO is left out of the copy, as the last
  // check shows.
  EXPECT_EQ(parsed(r)["entries"], 3);
  EXPECT_EQ(slurp(storage() / "q/a.txt"), "a");
  EXPECT_FALSE(fs::exists(fs::symlink_status(storage() / "q/fifo")));
}

// An access folder the account swaps for a link (over SFTP, say) must never
// lead the API out of the storage.
TEST_F(RestE2E, AnAccessFolderSwappedForALinkIsUnavailable) {
  const support::AccessLogin sub = support::createAccess(user_, "sub", "rest", {"--path", "sub"});
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // The access starts at sub, so this file lands in sub/before.txt of the storage, and the first
  // request through it has worked before the folder is swapped.
  ASSERT_EQ(put("/v1/files/before.txt", "in sub", {}, sub.password).status, 201);
  fs::rename(storage() / "sub", storage() / "sub.old");
  // If the link were followed, the requests below would read /etc/passwd, list /etc and delete
  // /etc/hostname. A 503 says that the access's folder itself cannot be used, which is different
  // from a missing file.
  fs::create_symlink("/etc", storage() / "sub");
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/files/passwd"}, {"GET", "/v1/files"}, {"DELETE", "/v1/files/hostname"}}) {
    HttpReply r = restCurl({.method = method, .target = target, .token = sub.password});
    EXPECT_EQ(r.status, 503) << method << " " << target;
    EXPECT_EQ(codeOf(r), "unavailable");
  }
  EXPECT_EQ(put("/v1/files/planted.txt", "x", {}, sub.password).status, 503);
  EXPECT_FALSE(fs::exists("/etc/planted.txt"));

  // A relative link that stays inside the storage is followed.
  fs::remove(storage() / "sub");
  // The old folder comes back under another name with before.txt still in it, and sub becomes a
  // link to it. The daemon is not restarted, so the folder must be looked up again for the new
  // request.
  fs::create_directories(storage() / "real");
  fs::rename(storage() / "sub.old", storage() / "real/sub");
  fs::create_symlink("real/sub", storage() / "sub");
  HttpReply got = restCurl({.target = "/v1/files/before.txt", .token = sub.password});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "in sub");
}

// Counted per access, nine hashes over three tokens of one account ran six
// at once (575 % CPU). Two endless hashes over two of its tokens take the
// account's share: a hash of a small file through its third token waits,
// while another account's is answered at once.
TEST_F(RestE2E, HashesOverThreeTokensOfOneAccountRunTheAccountsShare) {
  const support::AccessLogin api2 = support::createAccess(user_, "api2", "rest");
  const support::AccessLogin api3 = support::createAccess(user_, "api3", "rest");
  const std::string other = makeAccount();
  const support::AccessLogin otherApi = support::createAccess(other, "api", "rest");
  { std::ofstream(storage() / "huge.bin"); }
  // Extends the empty file to 1 TiB without writing data, so it takes next to no disk space, yet
  // hashing it has to read all of that length and cannot end within this test.
  ASSERT_EQ(::truncate((storage() / "huge.bin").c_str(), off_t(1) << 40), 0);
  spit(storage() / "small.txt", "abc");
  spit(storage(other) / "small.txt", "abc");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // The time limit makes curl leave, which is both how the test sees that a hash is waiting and
  // how the two endless ones are ended.
  auto hash = [](const std::string& token, const std::string& file, int seconds) {
    return restCurl({.target = "/v1/files/" + file + "?stat=1&hash=sha256",
                     .token = token,
                     .extra = {"--max-time", std::to_string(seconds)}});
  };
  // The SHA-256 of abc, the content of both small files.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::vector<std::future<HttpReply>> endless;
  for (const std::string& token : {api_.password, api2.password})
    endless.push_back(std::async(std::launch::async, [&hash, token] { return hash(token, "huge.bin", 12); }));
  // Gives both long hashes time to take their slots. The times fit together: they run until second
  // 12, the third token gives up at about second 6, and the other account's request ends by second
  // 11 at the latest, so both are tried while the two still run.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  HttpReply third = hash(api3.password, "small.txt", 3);
  // Status 0 means that curl left without a reply, so the request was held back and not refused
  // with an error.
  EXPECT_EQ(third.status, 0) << "answered while the account's two hashes ran: " << third.body;
  HttpReply others = hash(otherApi.password, "small.txt", 5);
  EXPECT_EQ(others.status, 200) << others.body << others.curlErr;
  EXPECT_EQ(parsed(others)["sha256"], abc);

  // get() blocks until each client has reached its 12 seconds, so the request after this loop
  // starts when both have left.
  for (auto& e : endless) EXPECT_EQ(e.get().status, 0) << "a hash of 1 TiB ended";
  // Their clients left: the hashes stop at their next piece and give their
  // slots back.
  HttpReply after = hash(api3.password, "small.txt", 20);
  // The same token and file that had to wait before are now answered, which shows that the slots
  // of the two abandoned hashes were returned.
  EXPECT_EQ(after.status, 200) << after.body << after.curlErr;
  EXPECT_EQ(parsed(after)["sha256"], abc);
}

}  // namespace
}  // namespace pelmora
