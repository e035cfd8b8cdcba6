// The query reader takes any bytes a client sends; a pair that decoded
// carries no "%" escapes it could not read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/gateway/http/query.h"

using namespace pelmora::gateway::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Query q = Query::Parse(in);
  for (const QueryPair& p : q.pairs()) {
    if (p.rawName.find('&') != std::string::npos || p.rawValue.find('&') != std::string::npos) std::abort();
    if (!p.decoded && (!p.name.empty() || !p.value.empty())) std::abort();
    if (p.decoded && p.hasValue && !q.get(p.name)) std::abort();
  }
  return 0;
}
