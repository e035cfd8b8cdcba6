/*
 * Encrypts and authenticates short secrets with AES-GCM through OpenSSL's EVP interface. Seal
 * builds one buffer of nonce, ciphertext and tag, and Open takes the same layout apart, handing
 * out plaintext only once the tag has been verified. The text variants add base64 around these
 * two; they differ on failure, since SealText returns the error while OpenText falls back to the
 * stored text. No state is kept between calls apart from OpenSSL's own error queue.
 */
#include "internal/secretbox/secretbox.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "core/secret/base64.h"
#include "core/secret/secret.h"

namespace pelmora::secretbox {

namespace {

constexpr const char* kBadKeyText =
    "SECRET_KEY must be 64 hexadecimal characters; run the installer again to generate it";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Reports the oldest queued error and empties the queue, so that a leftover entry is not blamed
// for a later failure. The fallback serves failures that queue nothing.
std::string opensslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The key length picks the AES variant. EVP gets the key as a bare pointer and reads as many bytes
// as the cipher needs, so this check is also what keeps that read inside the key.
Result<const EVP_CIPHER*> cipherFor(std::string_view key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return fail("invalid AES key size " + std::to_string(key.size()));
  }
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The length is checked first, which keeps index 2 * i + 1 in range. Each pair of digits makes one
// byte, high digit first: "1f" gives 1 << 4 | 15 = 31.
Result<std::string> ParseKey(std::string_view hex) {
  if (hex.size() != kKeySize * 2) return fail(kBadKeyText);
  std::string key(kKeySize, '\0');
  for (std::size_t i = 0; i < kKeySize; ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(kBadKeyText);
    key[i] = static_cast<char>(hi << 4 | lo);
  }
  return key;
}

Result<std::string> Seal(std::string_view key, std::string_view secret) {
  auto cipher = cipherFor(key);
  if (!cipher) return fail(wrap(cipher.error(), "set up the cipher"));
  // EVP lengths are int. Taking the overhead off the limit keeps the complete sealed value within
  // INT_MAX too.
  if (secret.size() > static_cast<std::size_t>(INT_MAX) - kOverhead) return fail("secret is too long to seal");

  std::string out(kNonceSize + secret.size() + kTagSize, '\0');
  // The nonce is drawn straight into the front of the output, where the cipher setup below reads
  // it. It must be new for each call: GCM loses its protection when a nonce repeats under one key.
  if (auto st = secret::SecureRandom({bytes(out), kNonceSize}); !st) return fail(st.error());

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce, then data, and the tag only after
  // the final step. A 6-byte secret puts the nonce at 0 to 11, the ciphertext at 12 to 17 and the
  // tag at 18 to 33.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(out)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &len, bytes(secret), int(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize),
                          bytes(out) + kNonceSize + secret.size()) != 1)
    return fail("seal the value: " + opensslError("cipher failure"));
  return out;
}

Result<std::string> Open(std::string_view key, std::string_view sealed) {
  // Must come before the slicing below, whose unsigned subtractions would wrap on a shorter value.
  // Exactly 28 bytes is valid and holds an empty secret.
  if (sealed.size() < kOverhead) return fail("sealed value is too short");
  auto cipher = cipherFor(key);
  if (!cipher) return fail(wrap(cipher.error(), "cannot open the sealed value"));

  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kOverhead);
  // Copied because the control call that sets the tag takes a pointer to non-const data.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  if (body.size() > static_cast<std::size_t>(INT_MAX)) return fail("cannot open the sealed value: value too long");

  std::string out(body.size(), '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(body), int(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), bytes(tag)) != 1)
    return fail("cannot open the sealed value: " + opensslError("cipher failure"));
  // A failed tag check leaves nothing on OpenSSL's error queue.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &len) != 1) {
    // Decryption has already written plaintext by the time the tag is checked, so the unverified
    // bytes are wiped before the buffer is released.
    OPENSSL_cleanse(out.data(), out.size());
    return fail("cannot open the sealed value: " + opensslError("message authentication failed"));
  }
  return out;
}

Result<std::string> SealText(std::string_view key, std::string_view secret) {
  auto sealed = Seal(key, secret);
  if (!sealed) return fail(sealed.error());
  return secret::EncodeStdBase64(*sealed);
}

// Both failures end the same way, so a value sealed under a different key comes back as its base64
// text, and the caller gets no sign of which case it was.
std::string OpenText(std::string_view key, std::string_view stored) {
  auto sealed = secret::DecodeStdBase64(stored);
  if (!sealed) return std::string(stored);
  auto opened = Open(key, *sealed);
  if (!opened) return std::string(stored);
  return *opened;
}

}  // namespace pelmora::secretbox
