// Listing the objects of a bucket (ListObjects v1 and v2) and deleting many
// in one request (DeleteObjects).
//
// A listing walks the bucket folder itself, never an index: each folder is
// read in the byte order of its names, a folder compared as its name and
// "/", which yields the keys in byte order without sorting the bucket. A
// page starts after its start key and stops once it holds max-keys + 1
// entries, so memory is bounded by the page however large the bucket or a
// folder is (a folder's entries past the page are never kept), and every
// key is reached by paging, with no cap. Links, special files and reserved
// names are never listed; folders exist only as prefixes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/fsaccess/space.h"
#include "internal/gateway/s3/objects.h"

namespace pelmora::gateway::s3 {

// The most keys one page or one batch holds.
inline constexpr size_t MaxKeys = 1000;
// How much of a batch body is read; past it the body is MalformedXML.
inline constexpr size_t MaxDeleteBody = 2 * 1024 * 1024;

struct ListEntry {
  std::string key{};  // ends with "/" for a common prefix
  bool prefix = false;
  int64_t size = 0;
  int64_t mtimeNanos = 0;
  std::string etag{};  // without quotes; objects only
};

struct ListQuery {
  std::string prefix;
  bool delimited = false;  // delimiter "/"
  std::string after;       // only keys greater than this (byte order)
  size_t limit = MaxKeys + 1;
};

// The first entries of the bucket after q.after, in key order, at most
// q.limit. The full walk (no delimiter) or one level (delimiter "/"); a
// level whose folder is missing, or that a prefix names through a reserved,
// empty or "." segment, is empty.
std::expected<std::vector<ListEntry>, S3Error> collect(const fsaccess::Space& sp, const std::string& bucket,
                                                       const ListQuery& q);

Outcome listObjects(S3Request& q);
Outcome deleteObjects(S3Request& q);

}  // namespace pelmora::gateway::s3
