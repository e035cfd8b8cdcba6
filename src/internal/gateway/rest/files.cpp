#include "internal/gateway/rest/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <queue>

#include "core/text/go.h"
#include "internal/activity/vocabulary.h"
#include "internal/fsaccess/folder_walk.h"
#include "internal/fsaccess/path.h"
#include "internal/fsaccess/reserved.h"
#include "internal/gateway/http/serve_content.h"
#include "internal/gateway/http/write_json.h"
#include "internal/gateway/rest/parse.h"

namespace pelmora::gateway::rest {

namespace {

using fsaccess::FileInfo;
using Outcome = std::expected<Call, Fail>;

// A copy stopped on its limits (depth or entries).
constexpr Sentinel errCopyTooBig{"too many entries"};


std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) { return dir == "." ? name : dir + "/" + name; }

// The last segment; "" for the access folder.
std::string nameOf(const std::string& path) { return path == "." ? "" : fsaccess::baseName(path); }

std::chrono::system_clock::time_point mtimeOf(const FileInfo& fi) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(fi.mtimeNanos())));
}

void answer(http::ResponseWriter& w, int status, json::Fields f) {
  f.set("success", true);
  http::writeJSON(w, status, f);
}

// The request body as the Space's Reader.
fsaccess::Reader bodyReader(http::Request& r) {
  return [&r](char* buf, size_t n) -> Result<size_t> {
    auto res = r.read(std::span<char>(buf, n));
    if (res.ec) return fail("read the request body: " + res.ec.message());
    return res.n;
  };
}

fsaccess::Reader fileReader(fsaccess::File& f) {
  return [&f](char* buf, size_t n) { return f.read(buf, n); };
}

fsaccess::WriteOptions writeOptions(bool noReplace) {
  fsaccess::WriteOptions o;
  o.mode = 0644;
  o.noReplace = noReplace;
  return o;
}

// ---- read: stat, listing, download -----------------------------------------

Outcome statOf(FileRequest& fr, fsaccess::File& f, const FileInfo& fi, const http::Query& q) {
  json::Fields out = restInfo(nameOf(fr.path), fi);
  out.set("path", fr.path);
  if (!fi.isDir() && q.get("hash").value_or("") == "sha256") {
    // A hash of a large file went on for a minute after its client had
    // given up: between two pieces it stops once nobody waits for it, and
    // its answer is given up.
    auto gone = [&] { return fr.w.clientGone(); };
    auto abandoned = [&] {
      fr.w.abort();
      return Call{};
    };
    std::optional<HashSlots::Slot> slot;
    if (fr.hashes) {
      slot = fr.hashes->take(fr.sess.Username, gone);
      if (!slot) {
        if (gone()) return abandoned();
        return std::unexpected(Fail::HashBusy);
      }
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      if (gone()) return abandoned();
      auto n = f.read(buf.data(), buf.size());
      if (!n) return std::unexpected(restFsError(n.error()));
      if (*n == 0) break;
      EVP_DigestUpdate(ctx.get(), buf.data(), *n);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
      hex.push_back(digits[md[i] >> 4]);
      hex.push_back(digits[md[i] & 15]);
    }
    out.set("sha256", hex);
  }
  answer(fr.w, 200, std::move(out));
  return Call{};
}

int listLimit(const http::Query& q) {
  std::string v = q.get("limit").value_or("");
  // A decimal integer, with an optional sign; a number too long to read is
  // unreadable like any other text.
  std::string_view digits = v;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return DefaultListLimit;
  return std::min(n, MaxListLimit);
}

Outcome list(FileRequest& fr, fsaccess::File& dir, const http::Query& q) {
  const size_t limit = static_cast<size_t>(listLimit(q));
  auto page = listPage(dir.fd(), q.get("cursor").value_or(""), limit, [&](const std::string& name) {
    auto fi = fr.space.Stat(join(fr.path, name));
    return fi ? std::optional<FileInfo>(std::move(*fi)) : std::nullopt;
  });
  if (!page) return std::unexpected(restFsError(page.error()));
  json::Array entries;
  std::optional<std::string> next;
  if (page->size() > limit) {
    page->resize(limit);
    next = page->back().name;
  }
  for (const FileInfo& fi : *page) entries.push_back(restInfo(fi.name, fi));
  json::Fields out{{"path", fr.path}, {"entries", std::move(entries)}};
  if (next) out.set("next_cursor", *next);
  answer(fr.w, 200, std::move(out));
  return Call{};
}

Outcome download(FileRequest& fr, fsaccess::File& f, const struct stat& st, const FileInfo& fi) {
  const std::string name = nameOf(fr.path);
  (void)http::serveContent(fr.w, fr.r, http::restDownload(name, restEtag(fi)), http::fileContent(f.fd(), st),
                           [&] { writeFail(fr.w, Fail::RangeNotSatisfiable); });
  // Only the start of a file counts as its download: a client that fetches
  // the rest in ranges makes one event, not one per range.
  const std::string range = fr.r.header("Range");
  if (fr.r.method != "GET" || !(range.empty() || range.starts_with("bytes=0-"))) return Call{};
  return Call{.action = std::string(activity::action::Download), .path = fr.path};
}

Outcome read(FileRequest& fr, const http::Query& q) {
  auto f = fr.space.Open(fr.path);
  if (!f) return std::unexpected(restFsError(f.error()));
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return std::unexpected(restFsError(fsaccess::sysError("stat", fr.path, errno)));
  const FileInfo fi = FileInfo::from(nameOf(fr.path), st);
  if (!q.get("stat").value_or("").empty()) return statOf(fr, *f, fi, q);
  if (fi.isDir()) return list(fr, *f, q);
  return download(fr, *f, st, fi);
}

// ---- uploads ------------------------------------------------------------------

void answerUpload(FileRequest& fr, const Preconditions& pre, int64_t size) {
  answer(fr.w, pre.existed ? 200 : 201,
         json::Fields{{"path", fr.path}, {"size", size}, {"created", !pre.existed}});
}

// The write of an upload after its conditions; a name taken meanwhile by a
// write that must not replace is the Part's "exists".
Outcome writeUpload(FileRequest& fr, const Preconditions& pre, bool parents, const fsaccess::Reader& reader) {
  if (parents) {
    if (auto m = fr.space.MkdirAll(parentOf(fr.path), 0755); !m) return std::unexpected(restFsError(m.error()));
  }
  auto n = fr.space.Write(fr.path, reader, writeOptions(pre.noReplace));
  if (!n) {
    if (pre.noReplace && fsaccess::isExist(n.error())) return std::unexpected(Fail::FileExists);
    return std::unexpected(restFsError(n.error()));
  }
  answerUpload(fr, pre, *n);
  return Call{.action = std::string(activity::action::Upload), .path = fr.path, .bytes = *n};
}

Outcome put(FileRequest& fr, const http::Query& q) {
  if (fr.path == ".") return std::unexpected(Fail::FileNeeded);
  auto pre = preconditions(fr.space, fr.path, queryBool(q, "overwrite", true), fr.r);
  if (!pre) return std::unexpected(pre.error());
  return writeUpload(fr, *pre, queryBool(q, "parents", true), bodyReader(fr.r));
}

Outcome uploadBase64(FileRequest& fr, Body& b) {
  if (fr.path == ".") return std::unexpected(Fail::FileNeeded);
  if (b.content.size() > MaxBase64Chars) return std::unexpected(Fail::Base64TooLarge);
  if (!decodeBase64(b.content)) return std::unexpected(Fail::InvalidBase64);
  if (b.content.size() > MaxBase64Bytes) return std::unexpected(Fail::Base64TooLarge);
  auto pre = preconditions(fr.space, fr.path, b.overwrite.value_or(true), fr.r);
  if (!pre) return std::unexpected(pre.error());
  return writeUpload(fr, *pre, b.parents.value_or(true), fsaccess::stringReader(b.content));
}

// ---- folders, move, copy, delete ---------------------------------------------

Outcome mkdir(FileRequest& fr) {
  if (auto m = fr.space.MkdirAll(fr.path, 0755); !m) return std::unexpected(restFsError(m.error()));
  answer(fr.w, 201, json::Fields{{"path", fr.path}});
  return Call{.action = std::string(activity::action::Mkdir), .path = fr.path};
}

std::expected<std::string, Fail> destination(const Body& b) {
  if (b.to.empty()) return std::unexpected(Fail::MissingDestination);
  auto to = restPath(b.to);
  if (!to || *to == ".") return std::unexpected(Fail::DestinationNotAllowed);
  return *to;
}

bool inside(const std::string& path, const std::string& dir) { return (path + "/").starts_with(dir + "/"); }

bool exists(const fsaccess::Space& space, const std::string& path) { return space.Stat(path).has_value(); }

Outcome move(FileRequest& fr, const Body& b) {
  auto to = destination(b);
  if (!to) return std::unexpected(to.error());
  if (fr.path == ".") return std::unexpected(Fail::MoveRoot);
  // The entry itself: a link is moved as a link, wherever it leads.
  auto src = fr.space.Lstat(fr.path);
  if (!src) return std::unexpected(restFsError(src.error()));
  if (inside(*to, fr.path)) return std::unexpected(Fail::MoveIntoItself);
  const bool overwrite = b.overwrite.value_or(false);
  if (!overwrite && exists(fr.space, *to)) return std::unexpected(Fail::DestinationExists);
  if (auto m = fr.space.MkdirAll(parentOf(*to), 0755); !m) return std::unexpected(restFsError(m.error()));
  Status mv = overwrite ? fr.space.Rename(fr.path, *to) : fr.space.RenameNoReplace(fr.path, *to);
  if (!mv && !overwrite && fsaccess::errnoOf(mv.error()) == EINVAL && src->isDir()) {
    // A file system without a no-replace rename moves a folder only by a
    // plain rename: the check above is then all that keeps a folder made
    // in between from being replaced.
    if (exists(fr.space, *to)) return std::unexpected(Fail::DestinationExists);
    mv = fr.space.Rename(fr.path, *to);
  }
  if (!mv) {
    if (!overwrite && fsaccess::isExist(mv.error())) return std::unexpected(Fail::DestinationExists);
    return std::unexpected(restFsError(mv.error()));
  }
  answer(fr.w, 200, json::Fields{{"path", *to}, {"from", fr.path}});
  return Call{.action = std::string(activity::action::Rename), .path = fr.path, .detail = "/" + *to};
}

struct CopyState {
  const fsaccess::Space& space;
  // Replace what is at the destination (overwrite=true); otherwise every
  // folder is made new and every file written without replacing.
  bool replace = false;
  int64_t count = 0;
};

Status copyTree(CopyState& c, const std::string& src, const std::string& dst, const FileInfo& fi, int depth) {
  if (depth > MaxCopyDepth || c.count >= MaxCopyEntries) return fail(Error(errCopyTooBig));
  c.count++;
  if (fi.isDir()) {
    if (c.replace || depth == 0) {
      if (auto m = c.space.MkdirAll(c.replace ? dst : parentOf(dst), 0755); !m) return m;
    }
    if (!c.replace) {
      if (auto m = c.space.Mkdir(dst, 0755); !m) return m;
    }
    auto entries = c.space.ReadDir(src);
    if (!entries) return fail(entries.error());
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const fsaccess::DirEntry& e : *entries) {
      if (fsaccess::reservedName(e.name)) continue;
      const std::string from = join(src, e.name);
      auto info = c.space.Stat(from);
      if (!info) continue;
      // A link to a folder is counted and not copied, as special entries
      // are: followed, two links to "." multiplied the tree until the disk
      // was full.
      if (e.isSymlink() && info->isDir() && e.info) info = *e.info;
      if (auto st = copyTree(c, from, join(dst, e.name), *info, depth + 1); !st) return st;
    }
    return ok();
  }
  if (!fi.isRegular()) return ok();  // pipes, sockets, devices: counted, not copied
  if (auto m = c.space.MkdirAll(parentOf(dst), 0755); !m) return m;
  auto f = c.space.Open(src);
  if (!f) return fail(f.error());
  auto n = c.space.Write(dst, fileReader(*f), writeOptions(!c.replace));
  (void)f->close();
  if (!n) return fail(n.error());
  return ok();
}

Outcome copy(FileRequest& fr, const Body& b) {
  auto to = destination(b);
  if (!to) return std::unexpected(to.error());
  auto src = fr.space.Stat(fr.path);
  if (!src) return std::unexpected(restFsError(src.error()));
  if (fr.path == "." || (src->isDir() && inside(*to, fr.path))) return std::unexpected(Fail::CopyIntoItself);
  // The same by what the names lead to: a source that is a link to a folder
  // above the destination would read what the copy writes.
  if (src->isDir()) {
    auto within = fsaccess::liesWithin(fr.space, fr.path, *to);
    if (!within) return std::unexpected(restFsError(within.error()));
    if (*within) return std::unexpected(Fail::CopyIntoItself);
  }
  const bool overwrite = b.overwrite.value_or(false);
  if (!overwrite && exists(fr.space, *to)) return std::unexpected(Fail::DestinationExists);
  CopyState c{.space = fr.space, .replace = overwrite};
  if (auto st = copyTree(c, fr.path, *to, *src, 0); !st) {
    // What was copied before the failure stays.
    if (st.error().is(errCopyTooBig)) return std::unexpected(Fail::TooManyEntries);
    if (!overwrite && fsaccess::isExist(st.error())) return std::unexpected(Fail::DestinationExists);
    return std::unexpected(restFsError(st.error()));
  }
  answer(fr.w, 201, json::Fields{{"path", *to}, {"from", fr.path}, {"entries", c.count}});
  return Call{.action = std::string(activity::action::Copy), .path = fr.path, .detail = "/" + *to};
}

Outcome remove(FileRequest& fr, bool recursive) {
  if (fr.path == ".") return std::unexpected(Fail::DeleteRoot);
  // The entry itself: a link goes, never what it leads to.
  auto fi = fr.space.Lstat(fr.path);
  if (!fi) return std::unexpected(restFsError(fi.error()));
  Status rm = fi->isDir() && recursive ? fr.space.RemoveAll(fr.path) : fr.space.Remove(fr.path);
  if (!rm) return std::unexpected(restFsError(rm.error()));
  answer(fr.w, 200, json::Fields{{"path", fr.path}});
  return Call{.action = std::string(activity::action::Delete), .path = fr.path};
}

Outcome post(FileRequest& fr, Body& b) {
  std::string action = b.action;
  if (action.empty() && !b.content.empty()) action = "upload";
  if (action == "upload") return uploadBase64(fr, b);
  if (action == "mkdir") return mkdir(fr);
  if (action == "move") return move(fr, b);
  if (action == "copy") return copy(fr, b);
  if (action == "delete") return remove(fr, b.recursive.value_or(false));
  return std::unexpected(Fail::InvalidAction);
}

}  // namespace

json::Fields restInfo(const std::string& name, const FileInfo& fi) {
  json::Fields f{{"name", name}, {"type", fi.isDir() ? "dir" : "file"}, {"modified", text::rfc3339(mtimeOf(fi))}};
  if (!fi.isDir()) {
    f.set("size", fi.size);
    f.set("etag", restEtag(fi));
  }
  return f;
}

Result<std::vector<FileInfo>> listPage(int dirFd, const std::string& cursor, size_t limit, const FollowLink& follow) {
  int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(fsaccess::sysError("readdir", ".", errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return fail(fsaccess::sysError("readdir", ".", e));
  }
  struct CloseDir {
    void operator()(DIR* p) const { ::closedir(p); }
  };
  std::unique_ptr<DIR, CloseDir> guard(d);
  ::rewinddir(d);
  // The largest kept name on top, so a smaller one can push it out.
  auto byName = [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; };
  std::priority_queue<FileInfo, std::vector<FileInfo>, decltype(byName)> kept(byName);
  const size_t keep = limit + 1;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return fail(fsaccess::sysError("readdir", ".", errno));
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == ".." || fsaccess::reservedName(name)) continue;
    if (!cursor.empty() && name <= cursor) continue;
    if (kept.size() == keep && name >= kept.top().name) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // Listed as what it leads to, as ?stat and a download see it, so an
      // ETag taken from the listing matches.
      auto to = follow ? follow(std::string(name)) : std::nullopt;
      if (!to) continue;
      to->name = std::string(name);
      kept.push(std::move(*to));
    } else {
      kept.push(FileInfo::from(std::string(name), st));
    }
    if (kept.size() > keep) kept.pop();
  }
  std::vector<FileInfo> out;
  out.reserve(kept.size());
  while (!kept.empty()) {
    out.push_back(kept.top());
    kept.pop();
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::expected<Preconditions, Fail> preconditions(const fsaccess::Space& space, const std::string& path,
                                                 bool overwrite, const http::Request& r) {
  auto fi = space.Stat(path);
  Preconditions p{.existed = fi.has_value()};
  const bool onlyNew = !overwrite || r.header("If-None-Match") == "*";
  if (p.existed && fi->isDir()) return std::unexpected(Fail::IsFolder);
  if (p.existed && onlyNew) return std::unexpected(Fail::FileExists);
  p.noReplace = onlyNew;
  const std::string ifMatch = r.header("If-Match");
  if (ifMatch.empty() || ifMatch == "*") return p;
  if (p.existed && ifMatch == restEtag(*fi)) return p;
  return std::unexpected(Fail::ETagMismatch);
}

std::expected<Body, Fail> readJSON(http::Request& r, http::ResponseWriter& w, Budget::Hold& hold,
                                   const BodyPace& pace) {
  if (r.contentLength > static_cast<int64_t>(MaxJSONBody)) return std::unexpected(Fail::JSONTooLarge);
  using Clock = std::chrono::steady_clock;
  auto now = [&] { return pace.now ? pace.now() : Clock::now(); };
  const auto start = now();
  // The announced length sets the deadline and caps how far the buffer
  // grows, but nothing is taken for it before its bytes are there: three
  // bodies that announced 48 MiB and sent one byte held the whole budget.
  const uint64_t announced = r.contentLength > 0 ? static_cast<uint64_t>(r.contentLength) : 0;
  auto deadlineFor = [&](uint64_t bytes) {
    return start + pace.base + std::chrono::milliseconds(bytes * 1000 / std::max<uint64_t>(pace.bytesPerSecond, 1));
  };
  // A body cut on the way: the connection can carry nothing more, so it
  // closes after the answer instead of reading out what is left.
  auto cut = [&] {
    w.header().set("Connection", "close");
    return std::unexpected(Fail::InvalidJSON);
  };

  std::vector<char> chunk;
  if (!hold.growTo(ReadPiece)) return std::unexpected(Fail::Busy);
  chunk.resize(ReadPiece);
  std::vector<char> buf;
  for (;;) {
    const auto deadline = deadlineFor(std::max<uint64_t>(announced, buf.size()));
    const auto left = deadline - now();
    if (left <= Clock::duration::zero()) return cut();
    w.setReadDeadline(Clock::now() + left);
    auto res = r.read(std::span<char>(chunk.data(), chunk.size()));
    if (res.n > 0) {
      const size_t need = buf.size() + res.n;
      if (need > MaxJSONBody) return std::unexpected(Fail::JSONTooLarge);
      if (need > buf.capacity()) {
        const size_t cap = std::max(
            need, std::min(std::max(ReadPiece, 2 * buf.capacity()), announced > 0 ? size_t(announced) : MaxJSONBody));
        // The old buffer and the new one both exist while the bytes move.
        if (!hold.growTo(chunk.size() + buf.capacity() + cap)) return std::unexpected(Fail::Busy);
        buf.reserve(cap);
        hold.shrinkTo(chunk.size() + buf.capacity());
      }
      buf.insert(buf.end(), chunk.data(), chunk.data() + res.n);
    }
    if (res.ec) return cut();
    if (res.n == 0) break;
  }
  std::vector<char>().swap(chunk);
  // While the body is scanned, its values' text is held beside it.
  if (!hold.growTo(buf.capacity() + buf.size())) return std::unexpected(Fail::Busy);
  auto b = parseBody(std::string_view(buf.data(), buf.size()));
  if (!b) return std::unexpected(Fail::InvalidJSON);
  // The body goes when this returns; what stays until the answer (the base64
  // text, decoded in place) keeps its share.
  hold.shrinkTo(b->content.capacity() + b->action.capacity() + b->to.capacity());
  return std::move(*b);
}

Call dispatch(FileRequest& fr) {
  const http::Query q = http::Query::Parse(fr.r.rawQuery);
  const std::string method = methodOverride(fr.r.method, fr.r.header("X-HTTP-Method-Override"), q);
  Outcome out = std::unexpected(Fail::MethodNotAllowed);
  if (method == "GET" || method == "HEAD") {
    out = read(fr, q);
  } else if (method == "PUT") {
    out = put(fr, q);
  } else if (method == "POST" || method == "PATCH") {
    // Held until the operation has answered, under the account: the tokens
    // of its several accesses share one share.
    Budget::Hold hold = fr.budget.hold(fr.sess.Username);
    auto body = readJSON(fr.r, fr.w, hold, fr.pace);
    if (!body) {
      out = std::unexpected(body.error());
    } else {
      out = method == "POST" ? post(fr, *body) : move(fr, *body);
    }
  } else if (method == "DELETE") {
    out = remove(fr, queryBool(q, "recursive", false));
  }
  if (!out) {
    writeFail(fr.w, out.error());
    return Call{};
  }
  return *out;
}

}  // namespace pelmora::gateway::rest
