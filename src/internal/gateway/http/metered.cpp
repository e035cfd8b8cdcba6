/*
 * Applies an account's limiters and byte counter to files sent from a descriptor and to request
 * bodies. Files are paced here slice by slice, while bodies are handed to a MeteredReader.
 */
#include "internal/gateway/http/metered.h"

#include <algorithm>
#include <memory>

namespace pelmora::gateway::http {

// down_ is declared before out_, so it copies the limiters before they are moved from. inner must
// outlive this object.
MeteredResponse::MeteredResponse(ResponseWriter& inner, Limiters down, std::atomic<uint64_t>* counter)
    : inner_(inner),
      down_(down),
      counter_(counter),
      out_([&inner](std::span<const char> data) { return inner.write(data); }, std::move(down), counter) {}

IoResult MeteredResponse::writeFile(int fd, uint64_t offset, uint64_t length) {
  // A length of 0 only asks, so it is neither paced nor counted.
  if (length == 0) return inner_.writeFile(fd, offset, 0);
  uint64_t total = 0;
  while (total < length) {
    const uint64_t part = down_.empty() ? length - total : std::min<uint64_t>(length - total, SliceBytes);
    pace(down_, static_cast<int64_t>(part));
    IoResult r = inner_.writeFile(fd, offset + total, part);
    if (counter_) counter_->fetch_add(r.n, std::memory_order_relaxed);
    total += r.n;
    // A short slice ends the loop too; total already includes its bytes.
    if (r.ec || r.n < part) return {static_cast<size_t>(total), r.ec};
  }
  return {static_cast<size_t>(total), {}};
}

void meterBody(Request& r, Limiters up, std::atomic<uint64_t>* counter) {
  if (!r.body) return;
  // BodyReader must be copyable; the reader is shared by its copies.
  auto reader = std::make_shared<MeteredReader>(std::move(r.body), std::move(up), counter);
  r.body = [reader](std::span<char> buf) { return reader->Read(buf); };
}

}  // namespace pelmora::gateway::http
