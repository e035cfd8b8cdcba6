// HTTP/2 on the gateway's TLS listeners as customers meet it: the built
// binary's `gateway serve` against the installed system, with accounts and
// accesses made by its own commands, and real clients: curl, nghttp, h2load,
// rclone, openssl s_client and Debian's python3-h2 for what only a
// frame-level client does (two accounts on one connection, a reset in the
// middle of an upload).
//
// WebDAV (2078) is always there. The S3 cases run once the daemon serves S3
// on 2080; until then they skip with the reason (and fail under CI).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "support/e2e.h"
#include "support/gateway/gateway_e2e.h"
#include "support/clients/h2client.h"
#include "support/clients/net.h"
#include "support/process.h"
#include "support/clients/python.h"
#include "support/require.h"
#include "support/host/storage_users.h"
#include "support/gateway/daemon.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using support::item;
using support::runJSON;
using support::runPelmora;
using support::slurp;
using support::spit;

constexpr uint16_t kDavPort = 2078;
constexpr uint16_t kS3Port = 2080;
const std::string kDav = "https://127.0.0.1:2078";
const std::string kS3 = "https://127.0.0.1:2080";

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

uid_t uidOf(const std::string& user) {
  passwd* p = ::getpwnam(user.c_str());
  return p ? p->pw_uid : static_cast<uid_t>(-1);
}

class H2E2E : public support::GatewayE2E {
 protected:
  H2E2E() : GatewayE2E("eh2") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireSystem({kDavPort}));
    if (IsSkipped()) return;
    pkg_ = makePackage({});
    alice_ = makeAccount(pkg_);
    bob_ = makeAccount(pkg_);
    aliceDav_ = support::createAccess(alice_, "dav", "webdav");
    bobDav_ = support::createAccess(bob_, "dav", "webdav");
  }

  void startGateway() { GatewayE2E::startGateway(kDavPort); }

  // A curl config holding the credentials, so that they stay out of the
  // argument list.
  std::string credentials(const support::AccessLogin& a) {
    fs::path cfg = temp() / "curlrc";
    spit(cfg, "user = \"" + a.login + ":" + a.password + "\"\n");
    return cfg.string();
  }
  // The S3 listener is not served by every build yet: why these cases
  // cannot run, or "".
  // The listeners start one after another: S3 may bind a moment after
  // WebDAV answers.
  std::string s3Missing() {
    for (int i = 0; i < 1000; ++i) {
      if (support::portAnswers(kS3Port)) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "the daemon does not serve S3 on 2080";
  }

  std::string py(const std::string& body, const std::vector<std::string>& args) {
    auto r = testsupport::runPython(std::string(support::H2ClientPrelude) + "\n" + body, {}, args);
    if (!r) return "python: " + r.error().message();
    return r->out + (r->status == 0 ? "" : "exit " + std::to_string(r->status) + ": " + r->err);
  }

  std::string pkg_, alice_, bob_;
  support::AccessLogin aliceDav_, bobDav_;
};

TEST_F(H2E2E, CurlAndNghttpSpeakHttp2OnWebDAVAndHttp11StaysOffered) {
  PELMORA_REQUIRE_TOOL("curl");
  PELMORA_REQUIRE_TOOL("nghttp");
  PELMORA_REQUIRE_TOOL("openssl");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const std::string cfg = credentials(aliceDav_);
  const fs::path body = temp() / "up.bin";
  const std::string data = randomBytes(3 << 20, 1);
  spit(body, data);

  auto up = support::runProcess("curl", {"-sk", "--http2", "-K", cfg, "-T", body.string(), "-o", "/dev/null", "-w",
                                         "%{http_code} %{http_version}", kDav + "/docs%20h2/up.bin"});
  EXPECT_EQ(up.out, "409 2") << "no parent folder yet: " << up.err;
  auto mk = support::runProcess(
      "curl", {"-sk", "--http2", "-K", cfg, "-X", "MKCOL", "-o", "/dev/null", "-w", "%{http_code}", kDav + "/docs%20h2"});
  EXPECT_EQ(mk.out, "201");
  up = support::runProcess("curl", {"-sk", "--http2", "-K", cfg, "-T", body.string(), "-o", "/dev/null", "-w",
                                    "%{http_code} %{http_version}", kDav + "/docs%20h2/up.bin"});
  EXPECT_EQ(up.out, "201 2") << up.err;
  EXPECT_TRUE(slurp(storage(alice_) / "docs h2/up.bin") == data);

  const fs::path got = temp() / "down.bin";
  auto down = support::runProcess("curl", {"-sk", "--http2", "-K", cfg, "-o", got.string(), "-w",
                                           "%{http_code} %{http_version}", kDav + "/docs%20h2/up.bin"});
  EXPECT_EQ(down.out, "200 2");
  EXPECT_TRUE(slurp(got) == data);
  auto list = support::runProcess("curl", {"-sk", "--http2", "-K", cfg, "-X", "PROPFIND", "-H", "Depth: 1", "-w",
                                           "|%{http_code} %{http_version}", kDav + "/docs%20h2/"});
  EXPECT_NE(list.out.find("up.bin"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("|207 2"), std::string::npos) << list.out;

  // nghttp shows the negotiation and the server's SETTINGS.
  auto ng = support::runProcess("nghttp", {"-nv", kDav + "/"});
  EXPECT_NE(ng.out.find("The negotiated protocol: h2"), std::string::npos) << ng.out;
  EXPECT_NE(ng.out.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]"), std::string::npos) << ng.out;
  EXPECT_NE(ng.out.find("[SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576]"), std::string::npos) << ng.out;
  EXPECT_NE(ng.out.find("[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):65536]"), std::string::npos) << ng.out;
  EXPECT_NE(ng.out.find(":status: 401"), std::string::npos) << ng.out;

  // HTTP/1.1 is still there for whoever asks for it.
  auto h1 = support::runProcess("curl", {"-sk", "--http1.1", "-K", cfg, "-o", "/dev/null", "-w", "%{http_version}",
                                         kDav + "/docs%20h2/up.bin"});
  EXPECT_EQ(h1.out, "1.1");
  support::ProcessOptions none;
  none.stdinData = "";
  auto s1 = support::runProcess("openssl", {"s_client", "-connect", "127.0.0.1:2078", "-alpn", "http/1.1"}, none);
  EXPECT_NE(s1.out.find("ALPN protocol: http/1.1"), std::string::npos) << s1.out;
  auto s2 = support::runProcess("openssl", {"s_client", "-connect", "127.0.0.1:2078", "-alpn", "h2,http/1.1"}, none);
  EXPECT_NE(s2.out.find("ALPN protocol: h2"), std::string::npos) << s2.out;
}

// Streams of one connection carrying two accounts' credentials each write
// as their own account: a stream thread never keeps another stream's
// identity.
TEST_F(H2E2E, ConcurrentStreamsOfTwoAccountsWriteEachAsItsOwn) {
  PELMORA_REQUIRE_PYTHON("h2");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  std::string out = py(R"PY(
port = 2078
who = {"a": basic(sys.argv[1], sys.argv[2]), "b": basic(sys.argv[3], sys.argv[4])}
s, c = conn(port)
body = b"q" * 300000
sids = {}
for i in range(8):
    owner = "ab"[i % 2]
    sid = 1 + 2 * i
    sids[sid] = owner
    req(c, sid, "PUT", "/f%d-%s.bin" % (i, owner), port,
        [("authorization", who[owner]), ("content-length", str(len(body)))], end=False)
flush(s, c)
until(s, c, lambda ev: False, 0.5)
# Interleaved DATA: every stream moves a piece before any finishes.
left = {sid: len(body) for sid in sids}
status = {}
while left:
    for sid in list(left):
        n = min(left[sid], 16384, c.local_flow_control_window(sid))
        if n <= 0:
            continue
        c.send_data(sid, body[:n], end_stream=(n == left[sid]))
        left[sid] -= n
        if not left[sid]:
            del left[sid]
    flush(s, c)
    for e in events(s, c, 0.05) or []:
        if isinstance(e, h2.events.ResponseReceived):
            status[e.stream_id] = dict(e.headers)[":status"]
for e in until(s, c, lambda ev: len(status) + len([x for x in ev if isinstance(x, h2.events.ResponseReceived)]) >= 8):
    if isinstance(e, h2.events.ResponseReceived):
        status[e.stream_id] = dict(e.headers)[":status"]
print(sorted(set(status.values())), len(status))
)PY",
                       {aliceDav_.login, aliceDav_.password, bobDav_.login, bobDav_.password});
  EXPECT_EQ(out, "['201'] 8\n");
  for (int i = 0; i < 8; ++i) {
    const bool a = i % 2 == 0;
    const fs::path f = storage(a ? alice_ : bob_) / ("f" + std::to_string(i) + "-" + (a ? "a" : "b") + ".bin");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, uidOf(a ? alice_ : bob_)) << f;
    EXPECT_EQ(st.st_size, 300000) << f;
  }
}

// A PUT reset in the middle leaves no file under its name (nor a temporary
// one beside it) while the streams next to it finish.
TEST_F(H2E2E, AResetPutLeavesNoFileWhileTheOthersFinish) {
  PELMORA_REQUIRE_PYTHON("h2");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  std::string out = py(R"PY(
port = 2078
auth = basic(sys.argv[1], sys.argv[2])
s, c = conn(port)
req(c, 1, "PUT", "/cut.bin", port, [("authorization", auth), ("content-length", "5000000")], end=False)
req(c, 3, "PUT", "/whole1.bin", port, [("authorization", auth), ("content-length", "20000")], end=False)
req(c, 5, "PUT", "/whole2.bin", port, [("authorization", auth), ("content-length", "20000")], end=False)
c.send_data(1, b"c" * 16000)
c.send_data(3, b"w" * 10000)
c.send_data(5, b"w" * 10000)
flush(s, c)
time.sleep(0.5)
c.reset_stream(1, error_code=h2.errors.ErrorCodes.CANCEL)
c.send_data(3, b"w" * 10000, end_stream=True)
c.send_data(5, b"w" * 10000, end_stream=True)
flush(s, c)
status = {}
for e in until(s, c, lambda ev: len([x for x in ev if isinstance(x, h2.events.StreamEnded)]) >= 2):
    if isinstance(e, h2.events.ResponseReceived):
        status[e.stream_id] = dict(e.headers)[":status"]
print(sorted(status.items()))
)PY",
                       {aliceDav_.login, aliceDav_.password});
  EXPECT_EQ(out, "[(3, '201'), (5, '201')]\n");
  EXPECT_EQ(slurp(storage(alice_) / "whole1.bin"), std::string(20000, 'w'));
  EXPECT_EQ(slurp(storage(alice_) / "whole2.bin"), std::string(20000, 'w'));
  // The handler notices the reset at its next read; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(storage(alice_) / "cut.bin"));
  for (const auto& e : fs::directory_iterator(storage(alice_)))
    EXPECT_EQ(e.path().filename().string().find(".pelmora-tmp-"), std::string::npos) << e.path();
}

TEST_F(H2E2E, RcloneCopiesATreeUpAndDownOverHttp2) {
  PELMORA_REQUIRE_TOOL("rclone");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const fs::path src = temp() / "tree", back = temp() / "back";
  spit(src / "big.bin", randomBytes(6 << 20, 7));
  spit(src / "a/b/deep.txt", "deep");
  spit(src / "a/empty", "");
  spit(src / "ünï ¢ode.txt", "utf-8 names");
  support::ProcessOptions obscureOpts;
  obscureOpts.stdinData = aliceDav_.password;
  auto obscured = support::runProcess("rclone", {"obscure", "-"}, obscureOpts);
  ASSERT_EQ(obscured.status, 0) << obscured.err;
  std::string pass = obscured.out;
  while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
  support::ProcessOptions opts;
  opts.env = {"RCLONE_CONFIG_DAV_TYPE=webdav", "RCLONE_CONFIG_DAV_URL=" + kDav + "/",
              "RCLONE_CONFIG_DAV_VENDOR=other", "RCLONE_CONFIG_DAV_USER=" + aliceDav_.login,
              "RCLONE_CONFIG_DAV_PASS=" + pass, "RCLONE_CONFIG=/dev/null"};
  auto upR = support::runProcess(
      "rclone", {"--no-check-certificate", "--dump", "headers", "copy", src.string(), "dav:up"}, opts);
  ASSERT_EQ(upR.status, 0) << upR.err;
  EXPECT_NE(upR.err.find("HTTP/2.0"), std::string::npos) << "Go's client negotiates HTTP/2";
  auto downR = support::runProcess("rclone", {"--no-check-certificate", "copy", "dav:up", back.string()}, opts);
  ASSERT_EQ(downR.status, 0) << downR.err;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const fs::path rel = fs::relative(e.path(), src);
    EXPECT_TRUE(slurp(back / rel) == slurp(e.path())) << rel;
    EXPECT_TRUE(slurp(storage(alice_) / "up" / rel) == slurp(e.path())) << rel;
  }
  EXPECT_EQ(files, 4u);
}

TEST_F(H2E2E, SigtermDuringAnHttp2DownloadLetsItFinish) {
  PELMORA_REQUIRE_TOOL("curl");
  // 800 kbit/s: 100,000 bytes a second, so the file takes about 4 s.
  const std::string slow = makeAccount(makePackage({"--down-kbps", "800"}));
  const auto a = support::createAccess(slow, "dav", "webdav");
  const std::string data = randomBytes(400000, 9);
  spit(storage(slow) / "slow.bin", data);
  ASSERT_EQ(::chown((storage(slow) / "slow.bin").c_str(), uidOf(slow), uidOf(slow)), 0);
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const fs::path out = temp() / "download";
  std::string why;
  auto client = support::Background::spawn(
      "curl", {"-sk", "--http2", "-K", credentials(a), "-o", out.string(), "-w", "%{http_code} %{http_version}",
               kDav + "/slow.bin"},
      {}, &why);
  ASSERT_TRUE(client) << why;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(client->running());
  ASSERT_EQ(::kill(gateway_->pid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(gateway_->running()) << "the daemon waits for the download";
  auto cs = client->wait(std::chrono::seconds(30));
  ASSERT_TRUE(cs.has_value());
  EXPECT_EQ(*cs, 0);
  EXPECT_EQ(client->out(), "200 2");
  EXPECT_TRUE(slurp(out) == data) << fs::file_size(out) << " bytes";
  auto st = gateway_->wait(std::chrono::seconds(10));
  ASSERT_TRUE(st.has_value()) << "gateway serve did not end after the download";
  EXPECT_EQ(*st, 0) << gateway_->err();
  gateway_.reset();
}

TEST_F(H2E2E, H2loadOnASmallFileEndsWithoutErrors) {
  PELMORA_REQUIRE_TOOL("h2load");
  spit(storage(alice_) / "small.txt", "small file\n");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // The Authorization value is no secret worth hiding from ps here: the
  // access is this test's own and is deleted at its end.
  const std::string auth = "Authorization: Basic " + [&] {
    support::ProcessOptions in;
    in.stdinData = aliceDav_.login + ":" + aliceDav_.password;
    auto r = support::runProcess("base64", {"-w0"}, in);
    return r.out;
  }();
  // 20 streams at once: every WebDAV request reads its access row, and the
  // daemon's pool has 20 connections (a request waits at most 10 s for one),
  // so more at once would measure the database, not HTTP/2. bench/h2 runs
  // the full h2load -n 100000 -c 10 -m 100.
  auto r = support::runProcess("h2load", {"-n", "2000", "-c", "2", "-m", "10", "-H", auth, kDav + "/small.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status codes: 2000 2xx"), std::string::npos) << r.out;
}

// A burst as a sync client sends it: 100 authenticated GETs at once (one
// connection full of streams, within the client's share of the stream
// threads), far more than the daemon's database connections, each reading
// its access row. Load alone must fail none of them: a request waits for a
// connection instead of failing, and no stream is refused.
TEST_F(H2E2E, ABurstOfConcurrentAuthenticatedStreamsAllSucceeds) {
  PELMORA_REQUIRE_TOOL("h2load");
  PELMORA_REQUIRE_TOOL("curl");
  spit(storage(alice_) / "small.bin", randomBytes(4096, 7));
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // One request first, as a client's first request comes alone: the
  // password is checked once, and the burst measures the request path, not
  // a thousand bcrypt comparisons of the same password.
  auto first = support::runProcess("curl", {"-sk", "--http2", "-K", credentials(aliceDav_), "-o", "/dev/null", "-w",
                                            "%{http_code} %{http_version}", kDav + "/small.bin"});
  ASSERT_EQ(first.out, "200 2") << first.err;
  // The Authorization value is no secret worth hiding from ps here: the
  // access is this test's own and is deleted at its end.
  const std::string auth = "Authorization: Basic " + [&] {
    support::ProcessOptions in;
    in.stdinData = aliceDav_.login + ":" + aliceDav_.password;
    auto r = support::runProcess("base64", {"-w0"}, in);
    return r.out;
  }();
  auto r = support::runProcess("h2load", {"-n", "2000", "-c", "1", "-m", "100", "-H", auth, kDav + "/small.bin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status codes: 2000 2xx, 0 3xx, 0 4xx, 0 5xx"), std::string::npos) << r.out;
  stopGateway();
  EXPECT_EQ(gatewayErr_.find("Lost connection"), std::string::npos) << gatewayErr_;
}

// S3 over HTTP/2 with curl's own signature (the payload hash given, which
// curl 7.88 does not add itself).
TEST_F(H2E2E, S3OverHttp2WithCurl) {
  PELMORA_REQUIRE_TOOL("curl");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  PELMORA_REQUIRE_NOTHING_MISSING(s3Missing());
  const auto key = support::createAccess(alice_, "s3", "s3");
  const std::string cfg = credentials(key);
  auto s3 = [&](std::vector<std::string> extra, const std::string& path) {
    std::vector<std::string> args = {"-sk",       "--http2",           "-K", cfg,
                                     "--aws-sigv4", "aws:amz:us-east-1:s3", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                                     "-w",        "|%{http_code} %{http_version}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(kS3 + path);
    return support::runProcess("curl", args);
  };
  const fs::path body = temp() / "obj";
  spit(body, randomBytes(200000, 5));
  EXPECT_NE(s3({"-X", "PUT"}, "/bkh2").out.find("|200 2"), std::string::npos);
  EXPECT_NE(s3({"-T", body.string()}, "/bkh2/obj.bin").out.find("|200 2"), std::string::npos);
  auto list = s3({}, "/bkh2?list-type=2");
  EXPECT_NE(list.out.find("<Key>obj.bin</Key>"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("|200 2"), std::string::npos) << list.out;
  const fs::path got = temp() / "got";
  EXPECT_EQ(s3({"-o", got.string()}, "/bkh2/obj.bin").out, "|200 2");
  EXPECT_TRUE(slurp(got) == slurp(body));
}

// Signed S3 streams of two accounts on one connection: each object belongs
// to its own account.
TEST_F(H2E2E, ConcurrentS3StreamsOfTwoAccountsWriteEachAsItsOwn) {
  PELMORA_REQUIRE_PYTHON("h2", "botocore");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  PELMORA_REQUIRE_NOTHING_MISSING(s3Missing());
  const auto ka = support::createAccess(alice_, "s3", "s3");
  const auto kb = support::createAccess(bob_, "s3", "s3");
  std::string out = py(R"PY(
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
port = 2080
keys = {"a": Credentials(sys.argv[1], sys.argv[2]), "b": Credentials(sys.argv[3], sys.argv[4])}
def signed(owner, method, path, body=b""):
    r = AWSRequest(method=method, url="https://127.0.0.1:%d%s" % (port, path), data=body)
    r.headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD"
    S3SigV4Auth(keys[owner], "s3", "us-east-1").add_auth(r)
    return [(k.lower(), v) for k, v in r.headers.items() if k.lower() != "host"]
s, c = conn(port)
def roundtrip(reqs):
    status = {}
    for sid, owner, method, path, body in reqs:
        req(c, sid, method, path, port, signed(owner, method, path, body) + [("content-length", str(len(body)))], end=not body)
        if body:
            c.send_data(sid, body, end_stream=True)
    flush(s, c)
    for e in until(s, c, lambda ev: len([x for x in ev if isinstance(x, h2.events.StreamEnded)]) >= len(reqs)):
        if isinstance(e, h2.events.ResponseReceived):
            status[e.stream_id] = dict(e.headers)[":status"]
    return sorted(set(status.values()))
print(roundtrip([(1, "a", "PUT", "/bka", b""), (3, "b", "PUT", "/bkb", b"")]))
# One DATA frame each: below the default frame size and window.
body = b"o" * 16000
print(roundtrip([(5 + 2 * i, "ab"[i % 2], "PUT", "/bk%s/o%d" % ("ab"[i % 2], i), body) for i in range(6)]))
)PY",
                       {ka.login, ka.password, kb.login, kb.password});
  EXPECT_EQ(out, "['200']\n['200']\n");
  for (int i = 0; i < 6; ++i) {
    const bool a = i % 2 == 0;
    const std::string owner = a ? alice_ : bob_;
    bool found = false;
    for (const auto& e : fs::recursive_directory_iterator(storage(owner))) {
      if (e.path().filename() != "o" + std::to_string(i)) continue;
      found = true;
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, uidOf(owner)) << e.path();
    }
    EXPECT_TRUE(found) << "object o" << i << " of " << owner;
  }
}

// A client that opens streams of a download and never reads them (a
// receive window of 0): stall(port, path, headers, conns, streams, source)
// opens conns connections of that many GETs each, from the address source,
// and returns them (kept open while the caller goes on) with how each
// stream was answered: its status, or "refused" (REFUSED_STREAM).
constexpr const char* kStall = R"PY(
import collections, subprocess
def stall(port, path, headers, conns, streams, source=None):
    pairs = [conn(port, window=0, source=source) for _ in range(conns)]
    for s, c in pairs:
        for i in range(streams):
            req(c, 1 + 2 * i, "GET", path, port, headers)
        flush(s, c)
    seen = {}
    end = time.time() + 30
    while time.time() < end and len(seen) < conns * streams:
        for k, (s, c) in enumerate(pairs):
            for e in events(s, c, 0.05) or []:
                if isinstance(e, h2.events.ResponseReceived):
                    seen[(k, e.stream_id)] = dict(e.headers)[":status"]
                elif isinstance(e, h2.events.StreamReset):
                    refused = e.error_code == h2.errors.ErrorCodes.REFUSED_STREAM
                    seen.setdefault((k, e.stream_id), "refused" if refused else "reset")
    return pairs, sorted(collections.Counter(seen.values()).items())
def curl(source, *args):
    r = subprocess.run(["curl", "-sk", "--http2", "--interface", source, "-o", "/dev/null", "-w", "%{http_code} %{http_version}"] + list(args),
                       capture_output=True, text=True, timeout=30)
    return r.stdout + ("" if r.returncode == 0 else " curl exit %d" % r.returncode)
def presigned(port, key, secret, path):
    from botocore.auth import S3SigV4QueryAuth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    base = "https://127.0.0.1:%d" % port
    r = AWSRequest(method="GET", url=base + path)
    S3SigV4QueryAuth(Credentials(key, secret), "s3", "us-east-1", expires=600).add_auth(r)
    return r.url[len(base):]
)PY";

// One client holding 11 connections (well under its 64) of 100 stalled
// streams of a 4 MiB download once took every stream thread of 2078 (1,024)
// and every other client's stream was refused. It holds its share (128):
// the rest of its streams are refused at once, and another account from
// another address gets its download.
TEST_F(H2E2E, OneClientsStalledStreamsLeaveAnotherAccountServed) {
  PELMORA_REQUIRE_PYTHON("h2");
  PELMORA_REQUIRE_TOOL("curl");
  spit(storage(alice_) / "big.bin", randomBytes(4 << 20, 3));
  spit(storage(bob_) / "small.bin", "bob's file");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // The password checked once, as a client's first request comes alone.
  auto first = support::runProcess("curl", {"-sk", "--http2", "-K", credentials(aliceDav_), "-o", "/dev/null", "-w",
                                            "%{http_code}", kDav + "/big.bin"});
  ASSERT_EQ(first.out, "200") << first.err;
  std::string out = py(std::string(kStall) + R"PY(
held, counts = stall(2078, "/big.bin", [("authorization", basic(sys.argv[1], sys.argv[2]))], 11, 100)
print(counts)
print(curl("127.0.0.2", "-K", sys.argv[3], "https://127.0.0.1:2078/small.bin"))
)PY",
                       {aliceDav_.login, aliceDav_.password, credentials(bobDav_)});
  EXPECT_EQ(out, "[('200', 128), ('refused', 972)]\n200 2\n");
}

// The same over S3 with one presigned GET URL; and an account that holds
// its share of the stream threads (256) from three addresses, each under its
// own share, is told to slow down past it (503 SlowDown with Retry-After),
// while another account is served.
TEST_F(H2E2E, StalledPresignedDownloadsTakeOnlyTheirClientsAndAccountsShares) {
  PELMORA_REQUIRE_PYTHON("h2", "botocore");
  PELMORA_REQUIRE_TOOL("curl");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  PELMORA_REQUIRE_NOTHING_MISSING(s3Missing());
  const auto ka = support::createAccess(alice_, "s3", "s3");
  const auto kb = support::createAccess(bob_, "s3", "s3");
  const fs::path big = temp() / "big.bin", small = temp() / "small.bin";
  spit(big, randomBytes(4 << 20, 4));
  spit(small, "bob's object");
  auto put = [&](const support::AccessLogin& k, const std::string& path, const fs::path* body) {
    const fs::path cfg = temp() / ("curlrc-" + k.login);
    spit(cfg, "user = \"" + k.login + ":" + k.password + "\"\n");
    std::vector<std::string> args = {"-sk",         "--http2",
                                     "-K",          cfg.string(),
                                     "--aws-sigv4", "aws:amz:us-east-1:s3",
                                     "-H",          "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                                     "-o",          "/dev/null",
                                     "-w",          "%{http_code}",
                                     "-X",          "PUT"};
    if (body) args.insert(args.end(), {"-T", body->string()});
    args.push_back(kS3 + path);
    return support::runProcess("curl", args).out;
  };
  ASSERT_EQ(put(ka, "/bkstall", nullptr), "200");
  ASSERT_EQ(put(ka, "/bkstall/big.bin", &big), "200");
  ASSERT_EQ(put(kb, "/bkother", nullptr), "200");
  ASSERT_EQ(put(kb, "/bkother/small.bin", &small), "200");
  std::string out = py(std::string(kStall) + R"PY(
url = presigned(2080, sys.argv[1], sys.argv[2], "/bkstall/big.bin")
other = "https://127.0.0.1:2080" + presigned(2080, sys.argv[3], sys.argv[4], "/bkother/small.bin")
held, counts = stall(2080, url, [], 11, 100)
print("one client", counts)
print(curl("127.0.0.2", other))
for s, c in held:
    s.close()
# The places come back as the server sees those streams end.
time.sleep(2)
held = []
for source in ("127.0.0.3", "127.0.0.4", "127.0.0.5"):
    pairs, counts = stall(2080, url, [], 1, 100, source)
    held.extend(pairs)
    print(source, counts)
s, c = conn(2080, source="127.0.0.6")
req(c, 1, "GET", url, 2080)
flush(s, c)
for e in until(s, c, lambda ev: any(isinstance(x, h2.events.StreamEnded) for x in ev), 5):
    if isinstance(e, h2.events.ResponseReceived):
        h = dict(e.headers)
        print("past the share", h[":status"], h.get("retry-after"))
    elif isinstance(e, h2.events.DataReceived) and b"<Code>" in e.data:
        print(e.data.split(b"<Code>")[1].split(b"</Code>")[0].decode())
print(curl("127.0.0.7", other))
)PY",
                       {ka.login, ka.password, kb.login, kb.password});
  EXPECT_EQ(out,
            "one client [('200', 128), ('refused', 972)]\n200 2\n"
            "127.0.0.3 [('200', 100)]\n127.0.0.4 [('200', 100)]\n127.0.0.5 [('200', 56), ('503', 44)]\n"
            "past the share 503 30\nSlowDown\n200 2\n");
}

}  // namespace
}  // namespace pelmora
