/*
 * Adds a slash only where homeRoot lacks one: "/home" and "/home/" both give
 * "/home/alice/storage".
 */
#include "internal/linuxuser/storage.h"

namespace pelmora::linuxuser {

std::string StorageDir(std::string_view homeRoot, std::string_view username) {
  std::string out(homeRoot);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(username);
  out += "/storage";
  return out;
}

}  // namespace pelmora::linuxuser
