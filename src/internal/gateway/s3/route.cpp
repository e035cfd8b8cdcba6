/*
 * Turns a request into one operation, or into the error that refuses it, from its method, the
 * names in its query, a few headers and the bucket and key the caller has already split off the
 * path. Control runs from the outside in: bucket name, then key, then one of two tables, for
 * buckets when the key is empty and for objects otherwise. Within a table the first match wins, so
 * a refusal must stand ahead of the operation it protects. Nothing is kept between calls.
 */
#include "internal/gateway/s3/route.h"

#include <cctype>
#include <initializer_list>

#include "internal/fsaccess/reserved.h"

namespace pelmora::gateway::s3 {

namespace {

// Plain ASCII ranges rather than std::isalnum, so the answer does not depend on the locale and the
// bytes of a UTF-8 letter are refused.
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool anyOf(const http::Query& q, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (q.has(n)) return true;
  return false;
}

// The parameters of a listing (both versions), of a presigned URL, and the
// operation name some SDKs add: a bucket GET with any other is a
// sub-resource no route serves, never a listing.
bool listingParam(std::string_view name) {
  // The length test leaves a bare "X-Amz-" unmatched, and just these two spellings of the prefix
  // pass.
  if (name.size() > 6 && (name.substr(0, 6) == "X-Amz-" || name.substr(0, 6) == "x-amz-")) return true;
  for (std::string_view n : {"list-type", "prefix", "delimiter", "marker", "max-keys", "continuation-token",
                             "start-after", "encoding-type", "fetch-owner", "x-id"})
    if (name == n) return true;
  return false;
}

// Object lock is not kept: a client told nothing would believe its objects
// protected from deletion.
bool asksForObjectLock(const http::Request& r) {
  for (std::string_view h : {"x-amz-object-lock-mode", "x-amz-object-lock-retain-until-date",
                             "x-amz-object-lock-legal-hold"})
    if (r.headers.has(h)) return true;
  return false;
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // std::tolower is undefined for a negative char, hence the casts; the equal lengths checked
  // above keep b[i] in range.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::variant<Op, S3Error> routeBucket(const http::Request& r, const http::Query& q) {
  const std::string& m = r.method;
  const bool anyParam = !q.pairs().empty();
  if (m == "GET") {
    if (q.has("location")) return Op::Location;
    for (const http::QueryPair& p : q.pairs())
      if (p.decoded && !p.name.empty() && !listingParam(p.name)) return S3Error::NotImplemented;
    return Op::ListObjects;
  }
  if (m == "PUT") {
    if (anyParam || equalsFold(r.header("x-amz-bucket-object-lock-enabled"), "true")) return S3Error::NotImplemented;
    return Op::CreateBucket;
  }
  if (m == "HEAD") return Op::HeadBucket;
  if (m == "POST") return q.has("delete") ? std::variant<Op, S3Error>(Op::DeleteObjects) : S3Error::MethodNotAllowed;
  // Without this refusal a DELETE meant for a sub-resource, such as "?policy", would be routed as
  // the removal of the bucket itself. The variant is spelled out because Op and S3Error give ?: no
  // common type.
  if (m == "DELETE") return anyParam ? std::variant<Op, S3Error>(S3Error::NotImplemented) : Op::DeleteBucket;
  return S3Error::MethodNotAllowed;
}

// A key of the customer's own to encrypt with is not honoured: the object
// would be kept in clear while the client believes it unreadable without
// that key.
bool customerKeyed(const http::Request& r) {
  for (std::string_view h : {"x-amz-server-side-encryption-customer-algorithm",
                             "x-amz-server-side-encryption-customer-key",
                             "x-amz-server-side-encryption-customer-key-MD5"})
    if (r.headers.has(h)) return true;
  return false;
}

std::variant<Op, S3Error> routeObject(const http::Request& r, const http::Query& q) {
  const std::string& m = r.method;
  // Stands ahead of the method branches so that one test covers a plain write, a copy, a part and
  // the start of a multipart upload.
  if ((m == "PUT" || (m == "POST" && q.has("uploads"))) && (customerKeyed(r) || asksForObjectLock(r)))
    return S3Error::NotImplemented;
  if (m == "GET" || m == "HEAD") {
    if (q.has("uploadId")) return Op::ListParts;
    if (anyOf(q, {"acl", "tagging", "retention", "legal-hold", "attributes"})) return S3Error::NotImplemented;
    return Op::GetObject;
  }
  if (m == "PUT") {
    if (q.has("partNumber") && q.has("uploadId")) {
      // A part copied from an object is not served: taken as a part with
      // the empty body, it made an empty copy reported as success.
      if (!r.header("x-amz-copy-source").empty()) return S3Error::NotImplemented;
      return Op::UploadPart;
    }
    // Falling through would route a tagging request to PutObject, its tagging document taken for
    // the object's bytes.
    if (anyOf(q, {"acl", "tagging", "retention", "legal-hold"})) return S3Error::NotImplemented;
    if (!r.header("x-amz-copy-source").empty()) return Op::CopyObject;
    return Op::PutObject;
  }
  if (m == "POST") {
    if (q.has("uploads")) return Op::CreateUpload;
    if (q.has("uploadId")) return Op::CompleteUpload;
    return S3Error::NotImplemented;
  }
  if (m == "DELETE") return q.has("uploadId") ? Op::AbortUpload : Op::DeleteObject;
  return S3Error::MethodNotAllowed;
}

}  // namespace

bool bucketLenient(std::string_view n) {
  // The empty test must precede front(). An alphanumeric first character also rules out ".", ".."
  // and names such as ".pelmora-uploads".
  if (n.empty() || n.size() > 63 || !alnum(n.front())) return false;
  for (char c : n)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool bucketStrict(std::string_view n) {
  if (n.size() < 3 || n.size() > 63 || !lowerAlnum(n.front()) || !lowerAlnum(n.back())) return false;
  for (char c : n)
    if (!lowerAlnum(c) && c != '.' && c != '-') return false;
  return true;
}

std::optional<S3Error> validKey(std::string_view key) {
  // Measured with the trailing slash still on: 1024 bytes plus "/" is already too long.
  if (key.size() > 1024) return S3Error::KeyTooLong;
  if (key.ends_with('/')) key.remove_suffix(1);
  // Tested after the slash is dropped, so the key "/" is caught here as empty.
  if (key.empty() || key.find('\0') != std::string_view::npos) return S3Error::InvalidKey;
  if (fsaccess::reservedPath(key)) return S3Error::InvalidKey;
  while (true) {
    const size_t slash = key.find('/');
    const std::string_view seg = key.substr(0, slash);
    if (seg.empty() || seg == "." || seg == ".." || seg.size() >= 256) return S3Error::InvalidKey;
    // Must come before remove_prefix: npos + 1 wraps to 0, so the last segment would be examined
    // forever.
    if (slash == std::string_view::npos) break;
    key.remove_prefix(slash + 1);
  }
  return std::nullopt;
}

std::variant<Op, S3Error> route(const http::Request& r, std::string_view bucket, std::string_view key,
                                const http::Query& q) {
  if (bucket.empty()) return r.method == "GET" ? std::variant<Op, S3Error>(Op::ListBuckets) : S3Error::MethodNotAllowed;
  if (!bucketLenient(bucket)) return S3Error::InvalidBucketName;
  // "/bk/" arrives with an empty key as well, and so is a bucket request just like "/bk".
  if (key.empty()) return routeBucket(r, q);
  if (auto bad = validKey(key)) return *bad;
  return routeObject(r, q);
}

}  // namespace pelmora::gateway::s3
