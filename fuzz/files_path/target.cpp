// The explorer's path check takes any bytes a client sends; what it accepts
// is clean, absolute, never names a reserved element and checks as itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/gateway/files/paths.h"

using pelmora::gateway::files::validPath;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = validPath(in);
  if (!p) return 0;
  if (p->empty() || p->front() != '/') std::abort();
  if (p->size() > 1 && p->back() == '/') std::abort();
  if (p->find("//") != std::string::npos || p->find('\0') != std::string::npos) std::abort();
  if (p->find("/.pelmora-") != std::string::npos) std::abort();
  for (std::string_view bad : {"/./", "/../"})
    if ((*p + "/").find(bad) != std::string::npos) std::abort();
  auto again = validPath(*p);
  if (!again || *again != *p) std::abort();
  return 0;
}
