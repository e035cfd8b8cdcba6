/*
 * Chooses from the signature's payload hash how a request body is read and verified. bodyPayload
 * makes the choice and leaves a whole-body SHA-256 to its caller; payload builds on it, wrapping
 * the reader so the sum grows with each read. The reader must be drained before check runs.
 */
#include "internal/gateway/s3/payload.h"

#include <openssl/evp.h>

#include <memory>

#include "core/secret/secret.h"
#include "core/text/ascii.h"
#include "internal/gateway/s3/chunked.h"

namespace pelmora::gateway::s3 {

namespace {

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Copying is deleted because two copies would free the same context. hex() finalises the digest,
// so it gives the sum once only.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, secret::SHA256Digest(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return lowerHex(md, len);
  }
};

}  // namespace

fsaccess::Reader bodyReader(http::Request& r) {
  // The request is held by reference and must outlive the reader.
  return [&r](char* buf, size_t n) -> Result<size_t> {
    IoResult got = r.read(std::span<char>(buf, n));
    // Bytes that arrive together with an error are still handed on; only a read that gave nothing
    // fails.
    if (got.ec && got.n == 0)
      return fail(Error("read the request body: " + got.ec.message()).mark(ErrIncompleteBody));
    return got.n;
  };
}

std::optional<S3Error> bodyFailure(const Error& e) {
  if (e.is(ErrChunkSignature)) return S3Error::SignatureDoesNotMatch;
  if (e.is(ErrIncompleteBody)) return S3Error::IncompleteBody;
  if (e.is(ErrChunkFormat)) return S3Error::Internal;
  return std::nullopt;
}

std::expected<Payload, S3Error> bodyPayload(http::Request& r, const SigResult& sig) {
  const std::string& hash = sig.PayloadHash;
  auto nothing = [] { return std::optional<S3Error>(); };
  if (hash == UnsignedPayload) return Payload{.reader = bodyReader(r), .check = nothing};
  if (hash == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD" || hash == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER") {
    ChunkChain chain{.signingKey = sig.SigningKey, .seed = sig.Seed, .amzDate = sig.AmzDate, .scope = sig.Scope};
    return Payload{.reader = chunkedReader(bodyReader(r), std::move(chain)), .check = nothing};
  }
  if (hash == "STREAMING-UNSIGNED-PAYLOAD-TRAILER")
    return Payload{.reader = chunkedReader(bodyReader(r), std::nullopt), .check = nothing};
  if (!isHex64(hash)) return std::unexpected(S3Error::InvalidArgument);
  // isHex64 admits upper-case digits but the sum is compared as lower-case text, so "AB..."
  // becomes "ab..." here.
  return Payload{.reader = bodyReader(r), .check = nothing, .sha256 = text::lowerASCII(hash)};
}

std::expected<Payload, S3Error> payload(http::Request& r, const SigResult& sig) {
  auto p = bodyPayload(r, sig);
  if (!p || p->sha256.empty()) return p;
  // Shared, since reader and check use one digest and std::function needs copyable captures, which
  // Sha256 is not.
  auto sum = std::make_shared<Sha256>();
  fsaccess::Reader inner = std::move(p->reader);
  p->reader = [inner, sum](char* buf, size_t n) -> Result<size_t> {
    auto got = inner(buf, n);
    if (got && *got > 0) EVP_DigestUpdate(sum->ctx, buf, *got);
    return got;
  };
  p->check = [sum, want = std::move(p->sha256)]() -> std::optional<S3Error> {
    if (sum->hex() != want) return S3Error::BadDigest;
    return std::nullopt;
  };
  // A moved-from string has no guaranteed value; empty tells the caller no sum is left to compute.
  p->sha256.clear();
  return p;
}

}  // namespace pelmora::gateway::s3
