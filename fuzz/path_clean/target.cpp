// Cleaning must never leave a part that climbs or repeats, whatever it is
// given, and cleaning a cleaned name changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/fsaccess/path.h"

using namespace pelmora::fsaccess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (Above a : {Above::Stay, Above::Keep, Above::Refuse}) {
    auto parts = cleanParts(in, a);
    if (!parts) {
      if (a != Above::Refuse) std::abort();
      continue;
    }
    bool leading = true;
    for (std::string_view p : *parts) {
      if (p.empty() || p == "." || p.find('/') != std::string_view::npos) std::abort();
      if (p == "..") {
        // Only Keep may keep a "..", and only at the front of a relative path.
        if (a != Above::Keep || !leading || (!in.empty() && in[0] == '/')) std::abort();
      } else {
        leading = false;
      }
    }
  }
  std::string once = cleanName(in);
  if (cleanName(once) != once) std::abort();
  if (cleanAbsolute(cleanAbsolute(in)) != cleanAbsolute(in)) std::abort();
  return 0;
}
