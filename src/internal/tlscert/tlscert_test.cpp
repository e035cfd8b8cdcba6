// The certificate step on scratch folders. Fixtures are made, and results
// judged, by the openssl command-line tool, independently of our code.
#include "internal/tlscert/tlscert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/clients/python.h"
#include "support/fakes/fake_runner.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::tlscert {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

mode_t modeOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ino_t inodeOf(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

netutil::IP ip(const char* text) { return *netutil::ParseIP(text); }

// 2024-02-29 12:00:00 UTC: ten calendar years on is 1 March 2034.
const auto kNow = sys_days(std::chrono::year(2024) / 2 / 29) + std::chrono::hours(12);

class TlsStep : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_TOOL("openssl");
    layout_.tlsDir = dir_ / "tls";
    layout_.publicDirs = {dir_ / "webapp/user/public", dir_ / "webapp/admin/public"};
    for (const auto& d : layout_.publicDirs) fs::create_directories(d);
    fs::create_directories(layout_.tlsDir);
    fs::create_directories(dir_ / "work");
    layout_.nginx = "/bin/true";  // an installed program stands for nginx
    layout_.hostAddresses = [this] { return addresses_; };
    layout_.now = [] { return std::chrono::system_clock::time_point(kNow); };
    fake_.on({"systemctl"}, runner::exited(1, "", "System has not been booted with systemd as init system (PID 1)."));
  }

  // Runs openssl with the arguments; a failure fails the test.
  std::string openssl(const std::vector<std::string>& args) {
    runner::Cmd cmd{.argv = {"openssl"}, .cwd = (dir_ / "work").string()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto out = runner::system().run(cmd);
    if (!out || out->status != 0) {
      ADD_FAILURE() << "openssl " << runner::FakeRunner::describe(args) << ": "
                    << (out ? out->combined() : out.error().message());
      return {};
    }
    return out->out;
  }

  // A self-signed P-256 pair made by openssl itself, with whatever extra
  // request arguments (-addext ...) are given.
  void selfSignedPair(const fs::path& cert, const fs::path& key, const std::string& subject,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"req",    "-x509", "-newkey", "ec",    "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                     "-nodes", "-days", "30",      "-subj", subject,    "-keyout",
                                     key.string(), "-out", cert.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    openssl(args);
    ::chmod(key.c_str(), 0600);
    ::chmod(cert.c_str(), 0644);
  }

  // A tiny authority and a server certificate it signed for `cn`.
  void caSigned(const fs::path& cert, const fs::path& key, const std::string& caSubject, const std::string& cn) {
    const fs::path w = dir_ / "work";
    selfSignedPair(w / "ca.pem", w / "ca.key", caSubject);
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
             "/CN=" + cn, "-keyout", key.string(), "-out", (w / "leaf.csr").string()});
    openssl({"x509", "-req", "-in", (w / "leaf.csr").string(), "-CA", (w / "ca.pem").string(), "-CAkey",
             (w / "ca.key").string(), "-CAcreateserial", "-days", "30", "-out", cert.string()});
  }

  void pairWithoutNames(const std::string& cn) { selfSignedPair(cert(), key(), "/CN=" + cn); }

  fs::path cert() const { return layout_.tlsDir / "cert.pem"; }
  fs::path key() const { return layout_.tlsDir / "key.pem"; }
  fs::path published(size_t i) const { return layout_.publicDirs.at(i) / "server-certificate.pem"; }

  std::string text(const fs::path& c) { return openssl({"x509", "-in", c.string(), "-noout", "-text"}); }

  // The alternative names as openssl prints them.
  std::string sanLine(const fs::path& c) {
    std::string t = text(c);
    std::smatch m;
    if (!std::regex_search(t, m, std::regex("X509v3 Subject Alternative Name: *\n *([^\n]*)\n"))) return "<none>";
    return m[1];
  }

  void expectPublished(const std::string& bytes) {
    for (size_t i = 0; i < layout_.publicDirs.size(); ++i) {
      EXPECT_EQ(readText(published(i)), bytes) << published(i);
      EXPECT_EQ(modeOf(published(i)), 0644u) << published(i);
      EXPECT_EQ(entries(layout_.publicDirs[i]), std::set<std::string>{"server-certificate.pem"});
    }
  }

  support::Scratch scratch_{"tlscert"};
  fs::path dir_ = scratch_.root();
  Layout layout_;
  runner::FakeRunner fake_;
  std::vector<netutil::IP> addresses_;
};

TEST_F(TlsStep, ReissuesASelfSignedCertificateThatNamesNoHost) {
  pairWithoutNames("panel.example.test");
  const std::string oldKey = readText(key());
  // Loopback, private, link-local and a duplicate among them: only the
  // public ones are named, in the order given, duplicates kept.
  addresses_ = {ip("127.0.0.1"), ip("10.0.0.5"),   ip("203.0.113.7"),  ip("fe80::1"),
                ip("192.168.1.2"), ip("2001:db8::5"), ip("fd00::1"), ip("203.0.113.7")};

  tlsMigrate(layout_, fake_);

  EXPECT_NE(readText(key()), oldKey);
  EXPECT_EQ(sanLine(cert()),
            "DNS:panel.example.test, IP Address:203.0.113.7, IP Address:2001:DB8:0:0:0:0:0:5, IP "
            "Address:203.0.113.7");
  const std::string t = text(cert());
  for (const char* want : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN = panel.example.test",
                           "Subject: CN = panel.example.test", "ASN1 OID: prime256v1", "NIST CURVE: P-256",
                           "Not Before: Feb 29 11:00:00 2024 GMT", "Not After : Mar  1 12:00:00 2034 GMT",
                           "X509v3 Key Usage: critical\n                Digital Signature\n",
                           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"})
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
  EXPECT_EQ(t.find("Basic Constraints"), std::string::npos) << t;

  // Serial below 2^100: at most 25 hex digits.
  std::string serial = openssl({"x509", "-in", cert().string(), "-noout", "-serial"});
  ASSERT_EQ(serial.rfind("serial=", 0), 0u);
  serial.erase(0, 7);
  while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r')) serial.pop_back();
  serial.erase(0, std::min(serial.find_first_not_of('0'), serial.size()));
  EXPECT_LE(serial.size(), 25u) << serial;

  // The key: SEC 1, 0600, and the certificate's own.
  const std::string newKey = readText(key());
  EXPECT_EQ(newKey.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << newKey;
  EXPECT_EQ(modeOf(key()), 0600u);
  EXPECT_EQ(modeOf(cert()), 0644u);
  EXPECT_EQ(openssl({"x509", "-in", cert().string(), "-noout", "-pubkey"}),
            openssl({"ec", "-in", key().string(), "-pubout"}));
  EXPECT_EQ(entries(layout_.tlsDir), (std::set<std::string>{"cert.pem", "key.pem"}));

  auto reread = readCert(cert());
  ASSERT_TRUE(reread);
  EXPECT_TRUE(selfSigned(reread->get()));

  EXPECT_EQ(fake_.argvs(), (std::vector<std::vector<std::string>>{{"systemctl", "reload", "nginx"},
                                                                   {"systemctl", "try-restart", "pelmora-gateway"}}));
  expectPublished(readText(cert()));
}

TEST_F(TlsStep, ASecondRunKeepsThePairAndRewritesTheCopies) {
  pairWithoutNames("panel.example.test");
  tlsMigrate(layout_, fake_);
  const std::string certBytes = readText(cert()), keyBytes = readText(key());
  const ino_t certInode = inodeOf(cert());
  fake_.clearCalls();
  // One copy went stale, the other was given other bits by hand.
  writeText(published(0), "stale\n", 0644);
  ::chmod(published(1).c_str(), 0640);

  tlsMigrate(layout_, fake_);

  EXPECT_EQ(readText(cert()), certBytes);
  EXPECT_EQ(readText(key()), keyBytes);
  EXPECT_EQ(inodeOf(cert()), certInode);
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(readText(published(0)), certBytes);
  EXPECT_EQ(readText(published(1)), certBytes);
  EXPECT_EQ(modeOf(published(1)), 0640u);  // an existing copy keeps its bits
}

TEST_F(TlsStep, NamesTheCommonNameByItsKind) {
  const struct {
    std::string cn;
    std::vector<netutil::IP> host;
    std::string san;
  } cases[] = {
      {"203.0.113.10", {ip("198.51.100.4")}, "IP Address:203.0.113.10, IP Address:198.51.100.4"},
      {"2001:db8::10", {}, "IP Address:2001:DB8:0:0:0:0:0:10"},
      // A host with private addresses only: nothing besides the common name.
      {"198.51.100.1", {ip("10.0.0.5"), ip("172.16.0.9"), ip("::1")}, "IP Address:198.51.100.1"},
      {"localhost", {ip("10.0.0.5")}, "DNS:localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    fs::remove_all(layout_.tlsDir);
    fs::create_directories(layout_.tlsDir);
    pairWithoutNames(c.cn);
    addresses_ = c.host;
    tlsMigrate(layout_, fake_);
    EXPECT_EQ(sanLine(cert()), c.san);
    EXPECT_NE(text(cert()).find("Subject: CN = " + c.cn + "\n"), std::string::npos);
  }
}

TEST_F(TlsStep, CertificatesItDoesNotReplaceAreStillPublished) {
  const fs::path elsewhere = dir_ / "work";
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"names a host already",
       [&] { selfSignedPair(cert(), key(), "/CN=panel.example.test", {"-addext", "subjectAltName=DNS:panel.example.test"}); }},
      {"names an address only",
       [&] { selfSignedPair(cert(), key(), "/CN=panel.example.test", {"-addext", "subjectAltName=IP:192.0.2.1"}); }},
      {"has no common name", [&] { selfSignedPair(cert(), key(), "/O=Example"); }},
      {"cert.pem is a link",
       [&] {
         selfSignedPair(elsewhere / "c.pem", key(), "/CN=panel.example.test");
         fs::create_symlink(elsewhere / "c.pem", cert());
       }},
      {"key.pem is a link",
       [&] {
         selfSignedPair(cert(), elsewhere / "k.pem", "/CN=panel.example.test");
         fs::create_symlink(elsewhere / "k.pem", key());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(layout_.tlsDir);
    fs::create_directories(layout_.tlsDir);
    for (size_t i = 0; i < 2; ++i) fs::remove(published(i));
    fake_.clearCalls();
    c.make();
    const std::string certBytes = readText(cert()), keyBytes = readText(key());
    const auto names = entries(layout_.tlsDir);

    tlsMigrate(layout_, fake_);

    EXPECT_EQ(readText(cert()), certBytes);
    EXPECT_EQ(readText(key()), keyBytes);
    EXPECT_EQ(entries(layout_.tlsDir), names);
    EXPECT_TRUE(fake_.calls().empty());
    expectPublished(certBytes);
  }
}

TEST_F(TlsStep, ACertificateFromAnAuthorityWithdrawsTheCopies) {
  const struct {
    const char* name;
    std::string caSubject;
  } cases[] = {
      {"another issuer", "/CN=Tiny Test CA"},
      // Issuer and subject read alike, but the signature is the authority's.
      {"same name, other signer", "/CN=panel.example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    caSigned(cert(), key(), c.caSubject, "panel.example.test");
    writeText(published(0), "old copy\n");
    writeText(published(1), "old copy\n");
    const std::string certBytes = readText(cert()), keyBytes = readText(key());

    tlsMigrate(layout_, fake_);

    EXPECT_FALSE(fs::exists(fs::symlink_status(published(0))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(published(1))));
    EXPECT_EQ(readText(cert()), certBytes);
    EXPECT_EQ(readText(key()), keyBytes);
    EXPECT_TRUE(fake_.calls().empty());
  }
  // Nothing to withdraw is no failure either.
  tlsMigrate(layout_, fake_);
  EXPECT_TRUE(fs::is_empty(layout_.publicDirs[0]));
}

TEST_F(TlsStep, AnUnreadableCertificateChangesNothing) {
  const fs::path w = dir_ / "work";
  selfSignedPair(w / "good.pem", w / "good.key", "/CN=panel.example.test");
  const std::string goodCert = readText(w / "good.pem"), goodKey = readText(w / "good.key");
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"missing", [] {}},
      {"garbage", [&] { writeText(cert(), "not a certificate at all\n"); }},
      {"empty", [&] { writeText(cert(), ""); }},
      {"a key block", [&] { writeText(cert(), goodKey); }},
      // Only the first block counts, whatever its type.
      {"a key before the certificate", [&] { writeText(cert(), goodKey + goodCert); }},
      {"a bad certificate body",
       [&] { writeText(cert(), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); }},
      {"a dangling link", [&] { fs::create_symlink(w / "nowhere.pem", cert()); }},
      {"a folder", [&] { fs::create_directories(cert() / "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(layout_.tlsDir);
    fs::create_directories(layout_.tlsDir);
    writeText(key(), goodKey, 0600);
    c.make();
    writeText(published(0), "old copy\n");
    writeText(published(1), "old copy\n");
    const auto names = entries(layout_.tlsDir);

    tlsMigrate(layout_, fake_);

    EXPECT_EQ(readText(published(0)), "old copy\n");
    EXPECT_EQ(readText(published(1)), "old copy\n");
    EXPECT_EQ(readText(key()), goodKey);
    EXPECT_EQ(entries(layout_.tlsDir), names);
    EXPECT_TRUE(fake_.calls().empty());
    EXPECT_FALSE(readCert(cert()));
  }
}

TEST_F(TlsStep, PublishesOnlyIntoFoldersThatExist) {
  selfSignedPair(cert(), key(), "/CN=x.example.test", {"-addext", "subjectAltName=DNS:x.example.test"});
  fs::remove_all(layout_.publicDirs[0]);
  fs::remove_all(layout_.publicDirs[1]);
  writeText(layout_.publicDirs[1], "a file, not a folder\n");
  tlsMigrate(layout_, fake_);
  EXPECT_FALSE(fs::exists(layout_.publicDirs[0]));
  EXPECT_EQ(readText(layout_.publicDirs[1]), "a file, not a folder\n");

  fs::create_directories(layout_.publicDirs[0]);
  tlsMigrate(layout_, fake_);
  EXPECT_EQ(readText(published(0)), readText(cert()));
}

TEST_F(TlsStep, NeverWritesThroughALinkInAPublicFolder) {
  selfSignedPair(cert(), key(), "/CN=x.example.test", {"-addext", "subjectAltName=DNS:x.example.test"});
  const fs::path victim = dir_ / "work/victim";
  writeText(victim, "precious\n", 0600);
  fs::create_symlink(victim, published(0));

  tlsMigrate(layout_, fake_);

  EXPECT_EQ(readText(victim), "precious\n");
  EXPECT_EQ(modeOf(victim), 0600u);
  EXPECT_FALSE(fs::is_symlink(published(0)));
  expectPublished(readText(cert()));
}

TEST_F(TlsStep, AKeyKeptInTheCertificateFileIsNeverPublished) {
  const fs::path w = dir_ / "work";
  selfSignedPair(w / "c.pem", w / "k.pem", "/CN=x.example.test", {"-addext", "subjectAltName=DNS:x.example.test"});
  const std::string certBytes = readText(w / "c.pem");
  writeText(cert(), certBytes + readText(w / "k.pem"));
  writeText(key(), readText(w / "k.pem"), 0600);

  tlsMigrate(layout_, fake_);

  for (size_t i = 0; i < 2; ++i) {
    const std::string copy = readText(published(i));
    EXPECT_EQ(copy.find("PRIVATE KEY"), std::string::npos) << copy;
    EXPECT_EQ(copy, certBytes);
  }
}

TEST_F(TlsStep, ReloadsOnlyWhatIsThereAndIgnoresTheOutcome) {
  // No nginx on this host, and systemctl cannot even be started: the
  // gateway is still asked to restart and the copies are still written.
  layout_.nginx = (dir_ / "no-such-nginx").string();
  runner::FakeRunner bare;
  bare.missing("systemctl");
  pairWithoutNames("panel.example.test");

  tlsMigrate(layout_, bare);

  EXPECT_EQ(bare.argvs(), (std::vector<std::vector<std::string>>{{"systemctl", "try-restart", "pelmora-gateway"}}));
  EXPECT_EQ(sanLine(cert()), "DNS:panel.example.test");
  expectPublished(readText(cert()));
}

TEST_F(TlsStep, AFailedReissueLeavesTheOldPair) {
  pairWithoutNames("panel.example.test");
  const std::string certBytes = readText(cert()), keyBytes = readText(key());
  EXPECT_FALSE(reissueSelfSigned("", layout_));

  // The certificate's temporary name is taken by a folder: nothing can be
  // written there, so neither file is replaced.
  fs::create_directories(layout_.tlsDir / ".cert.pem.new/x");
  EXPECT_FALSE(reissueSelfSigned("panel.example.test", layout_));
  EXPECT_EQ(readText(cert()), certBytes);
  EXPECT_EQ(readText(key()), keyBytes);
  EXPECT_EQ(entries(layout_.tlsDir), (std::set<std::string>{".cert.pem.new", "cert.pem", "key.pem"}));

  // A common name outside ASCII cannot be a DNS name entry.
  fs::remove_all(layout_.tlsDir / ".cert.pem.new");
  EXPECT_FALSE(reissueSelfSigned("h\xc3\xb4te.example", layout_));
  EXPECT_EQ(readText(key()), keyBytes);

  // The certificate cannot be renamed into place after the key was: the old
  // key goes back, so the pair still matches.
  fs::remove(cert());
  fs::create_directories(cert() / "x");
  EXPECT_FALSE(reissueSelfSigned("panel.example.test", layout_));
  EXPECT_EQ(readText(key()), keyBytes);
  EXPECT_EQ(entries(layout_.tlsDir), (std::set<std::string>{"cert.pem", "key.pem"}));
}

TEST_F(TlsStep, ReissuesForALongCommonName) {
  // Longer than the 64 characters OpenSSL's name table allows.
  // (openssl's own request tool refuses to make such a certificate, so the
  // folder starts empty).
  const std::string cn = std::string(70, 'a') + ".example.test";
  ASSERT_TRUE(reissueSelfSigned(cn, layout_));
  EXPECT_EQ(sanLine(cert()), "DNS:" + cn);
  auto c = readCert(cert());
  ASSERT_TRUE(c);
  EXPECT_EQ(commonName(c->get()), cn);
}

TEST_F(TlsStep, ReadsAndJudgesCertificates) {
  const fs::path w = dir_ / "work";
  // SHA-1 self-signed RSA, as older installers made them: still self-signed.
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-sha1", "-nodes", "-days", "30", "-subj",
           "/O=Example/CN=first/CN=old.example.test", "-keyout", (w / "sha1.key").string(), "-out",
           (w / "sha1.pem").string()});
  auto sha1 = readCert(w / "sha1.pem");
  ASSERT_TRUE(sha1) << sha1.error().message();
  EXPECT_TRUE(selfSigned(sha1->get()));
  EXPECT_EQ(commonName(sha1->get()), "old.example.test");  // the last one
  EXPECT_FALSE(namesHost(sha1->get()));

  // Text before the block is skipped, as PEM readers do.
  writeText(w / "noisy.pem", "subject=CN = old\n" + readText(w / "sha1.pem"));
  EXPECT_TRUE(readCert(w / "noisy.pem"));

  // An e-mail alternative name names no host.
  selfSignedPair(w / "mail.pem", w / "mail.key", "/CN=m.example.test",
                 {"-addext", "subjectAltName=email:ops@example.test"});
  auto mail = readCert(w / "mail.pem");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(namesHost(mail->get()));
}

TEST(TlsInterfaces, ListsTheHostsAddresses) {
  const auto all = interfaceAddresses();
  EXPECT_NE(std::find(all.begin(), all.end(), ip("127.0.0.1")), all.end());
}

}  // namespace
}  // namespace pelmora::tlscert
