#include "internal/gateway/http/metered.h"

#include <memory>

namespace pelmora::gateway::http {

MeteredResponse::MeteredResponse(ResponseWriter& inner, Limiters down, std::atomic<uint64_t>* counter)
    : inner_(inner),
      out_([&inner](std::span<const char> data) { return inner.write(data); }, std::move(down), counter) {}

void meterBody(Request& r, Limiters up, std::atomic<uint64_t>* counter) {
  if (!r.body) return;
  // BodyReader must be copyable; the reader is shared by its copies.
  auto reader = std::make_shared<MeteredReader>(std::move(r.body), std::move(up), counter);
  r.body = [reader](std::span<char> buf) { return reader->Read(buf); };
}

}  // namespace pelmora::gateway::http
