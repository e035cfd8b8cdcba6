// The daemon's start-up, listener failure and orderly stop, with a
// throwaway certificate pair and settings file, on loopback ports, and curl
// as the client. The database is never reached: the pool points at a port
// where nothing listens, which start-up does not notice (it makes no
// connection), so requests that need it answer 500.
#include "internal/gateway/daemon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/clients/net.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::gateway {
namespace {

namespace fs = std::filesystem;

// A listening socket on a free loopback port, closed on destruction.
struct Held {
  // The descriptor of -1 and the port of 0 stand until the constructor succeeds. A failed bind or
  // listen returns early and leaves the port 0, which the test using it asserts against.
  int fd = -1;
  uint16_t port = 0;
  Held() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 has the kernel choose a free port; getsockname below reads back which one it chose.
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
};

class GatewayDaemon : public testing::Test {
 protected:
  void SetUp() override {
    // -nodes leaves the key without a passphrase, so the daemon can load the pair unattended. The
    // certificate is self-signed, hence curl's -k in the requests below.
    auto r = support::runProcess("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                             "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout",
                                             (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()});
    PELMORA_REQUIRE(r.startError.empty() && r.status == 0, "openssl cannot make a test certificate: " + r.startError + r.err);
    // 64 times 'a' satisfies the rule for SECRET_KEY, 64 hexadecimal characters. The login is not
    // used while settings() supplies its own openDB.
    std::ofstream(dir_ / "pelmora.conf") << "DB_USER=nobody\nDB_PASS=x\nSECRET_KEY=" << std::string(64, 'a') << "\n";
    fs::create_directories(dir_ / "logs");
  }

  // Only WebDAV, the first listener to start, gets the caller's port; the others bind to port 0
  // and take what the kernel gives.
  DaemonSettings settings(uint16_t port) const {
    DaemonSettings s;
    s.confPath = (dir_ / "pelmora.conf").string();
    // The leftovers sweep stays on in these settings, but it takes its account names from this
    // database: the query fails, so it ends before looking into a home.
    s.openDB = [] { return db::OpenWith(db::Settings{.host = "127.0.0.1", .port = 1, .user = "x", .pass = "y", .name = "z"}); };
    s.certFile = (dir_ / "cert.pem").string();
    s.keyFile = (dir_ / "key.pem").string();
    s.logsDir = (dir_ / "logs").string();
    s.webdavAddress = "127.0.0.1:" + std::to_string(port);
    s.restAddress = "127.0.0.1:0";
    s.s3Address = "127.0.0.1:0";
    s.ftpAddress = "127.0.0.1:0";
    s.ftpPassiveFrom = s.ftpPassiveTo = 0;
    s.localAddress = "127.0.0.1:0";
    // Longer than the 3 seconds the orderly-stop test allows, so a stop that sat out the whole
    // grace period would be noticed there.
    s.http.shutdownGrace = std::chrono::seconds(5);
    return s;
  }

  // Must stay declared before dir_, whose initialiser reads its root.
  support::Scratch scratch_{"pelmora-daemon"};
  fs::path dir_ = scratch_.root();
};

TEST_F(GatewayDaemon, StartUpFailuresStopBeforeAnyListener) {
  const uint16_t port = support::freePort();
  struct Case {
    std::string name;
    std::function<void(DaemonSettings&)> change;
    std::string code, key, text;
  };
  // The rows follow the order of the start-up checks: pool, secret key, certificate pair. Each
  // change breaks one of them and leaves the earlier ones passing.
  const std::vector<Case> cases = {
      {"unreadable settings",
       [&](DaemonSettings& s) {
         // Without an opener RunDaemon falls back to the settings file, whose absence then fails
         // the pool.
         s.openDB = {};
         s.confPath = (dir_ / "missing.conf").string();
       },
       "db_error", "db_connect_failed", "missing.conf"},
      {"bad secret key",
       [&](DaemonSettings& s) {
         // openDB stays set here, so the pool opens and the key is the first thing to fail.
         std::ofstream(dir_ / "bad.conf") << "SECRET_KEY=xyz\n";
         s.confPath = (dir_ / "bad.conf").string();
       },
       "system_error", "secret_key_unavailable", "SECRET_KEY must be 64 hexadecimal characters"},
      {"no certificate", [&](DaemonSettings& s) { s.certFile = (dir_ / "none.pem").string(); }, "system_error",
       "tls_unavailable", "none.pem"},
  };
  for (const Case& c : cases) {
    DaemonSettings s = settings(port);
    bool listened = false;
    s.onListening = [&](std::string_view, uint16_t) { listened = true; };
    c.change(s);
    // An empty stop token can never ask for a stop, so the call returns only because start-up
    // failed.
    auto r = RunDaemon({}, s);
    ASSERT_FALSE(r) << c.name;
    ASSERT_TRUE(r.error().app()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().app()->code, c.code) << c.name;
    EXPECT_EQ(r.error().app()->key, c.key) << c.name;
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << c.name << ": " << r.error().message();
    // The missing certificate also ends here without a bound port: FTP's reloader loads the pair
    // before the listeners are run.
    EXPECT_FALSE(listened) << c.name;
    EXPECT_TRUE(support::portFree(port)) << c.name;
  }
}

TEST_F(GatewayDaemon, AListenerThatCannotBindEndsTheDaemon) {
  // Held until the test ends, so the port is still taken when WebDAV tries to bind it.
  Held taken;
  ASSERT_NE(taken.port, 0);
  auto r = RunDaemon({}, settings(taken.port));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->code, "system_error");
  EXPECT_EQ(r.error().app()->key, "gateway_failed");
  EXPECT_NE(r.error().message().find("bind"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("in use"), std::string::npos) << r.error().message();
}

TEST_F(GatewayDaemon, ServesOverTLSAndStopsInOrder) {
  DaemonSettings s = settings(0);
  std::promise<uint16_t> bound, restBound;
  s.onListening = [&](std::string_view name, uint16_t port) {
    if (name == "rest") return restBound.set_value(port);
    // These listeners report their ports too. Letting them through would set the WebDAV promise a
    // second time, which throws.
    if (name == "s3" || name == "ftp" || name == "files") return;
    EXPECT_EQ(name, "webdav");
    bound.set_value(port);
  };
  std::stop_source stop;
  // RunDaemon blocks until it is stopped, so it needs a thread of its own.
  auto run = std::async(std::launch::async, [&] { return RunDaemon(stop.get_token(), s); });
  auto portF = bound.get_future();
  ASSERT_EQ(portF.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string url = "https://127.0.0.1:" + std::to_string(portF.get()) + "/";

  // Offered HTTP/2, the TLS listener speaks it.
  auto r = support::runProcess("curl", {"-sk", "--http2", "-o", "/dev/null", "-w", "%{http_code} %{http_version}", url});
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.out, "401 2");
  // Credentials that need the database: the store cannot answer.
  support::ProcessOptions creds;
  // curl reads this as its configuration through "-K -". Without -o the response body lands in the
  // output, which is compared below.
  creds.stdinData = "user = \"acct-dav:pw\"\n";
  r = support::runProcess("curl", {"-sk", "-K", "-", url}, creds);
  EXPECT_EQ(r.out, "internal error");
  // The REST listener of the same daemon answers its description without a
  // token, over HTTP/2 as every TLS listener offers it.
  auto restF = restBound.get_future();
  // REST starts after WebDAV and S3, so its port may not be known yet when WebDAV's is.
  ASSERT_EQ(restF.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  r = support::runProcess("curl", {"-sk", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                                   "https://127.0.0.1:" + std::to_string(restF.get()) + "/v1/openapi.json"});
  EXPECT_EQ(r.out, "200 2");

  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  // Waits longer than the 5 second grace period, so a slow stop fails on the time check below
  // rather than here.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto outcome = run.get();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->stragglers, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3)) << "no request was in flight";
  r = support::runProcess("curl", {"-sk", "-o", "/dev/null", "-w", "%{http_code}", url});
  // curl prints 000 as the status when it received no HTTP response.
  EXPECT_EQ(r.out, "000") << "the listener is closed";
}

}  // namespace
}  // namespace pelmora::gateway
