#include "internal/gateway/s3/multipart.h"
#include "internal/gateway/s3/sigv4.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include "core/secret/base64.h"
#include "core/secret/secret.h"
#include "core/text/ascii.h"
#include "internal/gateway/s3/payload.h"
#include "internal/gateway/xml/xml.h"

namespace pelmora::gateway::s3 {

namespace detail {
thread_local std::function<void(JoinStage, int)> joinHook;
}  // namespace detail

namespace {

// A listed part that is no longer the file that was checked.
inline constexpr Sentinel ErrPartChanged{"a part changed while the upload was completed"};

std::optional<std::string> unhex(std::string_view h) {
  if (h.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(h.size() / 2);
  for (size_t i = 0; i < h.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(h.data() + i, h.data() + i + 2, v, 16);
    if (ec != std::errc() || p != h.data() + i + 2) return std::nullopt;
    out += char(v);
  }
  return out;
}

bool validUploadID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string stagingOf(std::string_view id) { return std::string(UploadsFolder) + "/" + std::string(id); }
std::string partPath(std::string_view id, int n) { return stagingOf(id) + "/" + std::to_string(n); }
std::string targetOf(const S3Request& q) { return q.bucket + "/" + q.key; }

int64_t nanosOf(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// The ETag of an open part, from its attribute when it still matches.
std::string etagOfFd(int fd, const struct stat& st) {
  char attr[256];
  const ssize_t n = ::fgetxattr(fd, std::string(ETagAttr).c_str(), attr, sizeof attr);
  return etagFrom(n > 0 ? std::string_view(attr, size_t(n)) : std::string_view(), st.st_size, nanosOf(st));
}

// A part as it was checked: the file the join must find again.
struct Checked {
  int number = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtime = 0;
};

bool same(const Checked& c, const struct stat& st) {
  return st.st_dev == c.dev && st.st_ino == c.ino && int64_t(st.st_size) == c.size && nanosOf(st) == c.mtime;
}

// Exactly len bytes of in onto the end of out: copy_file_range within the
// kernel, read and write where the file systems cannot do that. Fewer bytes
// than len (the part shrank) is a changed part.
Status copyPart(int in, int out, int64_t len, const std::string& shown) {
  int64_t left = len;
  bool kernel = true;
  std::vector<char> buf;
  while (left > 0) {
    if (kernel) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(std::min<int64_t>(left, 1 << 30)), 0);
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n == 0) return fail(Error(ErrPartChanged));
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return fail(fsaccess::sysError("copy", shown, errno));
      kernel = false;
      buf.resize(1 << 20);
    }
    const ssize_t n = ::read(in, buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fsaccess::sysError("read", shown, errno));
    if (n == 0) return fail(Error(ErrPartChanged));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(fsaccess::sysError("write", shown, errno));
      done += w;
    }
    left -= n;
  }
  return ok();
}

// The completion request's parts, in the order given.
struct Listed {
  int64_t number = 0;
  std::string etag;
};

// The element's name without its prefix: the namespace of the names is not
// looked at.
std::string_view localPart(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string nodeText(const pugi::xml_node& n) {
  std::string out;
  for (const pugi::xml_node& c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

pugi::xml_node childOf(const pugi::xml_node& n, std::string_view local) {
  for (const pugi::xml_node& c : n.children())
    if (c.type() == pugi::node_element && localPart(c) == local) return c;
  return {};
}

// A part needs five nodes (Part, PartNumber and ETag with their texts);
// room is left for the checksums some clients add to each.
constexpr xml::Limits CompletionLimits{.nodes = 10 * size_t(MaxPartNumber) + 64};

// Read from the reader's own tree, not the shared one: the names are matched
// by their local part only, and our tree of 10,000 parts cost five times the
// reader's.
std::expected<std::vector<Listed>, S3Error> parseCompletion(std::string_view body) {
  if (!xml::checkSize(body, CompletionLimits)) return std::unexpected(S3Error::MalformedXML);
  pugi::xml_document doc;
  pugi::xml_parse_result res;
  try {
    res = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
  } catch (const std::exception&) {
    return std::unexpected(S3Error::MalformedXML);
  }
  if (!res) return std::unexpected(S3Error::MalformedXML);
  size_t elements = 0;
  for (const pugi::xml_node& c : doc.children())
    if (c.type() == pugi::node_element) ++elements;
  if (elements != 1) return std::unexpected(S3Error::MalformedXML);
  std::vector<Listed> parts;
  for (const pugi::xml_node& c : doc.document_element().children()) {
    if (c.type() != pugi::node_element || localPart(c) != "Part") continue;
    const pugi::xml_node num = childOf(c, "PartNumber");
    const pugi::xml_node tag = childOf(c, "ETag");
    if (!num) return std::unexpected(S3Error::MalformedXML);
    const std::string text(text::trimASCII(nodeText(num)));
    int64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::unexpected(S3Error::MalformedXML);
    parts.push_back(Listed{.number = n, .etag = tag ? nodeText(tag) : ""});
  }
  if (parts.empty()) return std::unexpected(S3Error::MalformedXML);
  return parts;
}

std::string_view unquoted(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

// Reads the completion body through its payload and limit.
std::expected<std::string, S3Error> readCompletion(Payload& pl) {
  std::string body;
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = pl.reader(buf.data(), buf.size());
    if (!n) return std::unexpected(bodyFailure(n.error()).value_or(S3Error::Internal));
    if (*n == 0) break;
    body.append(buf.data(), *n);
    if (body.size() > MaxCompleteBody) return std::unexpected(S3Error::MalformedXML);
  }
  return body;
}

}  // namespace

std::optional<int> partNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > MaxPartNumber) return std::nullopt;
  }
  if (v < 1) return std::nullopt;
  return v;
}

std::expected<std::string, S3Error> upload(S3Request& q) {
  const std::string id = q.q.get("uploadId").value_or("");
  if (!validUploadID(id)) return std::unexpected(S3Error::NoSuchUpload);
  auto f = q.space.Open(stagingOf(id) + "/target");
  if (!f) return std::unexpected(S3Error::NoSuchUpload);
  std::string got(2048, '\0');
  size_t have = 0;
  while (have < got.size()) {
    auto n = f->read(got.data() + have, got.size() - have);
    if (!n) return std::unexpected(S3Error::NoSuchUpload);
    if (*n == 0) break;
    have += *n;
  }
  got.resize(have);
  if (got != targetOf(q)) return std::unexpected(S3Error::NoSuchUpload);
  return id;
}

Outcome createUpload(S3Request& q) {
  if (auto bad = bucketExists(q.space, q.bucket)) return bad;
  unsigned char rnd[16];
  if (!secret::SecureRandom(std::span<unsigned char>(rnd, sizeof rnd))) return S3Error::Internal;
  const std::string id = lowerHex(rnd, sizeof rnd);
  if (auto made = q.space.MkdirAll(stagingOf(id), 0700); !made) return fsError(made.error(), FsOp::Write);
  if (auto wrote = q.space.Write(stagingOf(id) + "/target", targetOf(q), 0600); !wrote) {
    (void)q.space.RemoveAll(stagingOf(id));
    return fsError(wrote.error(), FsOp::Write);
  }
  std::string doc = "<InitiateMultipartUploadResult xmlns=\"" + std::string(S3Namespace) + "\"><Bucket>";
  doc += xml::escapeXML(q.bucket);
  doc += "</Bucket><Key>";
  doc += xml::escapeXML(q.key);
  doc += "</Key><UploadId>";
  doc += id;
  doc += "</UploadId></InitiateMultipartUploadResult>";
  writeXML(q.w, 200, doc);
  return std::nullopt;
}

Outcome uploadPart(S3Request& q) {
  auto id = upload(q);
  if (!id) return id.error();
  auto n = partNumber(q.q.get("partNumber").value_or(""));
  if (!n) return S3Error::InvalidPartNumber;
  auto sum = writeBody(q, partPath(*id, *n));
  if (!sum) return sum.error();
  // Aborted while the part came in: the write above made the staging
  // folder again; it goes, and so does the part.
  if (!q.space.Stat(stagingOf(*id) + "/target")) {
    (void)q.space.RemoveAll(stagingOf(*id));
    return S3Error::NoSuchUpload;
  }
  q.w.header().set("ETag", "\"" + *sum + "\"");
  q.w.writeHeader(200);
  return std::nullopt;
}

Outcome listParts(S3Request& q) {
  auto id = upload(q);
  if (!id) return id.error();
  auto entries = q.space.ReadDir(stagingOf(*id));
  if (!entries) return fsError(entries.error(), FsOp::Read);
  struct Part {
    int number;
    int64_t mtime;
    int64_t size;
    std::string etag;
  };
  std::vector<Part> parts;
  for (const fsaccess::DirEntry& e : *entries) {
    auto n = partNumber(e.name);
    // Only the names the parts are written under ("7", never "07").
    if (!n || std::to_string(*n) != e.name || !e.isRegular() || !e.info) continue;
    const std::string path = stagingOf(*id) + "/" + e.name;
    auto attr = q.space.GetXattr(path, std::string(ETagAttr));
    parts.push_back(Part{.number = *n,
                         .mtime = e.info->mtimeNanos(),
                         .size = e.info->size,
                         .etag = etagFrom(attr ? *attr : "", e.info->size, e.info->mtimeNanos())});
  }
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.number < b.number; });
  std::string doc = "<ListPartsResult xmlns=\"" + std::string(S3Namespace) + "\"><Bucket>";
  doc += xml::escapeXML(q.bucket);
  doc += "</Bucket><Key>";
  doc += xml::escapeXML(q.key);
  doc += "</Key><UploadId>";
  doc += *id;
  doc += "</UploadId>";
  for (const Part& p : parts) {
    doc += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><LastModified>" + xmlTime(p.mtime) +
           "</LastModified><ETag>";
    doc += xml::escapeXML("\"" + p.etag + "\"");
    doc += "</ETag><Size>" + std::to_string(p.size) + "</Size></Part>";
  }
  doc += "</ListPartsResult>";
  writeXML(q.w, 200, doc);
  return std::nullopt;
}

Outcome abortUpload(S3Request& q) {
  auto id = upload(q);
  if (!id) return id.error();
  if (auto gone = q.space.RemoveAll(stagingOf(*id)); !gone) return fsError(gone.error(), FsOp::Write);
  q.w.writeHeader(204);
  return std::nullopt;
}

namespace {

// The completion's body, read whole and checked against its signature and
// Content-MD5, and its list of parts.
std::expected<std::vector<Listed>, S3Error> completionParts(S3Request& q) {
  auto pl = payload(q.r, q.sig);
  if (!pl) return std::unexpected(pl.error());
  auto body = readCompletion(*pl);
  if (!body) return std::unexpected(body.error());
  auto listed = parseCompletion(*body);
  if (!listed) return std::unexpected(listed.error());
  if (auto bad = pl->check()) return std::unexpected(*bad);
  if (q.r.headers.has("Content-MD5")) {
    unsigned char md[16];
    unsigned int len = 0;
    EVP_Digest(body->data(), body->size(), md, &len, secret::MD5Digest(), nullptr);
    if (q.r.header("Content-MD5") != secret::EncodeStdBase64(std::string_view(reinterpret_cast<char*>(md), len)))
      return std::unexpected(S3Error::BadDigest);
  }
  return listed;
}

void writeCompleted(S3Request& q, const std::string& etag) {
  std::string doc = "<CompleteMultipartUploadResult xmlns=\"" + std::string(S3Namespace) + "\"><Bucket>";
  doc += xml::escapeXML(q.bucket);
  doc += "</Bucket><Key>";
  doc += xml::escapeXML(q.key);
  doc += "</Key><ETag>";
  doc += xml::escapeXML("\"" + etag + "\"");
  doc += "</ETag></CompleteMultipartUploadResult>";
  writeXML(q.w, 200, doc);
}

// A completion sent again once its upload is gone: a client whose first
// answer was lost (or that gave up waiting while a large join ran) retries
// it, and must not be told that a completed upload failed. It is answered as
// done when the object holds exactly what that list of parts made: its
// stored ETag is the MD5 of the listed parts' MD5s with their count.
Outcome completedBefore(S3Request& q) {
  const std::string id = q.q.get("uploadId").value_or("");
  if (!validUploadID(id)) return S3Error::NoSuchUpload;
  if (auto staged = q.space.Stat(stagingOf(id)); staged) return S3Error::NoSuchUpload;
  auto listed = completionParts(q);
  if (!listed) return listed.error() == S3Error::MalformedXML ? S3Error::NoSuchUpload : listed.error();
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  auto freeMD5 = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>(md5, EVP_MD_CTX_free);
  EVP_DigestInit_ex(md5, secret::MD5Digest(), nullptr);
  int64_t prev = 0;
  for (const Listed& l : *listed) {
    if (l.number <= prev) return S3Error::NoSuchUpload;
    prev = l.number;
    auto raw = unhex(unquoted(l.etag));
    if (!raw || raw->size() != 16) return S3Error::NoSuchUpload;
    EVP_DigestUpdate(md5, raw->data(), raw->size());
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLen = 0;
  EVP_DigestFinal_ex(md5, sum, &sumLen);
  const std::string etag = lowerHex(sum, sumLen) + "-" + std::to_string(listed->size());

  auto f = q.space.Open(objectPath(q.bucket, q.key));
  if (!f) return S3Error::NoSuchUpload;
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return S3Error::NoSuchUpload;
  if (etagOfFd(f->fd(), st) != etag) return S3Error::NoSuchUpload;
  writeCompleted(q, etag);
  return std::nullopt;
}

}  // namespace

Outcome completeUpload(S3Request& q) {
  auto id = upload(q);
  if (!id) {
    if (id.error() == S3Error::NoSuchUpload && !q.r.headers.has("If-Match") && !q.r.headers.has("If-None-Match"))
      return completedBefore(q);
    return id.error();
  }
  // Not honoured, so never ignored: a client that asked not to overwrite
  // must not be overwritten.
  if (q.r.headers.has("If-Match") || q.r.headers.has("If-None-Match")) return S3Error::NotImplemented;
  auto listed = completionParts(q);
  if (!listed) return listed.error();
  // The bucket may have gone since the upload began; joining must not make
  // it again.
  if (auto bad = bucketExists(q.space, q.bucket)) return bad;

  // Check every part, holding none open.
  std::vector<Checked> checked;
  checked.reserve(listed->size());
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5, secret::MD5Digest(), nullptr);
  auto freeMD5 = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>(md5, EVP_MD_CTX_free);
  int64_t prev = 0;
  for (const Listed& l : *listed) {
    if (l.number <= prev) return S3Error::InvalidPartOrder;
    prev = l.number;
    if (l.number > MaxPartNumber) return S3Error::InvalidPart;
    const int n = int(l.number);
    auto f = q.space.Open(partPath(*id, n));
    if (!f) return S3Error::InvalidPart;
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return S3Error::InvalidPart;
    const std::string etag = etagOfFd(f->fd(), st);
    const std::string_view given = unquoted(l.etag);
    if (!given.empty() && given != etag) return S3Error::InvalidPart;
    auto raw = unhex(etag);
    if (!raw) return S3Error::Internal;
    EVP_DigestUpdate(md5, raw->data(), raw->size());
    checked.push_back(Checked{.number = n, .dev = st.st_dev, .ino = st.st_ino, .size = st.st_size, .mtime = nanosOf(st)});
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLen = 0;
  EVP_DigestFinal_ex(md5, sum, &sumLen);
  const std::string etag = lowerHex(sum, sumLen) + "-" + std::to_string(checked.size());
  if (detail::joinHook) detail::joinHook(detail::JoinStage::Checked, 0);

  const std::string path = objectPath(q.bucket, q.key);
  if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
    if (auto made = q.space.MkdirAll(path.substr(0, slash), 0755); !made) return fsError(made.error(), FsOp::Write);
  }
  // The parts go in through the temporary file's descriptor, each opened
  // again and found to be the file checked; the ETag goes on last.
  fsaccess::WriteOptions opt;
  opt.mode = 0644;
  opt.beforeRename = [&](int out) -> Status {
    for (const Checked& c : checked) {
      const std::string shown = partPath(*id, c.number);
      auto f = q.space.Open(shown);
      if (!f) return fail(Error(ErrPartChanged));
      struct stat st {};
      if (::fstat(f->fd(), &st) != 0 || !same(c, st)) return fail(Error(ErrPartChanged));
      if (auto copied = copyPart(f->fd(), out, c.size, shown); !copied) return copied;
      // Changed in place while it was copied.
      if (::fstat(f->fd(), &st) != 0 || !same(c, st)) return fail(Error(ErrPartChanged));
      if (detail::joinHook) detail::joinHook(detail::JoinStage::Joined, c.number);
    }
    storeETag(out, etag);
    return ok();
  };
  auto noBytes = [](char*, size_t) -> Result<size_t> { return size_t(0); };
  if (auto wrote = q.space.Write(path, noBytes, opt); !wrote) {
    if (wrote.error().is(ErrPartChanged)) return S3Error::InvalidPart;
    return fsError(wrote.error(), FsOp::Write);
  }
  (void)q.space.RemoveAll(stagingOf(*id));
  writeCompleted(q, etag);
  return std::nullopt;
}

}  // namespace pelmora::gateway::s3
