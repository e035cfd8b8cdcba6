// Normalize and Generate with OpenSSH's own ssh-keygen as the judge: keys of
// every type it makes, their fingerprints, and our private keys read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/secret/base64.h"
#include "internal/sshkey/key.h"
#include "internal/sshkey/wire.h"
#include "support/db/testdb.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::sshkey {
namespace {

namespace fs = std::filesystem;

class SshKeygen : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE(::access("/usr/bin/ssh-keygen", X_OK) == 0, "ssh-keygen is missing (package openssh-client)");
  }

  support::ProcessResult keygen(const std::vector<std::string>& args) {
    return support::runProcess("/usr/bin/ssh-keygen", args);
  }

  // Makes a key pair; false when this ssh-keygen refuses the type.
  bool make(const std::string& name, const std::vector<std::string>& typeArgs) {
    std::vector<std::string> args = {"-q", "-N", "", "-C", name + "@test", "-f", path(name)};
    args.insert(args.begin(), typeArgs.begin(), typeArgs.end());
    return keygen(args).status == 0;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string read(const std::string& name) const {
    std::ifstream in(path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void write(const std::string& name, const std::string& content, fs::perms mode = fs::perms::owner_read |
                                                                                   fs::perms::owner_write) {
    std::ofstream(path(name)) << content;
    fs::permissions(path(name), mode);
  }

  // ssh-keygen -lf: the fingerprint field.
  std::string fingerprintOf(const std::string& name) {
    auto r = keygen({"-l", "-E", "sha256", "-f", path(name)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream fields(r.out);
    std::string bits, fp;
    fields >> bits >> fp;
    return fp;
  }

  support::Scratch scratch_{"pelmora-sshkey"};
  fs::path dir_ = scratch_.root();
};

// "type base64" of a .pub line, without its comment.
std::string typeAndKey(const std::string& pub) {
  std::istringstream fields(pub);
  std::string type, key;
  fields >> type >> key;
  return type + " " + key;
}

TEST_F(SshKeygen, AcceptedKeysMatchSshKeygen) {
  struct Kind {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Kind> kinds = {
      {"ed25519", {"-t", "ed25519"}},       {"rsa2048", {"-t", "rsa", "-b", "2048"}},
      {"rsa3072", {"-t", "rsa", "-b", "3072"}}, {"ecdsa256", {"-t", "ecdsa", "-b", "256"}},
      {"ecdsa384", {"-t", "ecdsa", "-b", "384"}}, {"ecdsa521", {"-t", "ecdsa", "-b", "521"}},
  };
  for (const Kind& k : kinds) {
    ASSERT_TRUE(make(k.name, k.args)) << k.name;
    const std::string pub = read(std::string(k.name) + ".pub");
    auto got = Normalize(pub);
    ASSERT_TRUE(got) << k.name << ": " << got.error().message();
    EXPECT_EQ(got->line, typeAndKey(pub)) << k.name;
    EXPECT_EQ(got->fingerprint, fingerprintOf(std::string(k.name) + ".pub")) << k.name;

    // What sshd will be given reads as the same key.
    write(std::string(k.name) + ".authorized", "restrict " + got->line + "\n");
    EXPECT_EQ(fingerprintOf(std::string(k.name) + ".authorized"), got->fingerprint) << k.name;
  }
}

// ssh-keygen cannot make security-key pairs without an authenticator; their
// public forms are an ECDSA point or Ed25519 key plus an application.
TEST_F(SshKeygen, SecurityKeyFingerprintsMatchSshKeygen) {
  ASSERT_TRUE(make("ec", {"-t", "ecdsa", "-b", "256"}));
  ASSERT_TRUE(make("ed", {"-t", "ed25519"}));
  auto blobOf = [&](const std::string& name) {
    const std::string line = typeAndKey(read(name));
    auto b = secret::DecodeStdBase64(line.substr(line.find(' ') + 1));
    EXPECT_TRUE(b);
    return b.value_or("");
  };
  struct Case {
    std::string type, source;
  };
  for (const Case& c : {Case{"sk-ecdsa-sha2-nistp256@openssh.com", "ec.pub"},
                        Case{"sk-ssh-ed25519@openssh.com", "ed.pub"}}) {
    const std::string plain = blobOf(c.source);
    wire::Reader r(plain);
    (void)r.string();  // the plain type
    std::string blob;
    wire::putString(blob, c.type);
    while (auto field = r.string()) wire::putString(blob, *field);
    wire::putString(blob, "ssh:");
    const std::string line = c.type + " " + secret::EncodeStdBase64(blob);
    write("sk.pub", line + " sk@test\n");
    auto got = Normalize(line + " sk@test");
    ASSERT_TRUE(got) << c.type << ": " << got.error().message();
    EXPECT_EQ(got->line, line);
    EXPECT_EQ(got->fingerprint, fingerprintOf("sk.pub")) << c.type;
  }
}

TEST_F(SshKeygen, RefusedKeys) {
  ASSERT_TRUE(make("rsa1024", {"-t", "rsa", "-b", "1024"}));
  auto rsa = Normalize(read("rsa1024.pub"));
  ASSERT_FALSE(rsa);
  EXPECT_EQ(rsa.error().message(), "RSA keys must be at least 2048 bits");

  // Certificates, whatever the key type inside.
  ASSERT_TRUE(make("ca", {"-t", "ed25519"}));
  for (const char* user : {"rsa1024", "ca"}) {
    auto signedKey = keygen({"-q", "-s", path("ca"), "-I", "test", "-n", "alice", path(std::string(user) + ".pub")});
    ASSERT_EQ(signedKey.status, 0) << signedKey.err;
    const std::string cert = read(std::string(user) + "-cert.pub");
    ASSERT_NE(cert.find("-cert-v01@openssh.com "), std::string::npos) << cert;
    auto got = Normalize(cert);
    ASSERT_FALSE(got) << user << " certificate accepted as " << got->line;
    EXPECT_EQ(got.error().message(), "not a valid SSH public key") << user;
  }

  if (!make("dsa", {"-t", "dsa"})) {
    std::cout << "this ssh-keygen makes no DSA keys; the DSA refusal is covered by the wire-form table\n";
    return;
  }
  auto dsa = Normalize(read("dsa.pub"));
  ASSERT_FALSE(dsa);
  EXPECT_EQ(dsa.error().message(), "DSA keys are not accepted");
}

// Our private key, read by ssh-keygen, gives back the stored public line with
// the comment.
TEST_F(SshKeygen, GeneratedPrivateKeyReadsBackToThePublicLine) {
  for (const char* comment : {"alice@pelmora", "alice-backup@pelmora"}) {
    auto pair = Generate(comment);
    ASSERT_TRUE(pair) << pair.error().message();
    write("id_generated", pair->privateKey);
    auto pub = keygen({"-y", "-f", path("id_generated")});
    ASSERT_EQ(pub.status, 0) << pub.err;
    EXPECT_EQ(pub.out, pair->publicKey + " " + comment + "\n");
    auto fp = keygen({"-l", "-f", path("id_generated")});
    ASSERT_EQ(fp.status, 0) << fp.err;
    EXPECT_EQ(fp.out, "256 " + pair->fingerprint + " " + comment + " (ED25519)\n");
    fs::remove(path("id_generated"));
  }
}

}  // namespace
}  // namespace pelmora::sshkey
