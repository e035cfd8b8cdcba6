// The aws-chunked reader sits on the body of every streaming upload. Any
// bytes must give plain content or one of its failures, never more content
// than came in, and a signed stream whose bytes were changed anywhere must
// fail or read as exactly what was signed: a change can only hit framing or
// trailer lines, never reach the content unnoticed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gateway/s3/chunked.h"
#include "internal/gateway/s3/payload.h"
#include "internal/gateway/s3/sigv4.h"

using namespace pelmora;
using namespace pelmora::gateway;

namespace {

const s3::ChunkChain kChain{.signingKey = s3::deriveSigningKey("s3cr3t", "20240301", "us-east-1", "s3"),
                            .seed = std::string(64, 'a'),
                            .amzDate = "20240301T120000Z",
                            .scope = "20240301/us-east-1/s3/aws4_request"};

// A source that hands out at most piece bytes per read.
fsaccess::Reader source(std::string_view data, size_t piece) {
  auto pos = std::make_shared<size_t>(0);
  return [data, piece, pos](char* buf, size_t n) -> Result<size_t> {
    const size_t k = std::min({n, piece, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

// The content, or nothing when the reader failed with one of its own
// failures (anything else aborts).
std::optional<std::string> readAll(fsaccess::Reader r, size_t readSize) {
  std::string out;
  std::vector<char> buf(readSize);
  while (true) {
    auto n = r(buf.data(), buf.size());
    if (!n) {
      if (!s3::bodyFailure(n.error())) std::abort();
      return std::nullopt;
    }
    if (*n == 0) return out;
    if (*n > buf.size()) std::abort();
    out.append(buf.data(), *n);
  }
}

std::string encode(std::string_view content, size_t chunk) {
  std::string out, prev = kChain.seed;
  while (true) {
    const std::string_view data = content.substr(0, chunk);
    content.remove_prefix(data.size());
    prev = s3::chunkSignature(kChain, prev, s3::hexSHA256(data));
    char head[32];
    std::snprintf(head, sizeof head, "%zx", data.size());
    out += head;
    out += ";chunk-signature=" + prev + "\r\n";
    if (data.empty()) break;
    out += std::string(data) + "\r\n";
  }
  return out + "x-amz-checksum-crc32:AAAAAA==\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int mode = data[0] % 3;
  const size_t piece = 1 + data[1] % 64;
  const size_t readSize = 1 + data[2] * 37;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);

  if (mode < 2) {
    auto got = readAll(s3::chunkedReader(source(rest, piece), mode == 1 ? std::optional(kChain) : std::nullopt),
                       readSize);
    if (got && got->size() > rest.size()) std::abort();
    return 0;
  }
  // A signed stream of rest, one byte of it changed.
  const std::string body = encode(rest, 1 + data[3] % 40);
  if (auto whole = readAll(s3::chunkedReader(source(body, piece), kChain), readSize); !whole || *whole != rest)
    std::abort();
  std::string changed = body;
  const size_t at = (size_t(data[1]) * 131 + data[3] + rest.size()) % changed.size();
  changed[at] = char(changed[at] ^ (1 + data[2] % 255));
  auto got = readAll(s3::chunkedReader(source(changed, piece), kChain), readSize);
  if (got && *got != rest) std::abort();
  return 0;
}
