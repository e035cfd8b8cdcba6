/*
 * Turns failures into S3 error answers. A failed file operation is first mapped to an S3Error by
 * its marker or errno, together with whether it was a read; one table then gives the HTTP status,
 * code and message for that value. The one-line text, the XML document and the response are all
 * built from this table, so they cannot disagree. A response that has already begun is left as it
 * is.
 */
#include "internal/gateway/s3/errors.h"

#include <cerrno>

#include "internal/fsaccess/errors.h"
#include "internal/gateway/xml/xml.h"

namespace pelmora::gateway::s3 {

// The switch has no default, so a compiler can warn when a new S3Error has no case here. Several
// values share a code on purpose and differ in their message.
ErrorInfo info(S3Error e) {
  switch (e) {
    case S3Error::AccessDenied: return {403, "AccessDenied", "Access Denied."};
    case S3Error::QuotaExceeded: return {403, "QuotaExceeded", "The disk quota of this account is exhausted."};
    case S3Error::VaultLocked: return {403, "VaultLocked", "The encrypted storage of this account is locked."};
    // Clients see the same code as for AccessDenied; only the message tells that the access itself
    // forbids writing.
    case S3Error::ReadOnly: return {403, "AccessDenied", "This access is read-only."};
    case S3Error::SignatureDoesNotMatch:
      return {403, "SignatureDoesNotMatch",
              "The request signature we calculated does not match the signature you provided."};
    case S3Error::InvalidAccessKeyID:
      return {403, "InvalidAccessKeyId", "The access key ID you provided does not exist."};
    case S3Error::RequestTimeTooSkewed:
      return {403, "RequestTimeTooSkewed", "The difference between the request time and the server's time is too large."};
    case S3Error::ExpiredToken: return {403, "ExpiredToken", "The provided token has expired."};
    case S3Error::AuthorizationHeaderMalformed:
      return {400, "AuthorizationHeaderMalformed", "The authorization header is malformed."};
    case S3Error::AuthorizationQueryParams:
      return {400, "AuthorizationQueryParametersError", "The query-string authentication parameters are invalid."};
    case S3Error::MissingSecurityHeader:
      return {400, "MissingSecurityHeader", "Your request was missing a required header (x-amz-content-sha256)."};
    case S3Error::NoSuchBucket: return {404, "NoSuchBucket", "The specified bucket does not exist."};
    case S3Error::NoSuchKey: return {404, "NoSuchKey", "The specified key does not exist."};
    case S3Error::NoSuchUpload: return {404, "NoSuchUpload", "The specified multipart upload does not exist."};
    case S3Error::BucketNotEmpty: return {409, "BucketNotEmpty", "The bucket you tried to delete is not empty."};
    case S3Error::BucketAlreadyOwned:
      return {409, "BucketAlreadyOwnedByYou",
              "Your previous request to create the named bucket succeeded and you already own it."};
    case S3Error::InvalidBucketName: return {400, "InvalidBucketName", "The specified bucket is not valid."};
    // A bad key, a bad part number and any other bad argument share the code InvalidArgument, so a
    // client can tell them apart only by the message.
    case S3Error::InvalidKey: return {400, "InvalidArgument", "The object key is not valid."};
    case S3Error::KeyTooLong: return {400, "KeyTooLongError", "Your key is too long."};
    case S3Error::InvalidArgument: return {400, "InvalidArgument", "Invalid argument."};
    case S3Error::InvalidPart: return {400, "InvalidPart", "One or more of the specified parts could not be found."};
    case S3Error::MalformedXML: return {400, "MalformedXML", "The XML you provided was not well-formed."};
    case S3Error::BadDigest:
      return {400, "BadDigest", "The Content-MD5 or checksum you specified did not match what we received."};
    case S3Error::IncompleteBody:
      return {400, "IncompleteBody",
              "You did not provide the number of bytes specified by the Content-Length HTTP header."};
    case S3Error::MethodNotAllowed:
      return {405, "MethodNotAllowed", "The specified method is not allowed against this resource."};
    case S3Error::NotImplemented:
      return {501, "NotImplemented", "A header or query you provided implies functionality that is not implemented."};
    case S3Error::Internal: return {500, "InternalError", "We encountered an internal error. Please try again."};
    case S3Error::OperationAborted: return {409, "OperationAborted", "A conflicting operation is in progress."};
    case S3Error::InvalidPartNumber:
      return {400, "InvalidArgument", "Part number must be an integer between 1 and 10000."};
    case S3Error::InvalidPartOrder: return {400, "InvalidPartOrder", "The list of parts was not in ascending order."};
    case S3Error::PreconditionFailed:
      return {412, "PreconditionFailed", "At least one of the preconditions you specified did not hold."};
    case S3Error::InvalidRange: return {416, "InvalidRange", "The requested range is not satisfiable."};
    case S3Error::SlowDown: return {503, "SlowDown", "Please reduce your request rate."};
  }
  // Reached only by a value that matches no case, such as a number cast to S3Error; it gets the
  // same answer as Internal.
  return {500, "InternalError", "We encountered an internal error. Please try again."};
}

// Joins code and message on one line, for example "NoSuchKey: The specified key does not exist."
std::string errorText(S3Error e) {
  ErrorInfo i = info(e);
  return std::string(i.code) + ": " + std::string(i.message);
}

// Builds the XML body by hand, so each inserted text is escaped. This matters most for resource,
// which writeS3Error takes from the request path: a key may contain & or <, which would break the
// document.
std::string errorDocument(S3Error e, std::string_view resource) {
  ErrorInfo i = info(e);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>";
  out += xml::escapeXML(i.code);
  out += "</Code><Message>";
  out += xml::escapeXML(i.message);
  out += "</Message><Resource>";
  out += xml::escapeXML(resource);
  out += "</Resource></Error>";
  return out;
}

void writeS3Error(http::ResponseWriter& w, const http::Request& r, S3Error e) {
  // Once a status has been sent it cannot be replaced, and an XML document added now would end up
  // inside the content already begun.
  if (w.status() != 0) return;
  // A handler may have set the ETag of the object before it failed; left in place, it would
  // describe the error document.
  w.header().del("ETag");
  w.header().set("Content-Type", "application/xml");
  // The headers must be complete before this call, as it sends them with the status.
  w.writeHeader(info(e).status);
  // An answer to HEAD has no body in HTTP, so the client learns only the status.
  if (r.method == "HEAD") return;
  w.writeString(errorDocument(e, r.path));
}

// Maps a failed file operation to the error the client sees. The first match wins, so the order of
// the checks matters; op changes the result only for ENOTDIR and EISDIR.
S3Error fsError(const Error& e, FsOp op) {
  // Tested before errno, so a write refused by a read-only access gets its own message even if the
  // error also carries an errno.
  if (e.is(fsaccess::ErrReadOnly)) return S3Error::ReadOnly;
  const int no = fsaccess::errnoOf(e);
  // A full disk is reported like an exhausted quota, so the client gets a 403 and not a 500.
  if (no == EDQUOT || no == ENOSPC) return S3Error::QuotaExceeded;
  if (no == ENOENT) return S3Error::NoSuchKey;
  // A file where the path needs a folder: nothing is there to read or
  // delete, but a write cannot be done without removing what is in its way.
  if (no == ENOTDIR) return op == FsOp::Read ? S3Error::NoSuchKey : S3Error::OperationAborted;
  // Comes after the errno checks above, so an error with this mark and ENOENT gives NoSuchKey.
  if (e.is(fsaccess::ErrEscapes)) return S3Error::AccessDenied;
  if (no == EACCES || no == EPERM) return S3Error::AccessDenied;
  // Reading a key that names a folder finds no object, so EISDIR gives 404 there. Otherwise
  // something in the way blocks the operation: writing to a key where a folder exists gives 409.
  if (no == EEXIST || no == EISDIR || no == ENOTEMPTY)
    return op == FsOp::Read && no == EISDIR ? S3Error::NoSuchKey : S3Error::OperationAborted;
  // Only failures without a mapping are logged. The client gets the general message, so this line
  // is where the cause can be found.
  http::logLine("s3: " + e.message());
  return S3Error::Internal;
}

}  // namespace pelmora::gateway::s3
