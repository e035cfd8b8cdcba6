// What a REST client sends in a JSON body: the body scanner, the base64 of
// uploads and the paths of "to", over any bytes. Whatever the input, a path
// that is accepted stays beneath the access folder and names nothing
// reserved, and a decoded upload is never longer than its text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/gateway/rest/body.h"
#include "internal/gateway/rest/parse.h"

using namespace pelmora::gateway::rest;

namespace {

void checkPath(std::string_view raw) {
  auto p = restPath(raw);
  if (!p) return;
  if (p->empty() || p->front() == '/' || p->back() == '/') std::abort();
  if (*p != "." && (("/" + *p + "/").find("/../") != std::string::npos ||
                    ("/" + *p + "/").find("/./") != std::string::npos ||
                    ("/" + *p).find("/.pelmora-") != std::string::npos))
    std::abort();
  if (restPath(*p) != p) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkPath(in);
  std::string text(in);
  if (decodeBase64(text) && text.size() > in.size()) std::abort();
  auto b = parseBody(in);
  if (!b) return 0;
  checkPath(b->to);
  if (b->content.size() > in.size()) std::abort();
  if (decodeBase64(b->content) && b->content.size() > in.size()) std::abort();
  return 0;
}
