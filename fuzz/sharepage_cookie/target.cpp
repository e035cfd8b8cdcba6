// The unlock cookie of the link pages comes from any visitor: the Cookie
// reader must take any header, and a value opens the link only when it is
// exactly what sign gives for an expiry still to come.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/gateway/http/cookie.h"
#include "internal/gateway/sharepage/cookie.h"

using namespace pelmora::gateway::sharepage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  const std::string key = "fuzz-key-0123456789abcdef";
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000000";
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  pelmora::gateway::http::Request r;
  r.headers.add("Cookie", header);
  auto value = pelmora::gateway::http::cookieValue(r, cookieName(id));
  if (value && cookieValueValid(key, id, *value, now)) {
    size_t dot = value->find('.');
    if (dot == std::string::npos) std::abort();
    if (sign(key, id, std::stoll(value->substr(0, dot))) != *value) std::abort();
  }
  // Whatever the header, a value sign made for the future is valid.
  if (!cookieValueValid(key, id, sign(key, id, 1800000000 + static_cast<int64_t>(size)), now)) std::abort();
  return 0;
}
