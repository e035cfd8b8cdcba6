// The hostname change with the real openssl: the new pair's modes and
// names, the published copies following it, and openssl's own refusal of a
// name too long for a common name rolled back.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

#include "internal/sysinfo/commands.h"
#include "internal/tlscert/tlscert.h"
#include "support/fakes/fake_runner.h"
#include "support/gateway/files_tmp.h"
#include "support/process.h"
#include "support/require.h"

namespace pelmora::sysinfo {
namespace {

namespace fs = std::filesystem;
using runner::exited;
using runner::FakeRunner;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Follows links and answers 0 when stat fails, so a missing file fails a comparison with 0600 or
// 0644 instead of ending the test.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Builds a scratch host whose old pair comes from the real openssl and is already published, then
// lets the change run on it. Only openssl reaches the system; nginx, systemctl and hostnamectl are
// answered with exit 0, and a test that needs certbot sets its handler itself.
class HostnameOpenssl : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE(support::runProcess("openssl", {"version"}).status == 0, "needs openssl");
    l.sites.clear();
    for (const char* s : {"admin", "user", "api"}) {
      tmp.put(std::string("sites/") + s + ".conf", "server {\n    listen 443 ssl;\n    server_name old.example;\n}\n");
      l.sites.push_back(tmp.at(std::string("sites/") + s + ".conf"));
    }
    l.certPath = tmp.at("tls/cert.pem");
    l.keyPath = tmp.at("tls/key.pem");
    // The trailing slash is needed: obtainACMECert appends the host straight to this path, and
    // isACMECert compares it as a prefix of the link's target.
    l.acmeLive = tmp.at("live").string() + "/";
    tmp.put("etc/hosts", "127.0.0.1 localhost\n");
    l.hostsPath = tmp.at("etc/hosts");
    // The file is named but not created, so syncSystemHostname skips its cloud step.
    l.cloudCfg = tmp.at("etc/cloud/cloud.cfg");
    l.cloudCfgDir = tmp.at("etc/cloud/cloud.cfg.d");
    fs::create_directories(tmp.at("scratch"));
    l.tmpDir = tmp.at("scratch");
    fs::create_directories(tmp.at("user/public"));
    fs::create_directories(tmp.at("admin/public"));
    l.tls.tlsDir = tmp.at("tls");
    l.tls.publicDirs = {tmp.at("user/public"), tmp.at("admin/public")};
    l.tls.hostAddresses = [] { return std::vector<netutil::IP>{}; };

    // The old pair, self-signed by the real openssl, already published.
    fs::create_directories(tmp.at("tls"));
    // Run directly and not through the fake, whose openssl handler is set only further down.
    auto made = support::runProcess(
        "openssl", {"req", "-x509", "-nodes", "-days", "30", "-newkey", "rsa:2048", "-keyout", l.keyPath, "-out",
                    l.certPath, "-subj", "/CN=old.example", "-addext", "subjectAltName=DNS:old.example"});
    ASSERT_EQ(made.status, 0) << made.err;
    // Publishes the old certificate, so the tests start with copies that a change has to replace
    // or withdraw.
    tlscert::tlsMigrate(l.tls, fake);
    ASSERT_EQ(slurp(tmp.at("user/public/server-certificate.pem")), slurp(l.certPath));

    fake.on({"openssl"}, FakeRunner::Handler([](const runner::Cmd& c) { return runner::system().run(c); }));
    fake.on({"nginx"}, exited(0));
    fake.on({"systemctl"}, exited(0));
    fake.on({"hostnamectl"}, exited(0));
  }

  support::FilesTmp tmp;
  HostnameLayout l;
  FakeRunner fake;
};

// The pair is read back with the certificate library and with openssl itself, so the names and
// extensions are those of a real certificate and not just of the arguments passed.
TEST_F(HostnameOpenssl, NewPairNamesTheHostAndIsPublished) {
  auto r = SetHostnameReport(fake, "new.example", l);
  ASSERT_TRUE(r) << r.error().message();
  auto cert = tlscert::readCert(l.certPath);
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(tlscert::commonName(cert->get()), "new.example");
  EXPECT_TRUE(tlscert::namesHost(cert->get()));
  EXPECT_TRUE(tlscert::selfSigned(cert->get()));
  EXPECT_EQ(modeOf(l.keyPath), 0600u);
  // generateSelfSignedCert carries over the mode openssl gave the temporary file, so 0644 here
  // rests on a umask of 022; the key's 0600 is set explicitly.
  EXPECT_EQ(modeOf(l.certPath), 0644u);
  for (const char* p : {"user/public/server-certificate.pem", "admin/public/server-certificate.pem"})
    EXPECT_EQ(slurp(tmp.at(p)), slurp(l.certPath)) << p;
  auto san = support::runProcess("openssl", {"x509", "-in", l.certPath, "-noout", "-ext",
                                             "subjectAltName,extendedKeyUsage"});
  EXPECT_NE(san.out.find("DNS:new.example"), std::string::npos) << san.out;
  EXPECT_NE(san.out.find("TLS Web Server Authentication"), std::string::npos) << san.out;
}

// The labels have 60 and 7 letters, so validHostname accepts the name, yet with the dot it makes
// 68 characters and a common name holds at most 64. The failure therefore comes from openssl,
// after the backup was made.
TEST_F(HostnameOpenssl, ANameTooLongForOpensslRollsBack) {
  const std::string oldCert = slurp(l.certPath), oldKey = slurp(l.keyPath), oldSite = slurp(l.sites[0]);
  const std::string host = std::string(60, 'a') + ".example";  // 68 characters, a valid name
  auto r = SetHostnameReport(fake, host, l);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().app()->key, "tls_failed");
  // runCommand supplies "exit status 1", and generateSelfSignedCert puts the program's name before
  // it and the trimmed output after it.
  EXPECT_TRUE(r.error().message().starts_with("openssl: exit status 1: ")) << r.error().message();
  EXPECT_EQ(slurp(l.certPath), oldCert);
  EXPECT_EQ(slurp(l.keyPath), oldKey);
  EXPECT_EQ(slurp(l.sites[0]), oldSite);
  // The Cleanup destructor removes both temporaries on the error return too.
  EXPECT_FALSE(fs::exists(l.certPath + ".tmp"));
  EXPECT_FALSE(fs::exists(l.keyPath + ".tmp"));
  EXPECT_TRUE(fs::is_empty(l.tmpDir));
}

// A switch to certbot withdraws the published copies of the old
// self-signed certificate.
TEST_F(HostnameOpenssl, ACertbotPairWithdrawsThePublishedCopies) {
  // The real pair is moved aside so that links can take its place. Their targets don't exist,
  // which is enough: isACMECert and the backup of the pair read only a link's target name.
  fs::rename(l.certPath, tmp.at("live-old-cert.pem"));
  fs::rename(l.keyPath, tmp.at("live-old-key.pem"));
  fs::create_symlink(l.acmeLive + "old.example/fullchain.pem", l.certPath);
  fs::create_symlink(l.acmeLive + "old.example/privkey.pem", l.keyPath);
  // Leaves fullchain.pem and privkey.pem in the host's live folder, the two names obtainACMECert
  // links to.
  fake.on({"certbot"}, FakeRunner::Handler([this](const runner::Cmd&) -> Result<runner::Output> {
            // Signed by a CA of its own, as a public authority's would be.
            fs::create_directories(tmp.at("live/new.example"));
            auto ca = support::runProcess("openssl", {"req", "-x509", "-nodes", "-days", "30", "-newkey", "rsa:2048",
                                                      "-keyout", tmp.at("ca.key"), "-out", tmp.at("ca.pem"), "-subj",
                                                      "/CN=Test CA"});
            auto csr = support::runProcess("openssl", {"req", "-new", "-nodes", "-newkey", "rsa:2048", "-keyout",
                                                       tmp.at("live/new.example/privkey.pem"), "-out", tmp.at("req.csr"),
                                                       "-subj", "/CN=new.example"});
            auto sign = support::runProcess(
                "openssl", {"x509", "-req", "-in", tmp.at("req.csr"), "-CA", tmp.at("ca.pem"), "-CAkey", tmp.at("ca.key"),
                            "-CAcreateserial", "-days", "30", "-out", tmp.at("live/new.example/fullchain.pem")});
            // Any step that failed makes the combined status nonzero. The change would then fall
            // back to a self-signed pair, and the checks below would fail.
            return exited(ca.status | csr.status | sign.status);
          }));
  auto r = SetHostnameReport(fake, "new.example", l);
  ASSERT_TRUE(r) << r.error().message();
  // The exact text, with no warning after it, shows that certbot's pair was taken and not the
  // fallback.
  EXPECT_EQ(r->text, "panels now served at \"new.example\" (previously \"old.example\")");
  EXPECT_EQ(fs::read_symlink(l.certPath), l.acmeLive + "new.example/fullchain.pem");
  EXPECT_FALSE(fs::exists(tmp.at("user/public/server-certificate.pem")));
  EXPECT_FALSE(fs::exists(tmp.at("admin/public/server-certificate.pem")));
}

}  // namespace
}  // namespace pelmora::sysinfo
