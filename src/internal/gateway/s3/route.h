// Which operation an S3 request asks for: path-style addressing (the first
// path segment is the bucket, the rest the key), the method and the query
// parameters present (a parameter counts even with an empty value, as in
// "?uploads"). Pure functions of the request's words, so the tables are
// tested without a folder or a connection.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "internal/gateway/http/message.h"
#include "internal/gateway/http/query.h"
#include "internal/gateway/s3/errors.h"

namespace pelmora::gateway::s3 {

enum class Op {
  ListBuckets,
  Location,
  ListObjects,
  CreateBucket,
  HeadBucket,
  DeleteObjects,
  DeleteBucket,
  ListParts,
  GetObject,
  UploadPart,
  CopyObject,
  PutObject,
  CreateUpload,
  CompleteUpload,
  AbortUpload,
  DeleteObject,
};

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$: what a request may name as a bucket.
bool bucketLenient(std::string_view name);
// ^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$: what a new bucket may be called.
bool bucketStrict(std::string_view name);

// KeyTooLong past 1024 bytes; InvalidKey for an empty key, a NUL, an empty,
// "." or ".." segment, a segment of 256 bytes or more, or a reserved name.
// One trailing "/" (a folder) is allowed.
std::optional<S3Error> validKey(std::string_view key);

// The operation, or the refusal of the routing itself.
std::variant<Op, S3Error> route(const http::Request& r, std::string_view bucket, std::string_view key,
                                const http::Query& q);

}  // namespace pelmora::gateway::s3
