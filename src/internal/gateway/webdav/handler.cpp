#include "internal/gateway/webdav/handler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <expected>

#include "core/text/ascii.h"
#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/folder_walk.h"
#include "internal/fsaccess/reserved.h"
#include "internal/gateway/http/serve_content.h"
#include "internal/gateway/webdav/xml.h"

namespace pelmora::gateway::webdav {

namespace {

using fsaccess::baseName;
using fsaccess::FileInfo;
using fsaccess::joinPath;

constexpr std::string_view kXMLDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kXMLType = "application/xml; charset=utf-8";
constexpr size_t MaxOwnerBytes = 4096;

// ---- small text helpers ------------------------------------------------

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Depth: 0, 1, or infinity (-1); def when the header is absent; nothing
// for any other value.
std::optional<int> parseDepth(const http::Request& r, int def) {
  if (!r.headers.has("Depth")) return def;
  std::string d = text::lowerASCII(trim(r.header("Depth")));
  if (d == "0") return 0;
  if (d == "1") return 1;
  if (d == "infinity") return -1;
  return std::nullopt;
}

// The first usable value of a Timeout header; 0 (the longest) when none.
std::chrono::seconds parseTimeout(std::string_view v) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view item = trim(v.substr(0, comma));
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    std::string l = text::lowerASCII(item);
    if (l == "infinite") return std::chrono::seconds(0);
    if (l.starts_with("second-")) {
      std::string_view digits = std::string_view(l).substr(7);
      if (digits.empty() || digits.size() > 10) continue;
      bool good = true;
      int64_t n = 0;
      for (char ch : digits) {
        if (ch < '0' || ch > '9') {
          good = false;
          break;
        }
        n = n * 10 + (ch - '0');
      }
      if (good && n > 0) return std::chrono::seconds(n);
    }
  }
  return std::chrono::seconds(0);
}

// ---- answers -----------------------------------------------------------

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::statusText(status));
}

// A request body read whole, up to MaxXMLBody: too large, or unreadable
// (the client went away).
std::expected<std::string, DavError> readBody(http::Request& r) {
  std::string body;
  if (r.contentLength == 0) return body;
  if (r.contentLength > static_cast<int64_t>(MaxXMLBody)) return std::unexpected(DavError::TooLarge);
  std::array<char, 16384> buf;
  while (true) {
    auto res = r.read(buf);
    body.append(buf.data(), res.n);
    if (body.size() > MaxXMLBody) return std::unexpected(DavError::TooLarge);
    if (res.ec) return std::unexpected(DavError::BadRequest);
    if (res.n == 0) break;
  }
  return body;
}

bool blank(std::string_view s) {
  for (char ch : s)
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') return false;
  return true;
}

// The path of a URL (absolute, or an absolute path) in this server's space;
// nothing when it cannot be read. host is set to the authority when the
// URL has one.
std::optional<std::string> urlPath(std::string_view url, std::string* host) {
  if (host) host->clear();
  if (!url.starts_with('/')) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (host) *host = std::string(authority);
    url = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  auto decoded = http::percentDecode(url);
  if (!decoded) return std::nullopt;
  return cleanPath(*decoded);
}

bool sameHost(std::string_view a, std::string_view b) { return text::equalFold(a, b); }

// ---- request bodies ------------------------------------------------------

struct PropfindBody {
  enum Mode { AllProp, PropName, Prop } mode = AllProp;
  std::vector<Name> names;  // Prop: the names asked for; AllProp: the include list
};

std::optional<PropfindBody> parsePropfind(std::string_view body) {
  PropfindBody pf;
  if (blank(body)) return pf;
  auto doc = parseXML(body);
  if (!doc || !isDAV(doc->name, "propfind")) return std::nullopt;
  int modes = 0;
  const Element* include = nullptr;
  for (const Element* e : doc->elements()) {
    if (isDAV(e->name, "allprop")) {
      pf.mode = PropfindBody::AllProp;
      ++modes;
    } else if (isDAV(e->name, "propname")) {
      pf.mode = PropfindBody::PropName;
      ++modes;
    } else if (isDAV(e->name, "prop")) {
      pf.mode = PropfindBody::Prop;
      ++modes;
      for (const Element* p : e->elements()) pf.names.push_back(p->name);
      if (pf.names.empty()) return std::nullopt;
    } else if (isDAV(e->name, "include")) {
      include = e;
    }
  }
  if (modes != 1) return std::nullopt;
  if (include && pf.mode == PropfindBody::AllProp)
    for (const Element* p : include->elements()) pf.names.push_back(p->name);
  return pf;
}

std::optional<std::vector<Name>> parsePropertyUpdate(std::string_view body) {
  auto doc = parseXML(body);
  if (!doc || !isDAV(doc->name, "propertyupdate")) return std::nullopt;
  std::vector<Name> names;
  for (const Element* op : doc->elements()) {
    if (!isDAV(op->name, "set") && !isDAV(op->name, "remove")) continue;
    const Element* prop = op->child(DAVNS, "prop");
    if (!prop) return std::nullopt;
    for (const Element* p : prop->elements())
      if (std::find(names.begin(), names.end(), p->name) == names.end()) names.push_back(p->name);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

struct LockInfo {
  Scope scope = Scope::Exclusive;
  std::string ownerXML;
};

std::optional<LockInfo> parseLockInfo(std::string_view body) {
  auto doc = parseXML(body);
  if (!doc || !isDAV(doc->name, "lockinfo")) return std::nullopt;
  LockInfo li;
  const Element* scope = doc->child(DAVNS, "lockscope");
  const Element* type = doc->child(DAVNS, "locktype");
  if (!scope || !type || !type->child(DAVNS, "write")) return std::nullopt;
  if (scope->child(DAVNS, "exclusive"))
    li.scope = Scope::Exclusive;
  else if (scope->child(DAVNS, "shared"))
    li.scope = Scope::Shared;
  else
    return std::nullopt;
  if (const Element* owner = doc->child(DAVNS, "owner")) li.ownerXML = serializeChildren(*owner);
  // The owner is kept with the lock for its whole life: a name or a link,
  // not a document.
  if (li.ownerXML.size() > MaxOwnerBytes) return std::nullopt;
  return li;
}

// The live properties, in the order allprop and propname list them.
const std::vector<Name>& liveNames() {
  static const std::vector<Name> names = {
      {"DAV:", "resourcetype"},   {"DAV:", "displayname"}, {"DAV:", "getcontentlength"}, {"DAV:", "getlastmodified"},
      {"DAV:", "getcontenttype"}, {"DAV:", "getetag"},     {"DAV:", "supportedlock"},    {"DAV:", "lockdiscovery"},
  };
  return names;
}

bool fileOnly(const Name& n) {
  return isDAV(n, "getcontentlength") || isDAV(n, "getcontenttype") || isDAV(n, "getetag");
}

// A folder's entries sorted by name, so listings and copies go in one
// order whatever the file system's; the system's own entries (an upload's
// temporary file, the trash) are left out.
Result<std::vector<fsaccess::DirEntry>> sortedEntries(const fsaccess::Space& space, const std::string& path) {
  auto entries = space.ReadDir(path);
  if (!entries) return entries;
  std::erase_if(*entries, [](const fsaccess::DirEntry& e) { return fsaccess::reservedName(e.name); });
  std::sort(entries->begin(), entries->end(),
            [](const fsaccess::DirEntry& a, const fsaccess::DirEntry& b) { return a.name < b.name; });
  return entries;
}

// A folder's names in byte order, each with the type of the entry itself
// (a link is a link), and nothing else: a listing is answered entry by
// entry, stat'ed as it is written, so this list is all a request keeps of a
// folder while its client reads (for 100,000 entries about the names' bytes
// plus a word each, a few MiB; the entries with their file information took
// some 19 MB). The names are read and sorted first because the answer's
// order is the names' order, whatever the file system's. The system's own
// entries are left out.
class SortedNames {
 public:
  // The folder open as dirfd.
  static Result<SortedNames> read(int dirfd, std::string_view shown) {
    SortedNames out;
    Status listed = fsaccess::forEachEntryAt(dirfd, shown, false, [&out](const fsaccess::DirEntryView& e) {
      if (fsaccess::reservedName(e.name)) return true;
      // Each entry is its name, a NUL (no name holds one) and a type byte.
      out.at_.push_back(out.bytes_.size());
      out.bytes_.append(e.name);
      out.bytes_.push_back('\0');
      out.bytes_.push_back(S_ISDIR(e.type)   ? 'd'
                           : S_ISREG(e.type) ? 'f'
                           : S_ISLNK(e.type) ? 'l'
                           : e.type == 0     ? '?'
                                             : '-');
      return true;
    });
    if (!listed) return fail(listed.error());
    out.bytes_.shrink_to_fit();
    out.at_.shrink_to_fit();
    std::sort(out.at_.begin(), out.at_.end(), [&b = out.bytes_](size_t x, size_t y) {
      return std::string_view(b.data() + x) < std::string_view(b.data() + y);
    });
    return out;
  }

  size_t size() const { return at_.size(); }
  // The name, followed by a NUL in memory.
  std::string_view name(size_t i) const { return std::string_view(bytes_.data() + at_[i]); }
  bool isDir(size_t i) const { return kind(i) == 'd'; }
  bool isRegular(size_t i) const { return kind(i) == 'f'; }
  // A symbolic link, or an entry the folder did not tell the type of.
  bool mayLead(size_t i) const { return kind(i) == 'l' || kind(i) == '?'; }

 private:
  char kind(size_t i) const { return bytes_[at_[i] + name(i).size() + 1]; }

  std::string bytes_;
  std::vector<size_t> at_;
};

// What a walk is given of each folder: its path, its descriptor and its
// names; it appends to enter the names of the folders to walk next, each
// ended by a NUL, in the order they are walked, and answers false to end
// the walk.
using Lister = std::function<bool(const std::string& path, int fd, const SortedNames& names, std::string& enter)>;

// Walks the folder open as top (at path) and the folders its lister names,
// depth first, each listed once before any folder below it. Folders are
// held by descriptors (a FolderStack), so no path names them; a folder that
// cannot be read is listed as empty, and one gone (or no longer a folder)
// before it is entered is passed over. What the walk keeps is the path of
// the folder being listed and, for each folder it has open, the names of
// the folders the lister chose there: for a tree of any width and depth,
// names, never paths.
Status walkListings(int top, std::string path, const Lister& list) {
  auto stack = fsaccess::FolderStack::at(top, path);
  if (!stack) return fail(stack.error());
  struct Level {
    std::string enter;
    size_t next = 0;
    size_t pathSize = 0;
  };
  std::vector<Level> levels;
  auto listed = [&]() -> bool {
    Level l{.enter = {}, .next = 0, .pathSize = path.size()};
    if (auto names = SortedNames::read(stack->fd(), path)) {
      if (!list(path, stack->fd(), *names, l.enter)) return false;
    }
    levels.push_back(std::move(l));
    return true;
  };
  if (!listed()) return ok();
  while (!levels.empty()) {
    Level& l = levels.back();
    if (l.next == l.enter.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      if (auto s = stack->leave(); !s) return s;
      path.resize(levels.back().pathSize);
      continue;
    }
    const std::string name(l.enter.data() + l.next);
    l.next += name.size() + 1;
    if (!stack->enter(name)) continue;
    if (path != "/") path += '/';
    path += name;
    if (!listed()) return ok();
  }
  return ok();
}

// The information a listing shows of an entry of the folder open as dirfd:
// the entry's own, or, for a link (and an entry whose type the folder did
// not tell), what the Space finds at its path (a link is followed while it
// stays inside).
Result<FileInfo> entryInfo(const fsaccess::Space& space, int dirfd, const SortedNames& names, size_t i,
                           const std::string& path) {
  if (!names.mayLead(i)) {
    struct stat st {};
    if (::fstatat(dirfd, names.name(i).data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode))
      return FileInfo::from(std::string(names.name(i)), st);
  }
  return space.Stat(path);
}

// A failure of the copy's own walk: a path it built past MaxPath is the
// server's limit, refused like the copy of a tree too deep for it.
DavError copyError(const Error& e) { return fsaccess::errnoOf(e) == ENAMETOOLONG ? DavError::Forbidden : errorOf(e); }

// The request body as a Reader; bodyFailed tells a broken upload from a
// failure of the disk.
fsaccess::Reader bodyReader(http::Request& r, bool& bodyFailed) {
  return [&r, &bodyFailed](char* buf, size_t n) -> Result<size_t> {
    auto res = r.read(std::span<char>(buf, n));
    if (res.ec) {
      bodyFailed = true;
      return fail("read the request body: " + res.ec.message());
    }
    return res.n;
  };
}

fsaccess::WriteOptions writeMode(mode_t mode, bool noReplace) {
  fsaccess::WriteOptions opt;
  opt.mode = mode;
  opt.noReplace = noReplace;
  return opt;
}

std::chrono::system_clock::time_point mtimeOf(const FileInfo& fi) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(fi.mtimeNanos())));
}

}  // namespace

// ---- shared helpers ----------------------------------------------------------

int statusOf(DavError e) {
  switch (e) {
    case DavError::BadRequest: return 400;
    case DavError::Forbidden: return 403;
    case DavError::NotFound: return 404;
    case DavError::MethodNotAllowed: return 405;
    case DavError::UnknownMethod: return 405;
    case DavError::Conflict: return 409;
    case DavError::PreconditionFailed: return 412;
    case DavError::TooLarge: return 413;
    case DavError::UnsupportedMediaType: return 415;
    case DavError::Locked: return 423;
    case DavError::Internal: return 500;
    case DavError::BadGateway: return 502;
    case DavError::TooManyLocks: return 503;
    case DavError::WalksBusy: return 503;
    case DavError::InsufficientStorage: return 507;
  }
  return 500;
}

void writeError(http::ResponseWriter& w, DavError e) {
  if (w.status() != 0) return;
  if (e == DavError::UnknownMethod)
    w.header().set("Allow",
                   "OPTIONS, GET, HEAD, POST, PUT, DELETE, MKCOL, COPY, MOVE, LOCK, UNLOCK, PROPFIND, PROPPATCH");
  if (e == DavError::WalksBusy) w.header().set("Retry-After", "30");
  const int status = statusOf(e);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  w.writeString(std::string(http::statusText(status)) + "\n");
}

DavError errorOf(const Error& e) {
  if (e.is(fsaccess::ErrReadOnly)) return DavError::Forbidden;
  if (e.is(fsaccess::ErrEscapes)) return DavError::Forbidden;
  switch (fsaccess::errnoOf(e)) {
    case ENOENT: return DavError::NotFound;
    case ENOTDIR:
    case ENOTEMPTY:
    case EISDIR: return DavError::Conflict;
    case EEXIST: return DavError::MethodNotAllowed;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case EXDEV: return DavError::Forbidden;
    case ENOSPC:
    case EDQUOT: return DavError::InsufficientStorage;
    case ENAMETOOLONG: return DavError::BadRequest;
    default: break;
  }
  http::logLine("webdav: " + e.message());
  return DavError::Internal;
}

std::optional<std::string> cleanPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  return fsaccess::cleanAbsolute(path);
}

std::string hrefOf(std::string_view path, bool collection) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : path) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~' || ch == '/') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += digits[ch >> 4];
      out += digits[ch & 0x0f];
    }
  }
  if (collection && (out.empty() || out.back() != '/')) out += '/';
  return out;
}

std::string etagOf(const FileInfo& fi) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx%llx\"", static_cast<unsigned long long>(fi.mtimeNanos()),
                static_cast<unsigned long long>(fi.size));
  return buf;
}

// ---- the pipeline --------------------------------------------------------------

void Handler::serve(http::ResponseWriter& w, http::Request& r) {
  if (Outcome failed = run(w, r)) writeError(w, *failed);
}

Outcome Handler::run(http::ResponseWriter& w, http::Request& r) {
  auto path = cleanPath(r.path == "*" ? "/" : r.path);
  if (!path) return DavError::BadRequest;
  // No client names what the system keeps in a storage.
  if (fsaccess::reservedPath(*path)) return DavError::Forbidden;
  Ctx c{w, r, *path, std::nullopt, {}};
  if (r.headers.has("If")) {
    c.ifHeader = parseIf(r.header("If"));
    if (!c.ifHeader) return DavError::BadRequest;
    c.tokens = c.ifHeader->tokens();
  }
  const std::string& m = r.method;
  if (m == "OPTIONS") return options(c);
  if (auto s = checkIf(c)) return s;
  if (auto s = checkPreconditions(c)) return s;
  if (m == "GET" || m == "HEAD" || m == "POST") return get(c);
  if (m == "DELETE") return del(c);
  if (m == "PUT") return put(c);
  if (m == "MKCOL") return mkcol(c);
  if (m == "COPY") return copyMove(c, false);
  if (m == "MOVE") return copyMove(c, true);
  if (m == "LOCK") return lock(c);
  if (m == "UNLOCK") return unlock(c);
  if (m == "PROPFIND") return propfind(c);
  if (m == "PROPPATCH") return proppatch(c);
  return DavError::UnknownMethod;
}

// ---- conditions ------------------------------------------------------------------

bool Handler::listHolds(const IfList& l, const std::string& requestPath, const std::string& host) {
  std::string path = requestPath;
  if (!l.resource.empty()) {
    std::string tagHost;
    auto p = urlPath(l.resource, &tagHost);
    // A resource of another server, or no URL at all: nothing here matches.
    if (!p || (!tagHost.empty() && !sameHost(tagHost, host))) return false;
    path = *p;
  }
  std::optional<std::string> etag;
  bool statted = false;
  for (const Condition& cond : l.conditions) {
    bool holds;
    if (!cond.token.empty()) {
      holds = locks_.covers(cond.token, path);
    } else {
      if (!statted) {
        statted = true;
        auto fi = space_.Stat(path);
        if (fi && !fi->isDir()) etag = etagOf(*fi);
      }
      holds = etag && sameETag(*etag, cond.etag);
    }
    if (cond.negate) holds = !holds;
    if (!holds) return false;
  }
  return true;
}

Outcome Handler::checkIf(Ctx& c) {
  if (!c.ifHeader) return std::nullopt;
  const std::string host = c.r.header("Host");
  for (const IfList& l : c.ifHeader->lists)
    if (listHolds(l, c.path, host)) return std::nullopt;
  return DavError::PreconditionFailed;
}

Outcome Handler::checkPreconditions(Ctx& c) {
  // GET and HEAD meet them in serveContent, where a matching If-None-Match
  // is 304 rather than 412.
  if (c.r.method == "GET" || c.r.method == "HEAD" || c.r.method == "POST") return std::nullopt;
  if (!c.r.headers.has("If-Match") && !c.r.headers.has("If-None-Match")) return std::nullopt;
  auto fi = space_.Stat(c.path);
  if (!fi && !fsaccess::isNotExist(fi.error())) return errorOf(fi.error());
  const bool exists = fi.has_value();
  // A folder exists but has no ETag: only "*" matches it.
  const std::string etag = exists && !fi->isDir() ? etagOf(*fi) : std::string();
  if (http::ifMatchCondition(c.r, etag, exists) == http::Condition::False) return DavError::PreconditionFailed;
  if (http::ifNoneMatchCondition(c.r, etag, exists) == http::Condition::False) return DavError::PreconditionFailed;
  return std::nullopt;
}

Outcome Handler::checkLocks(const Ctx& c, const Change& change) {
  if (locks_.blocking(change, c.tokens).empty()) return std::nullopt;
  return DavError::Locked;
}

// ---- methods -----------------------------------------------------------------------

Outcome Handler::options(Ctx& c) {
  std::string allow = "OPTIONS, LOCK, PUT, MKCOL";
  if (auto fi = space_.Stat(c.path)) {
    allow = fi->isDir() ? "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"
                        : "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT";
  }
  c.w.header().set("Allow", allow);
  c.w.header().set("DAV", "1, 2");
  c.w.header().set("MS-Author-Via", "DAV");
  c.w.header().set("Content-Length", "0");
  c.w.writeHeader(200);
  return std::nullopt;
}

Outcome Handler::get(Ctx& c) {
  auto f = space_.OpenFile(c.path, O_RDONLY | O_CLOEXEC, 0);
  if (!f) return errorOf(f.error());
  struct stat st {};
  if (f->openedStat())
    st = *f->openedStat();
  else if (::fstat(f->fd(), &st) != 0)
    return errorOf(fsaccess::sysError("stat", c.path, errno));
  if (S_ISDIR(st.st_mode)) return DavError::MethodNotAllowed;
  const FileInfo fi = FileInfo::from(baseName(c.path), st);
  // Files are served on the host's own origin with the type their name
  // suggests: an uploaded page must neither run there nor be sniffed into
  // one.
  c.w.header().set("X-Content-Type-Options", "nosniff");
  c.w.header().set("Content-Security-Policy", "sandbox; default-src 'none'");
  http::ContentOptions opt;
  opt.name = baseName(c.path);
  // The type by the name, else by the first bytes of the file already open.
  opt.contentType = http::typeByExtension(baseName(c.path));
  if (opt.contentType.empty()) {
    std::array<char, 512> head;
    auto n = f->readAt(head.data(), head.size(), 0);
    opt.contentType = n ? http::detectContentType(std::span<const char>(head.data(), *n)) : "application/octet-stream";
  }
  opt.etag = etagOf(fi);
  opt.lastModified = true;
  (void)http::serveContent(c.w, c.r, opt, http::fileContent(f->fd(), st));
  return std::nullopt;
}

Outcome Handler::del(Ctx& c) {
  if (c.r.headers.has("Depth") && text::lowerASCII(trim(c.r.header("Depth"))) != "infinity")
    return DavError::BadRequest;
  auto fi = space_.Stat(c.path);
  if (!fi) return errorOf(fi.error());
  // The folder of the access itself stays, whatever is asked.
  if (c.path == "/") return DavError::Forbidden;
  if (auto s = checkLocks(c, {c.path, true, true})) return s;
  if (auto rm = space_.RemoveAll(c.path); !rm) return errorOf(rm.error());
  locks_.removeTree(c.path);
  c.w.writeHeader(204);
  return std::nullopt;
}

Outcome Handler::put(Ctx& c) {
  // A partial PUT written as the whole file would destroy the rest of it.
  if (c.r.headers.has("Content-Range")) return DavError::BadRequest;
  if (c.path == "/") return DavError::MethodNotAllowed;
  auto fi = space_.Stat(c.path);
  if (!fi && !fsaccess::isNotExist(fi.error())) return errorOf(fi.error());
  const bool exists = fi.has_value();
  if (exists && fi->isDir()) return DavError::MethodNotAllowed;
  if (auto s = checkLocks(c, {c.path, !exists, false})) return s;
  if (!exists) {
    auto parent = space_.Stat(parentOf(c.path));
    if (!parent) return fsaccess::isNotExist(parent.error()) ? DavError::Conflict : errorOf(parent.error());
    if (!parent->isDir()) return DavError::Conflict;
  }
  // A replaced file keeps its permissions (the Space's Write sees to it);
  // the new content is a new inode, so hard links to the old one keep the
  // old content. "If-None-Match: *" asks for a new file only: a file made
  // by someone else meanwhile is never replaced.
  const bool onlyNew = !exists && trim(c.r.header("If-None-Match")) == "*";
  bool bodyFailed = false;
  fsaccess::WriteOptions opt = writeMode(0644, onlyNew);
  // The ETag is the new content's own: taken from the finished temporary
  // file (its modification time and size stay as they are through the
  // rename), which spares a second look-up of the name afterwards.
  std::optional<FileInfo> made;
  opt.beforeRename = [&](int fd) -> Status {
    struct stat st {};
    if (::fstat(fd, &st) == 0) made = FileInfo::from(baseName(c.path), st);
    return ok();
  };
  auto written = space_.Write(c.path, bodyReader(c.r, bodyFailed), opt);
  if (!written) {
    if (bodyFailed) return DavError::BadRequest;
    if (onlyNew && fsaccess::isExist(written.error())) return DavError::PreconditionFailed;
    return errorOf(written.error());
  }
  if (!made) {
    if (auto now = space_.Stat(c.path); now && !now->isDir()) made = *now;
  }
  if (made) c.w.header().set("ETag", etagOf(*made));
  c.w.header().set("Content-Length", "0");
  c.w.writeHeader(exists ? 204 : 201);
  return std::nullopt;
}

Outcome Handler::mkcol(Ctx& c) {
  if (c.r.contentLength > 0) return DavError::UnsupportedMediaType;
  if (c.r.contentLength < 0) {
    std::array<char, 1> one;
    auto res = c.r.read(one);
    if (res.n > 0) return DavError::UnsupportedMediaType;
  }
  if (c.path == "/") return DavError::MethodNotAllowed;
  if (auto fi = space_.Stat(c.path)) return DavError::MethodNotAllowed;
  if (auto s = checkLocks(c, {c.path, true, false})) return s;
  auto parent = space_.Stat(parentOf(c.path));
  if (!parent) return fsaccess::isNotExist(parent.error()) ? DavError::Conflict : errorOf(parent.error());
  if (!parent->isDir()) return DavError::Conflict;
  if (auto m = space_.Mkdir(c.path, 0755); !m) return errorOf(m.error());
  c.w.header().set("Content-Length", "0");
  c.w.writeHeader(201);
  return std::nullopt;
}

Outcome Handler::copyFile(const std::string& src, const FileInfo& info, const std::string& dst) {
  auto in = space_.OpenFile(src, O_RDONLY | O_CLOEXEC, 0);
  if (!in) return copyError(in.error());
  fsaccess::Reader source = [&](char* buf, size_t n) -> Result<size_t> { return in->read(buf, n); };
  auto written = space_.Write(dst, source, writeMode(info.perm() & 0777, false));
  if (!written) return copyError(written.error());
  return std::nullopt;
}

Outcome Handler::copyEntries(const std::string& src, const std::string& dst) {
  auto entries = sortedEntries(space_, src);
  if (!entries) return copyError(entries.error());
  for (const fsaccess::DirEntry& e : *entries) {
    const std::string from = joinPath(src, e.name), to = joinPath(dst, e.name);
    auto fi = space_.Stat(from);
    // Gone meanwhile, or a link that leads nowhere (or outside): not copied.
    // One past the longest path is there, and the copy cannot be whole.
    if (!fi) {
      if (fsaccess::errnoOf(fi.error()) == ENAMETOOLONG) return DavError::Forbidden;
      continue;
    }
    // A link to a folder is not followed: it could lead back up the tree.
    if (e.isSymlink() && fi->isDir()) continue;
    if (fi->isRegular()) {
      if (auto s = copyFile(from, *fi, to)) return s;
    } else if (fi->isDir()) {
      if (auto m = space_.Mkdir(to, (fi->perm() & 0777) | 0700); !m) return copyError(m.error());
      if (auto s = copyEntries(from, to)) return s;
    }
  }
  return std::nullopt;
}

Result<bool> Handler::copyFits(const std::string& src, const std::string& dst) {
  const size_t longer = std::max(src.size(), dst.size());
  auto top = space_.Open(src);
  if (!top) return fail(top.error());
  bool fits = true;
  const Lister measure = [&](const std::string& path, int, const SortedNames& names, std::string& enter) {
    // The path of the folder being listed, at the longer of the two ends.
    const size_t here = longer + (path.size() - src.size());
    for (size_t i = 0; i < names.size(); ++i) {
      // What the copy reads: folders, files and links (to files).
      if (!names.isDir(i) && !names.isRegular(i) && !names.mayLead(i)) continue;
      if (here + 1 + names.name(i).size() > MaxPath) {
        fits = false;
        return false;
      }
      if (names.isDir(i)) {
        enter += names.name(i);
        enter += '\0';
      }
    }
    return true;
  };
  if (auto walked = walkListings(top->fd(), src, measure); !walked) return fail(walked.error());
  return fits;
}

Outcome Handler::copyMove(Ctx& c, bool move) {
  const std::string destHeader = c.r.header("Destination");
  if (destHeader.empty()) return DavError::BadRequest;
  std::string destHost;
  auto dst = urlPath(destHeader, &destHost);
  if (!dst) return DavError::BadRequest;
  if (fsaccess::reservedPath(*dst)) return DavError::Forbidden;
  if (!destHost.empty() && !sameHost(destHost, c.r.header("Host"))) return DavError::BadGateway;
  const std::string& src = c.path;
  if (*dst == src) return DavError::Forbidden;
  if (src == "/" || *dst == "/") return DavError::Forbidden;
  if (within(*dst, src)) return DavError::Forbidden;

  auto depth = parseDepth(c.r, -1);
  if (!depth || *depth == 1 || (move && *depth != -1)) return DavError::BadRequest;
  bool overwrite = true;
  if (c.r.headers.has("Overwrite")) {
    std::string o = text::lowerASCII(trim(c.r.header("Overwrite")));
    if (o == "f")
      overwrite = false;
    else if (o != "t")
      return DavError::BadRequest;
  }

  auto srcInfo = space_.Stat(src);
  if (!srcInfo) return errorOf(srcInfo.error());
  if (move) {
    if (auto s = checkLocks(c, {src, true, true})) return s;
  }
  if (auto s = checkLocks(c, {*dst, true, true})) return s;

  auto dstInfo = space_.Stat(*dst);
  if (!dstInfo && !fsaccess::isNotExist(dstInfo.error())) return errorOf(dstInfo.error());
  const bool exists = dstInfo.has_value();
  if (exists && !overwrite) return DavError::PreconditionFailed;
  // A tree that cannot be copied whole within the longest path is refused
  // before anything is made, or removed to make room.
  if (!move && srcInfo->isDir() && *depth != 0) {
    auto fits = copyFits(src, *dst);
    if (!fits) return errorOf(fits.error());
    if (!*fits) return DavError::Forbidden;
  }
  if (exists) {
    // A file over a file is replaced in one step below; anything else
    // makes room first.
    if (dstInfo->isDir() || srcInfo->isDir()) {
      if (auto rm = space_.RemoveAll(*dst); !rm) return errorOf(rm.error());
    }
  } else {
    auto parent = space_.Stat(parentOf(*dst));
    if (!parent) return fsaccess::isNotExist(parent.error()) ? DavError::Conflict : errorOf(parent.error());
    if (!parent->isDir()) return DavError::Conflict;
  }

  if (move) {
    if (auto mv = space_.Rename(src, *dst); !mv) return errorOf(mv.error());
    locks_.removeTree(src);
  } else {
    // A source that is a link to a folder above the destination would read
    // what the copy writes, level after level.
    if (srcInfo->isDir()) {
      auto into = fsaccess::liesWithin(space_, src, *dst);
      if (!into) return errorOf(into.error());
      if (*into) return DavError::Forbidden;
    }
    if (!srcInfo->isDir()) {
      if (auto s = copyFile(src, *srcInfo, *dst)) return s;
    } else {
      if (auto m = space_.Mkdir(*dst, (srcInfo->perm() & 0777) | 0700); !m) return errorOf(m.error());
      // A copy that fails part way leaves nothing of itself behind.
      if (auto s = *depth != 0 ? copyEntries(src, *dst) : std::nullopt) {
        (void)space_.RemoveAll(*dst);
        return s;
      }
    }
  }
  c.w.header().set("Content-Length", "0");
  c.w.writeHeader(exists ? 204 : 201);
  return std::nullopt;
}

std::string Handler::activeLock(const Lock& l) {
  std::string x = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  x += l.scope == Scope::Exclusive ? "<D:exclusive/>" : "<D:shared/>";
  x += "</D:lockscope><D:depth>";
  x += l.infinite ? "infinity" : "0";
  x += "</D:depth>";
  if (!l.ownerXML.empty()) x += "<D:owner>" + l.ownerXML + "</D:owner>";
  x += "<D:timeout>Second-" + std::to_string(locks_.remaining(l).count()) + "</D:timeout>";
  x += "<D:locktoken><D:href>" + escapeXML(l.token) + "</D:href></D:locktoken>";
  x += "<D:lockroot><D:href>" + escapeXML(hrefOf(l.root, false)) + "</D:href></D:lockroot>";
  x += "</D:activelock>";
  return x;
}

std::string Handler::lockDiscovery(const std::string& path) {
  std::string x;
  for (const Lock& l : locks_.locksOn(path)) x += activeLock(l);
  return x;
}

Outcome Handler::lock(Ctx& c) {
  auto timeout = parseTimeout(c.r.header("Timeout"));
  auto body = readBody(c.r);
  if (!body) return body.error();

  Lock granted;
  bool created = false;
  if (blank(*body)) {
    // A refresh: the lock is named by a token of the If header.
    if (c.tokens.empty()) return DavError::BadRequest;
    bool found = false;
    for (const std::string& t : c.tokens) {
      if (auto l = locks_.refresh(t, c.path, timeout)) {
        granted = *l;
        found = true;
        break;
      }
    }
    if (!found) return DavError::PreconditionFailed;
  } else {
    auto li = parseLockInfo(*body);
    if (!li) return DavError::BadRequest;
    auto depth = parseDepth(c.r, -1);
    if (!depth || *depth == 1) return DavError::BadRequest;
    auto fi = space_.Stat(c.path);
    if (!fi && !fsaccess::isNotExist(fi.error())) return errorOf(fi.error());
    if (!fi) {
      if (auto s = checkLocks(c, {c.path, true, false})) return s;
      auto parent = space_.Stat(parentOf(c.path));
      if (!parent) return fsaccess::isNotExist(parent.error()) ? DavError::Conflict : errorOf(parent.error());
      if (!parent->isDir()) return DavError::Conflict;
    }
    auto l = locks_.create(c.path, *depth == -1, li->scope, li->ownerXML, timeout);
    if (!l) return l.error().is(ErrTooManyLocks) ? DavError::TooManyLocks : DavError::Locked;
    granted = *l;
    if (!fi) {
      // Locking an unmapped name makes an empty file there; one made by
      // someone else meanwhile is locked as it is, never emptied.
      auto w = space_.Write(c.path, fsaccess::stringReader(""), writeMode(0644, true));
      if (!w && !fsaccess::isExist(w.error())) {
        (void)locks_.unlock(granted.token, c.path);
        return errorOf(w.error());
      }
      created = w.has_value();
    }
    c.w.header().set("Lock-Token", "<" + granted.token + ">");
  }
  std::string out(kXMLDecl);
  out += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" + activeLock(granted) + "</D:lockdiscovery></D:prop>";
  c.w.header().set("Content-Type", std::string(kXMLType));
  c.w.header().set("Content-Length", std::to_string(out.size()));
  c.w.writeHeader(created ? 201 : 200);
  c.w.writeString(out);
  return std::nullopt;
}

Outcome Handler::unlock(Ctx& c) {
  std::string t(trim(c.r.header("Lock-Token")));
  if (t.size() < 3 || t.front() != '<' || t.back() != '>') return DavError::BadRequest;
  t = t.substr(1, t.size() - 2);
  if (!locks_.unlock(t, c.path)) return DavError::Conflict;
  c.w.writeHeader(204);
  return std::nullopt;
}

std::string Handler::contentType(const std::string& path, const FileInfo&) {
  std::string t = http::typeByExtension(baseName(path));
  if (!t.empty()) return t;
  auto f = space_.OpenFile(path, O_RDONLY | O_CLOEXEC, 0);
  if (!f) return "application/octet-stream";
  std::array<char, 512> head;
  auto n = f->read(head.data(), head.size());
  if (!n) return "application/octet-stream";
  return http::detectContentType(std::span<const char>(head.data(), *n));
}

std::optional<std::string> Handler::liveProp(const Name& n, const std::string& path, const FileInfo& fi) {
  if (n.ns != DAVNS) return std::nullopt;
  if (fi.isDir() && fileOnly(n)) return std::nullopt;
  const std::string& l = n.local;
  if (l == "resourcetype") return fi.isDir() ? std::string("<D:collection/>") : std::string();
  if (l == "displayname") return escapeXML(baseName(path));
  if (l == "getcontentlength") return std::to_string(fi.size);
  if (l == "getlastmodified") return http::httpDate(mtimeOf(fi));
  if (l == "getcontenttype") return escapeXML(contentType(path, fi));
  if (l == "getetag") return escapeXML(etagOf(fi));
  if (l == "supportedlock")
    return std::string(
        "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
        "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>");
  if (l == "lockdiscovery") return lockDiscovery(path);
  return std::nullopt;
}

// mode: 0 all properties (plus the names asked to be included), 1 names
// only, 2 the names asked for.
std::string Handler::responseXML(const std::string& path, const FileInfo& fi, int mode,
                                 const std::vector<Name>& names) {
  std::string found, missing;
  auto one = [&](const Name& n, bool withValue) {
    if (!withValue) {
      if (!(fi.isDir() && fileOnly(n))) found += emptyElement(n);
      return;
    }
    auto v = liveProp(n, path, fi);
    if (!v) {
      missing += emptyElement(n);
    } else if (v->empty()) {
      found += emptyElement(n);
    } else {
      found += openTag(n) + *v + closeTag(n);
    }
  };
  if (mode == 0 || mode == 1) {
    for (const Name& n : liveNames()) {
      if (mode == 0 && fi.isDir() && fileOnly(n)) continue;
      one(n, mode == 0);
    }
    if (mode == 0)
      for (const Name& n : names)
        if (std::find(liveNames().begin(), liveNames().end(), n) == liveNames().end()) one(n, true);
  } else {
    for (const Name& n : names) one(n, true);
  }
  std::string x = "<D:response><D:href>" + escapeXML(hrefOf(path, fi.isDir())) + "</D:href>";
  if (!found.empty())
    x += "<D:propstat><D:prop>" + found + "</D:prop><D:status>" + statusLine(200) + "</D:status></D:propstat>";
  if (!missing.empty())
    x += "<D:propstat><D:prop>" + missing + "</D:prop><D:status>" + statusLine(404) + "</D:status></D:propstat>";
  x += "</D:response>";
  return x;
}

Outcome Handler::propfind(Ctx& c) {
  auto fi = space_.Stat(c.path);
  if (!fi) return errorOf(fi.error());
  auto depth = parseDepth(c.r, -1);
  if (!depth) return DavError::BadRequest;
  auto body = readBody(c.r);
  if (!body) return body.error();
  auto pf = parsePropfind(*body);
  if (!pf) return DavError::BadRequest;
  const int mode = pf->mode == PropfindBody::AllProp ? 0 : pf->mode == PropfindBody::PropName ? 1 : 2;

  // A walk of the whole tree waits for one of the account's places first.
  const bool infinite = *depth == -1 && fi->isDir();
  const bool bounded = infinite && walks_;
  const auto walking = bounded ? walks_->take(account_, [&c] { return c.w.clientGone(); }) : std::nullopt;
  if (bounded && !walking) return DavError::WalksBusy;

  c.w.header().set("Content-Type", std::string(kXMLType));
  c.w.writeHeader(207);
  std::string out(kXMLDecl);
  out += "<D:multistatus xmlns:D=\"DAV:\">";
  out += responseXML(c.path, *fi, mode, pf->names);
  if (c.w.writeString(out).ec) return std::nullopt;
  out.clear();

  // The folders below, each listed whole before the first folder in it;
  // links to folders are shown but not entered. A folder that cannot be
  // opened is shown without its entries.
  bool gone = false;
  const Lister list = [&](const std::string& path, int fd, const SortedNames& names, std::string& enter) {
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string child = joinPath(path, names.name(i));
      // Past the longest path: no request reaches it, so no answer shows it.
      if (child.size() > MaxPath) continue;
      auto ci = entryInfo(space_, fd, names, i, child);
      if (!ci) continue;
      out += responseXML(child, *ci, mode, pf->names);
      // The writer passes what it is given to the connection, which takes
      // it as fast as the client reads: a client that does not read holds
      // this piece and the connection's buffers, never the answer.
      if (out.size() >= 65536) {
        if (c.w.writeString(out).ec) {
          gone = true;
          return false;
        }
        out.clear();
      }
      // A folder whose entries would all lie past the longest path is not
      // read at all.
      if (infinite && names.isDir(i) && ci->isDir() && child.size() + 2 <= MaxPath) {
        enter += names.name(i);
        enter += '\0';
      }
    }
    return true;
  };
  if (fi->isDir() && *depth != 0) {
    // A folder moved away under the walk ends it; the answer is closed.
    if (auto top = space_.Open(c.path)) (void)walkListings(top->fd(), c.path, list);
  }
  if (gone) return std::nullopt;
  out += "</D:multistatus>";
  c.w.writeString(out);
  return std::nullopt;
}

Outcome Handler::proppatch(Ctx& c) {
  auto fi = space_.Stat(c.path);
  if (!fi) return errorOf(fi.error());
  if (auto s = checkLocks(c, {c.path, false, false})) return s;
  auto body = readBody(c.r);
  if (!body) return body.error();
  auto names = parsePropertyUpdate(*body);
  if (!names) return DavError::BadRequest;
  // No dead property can be kept and no live one changed: each is refused.
  std::string props;
  for (const Name& n : *names) props += emptyElement(n);
  std::string out(kXMLDecl);
  out += "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + escapeXML(hrefOf(c.path, fi->isDir())) +
         "</D:href><D:propstat><D:prop>" + props + "</D:prop><D:status>" + statusLine(403) +
         "</D:status></D:propstat></D:response></D:multistatus>";
  c.w.header().set("Content-Type", std::string(kXMLType));
  c.w.header().set("Content-Length", std::to_string(out.size()));
  c.w.writeHeader(207);
  c.w.writeString(out);
  return std::nullopt;
}

}  // namespace pelmora::gateway::webdav
