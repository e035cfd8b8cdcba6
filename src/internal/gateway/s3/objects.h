// The bucket and object operations of the S3 API on an authenticated
// request whose access folder is open as a Space, under the account's
// file-system identity.
//
// A bucket is a first-level folder of the access folder; an object is a
// regular file below it, its key the path below the bucket; a key ending in
// "/" names a folder. Each operation writes its own answer and returns
// nothing, or returns the S3 error the caller writes.
//
// ETags: the attribute user.pelmora.etag remembers the MD5 of what the
// gateway wrote, with the size and modification time it was written with.
// It is set on the temporary file's descriptor before the rename, so the sum
// always arrives with its own content; a file changed by anything else no
// longer matches its size and time and gets the MD5 of those instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/fsaccess/space.h"
#include "internal/gateway/authenticator.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/http/query.h"
#include "internal/gateway/s3/errors.h"
#include "internal/gateway/s3/hasher.h"
#include "internal/gateway/s3/sigv4.h"

namespace pelmora::gateway::s3 {

inline constexpr std::string_view ETagAttr = "user.pelmora.etag";
// The MD5 of nothing: the ETag of a folder marker.
inline constexpr std::string_view EmptyMD5 = "d41d8cd98f00b204e9800998ecf8427e";
inline constexpr std::string_view S3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// One authenticated request.
struct S3Request {
  http::ResponseWriter& w;
  http::Request& r;
  const fsaccess::Space& space;
  const Session& sess;
  const SigResult& sig;
  std::string bucket;  // the first segment of the decoded path (may be empty)
  std::string key;     // the rest after the bucket's "/" (may be empty, may end in "/")
  http::Query q;
  // Where an upload's digests are computed; none: on this thread.
  HashPool* hashing = nullptr;
};

using Outcome = std::optional<S3Error>;

Outcome listBuckets(S3Request& q);
Outcome createBucket(S3Request& q);
Outcome headBucket(S3Request& q);
Outcome location(S3Request& q);
Outcome deleteBucket(S3Request& q);
Outcome getObject(S3Request& q);
Outcome putObject(S3Request& q);
Outcome copyObject(S3Request& q);
Outcome deleteObject(S3Request& q);

// NoSuchBucket unless the bucket is a folder.
Outcome bucketExists(const fsaccess::Space& sp, const std::string& bucket);

// <bucket>/<key> less one trailing "/".
std::string objectPath(std::string_view bucket, std::string_view key);

// The ETag (no quotes) of a file of this size and modification time whose
// attribute holds attr ("" when it has none).
std::string etagFrom(std::string_view attr, int64_t size, int64_t mtimeNanos);
// The attribute's text for a sum written with this size and time.
std::string etagAttrText(std::string_view sum, int64_t size, int64_t mtimeNanos);
// Stores the sum on an open file (its size and time from fstat); failures
// (no user attributes on this file system) are ignored.
void storeETag(int fd, std::string_view sum);

// Writes the request body to the object path through the payload's checks
// and Content-MD5; gives the MD5 in lower-case hex.
// parentReady: the caller saw path's parent folder in place, so it is not
// made again.
std::expected<std::string, S3Error> writeBody(S3Request& q, const std::string& path, bool parentReady = false);

// Removes one key (shared with the multi-object deletion): missing is
// success, a folder named without the "/" stays, a folder that is not empty
// stays; empty parents up to the bucket go with it.
Outcome removeKey(const fsaccess::Space& sp, const std::string& bucket, const std::string& key);

// Content-Type application/xml, the status, the declaration line, doc.
void writeXML(http::ResponseWriter& w, int status, std::string_view doc);

// YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string xmlTime(int64_t unixNanos);

}  // namespace pelmora::gateway::s3
