#include "internal/gateway/s3/chunked.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/secret/secret.h"
#include "internal/gateway/s3/payload.h"
#include "internal/gateway/s3/sigv4.h"

namespace pelmora::gateway::s3 {

namespace {

constexpr size_t BufferSize = 64 * 1024;
constexpr std::string_view SignaturePrefix = "chunk-signature=";

Error formatError(std::string_view text) { return Error(std::string(text)).mark(ErrChunkFormat); }
Error earlyEnd() { return Error(ErrIncompleteBody); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size of a chunk header; nothing for anything but hex digits or a
// value past the largest chunk (checked as it grows, so no overflow).
std::optional<size_t> parseSize(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    const int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + size_t(d);
    if (v > MaxChunkSize) return std::nullopt;
  }
  return v;
}

class Reader {
 public:
  Reader(fsaccess::Reader source, std::optional<ChunkChain> chain)
      : source_(std::move(source)), chain_(std::move(chain)), buf_(BufferSize) {
    if (chain_) {
      prevSig_ = chain_->seed;
      sha_ = EVP_MD_CTX_new();
    }
  }
  ~Reader() { EVP_MD_CTX_free(sha_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<size_t> read(char* dst, size_t n) {
    if (failed_) return fail(*failed_);
    size_t total = 0;
    // Small chunks fill one read together while the stream has more of
    // them here already: the writer gets whole buffers, not one chunk each.
    while (total < n) {
      if (total > 0 && pos_ == len_) break;
      while (left_ == 0) {
        if (done_) return total;
        if (auto s = next(); !s) return stop(s.error(), total);
      }
      auto got = data(dst + total, std::min(n - total, left_));
      if (!got) return stop(got.error(), total);
      if (sha_) EVP_DigestUpdate(sha_, dst + total, *got);
      left_ -= *got;
      // The chunk's last byte: its signature is checked before the bytes
      // are handed on, so a bad chunk fails this very read, or the next one
      // when verified chunks came before it in this one.
      if (left_ == 0) {
        if (auto s = endOfChunk(); !s) return stop(s.error(), total);
      }
      total += *got;
    }
    return total;
  }

 private:
  // The failure, now or (after `handed` verified bytes) at the next read.
  Result<size_t> stop(Error e, size_t handed) {
    failed_ = e;
    if (handed > 0) return handed;
    return fail(std::move(e));
  }

  // Whatever is buffered, else a fresh read of source; 0 at its end.
  Result<size_t> fill() {
    if (pos_ < len_) return len_ - pos_;
    pos_ = len_ = 0;
    auto got = source_(buf_.data(), buf_.size());
    if (!got) return got;
    len_ = *got;
    return len_;
  }

  // Up to n bytes of chunk data. A large read with nothing buffered goes
  // straight from source into dst (one copy fewer for big chunks).
  Result<size_t> data(char* dst, size_t n) {
    if (pos_ == len_ && n >= buf_.size()) {
      auto got = source_(dst, n);
      if (!got) return got;
      if (*got == 0) return fail(earlyEnd());
      return got;
    }
    auto have = fill();
    if (!have) return have;
    if (*have == 0) return fail(earlyEnd());
    const size_t k = std::min(n, *have);
    std::memcpy(dst, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  // One line without its CR LF.
  Result<std::string> readLine() {
    std::string line;
    while (true) {
      auto have = fill();
      if (!have) return fail(have.error());
      if (*have == 0) return fail(earlyEnd());
      const char* start = buf_.data() + pos_;
      const void* lf = std::memchr(start, '\n', *have);
      const size_t take = lf ? size_t(static_cast<const char*>(lf) - start) + 1 : *have;
      if (line.size() + take > MaxChunkLine) return fail(formatError("malformed chunk header"));
      line.append(start, take);
      pos_ += take;
      if (lf) break;
    }
    if (line.size() < 2 || line[line.size() - 2] != '\r') return fail(formatError("malformed chunk header"));
    line.resize(line.size() - 2);
    return line;
  }

  Status next() {
    auto line = readLine();
    if (!line) return fail(line.error());
    const std::string_view l = *line;
    const size_t semi = l.find(';');
    const std::string_view sizeText = l.substr(0, semi);
    const std::string_view ext = semi == std::string_view::npos ? std::string_view() : l.substr(semi + 1);
    auto size = parseSize(sizeText);
    if (!size) return fail(formatError("invalid chunk size"));
    sig_ = ext.starts_with(SignaturePrefix) ? std::string(ext.substr(SignaturePrefix.size())) : std::string();
    if (sha_) EVP_DigestInit_ex(sha_, secret::SHA256Digest(), nullptr);
    if (*size > 0) {
      left_ = *size;
      return ok();
    }
    // The final chunk: checked like the others, then the trailer.
    if (auto s = check(); !s) return s;
    return trailer();
  }

  Status endOfChunk() {
    if (auto s = check(); !s) return s;
    char crlf[2];
    for (char& c : crlf) {
      auto have = fill();
      if (!have) return fail(have.error());
      if (*have == 0) return fail(earlyEnd());
      c = buf_[pos_++];
    }
    if (crlf[0] != '\r' || crlf[1] != '\n') return fail(formatError("chunk is not terminated"));
    return ok();
  }

  Status check() {
    if (!chain_) return ok();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_DigestFinal_ex(sha_, md, &mdLen);
    const std::string want = chunkSignature(*chain_, prevSig_, lowerHex(md, mdLen));
    if (sig_.size() != want.size() || CRYPTO_memcmp(sig_.data(), want.data(), want.size()) != 0)
      return fail(Error(ErrChunkSignature));
    prevSig_ = want;
    return ok();
  }

  // Lines up to an empty one; a body that ends first has said all it had.
  Status trailer() {
    while (true) {
      auto line = readLine();
      if (!line) {
        if (line.error().is(ErrIncompleteBody)) break;
        return fail(line.error());
      }
      if (line->empty()) break;
    }
    done_ = true;
    return ok();
  }

  fsaccess::Reader source_;
  std::optional<ChunkChain> chain_;
  EVP_MD_CTX* sha_ = nullptr;
  std::string prevSig_;
  std::string sig_;  // of the chunk being read
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  size_t left_ = 0;  // data bytes of the current chunk still to come
  bool done_ = false;
  std::optional<Error> failed_;
};

}  // namespace

std::string chunkSignature(const ChunkChain& chain, std::string_view prevSig, std::string_view dataSHA256Hex) {
  std::string sts = "AWS4-HMAC-SHA256-PAYLOAD\n";
  sts += chain.amzDate;
  sts += '\n';
  sts += chain.scope;
  sts += '\n';
  sts += prevSig;
  sts += '\n';
  sts += EmptySHA256;
  sts += '\n';
  sts += dataSHA256Hex;
  return signatureOf(chain.signingKey, sts);
}

fsaccess::Reader chunkedReader(fsaccess::Reader source, std::optional<ChunkChain> chain) {
  auto r = std::make_shared<Reader>(std::move(source), std::move(chain));
  return [r](char* buf, size_t n) { return r->read(buf, n); };
}

}  // namespace pelmora::gateway::s3
