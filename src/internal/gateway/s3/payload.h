// A request body as the signature announced it (x-amz-content-sha256):
// unsigned, hashed as a whole and checked once it has been read, or the
// aws-chunked stream (chunked.h) with each chunk signed, or unsigned with a
// trailer.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "internal/fsaccess/space.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/s3/errors.h"
#include "internal/gateway/s3/sigv4.h"

namespace pelmora::gateway::s3 {

// The body ended before the client said it would (a cut connection, a short
// Content-Length): IncompleteBody.
inline constexpr Sentinel ErrIncompleteBody{"the request body ended early"};

struct Payload {
  // The plain content; a failed read of the connection carries
  // ErrIncompleteBody.
  fsaccess::Reader reader;
  // Run once the reader has reported the end: nothing, or the refusal
  // (BadDigest for a whole-body SHA-256 that differs).
  std::function<std::optional<S3Error>()> check;
  // The SHA-256 the whole body must have (lower-case hex), when it was left
  // to the caller to compute (see bodyPayload); empty otherwise.
  std::string sha256{};
};

// InvalidArgument for a payload hash of no known form, before any byte is
// read.
std::expected<Payload, S3Error> payload(http::Request& r, const SigResult& sig);

// The same, except that a whole-body SHA-256 is neither computed nor
// checked: its sum is in .sha256 for the caller, who computes it beside
// its own digests and refuses a difference with BadDigest.
std::expected<Payload, S3Error> bodyPayload(http::Request& r, const SigResult& sig);

// The request body as a Reader: read errors carry ErrIncompleteBody.
fsaccess::Reader bodyReader(http::Request& r);

// The answer to a failure of a payload's reader: SignatureDoesNotMatch for
// a bad chunk signature, IncompleteBody for an early end, InternalError for
// broken chunk framing; nothing when the failure is not the body's (a write
// of the file it went to, say).
std::optional<S3Error> bodyFailure(const Error& e);

}  // namespace pelmora::gateway::s3
