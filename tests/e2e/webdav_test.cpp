// WebDAV as a customer has it: the built binary's `gateway serve` on port
// 2078 against the installed system (its pelmora.conf, the MariaDB on
// 127.0.0.1:3306, real Linux users and /home), with the accounts and
// accesses made by the built binary's own commands, and real clients:
// curl, rclone, cadaver and the litmus conformance suites.
//
// Each test makes a package, an account with three WebDAV accesses and, when
// it needs one, its own daemon; everything is removed again afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/db/db.h"
#include "support/e2e.h"
#include "support/gateway/gateway_e2e.h"
#include "support/clients/net.h"
#include "support/process.h"
#include "support/clients/python.h"
#include "support/require.h"
#include "support/host/storage_users.h"
#include "support/gateway/daemon.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::curl;
using support::HttpCall;
using support::HttpReply;
using support::runPelmora;

// Sends requests to a running gateway and compares up to three views of each result: the client's
// reply, the files in the account's storage, and the rows of the activity table. SetUp creates the
// package, account and accesses, while a test starts the daemon itself, once its own preparations
// are done. call, put and withBody make one curl request apiece; events polls the database,
// because activity is recorded a little later than it is answered. A test that must see the
// complete history, above all that something is absent from it, stops the daemon first and then
// reads.
constexpr uint16_t kPort = 2078;
const std::string kBase = "https://127.0.0.1:2078";

using support::item;
using support::runJSON;
using support::slurp;
using support::spit;
using testsupport::inCI;

#define REQUIRE_TOOL(name) PELMORA_REQUIRE_TOOL(name)

// The same seed gives the same bytes on each run, so a failure can be repeated. The data covers
// all byte values, including zero, which text handling would damage.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

using Access = support::AccessLogin;

struct Event {
  // For a copy or a rename, path is the source and detail the destination.
  std::string action, path, detail;
  int64_t bytes = -1;  // -1 for NULL
  bool ok = true;
};

// Creates one account with two writable accesses and a read-only one. They share a storage folder
// but have separate logins, which the tests on locks and on the history rely on.
class WebDAVE2E : public support::GatewayE2E {
 protected:
  WebDAVE2E() : GatewayE2E("edav") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireSystem({kPort}));
    // A skip inside a called function returns from that function alone; without this line SetUp
    // would go on to create accounts on a system that lacks something.
    if (IsSkipped()) return;
    pkg_ = makePackage({});
    user_ = makeAccount(pkg_);
    dav_ = makeAccess(user_, "dav");
    two_ = makeAccess(user_, "two");
    ro_ = makeAccess(user_, "ro", true);
  }

  Access makeAccess(const std::string& user, const std::string& name, bool readOnly = false) {
    return support::createAccess(user, name, "webdav", readOnly ? std::vector<std::string>{"--read-only"}
                                                                : std::vector<std::string>{});
  }

  void startGateway() { GatewayE2E::startGateway(kPort); }

  using GatewayE2E::storage;
  // The overload for the test's main account. The using declaration above is needed because a
  // function of this name would otherwise hide the base class's version that takes a user.
  fs::path storage() const { return storage(user_); }

  // Makes one request with the access's login and password. The path goes into the URL unchanged,
  // so callers write a space as %20. The last argument names a file to upload, not the data
  // itself.
  HttpReply call(const Access& a, const std::string& method, const std::string& path,
                 std::vector<std::string> headers = {}, std::string upload = {}) {
    HttpCall c;
    c.method = method;
    c.url = kBase + path;
    c.user = a.login;
    c.password = a.password;
    c.headers = std::move(headers);
    c.uploadFile = std::move(upload);
    return curl(c);
  }
  // Puts the data in a file first, under one fixed name, so two calls must not overlap. The tests
  // expect 201 for a new file and 204 for a replaced one.
  HttpReply put(const Access& a, const std::string& path, const std::string& data,
                std::vector<std::string> headers = {}) {
    fs::path f = temp() / "body";
    spit(f, data);
    return call(a, "PUT", path, std::move(headers), f.string());
  }
  HttpReply withBody(const Access& a, const std::string& method, const std::string& path, const std::string& body,
                     std::vector<std::string> headers = {}) {
    fs::path f = temp() / "body";
    spit(f, body);
    // Built separately from call because the body goes into dataFile instead of uploadFile, which
    // leaves the method free for LOCK and others.
    HttpCall c;
    c.method = method;
    c.url = kBase + path;
    c.user = a.login;
    c.password = a.password;
    c.headers = std::move(headers);
    c.headers.push_back("Content-Type: application/xml");
    c.dataFile = f.string();
    return curl(c);
  }

  // The account's events of one login, oldest first, once count of them
  // satisfy pred (the recorder writes within a second or so).
  std::vector<Event> events(const std::string& login, const std::function<bool(const std::vector<Event>&)>& ready,
                            std::chrono::seconds wait = std::chrono::seconds(6)) {
    std::vector<Event> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
      // Every query returns the login's history from its beginning, so the events of the round
      // before must go or they would be counted twice.
      out.clear();
      auto rows = db_.query(
          "SELECT v.action, COALESCE(v.path, ''), COALESCE(v.detail, ''), COALESCE(v.bytes, -1), v.ok "
          "FROM activity v JOIN accounts a ON a.id = v.account_id WHERE a.username = ? AND v.source = 'webdav' "
          "AND v.login = ? ORDER BY v.id",
          {user_, login});
      EXPECT_TRUE(rows) << rows.error().message();
      if (!rows) return out;
      for (const db::Row& r : rows->rows)
        out.push_back({r.str(0), r.str(1), r.str(2), r.i64(3).value_or(-1), r.str(4) == "1"});
      // When the time runs out, the events found so far are returned anyway and the caller's own
      // checks report what is missing.
      if (ready(out)) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return out;
  }
  // Adds a comparison for each event, which counts as 1 when it is true and 0 when it is not.
  static size_t count(const std::vector<Event>& ev, const std::string& action) {
    size_t n = 0;
    for (const Event& e : ev) n += e.action == action;
    return n;
  }

  std::string pkg_, user_;
  Access dav_, two_, ro_;
};

TEST_F(WebDAVE2E, RefusesAnonymousAndWrongLoginsWithTheChallenge) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  HttpCall anon;
  anon.method = "PROPFIND";
  anon.url = kBase + "/";
  HttpReply r = curl(anon);
  // Sent without any credentials. The challenge header is what makes a client ask its user for a
  // password.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"pelmora\", charset=\"UTF-8\"");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "authentication required");

  HttpReply wrong = call({dav_.login, "not-the-password"}, "PROPFIND", "/");
  EXPECT_EQ(wrong.status, 401);
  // The same words as for the anonymous request, so the reply does not tell whether the login
  // exists.
  EXPECT_EQ(wrong.body, "authentication required");
  // Waits until the failure is stored. After that the history must hold exactly one failed login
  // and no successful one.
  auto ev = events(dav_.login, [](const std::vector<Event>& e) { return count(e, "login_failed") >= 1; });
  ASSERT_EQ(count(ev, "login_failed"), 1u);
  EXPECT_FALSE(ev.back().ok);
  EXPECT_EQ(count(ev, "login"), 0u);
}

// Guards the remembered credentials and user entries of the login store: on
// one kept-alive connection, a password reset between two requests refuses
// the second, and so does a disabled access.
TEST_F(WebDAVE2E, AChangedPasswordOrADisabledAccessRefusesTheNextRequestOnOneConnection) {
  PELMORA_REQUIRE_PYTHON("http.client", "ssl", "json", "subprocess");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // The credentials arrive on standard input, so they don't show in this process's arguments. get
  // reads the whole response, because http.client can't send the next request before that, and
  // returns the status with the local port of the socket. http.client reconnects silently when the
  // server closes a connection, and a changed port is how that would show. The resets and state
  // changes run as separate processes while the connection stays open.
  const std::string script = R"py(
import base64, http.client, json, os, ssl, subprocess, sys
login, password, pelmora = sys.stdin.read().split()
ctx = ssl._create_unverified_context()
ctx.set_alpn_protocols(["http/1.1"])
c = http.client.HTTPSConnection("127.0.0.1", 2078, context=ctx)
def get(pw):
    auth = base64.b64encode((login + ":" + pw).encode()).decode()
    c.request("PROPFIND", "/", headers={"Authorization": "Basic " + auth, "Depth": "0"})
    r = c.getresponse()
    r.read()
    return [r.status, c.sock.getsockname()[1]]
def run(*args):
    p = subprocess.run([pelmora, "access", *args, "--name", login, "--output=json"], capture_output=True, text=True)
    return json.loads(p.stdout)
out = {"before": [get(password), get(password)]}
doc = run("resetPassword")
new = doc["results"]["access"][0]["password"]
out["old_after_reset"] = get(password)
out["new_after_reset"] = get(new)
run("update", "--state", "disable")
out["disabled"] = get(new)
run("update", "--state", "enable")
out["enabled_again"] = get(new)
print(json.dumps(out))
)py";
  // Three lines, since the script splits its input at white space into login, password and the
  // executable's path.
  auto r = testsupport::runPython(script, dav_.login + "\n" + dav_.password + "\n" + PELMORA_BIN + "\n");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 0) << r->err;
  json out = json::parse(r->out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << r->out;
  const json port = out["before"][0][1];
  // One connection throughout, or the test would prove nothing.
  for (const char* k : {"old_after_reset", "new_after_reset", "disabled", "enabled_again"})
    EXPECT_EQ(out[k][1], port) << k << " " << out.dump();
  EXPECT_EQ(out["before"][0][0], 207);
  // The second request with the same password finds what the first left in the login store; the
  // reset then has to override a login that was accepted moments ago.
  EXPECT_EQ(out["before"][1][0], 207);
  EXPECT_EQ(out["old_after_reset"][0], 401);
  EXPECT_EQ(out["new_after_reset"][0], 207);
  EXPECT_EQ(out["disabled"][0], 401);
  // Enabling the access again makes the same password work, so the refusal before it came from the
  // state and not from the password.
  EXPECT_EQ(out["enabled_again"][0], 207);
}

TEST_F(WebDAVE2E, CurlUsesEveryMethodAndTheHistoryFollows) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const std::string data = randomBytes(5000, 1);
  EXPECT_EQ(call(dav_, "MKCOL", "/docs").status, 201);
  // The space is %20 in the URL and a real space in the file's name on disk, as the stat below
  // expects.
  HttpReply up = put(dav_, "/docs/a%20file.bin", data);
  ASSERT_EQ(up.status, 201) << up.body << up.curlErr;
  EXPECT_FALSE(up.headers["etag"].empty());

  // Written as the account, never as root.
  struct stat st {};
  ASSERT_EQ(::stat((storage() / "docs/a file.bin").c_str(), &st), 0);
  struct stat home {};
  ASSERT_EQ(::stat(storage().c_str(), &home), 0);
  // The storage folder's owner is the reference, so the test need not know the account's uid.
  EXPECT_EQ(st.st_uid, home.st_uid);
  EXPECT_EQ(st.st_gid, home.st_gid);
  EXPECT_NE(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((storage() / "docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, home.st_uid);

  HttpReply get = call(dav_, "GET", "/docs/a%20file.bin");
  EXPECT_EQ(get.status, 200);
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print thousands of raw bytes.
  EXPECT_TRUE(get.body == data);
  HttpReply tail = call(dav_, "GET", "/docs/a%20file.bin", {"Range: bytes=1000-"});
  EXPECT_EQ(tail.status, 206);
  // From byte 1000 to the end: 4000 of the 5000 bytes.
  EXPECT_TRUE(tail.body == data.substr(1000));
  HttpReply head = call(dav_, "GET", "/docs/a%20file.bin", {"Range: bytes=0-999"});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body.size(), 1000u);

  HttpReply list = call(dav_, "PROPFIND", "/docs/", {"Depth: 1"});
  EXPECT_EQ(list.status, 207);
  // The listing returns the name percent-encoded again, so that a client can use the href as it
  // stands.
  EXPECT_NE(list.body.find("<D:href>/docs/a%20file.bin</D:href>"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("<D:getcontentlength>5000</D:getcontentlength>"), std::string::npos);

  // The destination is a full URL here and a bare path in the MOVE below; both forms must work.
  EXPECT_EQ(call(dav_, "COPY", "/docs/a%20file.bin", {"Destination: " + kBase + "/docs/b.bin"}).status, 201);
  EXPECT_EQ(call(dav_, "MOVE", "/docs/b.bin", {"Destination: /docs/c.bin"}).status, 201);
  EXPECT_TRUE(slurp(storage() / "docs/c.bin") == data);
  EXPECT_EQ(call(dav_, "DELETE", "/docs/c.bin").status, 204);
  EXPECT_FALSE(fs::exists(storage() / "docs/c.bin"));

  HttpReply lock = withBody(dav_, "LOCK", "/docs/a%20file.bin",
                            "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                            "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>e2e</D:owner></D:lockinfo>",
                            {"Timeout: Second-300"});
  ASSERT_EQ(lock.status, 200) << lock.body;
  const std::string token = lock.headers["lock-token"];
  ASSERT_GT(token.size(), 2u);
  EXPECT_EQ(put(dav_, "/docs/a%20file.bin", "locked out").status, 423);
  // The Lock-Token header already has its angle brackets, so parentheses around it are enough for
  // a valid If header.
  EXPECT_EQ(put(dav_, "/docs/a%20file.bin", "with the token", {"If: (" + token + ")"}).status, 204);
  EXPECT_EQ(call(dav_, "UNLOCK", "/docs/a%20file.bin", {"Lock-Token: " + token}).status, 204);
  EXPECT_EQ(slurp(storage() / "docs/a file.bin"), "with the token");

  // A client that asks for HTTP/2 gets it (the history below is the same).
  auto v = support::runProcess("curl", {"-sk", "--http2", "-o", "/dev/null", "-w", "%{http_version}", kBase + "/"});
  // Sent without credentials, so it adds nothing to this login's history, which is counted below.
  EXPECT_EQ(v.out, "2");

  // The second upload is the last event that these requests cause. As events come in the order
  // they were stored, its presence means that the earlier ones can be checked too.
  auto ev = events(dav_.login, [](const std::vector<Event>& e) { return count(e, "delete") >= 1 && count(e, "upload") >= 2; });
  std::map<std::string, std::vector<Event>> by;
  for (const Event& e : ev) by[e.action].push_back(e);
  EXPECT_EQ(by["login"].size(), 1u) << "one client, one quarter of an hour";
  ASSERT_EQ(by["mkdir"].size(), 1u);
  EXPECT_EQ(by["mkdir"][0].path, "/docs");
  ASSERT_EQ(by["upload"].size(), 2u) << "the refused PUT records nothing";
  EXPECT_EQ(by["upload"][0].path, "/docs/a file.bin");
  EXPECT_EQ(by["upload"][0].bytes, 5000);
  // Three GETs, two events: the whole file with 5000 bytes and the range 0-999 with 1000. The one
  // starting at 1000 looks like a resumed download and is left out.
  ASSERT_EQ(by["download"].size(), 2u) << "a range that does not start at 0 records nothing";
  EXPECT_EQ(by["download"][0].bytes, 5000);
  EXPECT_EQ(by["download"][1].bytes, 1000);
  ASSERT_EQ(by["copy"].size(), 1u);
  // The detail keeps the destination as the client sent it: a full URL here, a path for the
  // rename.
  EXPECT_EQ(by["copy"][0].detail, kBase + "/docs/b.bin");
  ASSERT_EQ(by["rename"].size(), 1u);
  EXPECT_EQ(by["rename"][0].path, "/docs/b.bin");
  EXPECT_EQ(by["rename"][0].detail, "/docs/c.bin");
  ASSERT_EQ(by["delete"].size(), 1u);
  // The seven kinds are login, mkdir, upload, download, copy, rename and delete. An eighth key
  // would mean that some other request had been recorded.
  EXPECT_EQ(by.size(), 7u) << "PROPFIND, LOCK and UNLOCK record nothing";
}

TEST_F(WebDAVE2E, AnUploadReplacesTheFileWhole) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  struct stat home {};
  ASSERT_EQ(::stat(storage().c_str(), &home), 0);
  // A file with a narrower mode and a second hard link, made by the owner.
  spit(storage() / "kept.txt", "old content");
  // The test wrote the file itself, so it belongs to the test's user until it is given to the
  // account.
  ASSERT_EQ(::chown((storage() / "kept.txt").c_str(), home.st_uid, home.st_gid), 0);
  ASSERT_EQ(::chmod((storage() / "kept.txt").c_str(), 0640), 0);
  // A second name for the same file shows how the upload is stored: writing into the existing file
  // would change both names, putting a new file in its place changes one.
  fs::create_hard_link(storage() / "kept.txt", storage() / "other-name.txt");

  // Sent chunked: no Content-Length announces the size.
  const std::string big = randomBytes(3 << 20, 2);
  HttpReply r = put(dav_, "/kept.txt", big, {"Transfer-Encoding: chunked"});
  ASSERT_EQ(r.status, 204) << r.body << r.curlErr;
  EXPECT_TRUE(slurp(storage() / "kept.txt") == big);
  // The other name keeps the old content, and the link count of 1 further down shows that kept.txt
  // is now a file of its own.
  EXPECT_EQ(slurp(storage() / "other-name.txt"), "old content");
  struct stat st {};
  ASSERT_EQ(::stat((storage() / "kept.txt").c_str(), &st), 0);
  // The narrower mode survives the replacement; a new file gets 0644, as the test before shows.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, home.st_uid);

  HttpReply fresh = put(dav_, "/fresh.bin", big, {"Transfer-Encoding: chunked"});
  EXPECT_EQ(fresh.status, 201);
  EXPECT_EQ(fs::file_size(storage() / "fresh.bin"), big.size());
  // Uploads are collected under a temporary name first; none of those may remain after they have
  // finished.
  for (const auto& e : fs::directory_iterator(storage()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelmora-tmp-")) << e.path();
}

TEST_F(WebDAVE2E, LocksBelongToTheLoginNotToTheClient) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_EQ(put(dav_, "/shared.txt", "x").status, 201);
  const std::string body =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockinfo>";
  // Sent without an If header from here on, so each later request stands for a client that doesn't
  // know about this lock.
  HttpReply first = withBody(dav_, "LOCK", "/shared.txt", body);
  ASSERT_EQ(first.status, 200) << first.body;
  // The same login from another client (which lacks the token).
  EXPECT_EQ(withBody(dav_, "LOCK", "/shared.txt", body).status, 423);
  EXPECT_EQ(put(dav_, "/shared.txt", "y").status, 423);
  // The same login spelled otherwise is the same login.
  std::string upper = dav_.login;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(withBody({upper, dav_.password}, "LOCK", "/shared.txt", body).status, 423);
  // Another login of the same account has a table of its own.
  HttpReply other = withBody(two_, "LOCK", "/shared.txt", body);
  EXPECT_EQ(other.status, 200) << other.body;
  // Both logins hold an exclusive lock on the same file at once, each with a token of its own.
  EXPECT_NE(other.headers["lock-token"], first.headers["lock-token"]);
  EXPECT_EQ(call(two_, "UNLOCK", "/shared.txt", {"Lock-Token: " + other.headers["lock-token"]}).status, 204);
  // A token from another login's table is unknown here, giving 409. The last line shows that the
  // attempt did not release the first lock.
  EXPECT_EQ(call(two_, "UNLOCK", "/shared.txt", {"Lock-Token: " + first.headers["lock-token"]}).status, 409);
  EXPECT_EQ(call(dav_, "UNLOCK", "/shared.txt", {"Lock-Token: " + first.headers["lock-token"]}).status, 204);
}

TEST_F(WebDAVE2E, FiftyRequestsInAMinuteMakeOneLoginEvent) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // One curl, one connection kept alive: 50 requests in well under a minute.
  std::vector<std::string> args = {"-sk", "-K", "-", "-w", "%{http_code}\n", "-X", "PROPFIND", "-H", "Depth: 0"};
  // curl applies an -o to one URL, so each of the 50 needs its own; otherwise the bodies would mix
  // with the status codes on stdout.
  for (int i = 0; i < 50; ++i) args.insert(args.end(), {"-o", "/dev/null", kBase + "/"});
  support::ProcessOptions opts;
  // With "-K -" curl reads its options from standard input, which keeps the password out of the
  // process list.
  opts.stdinData = "user = \"" + two_.login + ":" + two_.password + "\"\n";
  auto r = support::runProcess("curl", args, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t ok = 0;
  std::istringstream codes(r.out);
  // The -w format prints one status per line, so the lines reading 207 are the requests that
  // worked.
  for (std::string line; std::getline(codes, line);) ok += line == "207";
  EXPECT_EQ(ok, 50u) << r.out;
  // A second client from the same address is the same client for the history.
  EXPECT_EQ(call(two_, "PROPFIND", "/", {"Depth: 0"}).status, 207);
  // The daemon stores what its recorder still holds before it ends: every
  // event of these requests is there once it has.
  stopGateway();
  // The condition is true at once, giving a single query: with the daemon stopped nothing more can
  // arrive, so there is nothing to wait for.
  auto ev = events(two_.login, [](const std::vector<Event>&) { return true; });
  EXPECT_EQ(count(ev, "login"), 1u);
  // One event in total, the login itself: 51 PROPFIND requests add none of their own.
  EXPECT_EQ(ev.size(), 1u);
}

TEST_F(WebDAVE2E, AReadOnlyAccessWritesNothingAndRecordsNothing) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // Placed directly on disk, because this test's access can't upload it.
  spit(storage() / "here.txt", "stays");
  EXPECT_EQ(put(ro_, "/new.txt", "no").status, 403);
  // Replacing an existing file is tried as well as creating one, as the two may be decided in
  // different places.
  EXPECT_EQ(put(ro_, "/here.txt", "no").status, 403);
  EXPECT_EQ(call(ro_, "MKCOL", "/d").status, 403);
  EXPECT_EQ(call(ro_, "DELETE", "/here.txt").status, 403);
  EXPECT_EQ(call(ro_, "MOVE", "/here.txt", {"Destination: /moved.txt"}).status, 403);
  EXPECT_EQ(call(ro_, "GET", "/here.txt").body, "stays");
  EXPECT_FALSE(fs::exists(storage() / "new.txt"));
  EXPECT_FALSE(fs::exists(storage() / "d"));
  EXPECT_EQ(slurp(storage() / "here.txt"), "stays");
  // Every event of these requests is stored once the daemon has ended.
  stopGateway();
  auto ev = events(ro_.login, [](const std::vector<Event>&) { return true; });
  EXPECT_EQ(count(ev, "download"), 1u);
  // The counts can't be negative, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(count(ev, "upload") + count(ev, "mkdir") + count(ev, "delete") + count(ev, "rename"), 0u);
}

TEST_F(WebDAVE2E, DeletingTheRootKeepsTheFolder) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_EQ(put(dav_, "/inside.txt", "x").status, 201);
  HttpReply r = call(dav_, "DELETE", "/");
  // Which error is given is left open; what matters is that the folder and its file are still
  // there afterwards.
  EXPECT_GE(r.status, 400);
  EXPECT_TRUE(fs::is_directory(storage()));
  EXPECT_TRUE(fs::exists(storage() / "inside.txt"));
}

TEST_F(WebDAVE2E, ALockedVaultIsRefusedEvenWithTheRightPassword) {
  // A separate account, so that the flag set below does not touch the three accesses of the
  // fixture.
  const std::string locked = makeAccount(pkg_);
  const Access a = makeAccess(locked, "dav");
  // Marked encrypted, its vault is not mounted: a locked vault.
  ASSERT_TRUE(db_.exec("UPDATE accounts SET encrypted = 1 WHERE username = ?", {locked}));
  ASSERT_NO_FATAL_FAILURE(startGateway());
  HttpReply r = call(a, "PROPFIND", "/");
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.body, "the encrypted storage of this account is locked");
  EXPECT_EQ(put(a, "/x.txt", "x").status, 423);
  // Looked up on disk as well: a file written into the unmounted folder would lie there
  // unencrypted.
  EXPECT_FALSE(fs::exists(storage(locked) / "x.txt"));
  EXPECT_EQ(call({a.login, "wrong"}, "PROPFIND", "/").status, 401) << "the password is checked first";
}

// An access folder the account swaps for a link (over SFTP, say) was opened
// by its joined path and the link followed: /etc/passwd served, files made
// and removed outside the storage.
TEST_F(WebDAVE2E, AnAccessFolderSwappedForALinkIsUnavailable) {
  // This access is rooted in the folder sub of the storage, so its "/" is that folder.
  const Access sub = support::createAccess(user_, "sub", "webdav", {"--path", "sub"});
  struct stat home {};
  ASSERT_EQ(::stat(storage().c_str(), &home), 0);
  // Somewhere the account's uid could write, were it reached.
  const fs::path outside = temp();
  // The folder is given to the account on purpose. If the link were followed, file permissions
  // would not stop the request, and the refusals below must come from the gateway.
  ASSERT_EQ(::chown(outside.c_str(), home.st_uid, home.st_gid), 0);
  spit(outside / "passwd", "outside");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // One successful request first: the folder was good while the daemon ran and is swapped under
  // it.
  ASSERT_EQ(put(sub, "/before.txt", "in sub").status, 201);

  fs::rename(storage() / "sub", storage() / "sub.old");
  // /etc has a passwd file to read, while the second target is writable to the account; together
  // they try both reading and writing through the link.
  for (const fs::path& target : {fs::path("/etc"), outside}) {
    // In the first round there is nothing to remove, as the folder has just been renamed, and
    // fs::remove does not treat that as an error.
    fs::remove(storage() / "sub");
    fs::create_symlink(target, storage() / "sub");
    SCOPED_TRACE(target.string());
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/passwd"}, {"PROPFIND", "/"}, {"DELETE", "/passwd"}, {"MKCOL", "/made"}}) {
      HttpReply r = call(sub, method, path);
      // The same answer for reading, listing, deleting and creating: the request stops before its
      // method makes a difference.
      EXPECT_EQ(r.status, 503) << method;
      EXPECT_EQ(r.body, "the folder of this access is unavailable") << method;
    }
    EXPECT_EQ(put(sub, "/planted.txt", "x").status, 503);
  }
  EXPECT_EQ(slurp(outside / "passwd"), "outside");
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
  EXPECT_FALSE(fs::exists(outside / "made"));
  EXPECT_FALSE(fs::exists("/etc/planted.txt"));
  EXPECT_FALSE(fs::exists("/etc/made"));
  // The real folder under its new name still has the file from before the swap.
  EXPECT_EQ(slurp(storage() / "sub.old/before.txt"), "in sub");
}

TEST_F(WebDAVE2E, ARelativeLinkInsideTheStorageIsStillServed) {
  const Access sub = support::createAccess(user_, "sub", "webdav", {"--path", "sub"});
  fs::create_directories(storage() / "real");
  // createAccess has made the folder sub, so it can be moved and replaced by a link before the
  // daemon starts.
  fs::rename(storage() / "sub", storage() / "real/sub");
  // Relative, and it ends inside the storage. The links in the test before are absolute and lead
  // out of it.
  fs::create_symlink("real/sub", storage() / "sub");
  spit(storage() / "real/sub/here.txt", "through the link");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  HttpReply got = call(sub, "GET", "/here.txt");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "through the link");
  // Writing through the link works too, and the file ends up in the real folder.
  EXPECT_EQ(put(sub, "/new.txt", "made").status, 201);
  EXPECT_EQ(slurp(storage() / "real/sub/new.txt"), "made");
}

// A daemon killed in the middle of an upload left its temporary file for
// ever, and WebDAV listed it: it is hidden, and the next start removes it
// once it is a day old (a younger one may belong to an upload still going).
TEST_F(WebDAVE2E, AKilledUploadsTemporaryFileIsHiddenAndSweptAtTheNextStart) {
  REQUIRE_TOOL("curl");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const fs::path big = temp() / "big.bin", netrc = temp() / "netrc";
  // 8 MiB at curl's limit of 256 KiB a second takes about 32 s, which leaves ample time to find
  // the temporary file and kill the daemon in the middle.
  spit(big, randomBytes(8 << 20, 5));
  spit(netrc, "machine 127.0.0.1 login " + dav_.login + " password " + dav_.password + "\n");
  std::string why;
  auto upload = support::Background::spawn(
      "curl", {"-sk", "--limit-rate", "256k", "--netrc-file", netrc.string(), "-T", big.string(), kBase + "/big.bin"},
      {}, &why);
  ASSERT_TRUE(upload) << why;
  // Returns the first temporary file in the storage folder, or nothing while none exists.
  auto leftover = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(storage()))
      if (e.path().filename().string().starts_with(".pelmora-tmp-")) return e.path();
    return std::nullopt;
  };
  std::optional<fs::path> tmp;
  // Looks every 20 ms for up to 20 s. The condition stores what it found in tmp, so the loop ends
  // with the path in hand.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !(tmp = leftover()) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(tmp) << "the upload never began";
  (void)gateway_->stop(SIGKILL, std::chrono::seconds(10));
  // The killed daemon's handle is dropped before startGateway sets up the next one.
  gateway_.reset();
  (void)upload->stop(SIGTERM, std::chrono::seconds(10));
  ASSERT_TRUE(fs::exists(*tmp)) << "the killed upload left its file";
  // The final name does not appear for a partial upload, so a client can't mistake it for a
  // complete file.
  EXPECT_FALSE(fs::exists(storage() / "big.bin"));
  // Two days old; beside it a young one, as an upload running elsewhere makes.
  const auto twoDays = std::chrono::duration_cast<std::chrono::seconds>(
                           (std::chrono::system_clock::now() - std::chrono::hours(48)).time_since_epoch())
                           .count();
  const struct timespec old[2] = {{twoDays, 0}, {twoDays, 0}};
  // Sets both access and modification time, in whole seconds since 1970, so the test need not wait
  // a day for the file to count as old.
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp->c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  // Has the same prefix but was written just now; it checks that age, and not the name alone,
  // decides about removal.
  const fs::path young = storage() / ".pelmora-tmp-00112233445566ff";
  spit(young, "still being written");

  ASSERT_NO_FATAL_FAILURE(startGateway());
  HttpReply list = call(dav_, "PROPFIND", "/", {"Depth: 1"});
  EXPECT_EQ(list.status, 207);
  // Both files are covered here, whether or not the old one has been removed yet: the listing must
  // not show either.
  EXPECT_EQ(list.body.find(".pelmora-"), std::string::npos) << list.body;
  // The removal may still be going on when the daemon already answers, so its result is awaited
  // and not checked at once.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       fs::exists(*tmp) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(*tmp)) << "the old leftover is still there";
  EXPECT_TRUE(fs::exists(young));
  // Removed by hand, since the daemon rightly left it alone.
  fs::remove(young);
}

TEST_F(WebDAVE2E, RcloneCopiesATreeUpAndBack) {
  REQUIRE_TOOL("rclone");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const fs::path src = temp() / "tree", back = temp() / "back";
  // The tree has a large file, an empty one, nested folders and names outside ASCII with a space,
  // each of which a client has to encode or transfer differently.
  spit(src / "big.bin", randomBytes(5 << 20, 3));
  spit(src / "a/b/c/deep.txt", "deep");
  spit(src / "a/empty", "");
  spit(src / "espace é/ünï ¢ode.txt", "utf-8 names");
  spit(src / "a/b/many/1.txt", "1");
  spit(src / "a/b/many/2.txt", "2");
  support::ProcessOptions obscureOpts;
  obscureOpts.stdinData = dav_.password;
  // rclone expects passwords in its settings in its own obscured form. The plain one goes in
  // through standard input and not as an argument.
  auto obscured = support::runProcess("rclone", {"obscure", "-"}, obscureOpts);
  ASSERT_EQ(obscured.status, 0) << obscured.err;
  // The trailing newline belongs to the command's output; left in place it would become part of
  // the password.
  std::string pass = obscured.out;
  while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
  support::ProcessOptions opts;
  // Variables of the form RCLONE_CONFIG_DAV_* define a remote named dav, used below as "dav:up".
  // /dev/null as the configuration file keeps settings of the user who runs the test out of it.
  opts.env = {"RCLONE_CONFIG_DAV_TYPE=webdav", "RCLONE_CONFIG_DAV_URL=" + kBase + "/",
              "RCLONE_CONFIG_DAV_VENDOR=other", "RCLONE_CONFIG_DAV_USER=" + dav_.login,
              "RCLONE_CONFIG_DAV_PASS=" + pass, "RCLONE_CONFIG=/dev/null"};
  auto upR = support::runProcess("rclone", {"--no-check-certificate", "copy", src.string(), "dav:up"}, opts);
  ASSERT_EQ(upR.status, 0) << upR.err;
  auto downR = support::runProcess("rclone", {"--no-check-certificate", "copy", "dav:up", back.string()}, opts);
  ASSERT_EQ(downR.status, 0) << downR.err;

  // Collects the six source files. Each must be identical in the copy brought back and in the
  // storage itself, so an error made in one direction and undone in the other is still noticed.
  std::set<std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const fs::path rel = fs::relative(e.path(), src);
    if (e.is_regular_file()) {
      seen.insert(rel.string());
      EXPECT_TRUE(slurp(back / rel) == slurp(e.path())) << rel;
      EXPECT_TRUE(slurp(storage() / "up" / rel) == slurp(e.path())) << rel;
      struct stat st {};
      ASSERT_EQ(::stat((storage() / "up" / rel).c_str(), &st), 0);
      EXPECT_NE(st.st_uid, 0u) << rel;
    }
  }
  // Comparing from the source's side would miss extra files in the copy, so those are counted as
  // well.
  size_t backFiles = 0;
  for (const auto& e : fs::recursive_directory_iterator(back)) backFiles += e.is_regular_file();
  EXPECT_EQ(backFiles, seen.size());
  // rclone's own comparison of the two sides, which goes through the service's listings and not
  // through the disk.
  auto check = support::runProcess("rclone", {"--no-check-certificate", "check", src.string(), "dav:up"}, opts);
  EXPECT_EQ(check.status, 0) << check.err;
}

TEST_F(WebDAVE2E, CadaverSession) {
  REQUIRE_TOOL("cadaver");
  REQUIRE_TOOL("script");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const fs::path home = temp();
  // cadaver takes the login from .netrc in its home folder, so the commands hold no password; HOME
  // is pointed at this folder below.
  spit(home / ".netrc", "machine 127.0.0.1\nlogin " + dav_.login + "\npassword " + dav_.password + "\n");
  // Reading and writing for the owner alone, as is usual for a file with a password in it.
  fs::permissions(home / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
  spit(home / "up.txt", "cadaver was here\n");
  const std::string got = (home / "got.txt").string();
  // cadaver asks about the self-signed certificate on a terminal only:
  // script gives it one, and "y" answers.
  const std::string commands = "y\nmkcol cdir\ncd cdir\nput " + (home / "up.txt").string() +
                               " c.txt\nls\nget c.txt " + got +
                               "\nlock c.txt\nunlock c.txt\nmove c.txt d.txt\ncopy d.txt e.txt\ndelete d.txt\n"
                               "ls\nquit\n";
  support::ProcessOptions opts;
  opts.stdinData = commands;
  opts.env = {"HOME=" + home.string()};
  // An unexpected question would leave the client waiting on its terminal; the limit ends it.
  opts.timeout = std::chrono::seconds(60);
  auto r = support::runProcess("script", {"-q", "-e", "-c", "cadaver " + kBase + "/", "/dev/null"}, opts);
  const std::string out = r.out;
  // This one file shows the way up and back; the terminal output is printed when it differs,
  // because it tells which command went wrong.
  EXPECT_EQ(slurp(got), "cadaver was here\n") << out;
  for (const char* step : {"Creating `cdir': succeeded", "Locking `c.txt': succeeded",
                                  "Unlocking `c.txt': succeeded", "Moving `/cdir/c.txt' to `/cdir/d.txt':  succeeded",
                                  "Copying `/cdir/d.txt' to `/cdir/e.txt':  succeeded", "Deleting `d.txt': succeeded"})
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  // c.txt was moved to d.txt, copied to e.txt, and d.txt deleted, so only the copy still carries
  // the content.
  EXPECT_EQ(slurp(storage() / "cdir/e.txt"), "cadaver was here\n");
  EXPECT_FALSE(fs::exists(storage() / "cdir/d.txt"));
}

// One test of a litmus suite: its name and its outcome word.
struct LitmusResult {
  std::string suite, test, outcome;
};

TEST_F(WebDAVE2E, LitmusConformance) {
  REQUIRE_TOOL("litmus");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  support::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(600);
  // With -k litmus goes on to the next suite after one with failures. It is needed here, because
  // two suites have failures that are expected.
  auto r = support::runProcess("litmus", {"-k", kBase + "/", dav_.login, dav_.password}, opts);
  ASSERT_EQ(r.startError, "");
  std::vector<LitmusResult> results;
  std::string suite;
  std::vector<std::string> summaries;
  static const std::regex running("^-> running `([a-z]+)':");
  // From "12. propget....... FAIL" this takes the name "propget" and the outcome "FAIL", skipping
  // the dots between them.
  static const std::regex line("([0-9]+)\\. ([a-z_0-9]+)\\.* (pass|FAIL|SKIPPED|WARNING)");
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // The result lines don't name their suite, so the latest heading is remembered for those that
    // follow.
    if (std::regex_search(l, m, running)) suite = m[1];
    if (l.starts_with("<- summary")) summaries.push_back(l);
    // The progress and the result share a line when output is no terminal:
    // the last match is the result.
    std::string last, name;
    for (auto it = std::sregex_iterator(l.begin(), l.end(), line); it != std::sregex_iterator(); ++it) {
      name = (*it)[2];
      last = (*it)[3];
    }
    if (!last.empty()) results.push_back({suite, name, last});
  }
  std::cout << "litmus summary:\n";
  for (const std::string& s : summaries) std::cout << "  " << s << "\n";
  // One summary for each suite; fewer would mean that litmus stopped before the end.
  ASSERT_EQ(summaries.size(), 5u) << r.out;

  // Compared for equality, so the lists work both ways: a new failure breaks the test, and so does
  // a listed test that begins to pass, which then has to be taken off the list.
  const std::map<std::string, std::set<std::string>> allowedFailures = {
      {"basic", {}},
      {"copymove", {}},
      {"http", {}},
      // Both need a store of dead properties, which this service does not keep.
      {"locks", {"owner_modify"}},
      {"props", {"propset", "propmanyns", "propget"}},
  };
  std::map<std::string, std::set<std::string>> failed;
  bool invalid2 = false;
  for (const LitmusResult& t : results) {
    if (t.outcome == "FAIL") failed[t.suite].insert(t.test);
    // Followed separately, because a skipped or missing test would not show up among the failures.
    if (t.test == "propfind_invalid2" && t.outcome == "pass") invalid2 = true;
  }
  for (const auto& [s, allowed] : allowedFailures) EXPECT_EQ(failed[s], allowed) << s << "\n" << r.out;
  EXPECT_TRUE(invalid2) << "an undeclared namespace prefix must be refused with 400";
  // The loop above looks up all five suites and thereby creates an entry for each, even an empty
  // one. A sixth entry would be failures under a suite that the list does not know.
  EXPECT_EQ(failed.size(), 5u) << "every suite ran";
}

TEST_F(WebDAVE2E, SigtermLetsTheTransferInFlightFinish) {
  // 800 kbit/s: 100,000 bytes a second, so the file takes about 4 s.
  const std::string slowPkg = makePackage({"--down-kbps", "800"});
  const std::string slow = makeAccount(slowPkg);
  const Access a = makeAccess(slow, "dav");
  const std::string data = randomBytes(400000, 4);
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_EQ(put(a, "/slow.bin", data).status, 201);

  const fs::path out = temp() / "download";
  std::string why;
  const fs::path cfg = temp() / "curlrc";
  spit(cfg, "user = \"" + a.login + ":" + a.password + "\"\n");
  auto client = support::Background::spawn("curl", {"-sk", "-K", cfg.string(), "-o", out.string(), "-w", "%{http_code}",
                                                    kBase + "/slow.bin"},
                                           {}, &why);
  ASSERT_TRUE(client) << why;
  // After a second roughly a quarter of the file has arrived, so the signal comes while the
  // transfer is clearly under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(client->running());
  const auto signalled = std::chrono::steady_clock::now();
  // Sent directly instead of through stop, as the test needs to look at the daemon while it is
  // still finishing.
  ASSERT_EQ(::kill(gateway_->pid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // 1.7 s into a download of about 4 s: the port is closed already, although the process still
  // runs for the open transfer.
  EXPECT_FALSE(support::portAnswers(kPort)) << "no new connection once stopping";
  EXPECT_TRUE(gateway_->running()) << "the daemon waits for the download";

  auto clientStatus = client->wait(std::chrono::seconds(30));
  ASSERT_TRUE(clientStatus.has_value());
  EXPECT_EQ(*clientStatus, 0);
  EXPECT_EQ(client->out(), "200");
  // The status alone would not reveal a shortened body, so every byte is compared.
  EXPECT_TRUE(slurp(out) == data) << "the download completes: " << fs::file_size(out) << " bytes";
  auto st = gateway_->wait(std::chrono::seconds(10));
  ASSERT_TRUE(st.has_value()) << "gateway serve did not end after the download";
  EXPECT_EQ(*st, 0) << gateway_->err();
  // Measured from the signal to the daemon's end, an upper limit for the whole orderly stop.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(30));
  EXPECT_EQ(gateway_->out(), "") << "the daemon prints nothing";
  gateway_.reset();
  // The recorder was flushed before the end: the download is in the history.
  auto rows = db_.query(
      "SELECT COUNT(*) FROM activity v JOIN accounts c ON c.id = v.account_id WHERE c.username = ? AND "
      "v.action = 'download' AND v.bytes = ?",
      {slow, static_cast<int64_t>(data.size())});
  ASSERT_TRUE(rows);
  // The query asks for the full 400,000 bytes, so a download recorded as cut short would not be
  // counted.
  EXPECT_EQ(rows->rows.at(0).str(0), "1");
}

TEST_F(WebDAVE2E, TwoDownloadsOfOneAccountShareItsDownloadRate) {
  // 800 kbit/s is 100,000 bytes a second for the account as a whole: two
  // files of 300,000 bytes fetched at once over two connections (of two
  // accesses) need about 6 s together. With a budget per connection each
  // would take 3 s.
  const std::string slowPkg = makePackage({"--down-kbps", "800"});
  const std::string slow = makeAccount(slowPkg);
  const Access a = makeAccess(slow, "one");
  const Access b = makeAccess(slow, "two");
  const std::string dataA = randomBytes(300000, 7);
  const std::string dataB = randomBytes(300000, 8);
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // Uploads are not limited by this package.
  ASSERT_EQ(put(a, "/a.bin", dataA).status, 201);
  ASSERT_EQ(put(b, "/b.bin", dataB).status, 201);

  struct Fetch {
    const Access* access;
    std::string path;
    fs::path out;
    // Keeps the running client with its file, so that both can be started first and waited for
    // afterwards.
    std::unique_ptr<support::Background> client;
  } fetches[] = {{&a, "/a.bin", temp() / "a", nullptr}, {&b, "/b.bin", temp() / "b", nullptr}};
  // The clock starts before the first client; waiting for both in turn then gives the time until
  // the later one ends.
  const auto started = std::chrono::steady_clock::now();
  for (Fetch& f : fetches) {
    const fs::path cfg = temp() / "curlrc";
    spit(cfg, "user = \"" + f.access->login + ":" + f.access->password + "\"\n");
    std::string why;
    f.client = support::Background::spawn(
        "curl", {"-sk", "-K", cfg.string(), "-o", f.out.string(), "-w", "%{http_code}", kBase + f.path}, {}, &why);
    ASSERT_TRUE(f.client) << why;
  }
  for (Fetch& f : fetches) {
    auto st = f.client->wait(std::chrono::seconds(60));
    ASSERT_TRUE(st.has_value()) << f.path;
    EXPECT_EQ(*st, 0) << f.path;
    EXPECT_EQ(f.client->out(), "200") << f.path;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // Both files must be complete, or a download that broke off could distort the measured time.
  EXPECT_TRUE(slurp(fetches[0].out) == dataA);
  EXPECT_TRUE(slurp(fetches[1].out) == dataB);
  // 600,000 bytes less the one burst the limiter lets through at once
  // (16 KiB) take at least 5.8 s at the account's rate.
  EXPECT_GE(took, std::chrono::milliseconds(5500))
      << "the two downloads did not share one budget: "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(WebDAVE2E, SigintStopsAnIdleDaemon) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  EXPECT_EQ(call(dav_, "PROPFIND", "/", {"Depth: 0"}).status, 207);
  // Without a transfer in progress the daemon has nothing to wait for, and Ctrl-C must end it with
  // status 0, as SIGTERM does.
  auto st = gateway_->stop(SIGINT, std::chrono::seconds(10));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << gateway_->err();
  EXPECT_EQ(gateway_->out(), "");
  gateway_.reset();
}

TEST_F(WebDAVE2E, ABusyPortEndsTheDaemonWithGatewayFailed) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Bound on every IPv4 address, so the conflict arises whichever one the daemon wants.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(kPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  // Listening is needed, not just binding: on Linux two sockets that both set SO_REUSEADDR may
  // bind the same port as long as neither listens.
  ASSERT_EQ(::listen(fd, 1), 0);
  support::ProcessOptions opts;
  // If the daemon did start after all it would serve on, and the time limit keeps the test from
  // hanging.
  opts.timeout = std::chrono::seconds(40);
  auto r = runPelmora({"gateway", "serve", "--output=json"}, opts);
  ::close(fd);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  json doc = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["errors"]["code"], "system_error");
  EXPECT_EQ(doc["errors"]["key"], "gateway_failed");
  const std::string msg = doc["errors"]["msg"];
  // The message has to name the port and the step that failed, so that an operator can find out
  // what occupies it.
  EXPECT_NE(msg.find(":2078"), std::string::npos) << msg;
  EXPECT_NE(msg.find("bind"), std::string::npos) << msg;
}

}  // namespace
}  // namespace pelmora
