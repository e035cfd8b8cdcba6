/*
 * Answers the explorer's requests: a route and method pick one handler, which works on the
 * account's files through the request's Ctx. A handler first checks its input, then acts on the
 * space or the trash, records what changed or was fetched, and answers last. Client paths pass a
 * check before they reach the space, and trash ids are checked as a whole list before the first is
 * used. Requests over several items stop at the first real failure and leave the earlier items
 * done.
 */
#include "internal/gateway/files/routes.h"

#include <algorithm>
#include <array>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "internal/activity/vocabulary.h"
#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/path.h"
#include "internal/fsaccess/reserved.h"
#include "internal/gateway/files/answers.h"
#include "internal/gateway/files/files.h"
#include "internal/gateway/http/query.h"
#include "internal/gateway/http/serve_content.h"
#include "internal/gateway/http/server.h"
#include "internal/gateway/http/write_json.h"
#include "internal/trash/trash.h"

namespace pelmora::gateway::files {

namespace act = activity::action;

namespace {
// What the trash listing gathers before it writes.
constexpr size_t kTrashPiece = 64 * 1024;
}  // namespace

// The event starts from the request's session, address and action; path and byte count are filled
// in before it is handed over.
void Ctx::record(std::string_view action, std::string path, int64_t bytes) const {
  activity::Event e = requests.event(sess, ip, action);
  e.Path = std::move(path);
  e.Bytes = bytes;
  requests.record(std::move(e));
}

// Route and method must both match, so a GET for "upload" falls through to the same NotFound as an
// unknown route.
void serveRoute(Ctx& c, std::string_view route) {
  const std::string& m = c.r.method;
  const bool get = m == "GET";
  const bool post = m == "POST";
  if (route == "list" && get) return list(c);
  if (route == "download" && (get || m == "HEAD")) return download(c);
  if (route == "upload" && m == "PUT") return upload(c);
  if (route == "mkdir" && post) return mkdir(c);
  if (route == "delete" && post) return del(c);
  if (route == "rename" && post) return rename(c);
  if (route == "trash" && get) return trashList(c);
  if (route == "trash/restore" && post) return trashRestore(c);
  if (route == "trash/delete" && post) return trashDelete(c);
  if (route == "trash/empty" && post) return trashEmpty(c);
  failWithCode(c.w, Code::NotFound);
}

namespace {

// Changes ASCII letters only; bytes of other characters stay as they are, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// "/a/b/c" gives "/a/b". "/a" has its only slash at 0 and gives "/", where a plain cut would leave
// an empty string.
std::string parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The folders above path, made as needed.
Status makeParents(const fsaccess::Space& space, std::string_view path) {
  std::string parent = parentOf(path);
  if (parent == "/") return ok();
  return space.MkdirAll(parent, 0755);
}

// The fields are taken by value, so "success" is added to a copy that belongs to this answer.
void success(Ctx& c, json::Fields f = {}) {
  f.set("success", true);
  http::writeJSON(c.w, 200, f);
}

// One malformed id refuses the whole list, as does an empty or overlong one, so nothing is
// restored or removed for a partly valid request. The refusal is answered here; callers only
// return.
std::optional<std::vector<std::string>> ids(Ctx& c) {
  auto j = body(c.w, c.r);
  if (!j) return std::nullopt;
  auto list = textList(*j, "ids");
  bool ok = list && !list->empty() && list->size() <= MaxIDs &&
            std::all_of(list->begin(), list->end(), [](const std::string& id) { return trash::validID(id); });
  if (!ok) {
    failWithCode(c.w, Code::BadRequest);
    return std::nullopt;
  }
  return list;
}

}  // namespace

void list(Ctx& c) {
  auto path = pathParam(c.w, c.r, "path");
  if (!path) return;
  auto st = c.space.Stat(*path);
  if (!st) return failWith(c.w, st.error());
  if (!st->isDir()) return failWithCode(c.w, Code::NotADirectory);
  struct Row {
    std::string name;
    bool dir;
    int64_t size;
    // Whole seconds; the nanoseconds of the file time are dropped.
    int64_t mtime;
  };
  std::vector<Row> rows;
  // Entry by entry, not the folder's whole listing with every entry's
  // information, which for 100,000 entries held some 19 MB to keep at most
  // MaxListed rows.
  Status listed = c.space.ForEachEntry(*path, false, [&](const fsaccess::DirEntryView& e) {
    if (fsaccess::reservedName(e.name)) return true;
    // A link is shown as what it leads to; one leading out is not shown.
    auto fi = c.space.Stat(fsaccess::joinPath(*path, e.name));
    // Returning true goes on to the next entry, so one that cannot be looked up costs neither the
    // listing nor a place under MaxListed.
    if (!fi) return true;
    rows.push_back({std::string(e.name), fi->isDir(), fi->size, static_cast<int64_t>(fi->mtime.tv_sec)});
    // False ends the walk once the row just added fills the list. Skipped entries do not count.
    return rows.size() < MaxListed;
  });
  if (!listed) return failWith(c.w, listed.error());
  // Folders come first, then names without regard to ASCII case: folder "Zoo" precedes files
  // "a.txt" and "B.txt". Names differing only in case compare equal, and std::sort may leave them
  // in either order.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.dir != b.dir) return a.dir;
    return lower(a.name) < lower(b.name);
  });
  json::Array out;
  out.reserve(rows.size());
  for (const Row& row : rows)
    out.push_back(json::Record{{"name", row.name}, {"dir", row.dir}, {"size", row.size}, {"mtime", row.mtime}});
  success(c, json::Fields{{"path", *path}, {"entries", std::move(out)}});
}

void download(Ctx& c) {
  auto path = pathParam(c.w, c.r, "path");
  if (!path) return;
  auto f = c.space.Open(*path);
  if (!f) {
    // A pipe or device is no file to hand out, not a forbidden one.
    if (f.error().is(fsaccess::ErrNotRegular)) return failWithCode(c.w, Code::NotFound);
    return failWith(c.w, f.error());
  }
  struct stat st {};
  // Asks the open descriptor rather than the path, so the type and size belong to the very file
  // being sent even if the path is replaced meanwhile.
  if (::fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return failWithCode(c.w, Code::NotFound);

  auto sent = http::serveContent(c.w, c.r, http::explorerDownload(fsaccess::baseName(*path)),
                                 http::fileContent(f->fd(), st), [&] { failWithCode(c.w, Code::RangeNotSatisfiable); });
  // A download fetched in pieces is recorded by its first piece: "bytes=0-99" counts,
  // "bytes=100-199" does not. The byte count is read from the meter, so this has to come after the
  // content was served; a HEAD records 0.
  const std::string range = c.r.header("Range");
  // A refused range sent nothing: no download to record.
  if (sent.status != 416 && (range.empty() || range.starts_with("bytes=0-")))
    c.record(act::Download, *path, c.r.method == "HEAD" ? 0 : static_cast<int64_t>(c.meter.out.load()));
}

void upload(Ctx& c) {
  // Declared ahead of the first check so that its destructor runs on every return below, after the
  // answer was written, including when the upload is refused before its body is read.
  struct Drain {
    Ctx& c;
    ~Drain() { http::drain(c.w, c.r); }
  } drainAfter{c};

  auto path = pathParam(c.w, c.r, "path");
  if (!path) return;
  if (*path == "/") return failWithCode(c.w, Code::BadPath);
  auto overwrite = http::Query::Parse(c.r.rawQuery).get("overwrite");
  // Only the exact value "false" keeps an existing file; a missing parameter or other text lets
  // the upload replace it.
  const bool keep = overwrite && *overwrite == "false";

  auto st = c.space.Stat(*path);
  if (st && (st->isDir() || keep)) return failWithCode(c.w, Code::Exists);
  // A missing target is the normal case for a new file and goes on; other look-up errors end here,
  // before folders are made.
  if (!st && !fsaccess::isNotExist(st.error())) return failWith(c.w, st.error());
  if (auto mk = makeParents(c.space, *path); !mk) return failWith(c.w, mk.error());

  // Tells a body that broke off from a storage failure, since both come back from Write as an
  // error. The reader sets it, and it picks the answer below.
  bool cut = false;
  uint64_t got = 0;
  fsaccess::Reader reader = [&](char* buf, size_t n) -> Result<size_t> {
    auto res = c.r.read(std::span<char>(buf, n));
    got += res.n;
    if (res.ec) {
      cut = true;
      return fail("read the upload: " + res.ec.message());
    }
    // A read of 0 bytes normally means the end. With a declared length of 10 and only 6 received
    // it becomes an error instead, so a shortened body is not taken for a complete file.
    if (res.n == 0 && c.r.contentLength > 0 && got < static_cast<uint64_t>(c.r.contentLength)) {
      cut = true;
      return fail("the upload ended early");
    }
    return res.n;
  };
  fsaccess::WriteOptions opt;
  opt.mode = 0644;
  // A file that appears meanwhile is never replaced when the client asked
  // to keep what is there.
  opt.noReplace = keep;
  auto written = c.space.Write(*path, reader, opt);
  if (!written) {
    if (cut) return failWithCode(c.w, Code::Incomplete);
    return failWith(c.w, written.error());
  }
  c.record(act::Upload, *path, *written);
  success(c, json::Fields{{"size", *written}});
}

void mkdir(Ctx& c) {
  auto j = body(c.w, c.r);
  if (!j) return;
  auto text = textField(*j, "path");
  if (!text) return failWithCode(c.w, Code::BadRequest);
  auto path = validPath(*text);
  // The root has no name to create, so it counts as a bad path.
  if (!path || *path == "/") return failWithCode(c.w, Code::BadPath);
  if (auto st = c.space.Stat(*path); st) return failWithCode(c.w, Code::Exists);
  if (auto mk = makeParents(c.space, *path); !mk) return failWith(c.w, mk.error());
  // The last folder by itself, so one made meanwhile answers "exists".
  if (auto mk = c.space.Mkdir(*path, 0755); !mk) return failWith(c.w, mk.error());
  c.record(act::Mkdir, *path);
  success(c);
}

void del(Ctx& c) {
  auto j = body(c.w, c.r);
  if (!j) return;
  auto paths = textList(*j, "paths");
  if (!paths || paths->empty() || paths->size() > MaxDeletePaths) return failWithCode(c.w, Code::BadRequest);
  // Paths before a bad one stay moved: each move is complete by itself.
  for (const std::string& p : *paths) {
    auto path = validPath(p);
    if (!path || *path == "/") return failWithCode(c.w, Code::BadPath);
    // A path that is already gone does not stop the request: after "/a" is moved, a following
    // "/a/b" is simply not found. Other errors end the loop.
    if (auto mv = trash::moveToTrash(c.space, *path, c.now); !mv && !fsaccess::isNotExist(mv.error()))
      return failWith(c.w, mv.error());
    c.record(act::Delete, *path);
  }
  success(c);
}

void rename(Ctx& c) {
  auto j = body(c.w, c.r);
  if (!j) return;
  auto fromText = textField(*j, "from");
  auto toText = textField(*j, "to");
  if (!fromText || !toText) return failWithCode(c.w, Code::BadRequest);
  auto from = validPath(*fromText);
  auto to = validPath(*toText);
  if (!from || !to || *from == "/" || *to == "/") return failWithCode(c.w, Code::BadPath);
  // Has to come before the next check, which would take equal paths for a move into itself.
  if (*from == *to) return success(c);
  // The added slashes make whole names compare: from "/a" to "/a/b" is refused, while to "/ab" is
  // allowed because "/ab/" does not start with "/a/".
  if ((*to + "/").starts_with(*from + "/")) return failWithCode(c.w, Code::IntoItself);
  if (auto st = c.space.Stat(*to); st) return failWithCode(c.w, Code::Exists);
  if (auto mk = makeParents(c.space, *to); !mk) return failWith(c.w, mk.error());
  // Never over a file that appeared after the look-up above.
  if (auto mv = c.space.RenameNoReplace(*from, *to); !mv) return failWith(c.w, mv.error());
  c.record(act::Rename, *from + " \u2192 " + *to);
  success(c);
}

void trashList(Ctx& c) {
  auto order = trash::listTrash(c.space);
  // The last point where an error can still be answered with its own status; after this the 200
  // header goes out.
  if (!order) return failWith(c.w, order.error());
  // {"entries":[...],"size":n,"success":true}, written entry by entry as
  // each is read: the descriptions come from the account's storage, and the
  // whole answer of a planted trash was 1.7 GB held at once.
  http::writeJSONHeader(c.w, 200);
  std::string out = "{\"entries\":[";
  int64_t size = 0;
  bool first = true;
  for (const trash::Listed& l : *order) {
    const std::optional<trash::Entry> e = trash::readEntry(c.space, l.ID);
    // An entry that cannot be read is left out before the comma is written and before its size is
    // added, so the JSON stays well formed.
    if (!e) continue;
    // The sizes are the account's to write: two planted near the end of
    // the range overflowed the sum.
    if (__builtin_add_overflow(size, e->Size, &size)) size = e->Size > 0 ? INT64_MAX : INT64_MIN;
    if (!first) out.push_back(',');
    first = false;
    out += json::Compact(trash::toJSON(*e));
    // Checked after a whole entry, so a piece may exceed kTrashPiece by up to that entry's length.
    if (out.size() >= kTrashPiece) {
      // Part of the answer may already be out, so a failed write can only end it.
      if (c.w.writeString(out).ec) return;
      out.clear();
    }
  }
  // The total is known only after the last entry, which is why "size" follows "entries".
  out += "],\"size\":" + std::to_string(size) + ",\"success\":true}\n";
  (void)c.w.writeString(out);
}

void trashRestore(Ctx& c) {
  auto list = ids(c);
  if (!list) return;
  std::vector<std::string> restored;
  for (const std::string& id : *list) {
    auto to = trash::restoreFromTrash(c.space, id);
    if (!to) {
      // Restored or deleted meanwhile: nothing to report.
      if (fsaccess::isNotExist(to.error())) continue;
      return failWith(c.w, to.error());
    }
    // Recorded before the move below, which takes the string out of *to.
    c.record(act::Restore, *to);
    restored.push_back(std::move(*to));
  }
  success(c, json::Fields{{"restored", restored}});
}

void trashDelete(Ctx& c) {
  auto list = ids(c);
  if (!list) return;
  // An entry already gone counts as removed, so repeating the request succeeds.
  for (const std::string& id : *list)
    if (auto rm = trash::removeEntry(c.space, id); !rm && !fsaccess::isNotExist(rm.error()))
      return failWith(c.w, rm.error());
  success(c);
}

void trashEmpty(Ctx& c) {
  // The list is taken once, so the loop works through the entries found here and does not look for
  // ones trashed later.
  auto entries = trash::listTrash(c.space);
  if (!entries) return failWith(c.w, entries.error());
  for (const trash::Listed& e : *entries)
    if (auto rm = trash::removeEntry(c.space, e.ID); !rm && !fsaccess::isNotExist(rm.error()))
      return failWith(c.w, rm.error());
  success(c, json::Fields{{"removed", static_cast<int64_t>(entries->size())}});
}

}  // namespace pelmora::gateway::files
