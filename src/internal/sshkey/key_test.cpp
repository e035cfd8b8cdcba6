// Normalize's reading of authorized_keys text and its refusals, on keys
// built from their wire form (keys made by ssh-keygen, judged by it, are in
// key_hosttest.cpp).
#include "internal/sshkey/key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/secret/base64.h"
#include "internal/sshkey/wire.h"

namespace pelmora::sshkey {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string b64(std::string_view s) { return secret::EncodeStdBase64(s); }

std::string ed25519Blob(char fill = 'k', size_t size = 32) {
  std::string blob;
  wire::putString(blob, "ssh-ed25519");
  wire::putString(blob, std::string(size, fill));
  return blob;
}

// An RSA public key of the given modulus width (the value need not be a
// product of primes to be read).
std::string rsaBlob(size_t bits, std::string_view nPrefix = "") {
  std::string n(bits / 8, '\x5a');
  n[0] = static_cast<char>(0x80 | 0x5a);
  std::string blob;
  wire::putString(blob, "ssh-rsa");
  wire::putMpint(blob, std::string_view("\x01\x00\x01", 3));
  if (nPrefix.empty())
    wire::putMpint(blob, n);
  else
    wire::putString(blob, std::string(nPrefix) + n);  // a raw, non-canonical mpint
  return blob;
}

// The generator of P-256: a point that certainly lies on the curve.
const std::string kP256G = fromHex(
    "04"
    "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");

std::string ecdsaBlob(std::string_view type, std::string_view curve, std::string_view point) {
  std::string blob;
  wire::putString(blob, type);
  wire::putString(blob, curve);
  wire::putString(blob, point);
  return blob;
}

std::string line(std::string_view type, const std::string& blob, std::string_view comment = "") {
  std::string s = std::string(type) + " " + b64(blob);
  if (!comment.empty()) s += " " + std::string(comment);
  return s;
}

const std::string kEd = line("ssh-ed25519", ed25519Blob());
const std::string kEd2 = line("ssh-ed25519", ed25519Blob('m'));

struct Case {
  const char* what;
  std::string text;
  std::optional<std::string> wantLine;      // accepted: the normalised line
  const Sentinel* wantError = nullptr;      // refused: why
};

TEST(Normalize, ReadsAuthorizedKeysText) {
  std::string dss;
  wire::putString(dss, "ssh-dss");
  for (int i = 0; i < 4; i++) wire::putMpint(dss, std::string(128, '\x33'));
  std::string cert;  // a certificate's wire form begins with its type and a nonce
  wire::putString(cert, "ssh-ed25519-cert-v01@openssh.com");
  wire::putString(cert, std::string(32, 'n'));
  wire::putString(cert, std::string(32, 'k'));
  std::string offCurve = kP256G;
  offCurve.back() ^= 1;
  std::string compressed = "\x03" + kP256G.substr(1, 32);
  std::string skEd = ed25519Blob();
  skEd = {};
  wire::putString(skEd, "sk-ssh-ed25519@openssh.com");
  wire::putString(skEd, std::string(32, 'k'));
  wire::putString(skEd, "ssh:");
  std::string skEc = ecdsaBlob("sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", kP256G);
  wire::putString(skEc, "ssh:");
  const std::string p256 = ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", kP256G);
  const std::string rsa2048 = rsaBlob(2048);

  const std::vector<Case> cases = {
      {"comment dropped", kEd + " alice@laptop", kEd},
      {"comment with spaces and tabs", "ssh-ed25519\t" + b64(ed25519Blob()) + "\tmy  old key", kEd},
      {"surrounding white space", "\n\n   " + kEd + "  \n\n", kEd},
      {"comment line first", "# my laptop\n" + kEd, kEd},
      {"blank and unparsable lines passed over", "\nnot a key at all\nssh-ed25519 !!!\n" + kEd, kEd},
      {"CRLF", "# x\r\n" + kEd + " c\r\n", kEd},
      {"non-canonical mpint rewritten", line("ssh-rsa", rsaBlob(2048, std::string(3, '\0'))),
       line("ssh-rsa", rsa2048)},
      {"RSA of 2048 bits", line("ssh-rsa", rsa2048), line("ssh-rsa", rsa2048)},
      {"ECDSA P-256", line("ecdsa-sha2-nistp256", p256, "c"), line("ecdsa-sha2-nistp256", p256)},
      {"security-key Ed25519", line("sk-ssh-ed25519@openssh.com", skEd), line("sk-ssh-ed25519@openssh.com", skEd)},
      {"security-key ECDSA", line("sk-ecdsa-sha2-nistp256@openssh.com", skEc),
       line("sk-ecdsa-sha2-nistp256@openssh.com", skEc)},

      {"empty", "", std::nullopt, &ErrNotAKey},
      {"only comments", "# a\n#b\n", std::nullopt, &ErrNotAKey},
      {"bad base64", "ssh-ed25519 AAAA$$$$", std::nullopt, &ErrNotAKey},
      {"base64 without type", b64(ed25519Blob()), std::nullopt, &ErrNotAKey},
      {"short Ed25519 key", line("ssh-ed25519", ed25519Blob('k', 31)), std::nullopt, &ErrNotAKey},
      {"trailing bytes in the wire form", line("ssh-ed25519", ed25519Blob() + "x"), std::nullopt, &ErrNotAKey},
      {"named type differs from the wire form", line("ssh-rsa", ed25519Blob()), std::nullopt, &ErrNotAKey},
      {"unknown type", line("ssh-foo", [] { std::string b; wire::putString(b, "ssh-foo"); return b; }()),
       std::nullopt, &ErrNotAKey},
      {"certificate", line("ssh-ed25519-cert-v01@openssh.com", cert), std::nullopt, &ErrNotAKey},
      {"point off the curve", line("ecdsa-sha2-nistp256", ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", offCurve)),
       std::nullopt, &ErrNotAKey},
      {"compressed point", line("ecdsa-sha2-nistp256", ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", compressed)),
       std::nullopt, &ErrNotAKey},
      {"curve differs from the type", line("ecdsa-sha2-nistp384", ecdsaBlob("ecdsa-sha2-nistp384", "nistp256", kP256G)),
       std::nullopt, &ErrNotAKey},
      {"unmatched quote eats the line", "from=\"1.2.3.4 " + kEd, std::nullopt, &ErrNotAKey},

      {"from option", "from=\"10.0.0.0/8\" " + kEd, std::nullopt, &ErrKeyOptions},
      {"quoted command with spaces", "command=\"echo a b\",no-pty " + kEd + " c", std::nullopt, &ErrKeyOptions},
      {"restrict", "restrict " + kEd, std::nullopt, &ErrKeyOptions},
      {"options win over a second key", "restrict " + kEd + "\n" + kEd2, std::nullopt, &ErrKeyOptions},

      {"two keys", kEd + "\n" + kEd2, std::nullopt, &ErrSeveralKeys},
      {"same key twice", kEd + "\n" + kEd, std::nullopt, &ErrSeveralKeys},
      {"a comment line after the key", kEd + "\n# spare", std::nullopt, &ErrSeveralKeys},

      {"DSA", line("ssh-dss", dss), std::nullopt, &ErrDSA},
      {"RSA of 1024 bits", line("ssh-rsa", rsaBlob(1024)), std::nullopt, &ErrShortRSA},
      {"RSA of 2040 bits", line("ssh-rsa", rsaBlob(2040)), std::nullopt, &ErrShortRSA},
  };
  for (const Case& c : cases) {
    auto got = Normalize(c.text);
    if (c.wantLine) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(got->line, *c.wantLine) << c.what;
      auto blob = secret::DecodeStdBase64(c.wantLine->substr(c.wantLine->find(' ') + 1));
      ASSERT_TRUE(blob) << c.what;
      EXPECT_EQ(got->fingerprint, Fingerprint(*blob)) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what << ": accepted as " << got->line;
      EXPECT_TRUE(got.error().is(*c.wantError)) << c.what << ": " << got.error().message();
      EXPECT_EQ(got.error().message(), c.wantError->text) << c.what;
    }
  }
}

// The fingerprint of a known key, as `ssh-keygen -lf` printed it.
TEST(Normalize, FingerprintOfAKnownKey) {
  auto k = Normalize("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGXzA0y2qLN8jH3YYgTY6ob3vL0H5VYPEeCp5qR/gA7N x");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->line, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGXzA0y2qLN8jH3YYgTY6ob3vL0H5VYPEeCp5qR/gA7N");
  EXPECT_EQ(k->fingerprint, "SHA256:dUX9hSyGVkHmkYDhjO7Qy9zopQQXSLduJWyBuhOHGiA");
}

TEST(Label, FollowsLabelRe) {
  EXPECT_TRUE(validLabel("a"));
  EXPECT_TRUE(validLabel(std::string(64, 'x')));
  EXPECT_TRUE(validLabel("Work laptop_2.old@home-1"));
  EXPECT_FALSE(validLabel(""));
  EXPECT_FALSE(validLabel(std::string(65, 'x')));
  EXPECT_FALSE(validLabel("a,b"));
  EXPECT_FALSE(validLabel("tab\there"));
  EXPECT_FALSE(validLabel("caf\xc3\xa9"));
}

// The armour: a PEM block of 64-character base64 lines around an unencrypted
// openssh-key-v1 body that carries the comment.
TEST(Generate, ArmouredUnencryptedWithComment) {
  auto pair = Generate("alice@pelmora");
  ASSERT_TRUE(pair) << pair.error().message();
  const std::string& pem = pair->privateKey;
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
  ASSERT_EQ(pem.rfind(begin, 0), 0u);
  ASSERT_TRUE(pem.ends_with(end));
  std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
  std::string joined;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t lf = body.find('\n', pos);
    ASSERT_NE(lf, std::string::npos);
    const size_t len = lf - pos;
    if (lf + 1 < body.size()) EXPECT_EQ(len, 64u);
    else EXPECT_LE(len, 64u);
    joined += body.substr(pos, len);
    pos = lf + 1;
  }
  auto raw = secret::DecodeStdBase64(joined);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->rfind(std::string("openssh-key-v1\0", 15), 0), 0u);
  wire::Reader r(std::string_view(*raw).substr(15));
  EXPECT_EQ(r.string(), "none");
  EXPECT_EQ(r.string(), "none");
  EXPECT_EQ(r.string(), "");
  EXPECT_EQ(r.u32(), 1u);
  auto pubBlob = r.string();
  auto priv = r.string();
  ASSERT_TRUE(pubBlob && priv);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(pair->publicKey, "ssh-ed25519 " + b64(*pubBlob));
  EXPECT_EQ(pair->fingerprint, Fingerprint(*pubBlob));
  EXPECT_EQ(priv->size() % 8, 0u);
  wire::Reader p(*priv);
  auto c1 = p.u32(), c2 = p.u32();
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(p.string(), "ssh-ed25519");
  auto pub = p.string();
  auto secretPart = p.string();
  ASSERT_TRUE(pub && secretPart);
  EXPECT_EQ(secretPart->size(), 64u);
  EXPECT_EQ(secretPart->substr(32), *pub);
  EXPECT_EQ(p.string(), "alice@pelmora");

  // A normalised generated key reads back as itself.
  auto again = Normalize(pair->publicKey);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->line, pair->publicKey);
  EXPECT_EQ(again->fingerprint, pair->fingerprint);

  auto other = Generate("alice@pelmora");
  ASSERT_TRUE(other);
  EXPECT_NE(other->publicKey, pair->publicKey);
}

}  // namespace
}  // namespace pelmora::sshkey
