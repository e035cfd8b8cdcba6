#include "internal/gateway/http/tls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "support/gateway/hosttest_util.h"
#include "support/require.h"

namespace pelmora::gateway::http {
namespace {

using namespace hosttest;
using namespace std::chrono_literals;

// One handshake with openssl s_client; its whole output.
support::ProcessResult handshake(uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername",
                                   "gateway.test"};
  args.insert(args.end(), extra.begin(), extra.end());
  support::ProcessOptions opt;
  opt.timeout = 20s;
  return support::runProcess("openssl", args, opt);
}

// The common name the server presented, "" when the handshake failed.
std::string servedName(uint16_t port) {
  auto r = handshake(port, {});
  const std::string key = "subject=CN = ";
  size_t at = r.out.find(key);
  if (at == std::string::npos) return "";
  return r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size());
}

// A pair made beforehand, put in place through a rename each as a renewal
// does.
struct Renewal {
  fs::path cert, key;
  Renewal(const TempDir& dir, const std::string& cn)
      : cert(dir.path / ("new-" + cn + ".pem")), key(dir.path / ("new-" + cn + ".key")) {
    EXPECT_TRUE(makePair(cert, key, cn));
  }
  void install(const fs::path& toCert, const fs::path& toKey) const {
    fs::rename(cert, toCert);
    fs::rename(key, toKey);
  }
};

// The reloader's clock, moved by the test instead of sleeping; read from
// the handshake threads.
class TestClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return base_ + std::chrono::milliseconds(offset_.load()); };
  }
  void advance(std::chrono::milliseconds d) { offset_ += d.count(); }

 private:
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_{0};
};

void renew(const TempDir& dir, const fs::path& cert, const fs::path& key, const std::string& cn) {
  Renewal(dir, cn).install(cert, key);
}

class TLSServer : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_TOOL("openssl");
    cert_ = dir_.path / "cert.pem";
    key_ = dir_.path / "key.pem";
    ASSERT_TRUE(makePair(cert_, key_, "first"));
  }

  // A server whose reloader looks at the pair every `look`.
  void start(std::chrono::milliseconds look) {
    auto r = NewCertReloader(cert_.string(), key_.string(), {.lookInterval = look, .now = clock_.fn()});
    ASSERT_TRUE(r) << r.error().message();
    reloader_ = *r;
    auto ctx = reloader_->Config();
    ASSERT_TRUE(ctx) << ctx.error().message();
    Settings s;
    s.headerTimeout = 2s;
    srv_ = std::make_unique<RunningServer>([](ResponseWriter& w, Request&) { w.writeString("tls ok"); }, s, *ctx);
    ASSERT_TRUE(srv_->ok());
  }

  TempDir dir_;
  fs::path cert_, key_;
  TestClock clock_;
  std::shared_ptr<CertReloader> reloader_;
  std::unique_ptr<RunningServer> srv_;
};

TEST_F(TLSServer, RefusesTLS11AndAcceptsTLS12And13) {
  start(30s);
  // The client must be allowed the old version too, or it refuses by
  // itself and proves nothing about the server.
  auto old = handshake(srv_->port(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  EXPECT_NE(old.status, 0) << old.out;
  EXPECT_NE(old.out.find("no peer certificate available"), std::string::npos) << old.out;
  EXPECT_NE(old.out.find("Cipher is (NONE)"), std::string::npos) << old.out;
  auto old10 = handshake(srv_->port(), {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"});
  EXPECT_NE(old10.status, 0);

  auto v12 = handshake(srv_->port(), {"-tls1_2"});
  EXPECT_EQ(v12.status, 0) << v12.err;
  EXPECT_NE(v12.out.find("Protocol  : TLSv1.2"), std::string::npos) << v12.out;
  auto v13 = handshake(srv_->port(), {"-tls1_3"});
  EXPECT_EQ(v13.status, 0) << v13.err;
  EXPECT_NE(v13.out.find("TLSv1.3"), std::string::npos) << v13.out;
}

TEST_F(TLSServer, OffersOnlyHTTP11) {
  start(30s);
  auto both = handshake(srv_->port(), {"-alpn", "h2,http/1.1"});
  EXPECT_NE(both.out.find("ALPN protocol: http/1.1"), std::string::npos) << both.out;
  auto h2 = handshake(srv_->port(), {"-alpn", "h2"});
  EXPECT_EQ(h2.status, 0) << "a client without http/1.1 still connects";
  EXPECT_NE(h2.out.find("No ALPN negotiated"), std::string::npos) << h2.out;
}

TEST_F(TLSServer, PicksUpARenewedPairAfterTheLookInterval) {
  PELMORA_REQUIRE_TOOL("curl");
  start(2s);
  Renewal second(dir_, "second");
  EXPECT_EQ(servedName(srv_->port()), "first");
  second.install(cert_, key_);
  clock_.advance(1900ms);
  EXPECT_EQ(servedName(srv_->port()), "first") << "looked again before the interval";
  clock_.advance(200ms);
  EXPECT_EQ(servedName(srv_->port()), "second");
  auto r = curl({"-k", srv_->url("/", true)});
  EXPECT_EQ(r.out, "tls ok");
}

// The context serves the pair it was made with without setting it on each
// connection; a renewed pair must still reach the very next handshake after
// the look, set on that connection, and only then.
TEST_F(TLSServer, SetsThePairPerHandshakeOnlyOnceRenewed) {
  start(1s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(servedName(srv_->port()), "first");
  EXPECT_EQ(reloader_->handshakeSets(), 0u) << "the unchanged pair was set per handshake";
  renew(dir_, cert_, key_, "second");
  clock_.advance(1100ms);
  EXPECT_EQ(servedName(srv_->port()), "second");
  EXPECT_EQ(reloader_->handshakeSets(), 1u);
  EXPECT_EQ(servedName(srv_->port()), "second");
  EXPECT_EQ(reloader_->handshakeSets(), 2u);
  // A context made after the renewal holds the new pair itself.
  auto ctx = reloader_->Config();
  ASSERT_TRUE(ctx) << ctx.error().message();
  Settings s;
  s.headerTimeout = 2s;
  RunningServer fresh([](ResponseWriter& w, Request&) { w.writeString("tls ok"); }, s, *ctx);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(servedName(fresh.port()), "second");
  EXPECT_EQ(reloader_->handshakeSets(), 2u);
}

TEST_F(TLSServer, KeepsTheOldPairWhenTheNewOneIsBroken) {
  start(1s);
  EXPECT_EQ(servedName(srv_->port()), "first");

  // Half-written certificate.
  std::string pem;
  {
    std::ifstream in(cert_);
    pem.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(cert_, std::ios::trunc) << pem.substr(0, pem.size() / 2);
  clock_.advance(1100ms);
  EXPECT_EQ(servedName(srv_->port()), "first");

  // A complete certificate whose key is another one's.
  const fs::path otherCert = dir_.path / "other.pem", otherKey = dir_.path / "other.key";
  ASSERT_TRUE(makePair(otherCert, otherKey, "mismatch"));
  fs::copy_file(otherCert, cert_, fs::copy_options::overwrite_existing);
  clock_.advance(1100ms);
  EXPECT_EQ(servedName(srv_->port()), "first");

  // Fixed: served at the next look, since the failed reload recorded no
  // time.
  renew(dir_, cert_, key_, "third");
  clock_.advance(1100ms);
  EXPECT_EQ(servedName(srv_->port()), "third");
}

TEST_F(TLSServer, FollowsSymbolicLinksIntoAnotherFolder) {
  // The pair may be links into a certificate tool's folder, switched to a
  // new pair there on renewal.
  const fs::path live = dir_.path / "live";
  fs::create_directories(live);
  ASSERT_TRUE(makePair(live / "cert1.pem", live / "key1.pem", "linked-one"));
  fs::remove(cert_);
  fs::remove(key_);
  fs::create_symlink(live / "cert1.pem", cert_);
  fs::create_symlink(live / "key1.pem", key_);
  start(1s);
  EXPECT_EQ(servedName(srv_->port()), "linked-one");

  ASSERT_TRUE(makePair(live / "cert2.pem", live / "key2.pem", "linked-two"));
  fs::create_symlink(live / "cert2.pem", dir_.path / "tmp-cert");
  fs::create_symlink(live / "key2.pem", dir_.path / "tmp-key");
  fs::rename(dir_.path / "tmp-cert", cert_);
  fs::rename(dir_.path / "tmp-key", key_);
  clock_.advance(1100ms);
  EXPECT_EQ(servedName(srv_->port()), "linked-two");
}

TEST(CertReloader, RefusesAPairThatDoesNotLoad) {
  PELMORA_REQUIRE_TOOL("openssl");
  TempDir dir;
  const fs::path c1 = dir.path / "c1.pem", k1 = dir.path / "k1.pem", c2 = dir.path / "c2.pem",
                 k2 = dir.path / "k2.pem";
  ASSERT_TRUE(makePair(c1, k1, "one"));
  ASSERT_TRUE(makePair(c2, k2, "two"));

  auto good = NewCertReloader(c1.string(), k1.string());
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ((*good)->Get()->subject(), "CN = one");
  EXPECT_EQ((*good)->CertFile, c1.string());

  auto missing = NewCertReloader((dir.path / "none.pem").string(), k1.string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("none.pem"), std::string::npos) << missing.error().message();
  EXPECT_TRUE(missing.error().is(ErrCertUnavailable));
  auto mismatched = NewCertReloader(c1.string(), k2.string());
  ASSERT_FALSE(mismatched);
  EXPECT_NE(mismatched.error().message().find("does not match"), std::string::npos);
  auto keyAsCert = NewCertReloader(k1.string(), k1.string());
  EXPECT_FALSE(keyAsCert);

  // load reads again; a failure keeps what is served.
  fs::copy_file(c2, c1, fs::copy_options::overwrite_existing);
  EXPECT_FALSE((*good)->load());
  EXPECT_EQ((*good)->Get()->subject(), "CN = one");
  fs::copy_file(k2, k1, fs::copy_options::overwrite_existing);
  EXPECT_TRUE((*good)->load());
  EXPECT_EQ((*good)->Get()->subject(), "CN = two");
}

// A pair that stops loading was once kept without a word: the operator
// never learnt that the renewed certificate was not being served.
TEST(CertReloader, AFailedReloadWritesOneThrottledLine) {
  PELMORA_REQUIRE_TOOL("openssl");
  TempDir dir;
  const fs::path cert = dir.path / "cert.pem", key = dir.path / "key.pem";
  ASSERT_TRUE(makePair(cert, key, "one"));
  TestClock clock;
  auto r = NewCertReloader(cert.string(), key.string(), {.lookInterval = 1s, .now = clock.fn()});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)->Get()->subject(), "CN = one");

  // Each look at the broken pair fails again; only the first of them within
  // the throttle's interval is written, the next one counts the rest.
  std::ofstream(cert, std::ios::trunc) << "-----BEGIN CERTIFICATE-----\nbroken\n";
  auto looks = [&](int n, const std::string& served = "CN = one") {
    testing::internal::CaptureStderr();
    for (int i = 0; i < n; ++i) {
      clock.advance(1100ms);
      EXPECT_EQ((*r)->Get()->subject(), served);
    }
    return testing::internal::GetCapturedStderr();
  };
  auto lineCount = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  std::string out = looks(3);
  EXPECT_EQ(lineCount(out), 1) << out;
  EXPECT_NE(out.find("tls: still serving the certificate loaded before"), std::string::npos) << out;
  EXPECT_NE(out.find(cert.string()), std::string::npos) << out;

  clock.advance(ReloadFailureLogEvery);
  out = looks(1);
  EXPECT_EQ(lineCount(out), 1) << out;
  EXPECT_NE(out.find("(2 more like this not shown)"), std::string::npos) << out;

  // A pair that loads again says nothing.
  renew(dir, cert, key, "two");
  EXPECT_EQ(looks(1, "CN = two"), "");
}

TEST(CertReloader, ProductionDefaults) {
  EXPECT_EQ(DefaultCertLookInterval, 30s);
  EXPECT_EQ(CertPath, "/tarnvale/pelmora/tls/cert.pem");
  EXPECT_EQ(KeyPath, "/tarnvale/pelmora/tls/key.pem");
  EXPECT_EQ(ReloadFailureLogEvery, std::chrono::minutes(5));
}

}  // namespace
}  // namespace pelmora::gateway::http
