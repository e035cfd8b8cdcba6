// Trash entries as an account's SFTP or rsync session can plant them: the
// trash lies in the account's storage, so its meta.json files are the
// account's to write, of any size and content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/gateway/files_tmp.h"

namespace pelmora::support {

// A meta.json of exactly `bytes` (at least 64) whose name and path are "<"
// throughout, each written as six bytes in a JSON answer.
inline std::string plantedMeta(size_t bytes, int64_t at) {
  const std::string head = R"({"name":")", mid = R"(","path":")", tail = R"(","at":)" + std::to_string(at) + "}";
  const size_t fill = bytes - head.size() - mid.size() - tail.size();
  return head + std::string(fill / 2, '<') + mid + std::string(fill - fill / 2, '<') + tail;
}

// The entry folder <storage>/.pelmora-trash/<id> (storage relative to home,
// "" for its root) with a five-byte item and the given meta.json.
inline void plantEntry(const FilesTmp& home, const std::string& storage, const std::string& id,
                       const std::string& meta) {
  const std::string base = (storage.empty() ? "" : storage + "/") + ".pelmora-trash/" + id;
  home.put(base + "/item", "12345");
  home.put(base + "/meta.json", meta);
}

}  // namespace pelmora::support
