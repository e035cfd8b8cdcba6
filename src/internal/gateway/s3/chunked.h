// The aws-chunked body of a streaming S3 upload: the content cut into
// chunks, each announced by a line with its size in hexadecimal (and, in a
// signed stream, ";chunk-signature=<64 hex>"), then its bytes and CR LF; a
// chunk of size 0 ends the content, followed by trailer lines (checksums, a
// trailer signature) and an empty line.
//
// Each chunk's signature is an HMAC under the request's signing key of a
// string that names the previous chunk's signature, the first one naming
// the request's own: the chain ties every chunk to its place in this one
// request, so a chunk can be neither changed, moved nor replayed.
//
// The data streams: a chunk's bytes are handed on as they arrive, hashed on
// the way, and the chunk's signature is checked when its last byte is read,
// before that read returns. A bad chunk therefore fails a read before the
// reader ever reports the end, so a writer that renames only at the end
// never puts unverified bytes under a final name, and at most one buffer of
// a chunk is held at a time however large the chunk. Small chunks the
// stream has already delivered go out together in one read; a bad one
// among them fails the next read, after the verified ones before it.
//
// Trailer lines are read and not checked.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/error.h"
#include "internal/fsaccess/space.h"

namespace pelmora::gateway::s3 {

// A chunk's signature differs from the one the chain gives (a changed byte,
// a replayed or missing signature): SignatureDoesNotMatch.
inline constexpr Sentinel ErrChunkSignature{"a chunk signature does not match"};
// The framing is broken: "malformed chunk header" (a line over the limit or
// without CR LF), "invalid chunk size", "chunk is not terminated".
inline constexpr Sentinel ErrChunkFormat{"malformed aws-chunked body"};

// The largest chunk and the longest header line (its CR LF included).
inline constexpr size_t MaxChunkSize = 16 * 1024 * 1024;
inline constexpr size_t MaxChunkLine = 4096;

// What the chain of a signed stream starts from: the verified request's
// signing key, its signature (the seed), its time and credential scope.
struct ChunkChain {
  std::string signingKey;
  std::string seed;
  std::string amzDate;
  std::string scope;
};

// A reader of the plain content of the aws-chunked stream that source
// gives (source reports its end by 0 bytes; an early end or a failure of
// source carries ErrIncompleteBody). With a chain every chunk is checked;
// without one (STREAMING-UNSIGNED-PAYLOAD-TRAILER) no signature is read.
// After the first failure every read gives that failure again.
fsaccess::Reader chunkedReader(fsaccess::Reader source, std::optional<ChunkChain> chain);

// The signature of one chunk whose data has this SHA-256 (lower-case hex)
// following prevSig.
std::string chunkSignature(const ChunkChain& chain, std::string_view prevSig, std::string_view dataSHA256Hex);

}  // namespace pelmora::gateway::s3
