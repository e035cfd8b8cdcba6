// The canonical query of a SigV4 request is built from the raw query a
// client sent. Whatever it holds, the result is made only of encoded pairs,
// sorted, and canonicalising it again changes nothing (it decodes back to
// the same pairs).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/gateway/s3/sigv4.h"

using namespace pelmora::gateway;

namespace {

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%' || c == '=' || c == '&';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string once = s3::canonicalQuery(raw, "X-Amz-Signature");
  for (char c : once)
    if (!allowed(c)) std::abort();
  if (s3::canonicalQuery(once, "") != once) std::abort();
  return 0;
}
