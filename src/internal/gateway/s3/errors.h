// The S3 error table: every refusal of the S3 API is one of these values,
// answered as the S3 XML error document by writeS3Error.
//
// Handlers return a value of the table (or nothing for success); one
// function writes it to the wire. Two values share the code "AccessDenied"
// and two "InvalidArgument": clients tell them apart only by the message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/gateway/http/message.h"

namespace pelmora::gateway::s3 {

enum class S3Error {
  AccessDenied,
  QuotaExceeded,
  VaultLocked,
  ReadOnly,
  SignatureDoesNotMatch,
  InvalidAccessKeyID,
  RequestTimeTooSkewed,
  ExpiredToken,
  AuthorizationHeaderMalformed,
  AuthorizationQueryParams,
  MissingSecurityHeader,
  NoSuchBucket,
  NoSuchKey,
  NoSuchUpload,
  BucketNotEmpty,
  BucketAlreadyOwned,
  InvalidBucketName,
  InvalidKey,
  KeyTooLong,
  InvalidArgument,
  InvalidPart,
  MalformedXML,
  BadDigest,
  IncompleteBody,
  MethodNotAllowed,
  NotImplemented,
  Internal,
  // Made where they arise: a write that collides with what is there (a
  // file where a folder must be, a folder where the file goes), a part
  // number out of range, parts listed out of order.
  OperationAborted,
  InvalidPartNumber,
  InvalidPartOrder,
  // A read whose If-Match or If-Unmodified-Since fails, and a Range that no
  // byte of the object satisfies: clients read these by their codes.
  PreconditionFailed,
  InvalidRange,
  // The account holds its share of the listener's threads (503, with
  // Retry-After): clients back off and retry it.
  SlowDown,
};

struct ErrorInfo {
  int status;
  std::string_view code;
  std::string_view message;
};

ErrorInfo info(S3Error e);

// "Code: Message".
std::string errorText(S3Error e);

// Content-Type application/xml and the status; the document unless the
// request is a HEAD. Resource is the request's decoded URL path. Headers set
// before (Server, x-amz-request-id) stay.
void writeS3Error(http::ResponseWriter& w, const http::Request& r, S3Error e);

// The error document's bytes for a resource.
std::string errorDocument(S3Error e, std::string_view resource);

// An S3 error carried through a layer that only knows Error (a body reader
// under Space::Write): the failure is marked with this and the value kept
// beside it.
inline constexpr Sentinel ErrCarriesS3{"s3 error"};

// What the failed file operation was, for the failures whose answer depends
// on it: a missing folder on the way (ENOTDIR) is a missing key to a read or
// a delete, but a write colliding with the folder tree.
enum class FsOp { Read, Write };

// A file-system failure as the client sees it. Read-only, no space or
// quota, missing, permission, a path leading out of the access
// (AccessDenied), a collision (OperationAborted); anything else is
// InternalError after the line "s3: <failure>" on standard error.
S3Error fsError(const Error& e, FsOp op);

}  // namespace pelmora::gateway::s3
