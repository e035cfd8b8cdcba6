// A response writer that takes an answer as a client reading slowly would:
// each piece is hashed and dropped after a pause, and the live heap is
// sampled at every write, so what a handler holds while its client reads
// shows, and the whole answer can still be compared with the one expected.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/gateway/http/message.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's run time has it; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace pelmora::support {

// The bytes the heap holds now. Under the address sanitizer its own count,
// since freed blocks wait in its quarantine and the resident size says
// nothing of what the code keeps.
inline uint64_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

inline std::string hexOf(const unsigned char* b, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

// The SHA-256 of bytes, in hexadecimal.
inline std::string sha256Hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  return hexOf(out, n);
}

class SlowReader : public gateway::http::ResponseWriter {
 public:
  // The pause after every piece taken; the answer's bytes are kept only
  // up to keep (its head, to show in a failure).
  explicit SlowReader(std::chrono::microseconds pause = std::chrono::microseconds(200), size_t keep = 4096)
      : pause_(pause), keep_(keep), md_(EVP_MD_CTX_new(), EVP_MD_CTX_free), base_(liveHeapBytes()) {
    EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
  }

  int code = 0;
  gateway::http::Headers sent;
  uint64_t bytes = 0;
  uint64_t writes = 0;
  std::string head;  // the first keep bytes
  std::string tail;  // the last keep bytes

  gateway::http::Headers& header() override { return hdr_; }
  void writeHeader(int status) override {
    if (code != 0) return;
    code = status;
    sent = hdr_;
  }
  gateway::http::IoResult write(std::span<const char> data) override {
    if (code == 0) writeHeader(200);
    sample();
    EVP_DigestUpdate(md_.get(), data.data(), data.size());
    bytes += data.size();
    ++writes;
    if (head.size() < keep_) head.append(data.data(), std::min(data.size(), keep_ - head.size()));
    tail.append(data.data(), data.size());
    if (tail.size() > keep_) tail.erase(0, tail.size() - keep_);
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    return {data.size(), {}};
  }
  std::error_code flush() override {
    if (code == 0) writeHeader(200);
    return {};
  }
  void setReadDeadline(std::chrono::steady_clock::time_point) override {}
  int status() const override { return code; }
  void abort() override {}

  // The SHA-256 of every byte taken, in hexadecimal (once, at the end).
  std::string sha256() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_.get(), out, &n);
    return hexOf(out, n);
  }
  // The most the heap held above what it held when the writer was made, at
  // any write.
  uint64_t peakHeld() const { return peak_ > base_ ? peak_ - base_ : 0; }

 private:
  void sample() { peak_ = std::max(peak_, liveHeapBytes()); }

  std::chrono::microseconds pause_;
  size_t keep_;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md_;
  uint64_t base_;
  uint64_t peak_ = 0;
  gateway::http::Headers hdr_;
};

// What a large answer read through a SlowReader shows when it is streamed:
// it went out in many writes, and neither the heap nor (without the
// sanitizer's quarantine) the resident size (grew, from peakGrowth) rose by
// more than the bounds while it did. what names the answer ("a page").
inline void expectStreamedWithin(const SlowReader& w, const std::optional<uint64_t>& grew, uint64_t heldBound,
                                 const std::string& what) {
  EXPECT_GT(w.writes, 100u) << what << " went out in one piece";
  EXPECT_LT(w.peakHeld(), heldBound) << "heap bytes held at the peak, for " << what << " of " << w.bytes;
#if !defined(__SANITIZE_ADDRESS__)
  ASSERT_TRUE(grew) << "the peak resident memory could not be reset or read";
  EXPECT_LT(*grew, 16u << 20) << "resident bytes at the peak, for " << what << " of " << w.bytes;
#else
  (void)grew;
#endif
}

}  // namespace pelmora::support
