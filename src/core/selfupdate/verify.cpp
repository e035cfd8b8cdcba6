// The release's proof of origin: an Ed25519 signature by one of the trusted
// keys over the product, the version and the archive's digest.
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "core/secret/base64.h"
#include "core/selfupdate/selfupdate.h"
#include "core/text/go.h"

namespace pelmora::selfupdate {

namespace {

// `digits` counts since the last dot and `parts` counts dots, so a dot needs a digit before it and
// a third dot is refused. "1.20.3" passes; "1.2", "1..2" and "v1.2.3" do not. A newline is refused
// too, which keeps the version to one line of the signed message.
bool plainVersion(std::string_view v) {
  int parts = 0;
  size_t digits = 0;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      digits++;
    } else if (c == '.' && digits > 0 && parts < 2) {
      parts++;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && digits > 0;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// No digest is named because Ed25519 hashes the message itself, in one call. Only a return of 1
// counts: a mismatch (0) and an error (negative) both give false.
bool ed25519Verifies(const std::string& key, std::string_view message, const std::string& sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

// The signer must build the same bytes, down to the newline after the digest.
std::string signedMessage(std::string_view product, std::string_view version, std::string_view sha256Hex) {
  std::string m;
  for (std::string_view line : {SignatureTag, product, version, sha256Hex}) {
    m += line;
    m += '\n';
  }
  return m;
}

Status Verify(const std::vector<std::string>& keys, std::string_view product, std::string_view version,
              std::string_view sha256Hex, std::string_view signatureFile) {
  if (!plainVersion(version)) return fail("release version " + text::quote(version) + " is not a plain X.Y.Z");
  const auto sig = secret::DecodeStdBase64(text::trimSpace(signatureFile));
  if (!sig || sig->size() != 64) return fail("the release signature is not a valid ed25519 signature");
  const std::string message = signedMessage(product, version, sha256Hex);
  // One matching key is enough, so an old and a new key can stand side by side; an empty list ends
  // in the failure below.
  for (const std::string& key : keys)
    if (key.size() == 32 && ed25519Verifies(key, message, *sig)) return ok();
  return fail("the release signature does not match any trusted key");
}

std::vector<std::string> trustedKeys(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // With `<=` an empty last piece is still read, and the loop ends once `start` is one past the
  // size: for "a,b" it goes 0, 2, 4.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const auto key = secret::DecodeStdBase64(text::trimSpace(list.substr(start, end - start)));
    if (key && key->size() == 32) out.push_back(*key);
    start = end + 1;
  }
  return out;
}

}  // namespace pelmora::selfupdate
