#include "internal/gateway/s3/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <queue>

#include <openssl/evp.h>
#include <pugixml.hpp>

#include "core/fd.h"
#include "core/secret/base64.h"
#include "core/secret/secret.h"
#include "core/text/ascii.h"
#include "internal/fsaccess/folder_walk.h"
#include "internal/fsaccess/reserved.h"
#include "internal/gateway/s3/payload.h"
#include "internal/gateway/s3/route.h"
#include "internal/gateway/s3/sigv4.h"
#include "internal/gateway/xml/xml.h"

namespace pelmora::gateway::s3 {

namespace {

// One entry of a folder as the walk orders it: a folder sorts as its name
// and "/", so the folder's keys fall exactly where their byte order puts
// them.
struct Named {
  std::string sortName;  // name, or name + "/" for a folder
  std::string name;
  bool dir = false;
  bool operator<(const Named& o) const { return sortName < o.sortName; }
};

using Eligible = std::function<bool(const Named&)>;

// The n smallest eligible entries of the open folder whose sort name is
// greater than after ("" for none), in order; more tells whether eligible
// entries were left out.
// shown names the folder in failure texts (built only then).
Result<std::vector<Named>> pick(int dir, const std::string& after, size_t n, const Eligible& eligible, bool& more,
                                const std::function<std::string()>& shown) {
  more = false;
  Fd dup(::dup(dir));
  if (!dup) return fail(fsaccess::sysError("open", shown(), errno));
  DIR* d = ::fdopendir(dup.get());
  if (!d) return fail(fsaccess::sysError("open", shown(), errno));
  (void)dup.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  ::rewinddir(d);
  std::priority_queue<Named> best;  // the largest of the kept on top
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name.starts_with(fsaccess::ReservedPrefix)) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // Links and special files are never objects nor prefixes.
    if (type != DT_DIR && type != DT_REG) continue;
    Named item{.sortName = std::string(name) + (type == DT_DIR ? "/" : ""),
               .name = std::string(name),
               .dir = type == DT_DIR};
    if (!after.empty() && item.sortName <= after) continue;
    if (!eligible(item)) continue;
    if (best.size() < n) {
      best.push(std::move(item));
    } else if (n > 0 && item.sortName < best.top().sortName) {
      best.pop();
      best.push(std::move(item));
      more = true;
    } else {
      more = true;
    }
    errno = 0;
  }
  if (errno != 0) return fail(fsaccess::sysError("readdir", shown(), errno));
  std::vector<Named> out;
  out.reserve(best.size());
  while (!best.empty()) {
    out.push_back(best.top());
    best.pop();
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// An object entry for the regular file name of the open folder; nothing
// when it went away or is no longer a regular file.
std::optional<ListEntry> objectEntry(int dir, const std::string& name, std::string key) {
  struct stat st {};
  std::string attr;
  Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f) {
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    char buf[256];
    ssize_t n = ::fgetxattr(f.get(), std::string(ETagAttr).c_str(), buf, sizeof buf);
    if (n > 0) attr.assign(buf, size_t(n));
  } else if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  ListEntry e;
  e.key = std::move(key);
  e.size = st.st_size;
  e.mtimeNanos = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  e.etag = etagFrom(attr, e.size, e.mtimeNanos);
  return e;
}

struct Walk {
  const ListQuery& q;
  std::vector<ListEntry> out;
  size_t need() const { return q.limit - out.size(); }
};

// The full walk, folder by folder without recursion: a customer's tree may
// be deeper than any stack or descriptor table would hold. Each level keeps
// its batch and where it stands; the key prefix is one string that grows
// and shrinks with the level.
Status walkFolder(int top, Walk& w, const std::string& shown) {
  const std::string& prefix = w.q.prefix;
  const std::string& start = w.q.after;
  std::string keyPrefix;
  Eligible eligible = [&](const Named& n) {
    const std::string key = keyPrefix + n.sortName;
    if (n.dir) {
      // Below it lie keys greater than the start, and keys of the prefix.
      const bool afterStart = key > start || start.starts_with(key);
      return afterStart && (key.starts_with(prefix) || prefix.starts_with(key));
    }
    return key > start && key.starts_with(prefix);
  };
  struct Level {
    size_t prefixLen = 0;
    std::string after{};
    std::vector<Named> batch{};
    size_t next = 0;
    bool more = true;  // the folder holds eligible entries past the batch
  };
  auto stack = fsaccess::FolderStack::at(top, shown);
  if (!stack) return fail(stack.error());
  std::vector<Level> levels(1);
  while (!levels.empty() && w.need() > 0) {
    Level& cur = levels.back();
    if (cur.next == cur.batch.size()) {
      if (cur.more) {
        auto batch = pick(stack->fd(), cur.after, w.need(), eligible, cur.more, [&] { return stack->shown(); });
        if (!batch) return fail(batch.error());
        cur.batch = std::move(*batch);
        cur.next = 0;
        if (!cur.batch.empty()) continue;
      }
      levels.pop_back();
      if (levels.empty()) break;
      keyPrefix.resize(levels.back().prefixLen);
      if (auto s = stack->leave(); !s) return s;
      continue;
    }
    const Named n = cur.batch[cur.next++];
    cur.after = n.sortName;
    if (!n.dir) {
      if (auto e = objectEntry(stack->fd(), n.name, keyPrefix + n.name)) w.out.push_back(std::move(*e));
      continue;
    }
    if (auto in = stack->enter(n.name); !in) {
      const int err = fsaccess::errnoOf(in.error());
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;
      return in;
    }
    keyPrefix += n.sortName;
    levels.push_back(Level{.prefixLen = keyPrefix.size()});
  }
  return ok();
}

Status walkLevel(int dir, const std::string& keyPrefix, Walk& w, const std::string& shown) {
  const std::string& prefix = w.q.prefix;
  const std::string& start = w.q.after;
  Eligible eligible = [&](const Named& n) {
    const std::string key = keyPrefix + n.sortName;
    return key > start && key.starts_with(prefix);
  };
  std::string after;
  while (w.need() > 0) {
    bool more = false;
    auto batch = pick(dir, after, w.need(), eligible, more, [&] { return shown; });
    if (!batch) return fail(batch.error());
    for (const Named& n : *batch) {
      after = n.sortName;
      if (n.dir) {
        w.out.push_back(ListEntry{.key = keyPrefix + n.sortName, .prefix = true});
      } else if (auto e = objectEntry(dir, n.name, keyPrefix + n.name)) {
        w.out.push_back(std::move(*e));
      }
      if (w.need() == 0) return ok();
    }
    if (!more) break;
  }
  return ok();
}

// The element's name without its prefix: clients send the S3 namespace as
// the default one or bound to a prefix, and either must do.
std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string textOf(const pugi::xml_node& n) {
  std::string out;
  for (const pugi::xml_node& c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

pugi::xml_node childNamed(const pugi::xml_node& n, std::string_view local) {
  for (const pugi::xml_node& c : n.children())
    if (c.type() == pugi::node_element && localName(c) == local) return c;
  return {};
}

struct Batch {
  bool quiet = false;
  std::vector<std::string> keys;
};

// The batch request, from any document element. Read with pugixml here
// rather than through the shared reader, whose default parse drops text
// made only of blanks: " " is a valid key, and its batch delete failed in
// silence (quiet mode), which left the bucket impossible to remove.
std::optional<Batch> parseBatch(const std::string& body) {
  // A key needs three nodes (Object, Key, its text), five with a VersionId;
  // more keys than MaxKeys are refused anyway.
  if (!xml::checkSize(body, {.nodes = 8 * MaxKeys + 64})) return std::nullopt;
  pugi::xml_document doc;
  pugi::xml_parse_result res;
  try {
    res = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                          pugi::encoding_auto);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!res) return std::nullopt;
  size_t elements = 0;
  for (const pugi::xml_node& c : doc.children())
    if (c.type() == pugi::node_element) ++elements;
  if (elements != 1) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  Batch b;
  if (pugi::xml_node qe = childNamed(root, "Quiet"))
    b.quiet = text::lowerASCII(text::trimASCII(textOf(qe))) == "true";
  for (const pugi::xml_node& c : root.children()) {
    if (c.type() != pugi::node_element || localName(c) != "Object") continue;
    const pugi::xml_node k = childNamed(c, "Key");
    b.keys.push_back(k ? textOf(k) : "");
  }
  return b;
}

// max-keys: absent or empty is 1,000; digits only; anything above 1,000
// (however many digits) is 1,000.
std::optional<size_t> parseMaxKeys(const std::optional<std::string>& v) {
  if (!v || v->empty()) return MaxKeys;
  size_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = std::min(n * 10 + size_t(c - '0'), MaxKeys + 1);
  }
  return std::min(n, MaxKeys);
}

}  // namespace

std::expected<std::vector<ListEntry>, S3Error> collect(const fsaccess::Space& sp, const std::string& bucket,
                                                       const ListQuery& q) {
  auto root = sp.Open(bucket);
  if (!root) return std::unexpected(fsError(root.error(), FsOp::Read));
  Walk w{.q = q, .out = {}};
  if (!q.delimited) {
    if (auto s = walkFolder(root->fd(), w, bucket); !s) return std::unexpected(fsError(s.error(), FsOp::Read));
    return std::move(w.out);
  }
  // One level: the folder the prefix ends in, reached one segment at a time
  // and never through a link. A segment no key can hold (reserved, empty,
  // ".") names no folder of the bucket: the level is empty.
  const size_t slash = q.prefix.rfind('/');
  const std::string level = slash == std::string::npos ? "" : q.prefix.substr(0, slash + 1);
  Fd dir(::dup(root->fd()));
  std::string shown = bucket;
  std::string_view rest = level;
  while (!rest.empty()) {
    const size_t i = rest.find('/');
    const std::string seg(rest.substr(0, i));
    rest.remove_prefix(i + 1);
    if (seg.empty() || seg == "." || seg.starts_with(fsaccess::ReservedPrefix)) return std::vector<ListEntry>{};
    Fd next(::openat(dir.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::vector<ListEntry>{};
    dir = std::move(next);
    shown += "/" + seg;
  }
  if (auto s = walkLevel(dir.get(), level, w, shown); !s) return std::unexpected(fsError(s.error(), FsOp::Read));
  return std::move(w.out);
}

Outcome listObjects(S3Request& q) {
  if (auto bad = bucketExists(q.space, q.bucket)) return bad;
  const http::Query& p = q.q;
  const bool v2 = p.get("list-type").value_or("") == "2";
  const std::string prefix = p.get("prefix").value_or("");
  const std::string delimiter = p.get("delimiter").value_or("");
  const std::string marker = p.get("marker").value_or("");
  const std::string startAfter = p.get("start-after").value_or("");
  const std::optional<std::string> token = p.get("continuation-token");
  const std::string encoding = p.get("encoding-type").value_or("");
  auto maxKeys = parseMaxKeys(p.get("max-keys"));
  if (!maxKeys) return S3Error::InvalidArgument;

  std::string after = v2 ? startAfter : marker;
  if (v2 && token) {
    auto decoded = secret::DecodeRawURLBase64(*token);
    if (!decoded) return S3Error::InvalidArgument;
    after = *decoded;
  }
  if (prefix.find("..") != std::string::npos) return S3Error::InvalidArgument;
  if (!delimiter.empty() && delimiter != "/") return S3Error::InvalidArgument;

  auto entries = collect(q.space, q.bucket,
                         ListQuery{.prefix = prefix, .delimited = !delimiter.empty(), .after = after,
                                   .limit = *maxKeys + 1});
  if (!entries) return entries.error();

  const bool url = encoding == "url";
  auto enc = [&](const std::string& s) { return xml::escapeXML(url ? uriEncode(s, false) : s); };
  const bool truncated = entries->size() > *maxKeys;
  if (truncated) entries->resize(*maxKeys);
  const std::string last = entries->empty() ? "" : entries->back().key;

  std::string doc = "<ListBucketResult xmlns=\"" + std::string(S3Namespace) + "\"><Name>" + xml::escapeXML(q.bucket) +
                    "</Name><Prefix>" + enc(prefix) + "</Prefix>";
  if (!delimiter.empty()) doc += "<Delimiter>" + xml::escapeXML(delimiter) + "</Delimiter>";
  doc += "<MaxKeys>" + std::to_string(*maxKeys) + "</MaxKeys>";
  if (!encoding.empty()) doc += "<EncodingType>" + xml::escapeXML(encoding) + "</EncodingType>";
  doc += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
  if (v2) {
    if (!entries->empty()) doc += "<KeyCount>" + std::to_string(entries->size()) + "</KeyCount>";
    if (token && !token->empty()) doc += "<ContinuationToken>" + xml::escapeXML(*token) + "</ContinuationToken>";
    if (truncated) doc += "<NextContinuationToken>" + secret::EncodeRawURLBase64(last) + "</NextContinuationToken>";
    if (!startAfter.empty()) doc += "<StartAfter>" + xml::escapeXML(startAfter) + "</StartAfter>";
  } else {
    if (!marker.empty()) doc += "<Marker>" + xml::escapeXML(marker) + "</Marker>";
    if (truncated && !delimiter.empty()) doc += "<NextMarker>" + enc(last) + "</NextMarker>";
  }
  std::string prefixes;
  for (const ListEntry& e : *entries) {
    if (e.prefix) {
      prefixes += "<CommonPrefixes><Prefix>" + enc(e.key) + "</Prefix></CommonPrefixes>";
      continue;
    }
    doc += "<Contents><Key>" + enc(e.key) + "</Key><LastModified>" + xmlTime(e.mtimeNanos) +
           "</LastModified><ETag>&quot;" + e.etag + "&quot;</ETag><Size>" + std::to_string(e.size) +
           "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  doc += prefixes + "</ListBucketResult>";
  writeXML(q.w, 200, doc);
  return std::nullopt;
}

Outcome deleteObjects(S3Request& q) {
  if (auto bad = bucketExists(q.space, q.bucket)) return bad;
  auto pl = payload(q.r, q.sig);
  if (!pl) return pl.error();

  std::string body;
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = pl->reader(buf.data(), buf.size());
    if (!n) return bodyFailure(n.error()).value_or(S3Error::Internal);
    if (*n == 0) break;
    body.append(buf.data(), *n);
    if (body.size() > MaxDeleteBody) return S3Error::MalformedXML;
  }
  auto parsed = parseBatch(body);
  if (!parsed) return S3Error::MalformedXML;
  const bool quiet = parsed->quiet;
  const std::vector<std::string>& keys = parsed->keys;
  if (keys.empty() || keys.size() > MaxKeys) return S3Error::MalformedXML;
  // Checked before anything is deleted.
  if (auto bad = pl->check()) return *bad;
  if (q.r.headers.has("Content-MD5")) {
    unsigned char md[16];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), md, &len, secret::MD5Digest(), nullptr);
    if (q.r.header("Content-MD5") != secret::EncodeStdBase64(std::string_view(reinterpret_cast<char*>(md), len)))
      return S3Error::BadDigest;
  }

  std::string deleted, errors;
  for (const std::string& key : keys) {
    Outcome bad = validKey(key);
    if (!bad) bad = removeKey(q.space, q.bucket, key);
    if (bad) {
      const ErrorInfo i = info(*bad);
      errors += "<Error><Key>" + xml::escapeXML(key) + "</Key><Code>" + std::string(i.code) + "</Code><Message>" +
                xml::escapeXML(i.message) + "</Message></Error>";
    } else if (!quiet) {
      deleted += "<Deleted><Key>" + xml::escapeXML(key) + "</Key></Deleted>";
    }
  }
  writeXML(q.w, 200, "<DeleteResult xmlns=\"" + std::string(S3Namespace) + "\">" + deleted + errors + "</DeleteResult>");
  return std::nullopt;
}

}  // namespace pelmora::gateway::s3
