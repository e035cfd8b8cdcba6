// The Cookie reader takes any header bytes; a value it finds never carries
// the separator, and the first cookie of a name is the one given back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/gateway/http/cookie.h"

using namespace pelmora::gateway::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Request r;
  r.headers.add("Cookie", in);
  auto v = cookieValue(r, "pelmora_files");
  if (v && v->find(';') != std::string::npos) std::abort();
  Request twice;
  twice.headers.add("Cookie", in);
  twice.headers.add("Cookie", "pelmora_files=later");
  auto w = cookieValue(twice, "pelmora_files");
  if (!w) std::abort();
  if (v && *w != *v) std::abort();
  return 0;
}
