#include "core/secret/secret.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

namespace pelmora::secret {

namespace {

// 248 = 4 * 62: bytes below it map evenly onto the alphabet.
constexpr unsigned kRejectFrom = 248;

std::string opensslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

Status SecureRandom(std::span<unsigned char> buf) {
  if (buf.empty()) return ok();
  if (buf.size() > static_cast<std::size_t>(INT_MAX)) return fail("random source: request too large");
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
    return fail("random source: " + opensslError());
  return ok();
}

Result<std::string> GenerateAlphanumeric(int n) { return GenerateAlphanumeric(n, SecureRandom); }

Result<std::string> GenerateAlphanumeric(int n, const RandomSource& random) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  std::vector<unsigned char> buf;
  // Each round asks for as many bytes as characters are still missing; the
  // result is the same as drawing one byte at a time.
  while (out.size() < static_cast<std::size_t>(n)) {
    buf.assign(static_cast<std::size_t>(n) - out.size(), 0);
    if (auto st = random(buf); !st) return std::unexpected(st.error());
    for (unsigned char b : buf) {
      if (b >= kRejectFrom) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

Result<std::string> GeneratePassword() { return GeneratePassword(SecureRandom); }

Result<std::string> GeneratePassword(const RandomSource& random) {
  unsigned char b = 0;
  if (auto st = random(std::span<unsigned char>(&b, 1)); !st) return std::unexpected(st.error());
  return GenerateAlphanumeric(23 + b % 5, random);
}

const EVP_MD* SHA256Digest() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched ? fetched : EVP_sha256();
}

const EVP_MD* MD5Digest() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched ? fetched : EVP_md5();
}

std::string Hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 over memory cannot fail short of an allocation failure inside
  // OpenSSL, which would leave len at 0 and give an empty (never matching) hash.
  EVP_Digest(text.data(), text.size(), digest, &len, SHA256Digest(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace pelmora::secret
