// A link upload's body comes from anyone holding the link: the multipart
// reader must take any bytes, in any slicing, never report more body bytes
// than it was given, and once a body has ended or failed, stay so.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "internal/gateway/http/multipart.h"

using namespace pelmora::gateway::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the slicing of the source (and its top bit
  // whether the bodies are copied out or taken as spans), the second the
  // caller's read size; the boundary is fixed, as a sender's would be.
  const size_t step = 1 + data[0] % 64;
  const bool spans = (data[0] & 0x80) != 0;
  const size_t readSize = 1 + data[1] % 97;
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  size_t at = 0;
  MultipartReader m(
      [&](std::span<char> buf) -> IoResult {
        size_t n = std::min({buf.size(), step, body.size() - at});
        std::copy_n(body.data() + at, n, buf.data());
        at += n;
        return {n, {}};
      },
      "bnd");
  size_t delivered = 0;
  std::string buf(readSize, '\0');
  for (int parts = 0; parts < 2000; ++parts) {
    auto p = m.next();
    if (!p || !*p) {
      auto again = m.next();
      if (p.has_value() != again.has_value()) std::abort();
      break;
    }
    if ((*p)->fileName && (*p)->fileName->empty()) std::abort();
    while (true) {
      IoResult r;
      if (spans) {
        MultipartReader::Span sp = m.readSpan(readSize);
        r = {sp.data.size(), sp.ec};
      } else {
        r = m.read(std::span<char>(buf.data(), buf.size()));
      }
      if (r.n > readSize) std::abort();
      delivered += r.n;
      if (r.n == 0 || r.ec) break;
    }
  }
  if (delivered > body.size()) std::abort();
  return 0;
}
