#include "internal/gateway/s3/objects.h"

#include "internal/fsaccess/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "core/fd.h"
#include "core/secret/base64.h"
#include "core/secret/secret.h"
#include "internal/gateway/http/serve_content.h"
#include "internal/gateway/s3/payload.h"
#include "internal/gateway/s3/route.h"
#include "internal/gateway/xml/xml.h"

namespace pelmora::gateway::s3 {

namespace {


class MD5 {
 public:
  MD5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, secret::MD5Digest(), nullptr); }
  ~MD5() { EVP_MD_CTX_free(ctx_); }
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;
  void update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // The raw 16 bytes; once.
  std::string final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return std::string(reinterpret_cast<const char*>(md), len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string md5Hex(std::string_view s) {
  MD5 m;
  m.update(s.data(), s.size());
  return lowerHex(m.final());
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string lastSegment(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

S3Error sysFailure(std::string_view op, const std::string& name, int err, FsOp kind) {
  return fsError(fsaccess::sysError(op, name, err), kind);
}

// Removes the empty folder at path (never a file that took its place):
// rmdir through the opened parent.
int rmdirAt(const fsaccess::Space& sp, const std::string& path) {
  auto parent = sp.Open(parentOf(path).empty() ? "." : parentOf(path));
  if (!parent) return fsaccess::errnoOf(parent.error()) ? fsaccess::errnoOf(parent.error()) : EIO;
  const std::string base = lastSegment(path);
  return ::unlinkat(parent->fd(), base.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// A bucket holding a file of content: the removal stops, nothing more goes.
constexpr Sentinel ErrHoldsContent{"the bucket holds content"};

// Whether an entry may go with its bucket: anything but a regular file, and
// the gateway's own temporary files.
bool removable(const fsaccess::FolderEntry& e) {
  return e.type != DT_REG || e.name.starts_with(fsaccess::TempPrefix);
}

// Empties the open bucket folder dir, in two passes over the whole tree, by
// descriptors and without recursion (a customer's tree may be of any depth):
// the first only looks, so a bucket holding any file of content is refused
// with nothing removed; the second removes bottom-up and still stops at a
// file of content written in between (an rmdir then finds its folder not
// empty), so such a file is never lost. Links are removed, never followed.
Outcome emptyFolder(int dir, const std::string& shown) {
  auto answer = [](const Error& e) -> S3Error {
    if (e.is(ErrHoldsContent) || fsaccess::errnoOf(e) == ENOTEMPTY || fsaccess::errnoOf(e) == EEXIST)
      return S3Error::BucketNotEmpty;
    return fsError(e, FsOp::Write);
  };
  const auto refuseContent = [](const fsaccess::FolderStack&, const fsaccess::FolderEntry& e) -> Status {
    if (!removable(e)) return fail(Error(ErrHoldsContent));
    return ok();
  };
  auto check = fsaccess::FolderStack::at(dir, shown, true);
  if (!check) return answer(check.error());
  if (auto s = fsaccess::walkTree(*check, {.entry = refuseContent, .enter = {}, .left = {}}); !s)
    return answer(s.error());

  auto removal = fsaccess::FolderStack::at(dir, shown, true);
  if (!removal) return answer(removal.error());
  fsaccess::TreeVisitor remove{
      .entry = [&](const fsaccess::FolderStack& at, const fsaccess::FolderEntry& e) -> Status {
        if (auto s = refuseContent(at, e); !s) return s;
        if (::unlinkat(at.fd(), e.name.c_str(), 0) != 0 && errno != ENOENT)
          return fail(fsaccess::sysError("remove", at.shown(e.name), errno));
        return ok();
      },
      .enter = {},
      .left = [](const fsaccess::FolderStack& at, const std::string& name) -> Status {
        if (::unlinkat(at.fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
          return fail(fsaccess::sysError("remove", at.shown(name), errno));
        return ok();
      }};
  if (auto s = fsaccess::walkTree(*removal, remove); !s) return answer(s.error());
  return std::nullopt;
}

Outcome refuseConditionalWrite(const http::Request& r) {
  // Not honoured, so never ignored: a client that asked not to overwrite
  // must not be overwritten.
  if (r.headers.has("If-Match") || r.headers.has("If-None-Match")) return S3Error::NotImplemented;
  return std::nullopt;
}

// Conditions on the copy's source, likewise not honoured: a copy meant for
// one version of its source must not copy whatever is there now.
Outcome refuseConditionalCopy(const http::Request& r) {
  for (std::string_view h : {"x-amz-copy-source-if-match", "x-amz-copy-source-if-none-match",
                             "x-amz-copy-source-if-modified-since", "x-amz-copy-source-if-unmodified-since"})
    if (r.headers.has(h)) return S3Error::NotImplemented;
  return std::nullopt;
}

Outcome makeParents(const fsaccess::Space& sp, const std::string& path) {
  const std::string parent = parentOf(path);
  if (parent.empty()) return std::nullopt;
  if (auto made = sp.MkdirAll(parent, 0755); !made) return fsError(made.error(), FsOp::Write);
  return std::nullopt;
}

}  // namespace

std::string objectPath(std::string_view bucket, std::string_view key) {
  if (key.ends_with('/')) key.remove_suffix(1);
  std::string out(bucket);
  out += '/';
  out += key;
  return out;
}

std::string xmlTime(int64_t unixNanos) {
  std::time_t secs = std::time_t(unixNanos / 1000000000);
  int64_t ms = (unixNanos % 1000000000) / 1000000;
  if (unixNanos < 0 && unixNanos % 1000000000 != 0) {
    secs -= 1;
    ms = (1000000000 + unixNanos % 1000000000) / 1000000;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
  return buf;
}

void writeXML(http::ResponseWriter& w, int status, std::string_view doc) {
  w.header().set("Content-Type", "application/xml");
  w.writeHeader(status);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += doc;
  w.writeString(out);
}

std::string etagAttrText(std::string_view sum, int64_t size, int64_t mtimeNanos) {
  return std::string(sum) + ":" + std::to_string(size) + ":" + std::to_string(mtimeNanos);
}

std::string etagFrom(std::string_view attr, int64_t size, int64_t mtimeNanos) {
  std::string text(attr);
  for (char& c : text)
    if (c == ':') c = ' ';
  char word[256] = {0};
  long long sz = 0, mt = 0;
  if (text.size() < 250 && std::sscanf(text.c_str(), "%255s %lld %lld", word, &sz, &mt) == 3 &&
      std::string_view(word).size() >= 32 && sz == size && mt == mtimeNanos)
    return word;
  return md5Hex(std::to_string(size) + "-" + std::to_string(mtimeNanos));
}

void storeETag(int fd, std::string_view sum) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::string v = etagAttrText(sum, int64_t(st.st_size), mtime);
  (void)::fsetxattr(fd, std::string(ETagAttr).c_str(), v.data(), v.size(), 0);
}

Outcome bucketExists(const fsaccess::Space& sp, const std::string& bucket) {
  auto st = sp.Stat(bucket);
  if (!st || !st->isDir()) return S3Error::NoSuchBucket;
  return std::nullopt;
}

Outcome listBuckets(S3Request& q) {
  auto entries = q.space.ReadDir(".");
  if (!entries) return fsError(entries.error(), FsOp::Read);
  std::string doc = "<ListAllMyBucketsResult xmlns=\"" + std::string(S3Namespace) + "\"><Owner><ID>";
  doc += xml::escapeXML(q.sess.Login);
  doc += "</ID><DisplayName>";
  doc += xml::escapeXML(q.sess.Login);
  doc += "</DisplayName></Owner><Buckets>";
  for (const fsaccess::DirEntry& e : *entries) {
    if (!e.isDir() || !bucketLenient(e.name) || !e.info) continue;
    doc += "<Bucket><Name>";
    doc += xml::escapeXML(e.name);
    doc += "</Name><CreationDate>";
    doc += xmlTime(e.info->mtimeNanos());
    doc += "</CreationDate></Bucket>";
  }
  doc += "</Buckets></ListAllMyBucketsResult>";
  writeXML(q.w, 200, doc);
  return std::nullopt;
}

Outcome createBucket(S3Request& q) {
  if (!bucketStrict(q.bucket)) return S3Error::InvalidBucketName;
  if (q.space.Stat(q.bucket)) return S3Error::BucketAlreadyOwned;
  if (auto made = q.space.Mkdir(q.bucket, 0755); !made) {
    // Made by a request that ran at the same time: that one won.
    if (fsaccess::isExist(made.error())) return S3Error::BucketAlreadyOwned;
    return fsError(made.error(), FsOp::Write);
  }
  q.w.header().set("Location", "/" + q.bucket);
  q.w.writeHeader(200);
  return std::nullopt;
}

Outcome headBucket(S3Request& q) {
  if (auto bad = bucketExists(q.space, q.bucket)) return bad;
  q.w.header().set("x-amz-bucket-region", "us-east-1");
  q.w.writeHeader(200);
  return std::nullopt;
}

Outcome location(S3Request& q) {
  if (auto bad = bucketExists(q.space, q.bucket)) return bad;
  writeXML(q.w, 200, "<LocationConstraint xmlns=\"" + std::string(S3Namespace) + "\"></LocationConstraint>");
  return std::nullopt;
}

Outcome deleteBucket(S3Request& q) {
  if (auto bad = bucketExists(q.space, q.bucket)) return bad;
  if (q.space.readOnly()) return S3Error::ReadOnly;
  // A bucket that is a symbolic link is refused before anything is
  // touched: emptying it would empty whatever it leads to.
  auto dir = q.space.OpenFile(q.bucket, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!dir) {
    // The bucket was looked at as a folder: ELOOP, or ENOTDIR with
    // O_DIRECTORY, means a link stands at its name.
    const int err = fsaccess::errnoOf(dir.error());
    if (err == ELOOP || err == ENOTDIR) return S3Error::AccessDenied;
    return fsError(dir.error(), FsOp::Write);
  }
  if (auto bad = emptyFolder(dir->fd(), q.bucket)) return bad;
  (void)dir->close();
  if (int err = rmdirAt(q.space, q.bucket); err != 0) {
    if (err == ENOTEMPTY || err == EEXIST) return S3Error::BucketNotEmpty;
    if (err != ENOENT) return sysFailure("remove", q.bucket, err, FsOp::Write);
  }
  q.w.writeHeader(204);
  return std::nullopt;
}

Outcome getObject(S3Request& q) {
  // An object is stored whole: it is its own single part. A downloader that
  // fetches parts by number must not be handed the whole object again for
  // each of them.
  if (auto part = q.q.get("partNumber"); part && *part != "1") return S3Error::InvalidPart;
  if (q.key.ends_with('/')) {
    if (auto bad = bucketExists(q.space, q.bucket)) return bad;
    return S3Error::NoSuchKey;
  }
  const std::string path = objectPath(q.bucket, q.key);
  auto f = q.space.Open(path);
  // An object that opens lies in a folder, its bucket: the bucket is looked
  // at only when the object can't be had, where a missing one answers first.
  if (!f) {
    if (auto bad = bucketExists(q.space, q.bucket)) return bad;
    // A pipe or device is no object; its EPERM must not read as a refusal.
    if (f.error().is(fsaccess::ErrNotRegular)) return S3Error::NoSuchKey;
    return fsError(f.error(), FsOp::Read);
  }
  struct stat st {};
  if (f->openedStat()) st = *f->openedStat();
  else if (::fstat(f->fd(), &st) != 0) return sysFailure("stat", path, errno, FsOp::Read);
  if (!S_ISREG(st.st_mode)) {
    if (auto bad = bucketExists(q.space, q.bucket)) return bad;
    return S3Error::NoSuchKey;
  }

  char attr[256];
  ssize_t n = ::fgetxattr(f->fd(), std::string(ETagAttr).c_str(), attr, sizeof attr);
  const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::string etag =
      "\"" + etagFrom(n > 0 ? std::string_view(attr, size_t(n)) : std::string_view(), st.st_size, mtime) + "\"";

  http::Headers& h = q.w.header();
  h.set("Accept-Ranges", "bytes");
  // The content is the customer's, served on the host's own origin: never
  // let a browser run it as a page of this site.
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Content-Security-Policy", "sandbox; default-src 'none'");
  http::ContentOptions opt;
  opt.name = lastSegment(path);
  opt.etag = etag;
  const http::Content content = http::fileContent(f->fd(), st);
  const http::ContentPlan plan = http::planContent(h, q.r, opt, content);
  // The refusals are S3 error documents, as every other refusal is.
  if (plan.status == 412) return S3Error::PreconditionFailed;
  if (plan.status == 416) {
    h.set("Content-Range", "bytes */" + std::to_string(plan.size));
    return S3Error::InvalidRange;
  }
  http::sendContent(q.w, q.r, opt, content, plan);
  return std::nullopt;
}

std::expected<std::string, S3Error> writeBody(S3Request& q, const std::string& path, bool parentReady) {
  auto pl = bodyPayload(q.r, q.sig);
  if (!pl) return std::unexpected(pl.error());
  if (!parentReady)
    if (auto bad = makeParents(q.space, path)) return std::unexpected(*bad);

  const bool withMD5 = q.r.headers.has("Content-MD5");
  const std::string contentMD5 = q.r.header("Content-MD5");
  // One MD5 serves the ETag and Content-MD5; the SHA-256 is the signed
  // payload's, when the signature names one.
  std::vector<const EVP_MD*> algs{secret::MD5Digest()};
  if (!pl->sha256.empty()) algs.push_back(secret::SHA256Digest());
  const bool small = q.r.contentLength >= 0 && uint64_t(q.r.contentLength) <= BodyDigests::SlotSize;
  BodyDigests sums(small ? nullptr : q.hashing, std::move(pl->reader), std::move(algs));
  std::string sum;  // hex, once the body has ended
  bool ended = false;
  std::optional<S3Error> carried;
  fsaccess::Reader reader = [&](char* buf, size_t n) -> Result<size_t> {
    auto got = sums.read(buf, n);
    if (!got || *got > 0) return got;
    if (!ended) {
      ended = true;
      const std::string& raw = sums.digest(0);
      sum = lowerHex(raw);
      if (!pl->sha256.empty() && lowerHex(sums.digest(1)) != pl->sha256) carried = S3Error::BadDigest;
      else if (auto bad = pl->check()) carried = *bad;
      else if (withMD5 && contentMD5 != secret::EncodeStdBase64(raw)) carried = S3Error::BadDigest;
      if (carried) return fail(Error(errorText(*carried)).mark(ErrCarriesS3));
    }
    return size_t(0);
  };
  fsaccess::WriteOptions opt;
  opt.mode = 0644;
  opt.beforeRename = [&](int fd) -> Status {
    storeETag(fd, sum);
    return ok();
  };
  auto wrote = q.space.Write(path, reader, opt);
  if (!wrote) {
    if (carried) return std::unexpected(*carried);
    if (auto bad = bodyFailure(wrote.error())) return std::unexpected(*bad);
    return std::unexpected(fsError(wrote.error(), FsOp::Write));
  }
  return sum;
}

Outcome putObject(S3Request& q) {
  const std::string path = objectPath(q.bucket, q.key);
  const std::string parent = parentOf(path);
  // A folder of the key that is there lies in the bucket: one look shows
  // both, and nothing needs making. The bucket itself is never made here.
  bool folderThere = false;
  if (parent != q.bucket && !q.key.ends_with('/')) {
    auto st = q.space.Stat(parent);
    folderThere = st && st->isDir();
  }
  if (!folderThere)
    if (auto bad = bucketExists(q.space, q.bucket)) return bad;
  if (auto bad = refuseConditionalWrite(q.r)) return bad;
  if (q.key.ends_with('/')) {
    if (auto made = q.space.MkdirAll(path, 0755); !made)
      return fsError(made.error(), FsOp::Write);
    q.w.header().set("ETag", "\"" + std::string(EmptyMD5) + "\"");
    q.w.writeHeader(200);
    return std::nullopt;
  }
  auto sum = writeBody(q, path, parent == q.bucket || folderThere);
  if (!sum) return sum.error();
  q.w.header().set("ETag", "\"" + *sum + "\"");
  q.w.writeHeader(200);
  return std::nullopt;
}

Outcome copyObject(S3Request& q) {
  if (auto bad = bucketExists(q.space, q.bucket)) return bad;
  if (auto bad = refuseConditionalWrite(q.r)) return bad;
  if (auto bad = refuseConditionalCopy(q.r)) return bad;
  // Cut before decoding: a "?" of the key itself comes as %3F and belongs
  // to the key, only a literal one starts the parameters.
  const std::string raw = q.r.header("x-amz-copy-source");
  std::string rawCopy(raw.substr(0, raw.find('?')));
  auto decoded = http::percentDecode(rawCopy);
  if (!decoded) return S3Error::InvalidArgument;
  std::string_view src = *decoded;
  if (src.starts_with('/')) src.remove_prefix(1);
  const size_t slash = src.find('/');
  if (slash == std::string_view::npos) return S3Error::InvalidArgument;
  const std::string srcBucket(src.substr(0, slash)), srcKey(src.substr(slash + 1));
  if (!bucketLenient(srcBucket) || validKey(srcKey) || srcKey.ends_with('/')) return S3Error::InvalidArgument;

  const std::string from = objectPath(srcBucket, srcKey);
  auto f = q.space.Open(from);
  if (!f && f.error().is(fsaccess::ErrNotRegular)) return S3Error::NoSuchKey;
  if (!f) return fsError(f.error(), FsOp::Read);
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return sysFailure("stat", from, errno, FsOp::Read);
  if (!S_ISREG(st.st_mode)) return S3Error::NoSuchKey;

  const std::string to = objectPath(q.bucket, q.key);
  if (auto bad = makeParents(q.space, to)) return bad;
  MD5 md5;
  std::string sum;
  bool ended = false;
  fsaccess::Reader reader = [&](char* buf, size_t n) -> Result<size_t> {
    auto got = f->read(buf, n);
    if (!got) return got;
    if (*got > 0) md5.update(buf, *got);
    else if (!ended) {
      ended = true;
      sum = lowerHex(md5.final());
    }
    return got;
  };
  fsaccess::WriteOptions opt;
  opt.mode = 0644;
  opt.beforeRename = [&](int fd) -> Status {
    storeETag(fd, sum);
    return ok();
  };
  if (auto wrote = q.space.Write(to, reader, opt); !wrote) return fsError(wrote.error(), FsOp::Write);

  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string doc = "<CopyObjectResult><LastModified>" + xmlTime(now) + "</LastModified><ETag>";
  doc += xml::escapeXML("\"" + sum + "\"");
  doc += "</ETag></CopyObjectResult>";
  writeXML(q.w, 200, doc);
  return std::nullopt;
}

Outcome removeKey(const fsaccess::Space& sp, const std::string& bucket, const std::string& key) {
  const std::string path = objectPath(bucket, key);
  auto st = sp.Stat(path);
  if (!st) {
    const int no = fsaccess::errnoOf(st.error());
    if (no == ENOENT || no == ENOTDIR) return std::nullopt;
    return fsError(st.error(), FsOp::Read);
  }
  if (st->isDir()) {
    if (!key.ends_with('/')) return std::nullopt;
    if (sp.readOnly()) return S3Error::ReadOnly;
    // A folder that is not empty (or cannot go) simply stays.
    if (rmdirAt(sp, path) != 0) return std::nullopt;
  } else if (auto gone = sp.Remove(path); !gone) {
    const int no = fsaccess::errnoOf(gone.error());
    if (no == ENOENT || no == ENOTDIR) return std::nullopt;
    return fsError(gone.error(), FsOp::Read);
  }
  // The folders the key lived in, when it was the last thing in them.
  for (std::string dir = parentOf(path); !dir.empty() && dir != bucket; dir = parentOf(dir))
    if (rmdirAt(sp, dir) != 0) break;
  return std::nullopt;
}

Outcome deleteObject(S3Request& q) {
  if (auto bad = bucketExists(q.space, q.bucket)) return bad;
  if (auto bad = removeKey(q.space, q.bucket, q.key)) return bad;
  q.w.writeHeader(204);
  return std::nullopt;
}

}  // namespace pelmora::gateway::s3
