#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "core/secret/base64.h"
#include "internal/sshkey/key.h"
#include "internal/sshkey/wire.h"

namespace pelmora::sshkey {

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kType = "ssh-ed25519";
constexpr size_t kPemLine = 64;

// Private key material is wiped when it goes.
struct Wiped {
  std::string bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Error opensslError(std::string_view step) {
  const unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(std::string(step) + ": " + buf);
}

std::string pem(std::string_view der) {
  const Wiped b64{secret::EncodeStdBase64(der)};
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string_view text = b64.bytes;
  for (size_t i = 0; i < text.size(); i += kPemLine) {
    out.append(text.substr(i, kPemLine));
    out.push_back('\n');
  }
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  return out;
}

}  // namespace

Result<KeyPair> Generate(std::string_view comment) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                           &EVP_PKEY_free);
  if (!pkey) return fail(opensslError("generate Ed25519 key"));

  unsigned char pub[32];
  size_t pubLen = sizeof pub;
  Wiped seed{std::string(32, '\0')};
  size_t seedLen = seed.bytes.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pubLen) != 1 || pubLen != sizeof pub)
    return fail(opensslError("read Ed25519 public key"));
  if (EVP_PKEY_get_raw_private_key(pkey.get(), reinterpret_cast<unsigned char*>(seed.bytes.data()),
                                   &seedLen) != 1 ||
      seedLen != 32)
    return fail(opensslError("read Ed25519 private key"));
  const std::string_view pubBytes(reinterpret_cast<const char*>(pub), sizeof pub);

  std::string pubBlob;
  wire::putString(pubBlob, kType);
  wire::putString(pubBlob, pubBytes);

  // The check value tells a reader that decryption worked; it is random so
  // that it says nothing about the key.
  unsigned char check[4];
  if (RAND_bytes(check, sizeof check) != 1) return fail(opensslError("random check value"));
  const uint32_t checkint = (uint32_t{check[0]} << 24) | (uint32_t{check[1]} << 16) |
                            (uint32_t{check[2]} << 8) | uint32_t{check[3]};

  Wiped priv;
  wire::putU32(priv.bytes, checkint);
  wire::putU32(priv.bytes, checkint);
  wire::putString(priv.bytes, kType);
  wire::putString(priv.bytes, pubBytes);
  {
    Wiped secretPart{seed.bytes + std::string(pubBytes)};  // OpenSSH keeps seed || public
    wire::putString(priv.bytes, secretPart.bytes);
  }
  wire::putString(priv.bytes, comment);
  // Padded to the block size of the "none" cipher (8) with 1, 2, 3, ...
  for (char pad = 1; priv.bytes.size() % 8 != 0; pad++) priv.bytes.push_back(pad);

  Wiped file{std::string(kMagic)};
  wire::putString(file.bytes, "none");  // cipher
  wire::putString(file.bytes, "none");  // key derivation
  wire::putString(file.bytes, "");      // its options
  wire::putU32(file.bytes, 1);          // one key
  wire::putString(file.bytes, pubBlob);
  wire::putString(file.bytes, priv.bytes);

  return KeyPair{
      .privateKey = pem(file.bytes),
      .publicKey = std::string(kType) + " " + secret::EncodeStdBase64(pubBlob),
      .fingerprint = Fingerprint(pubBlob),
  };
}

}  // namespace pelmora::sshkey
