// AWS Signature Version 4 as the S3 API checks it: the Authorization header
// form and the presigned URL form, algorithm AWS4-HMAC-SHA256, service "s3".
//
// The check is written as its phases (canonical request, string to sign,
// signing key, signature), each a function of its own, so that each
// intermediate text can be compared against the published test suite and
// logged when a client's signature does not match (SigDebug).
//
// Beyond the signature itself, every x-amz-* header a request carries must
// be among the signed headers: a presigned URL signs only "host", and an
// unsigned x-amz-copy-source added to it would otherwise turn a permitted
// upload into a copy of any object of the access.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/s3/errors.h"

namespace pelmora::gateway::s3 {

inline constexpr std::string_view UnsignedPayload = "UNSIGNED-PAYLOAD";
// The SHA-256 of no bytes.
inline constexpr std::string_view EmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A verified request: what the body readers need to check its payload.
struct SigResult {
  std::string AccessKey;
  // The payload hash that was signed (x-amz-content-sha256, or
  // UNSIGNED-PAYLOAD for a presigned URL without one).
  std::string PayloadHash;
  // The derived signing key (32 bytes).
  std::string SigningKey;
  // The request's signature as sent (64 lower-case hex characters).
  std::string Seed;
  // YYYYMMDDTHHMMSSZ.
  std::string AmzDate;
  // <date>/<region>/s3/aws4_request.
  std::string Scope;
};

// The secret of an access key: nothing when the key names no usable
// access; a failure when that could not be found out (the database did not
// answer), which is never a refused login.
using SecretLookup = std::function<Result<std::optional<std::string>>(std::string_view accessKey)>;

// Given the canonical request of a request whose signature does not match.
using SigDebug = std::function<void(std::string_view canonicalRequest)>;

// How far the header form's date may be from now, either way, and how far
// in the future a presigned URL's.
inline constexpr auto MaxSkew = std::chrono::minutes(15);
// The longest expiry of a presigned URL.
inline constexpr int64_t MaxExpires = 604800;

// Signing keys derived before, shared by the connection threads: a client
// signs every request of a day with the same key, which costs four HMACs to
// derive. An entry is found only by the SHA-256 of the very secret it was
// derived from together with its date, region and service, so a changed
// secret (or another day) never meets an old key; the secret itself is not
// kept. Holds at most `capacity` keys: when full, the keys of other days go
// first, then all.
class SigningKeys {
 public:
  explicit SigningKeys(size_t capacity = 4096) : capacity_(capacity == 0 ? 1 : capacity) {}
  SigningKeys(const SigningKeys&) = delete;
  SigningKeys& operator=(const SigningKeys&) = delete;

  // deriveSigningKey(secret, date, region, service), remembered.
  std::string get(std::string_view secret, std::string_view date, std::string_view region, std::string_view service);

  size_t size() const;

 private:
  struct Entry {
    std::string date;
    std::string key;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> keys_;  // guarded by mu_
};

// Checks r's signature at now. A lookup failure answers InternalError.
// keys, when given, remembers the derived signing keys.
std::expected<SigResult, S3Error> verifySigV4(const http::Request& r, std::chrono::system_clock::time_point now,
                                              const SecretLookup& lookup, const SigDebug& debug = {},
                                              SigningKeys* keys = nullptr);

// The phases, as the published test suite checks them.
std::string canonicalURI(const http::Request& r);
std::string canonicalQuery(std::string_view rawQuery, std::string_view skip);
std::string canonicalHeaders(const http::Request& r, const std::vector<std::string>& names);
// The six lines: method, URI, query, headers (ending in their own line
// feed), the signed-header list as sent, the payload hash.
std::string canonicalRequest(const http::Request& r, std::string_view signedHeaders, std::string_view payloadHash,
                             std::string_view skipQuery);
std::string stringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonical);
std::string uriEncode(std::string_view s, bool encodeSlash);

// Bytes as lower-case hexadecimal, as signatures, ETags and upload ids are written.
std::string lowerHex(const unsigned char* p, size_t n);
inline std::string lowerHex(std::string_view raw) {
  return lowerHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}
std::string hexSHA256(std::string_view data);
std::string hmacSHA256(std::string_view key, std::string_view data);
std::string deriveSigningKey(std::string_view secret, std::string_view date, std::string_view region,
                             std::string_view service);
// Lower-case hex of HMAC-SHA256(key, stringToSign).
std::string signatureOf(std::string_view signingKey, std::string_view stringToSign);

// The three values of an Authorization header's rest (after the algorithm
// and its blank): pieces split at ",", trimmed, cut at "="; a name given
// twice keeps its last value, other names are ignored.
struct AuthFields {
  std::string credential;
  std::string signedHeaders;
  std::string signature;
};
AuthFields parseAuthorization(std::string_view rest);

// YYYYMMDDTHHMMSSZ as a UTC instant.
std::optional<std::chrono::system_clock::time_point> parseAmzDate(std::string_view s);

}  // namespace pelmora::gateway::s3
