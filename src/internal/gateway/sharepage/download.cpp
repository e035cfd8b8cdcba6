// The download operations of a link: the page, one file, the zip.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <vector>

#include "internal/activity/vocabulary.h"
#include "internal/fsaccess/reserved.h"
#include "internal/fsaccess/storage.h"
#include "internal/gateway/http/form.h"
#include "internal/gateway/http/metered.h"
#include "internal/gateway/http/serve_content.h"
#include "internal/gateway/sharepage/context.h"

namespace pelmora::gateway::sharepage {

namespace {

// The most paths one zip form may select.
constexpr size_t kMaxSelection = 500;

// Folders more than this many levels below the link's folder stay out of
// a zip.
constexpr int kMaxZipDepth = 32;

// A path given in p or f is refused with a NUL in it: the file system would
// end the name there, and serve "a.txt" for "a.txt\0.html".
bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
// The archive's bytes gather here before the metered writer.
constexpr size_t kZipBuffer = 4096;
constexpr size_t kCopyChunk = 65536;

std::string lastElement(std::string_view p) {
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string parentOf(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(p.substr(0, slash));
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  return std::string(a) + "/" + std::string(b);
}

}  // namespace

// --- the confined folder -----------------------------------------------------

Session ownerOf(const LoadedLink& l, const std::string& folder, bool readOnly) {
  return Session{.Login = l.link.ID.substr(0, 8),
                 .Username = l.acct.Username,
                 .Encrypted = false,  // checked when the link was loaded
                 .UID = l.acct.UID,
                 .GID = l.acct.GID,
                 .Storage = l.acct.Storage,
                 .Folder = folder,
                 .Dir = folder.empty() ? l.acct.Storage : l.acct.Storage + "/" + folder,
                 .ReadOnly = readOnly};
}

namespace {

// The link pages' ending of file work in the owner's folder.
void serveAsOwner(ShareCtx& c, const Session& owner, std::string_view step,
                  const std::function<void(const fsaccess::Space&)>& work, const std::function<void()>& unavailable) {
  c.s.requests().serveInSpace(owner, c.w, work,
                              {.unavailable =
                                   [&](http::ResponseWriter&, const Error&) {
                                     if (unavailable) unavailable();
                                   },
                               .internal = [&](http::ResponseWriter&) { c.page(500, PageUnavailable); },
                               .logAs = "share: " + std::string(step) + " " + c.storagePath("")});
}

}  // namespace

void ShareCtx::inSpace(std::string_view step, const std::function<void(const fsaccess::Space&)>& work,
                       const std::function<void()>& unavailable) {
  std::string folder = link.link.Path;
  // A link to a file serves from the folder that holds it; the look-up
  // happens beneath the storage, so a swapped-in link cannot lead out.
  if (link.link.Kind == "download") {
    auto file = rootIsFile(step);
    if (w.status() != 0) return;
    if (file) folder = parentOf(folder);
  }
  serveAsOwner(*this, ownerOf(link, folder, true), step, work, unavailable);
}

std::optional<std::string> ShareCtx::rootIsFile(std::string_view step) {
  if (link.link.Path.empty()) return std::nullopt;
  std::optional<std::string> name;
  const std::string& path = link.link.Path;
  serveAsOwner(*this, ownerOf(link), step,
               [&](const fsaccess::Space& top) {
                 auto info = top.Stat(path);
                 if (info && !info->isDir()) name = lastElement(path);
               },
               {});
  return name;
}

// --- the link's page ---------------------------------------------------------

void downloadPage(ShareCtx& c) {
  const std::optional<std::string> name = c.rootIsFile("page");
  if (c.w.status() != 0) return;
  if (name) {
    uint64_t size = 0;
    // A folder that cannot be opened leaves the size 0 on the page.
    c.inSpace("page", [&](const fsaccess::Space& sp) {
      auto info = sp.Stat(*name);
      if (info) size = static_cast<uint64_t>(info->size);
    });
    if (c.w.status() != 0) return;
    DownloadData d;
    d.single = true;
    d.name = *name;
    d.size = humanSize(size);
    d.items.push_back(ItemRow{.name = *name, .size = d.size, .bytes = size});
    c.page(200, PageDownload, d);
    return;
  }

  const std::string rawSub = c.queryParam("p");
  if (holdsNul(rawSub)) {
    c.page(400, PageUnavailable);
    return;
  }
  const std::string sub = share::CleanPath(rawSub);
  // The system's own files (the trash, upload parts) are never shown.
  if (share::HasReservedSegment(sub)) {
    c.page(404, PageUnavailable);
    return;
  }
  DownloadData d;
  d.zip = true;
  d.sub = sub;
  d.hasParent = !sub.empty();
  d.parent = parentOf(sub);
  d.folder = FolderRows(sub);
  uint64_t total = 0;
  Status listed;
  const auto list = [&](const fsaccess::Space& sp) {
    // The page's count and total come before its rows, and its rows go in
    // their own order (folders first, then names), so every entry is read
    // and sorted first, keeping only what its row shows; the rows are
    // written out one at a time as the page goes.
    listed = sp.ForEachEntry(sub.empty() ? "." : sub, true, [&](const fsaccess::DirEntryView& e) {
      if (fsaccess::reservedName(e.name)) return true;
      // A link is shown as what it leads to inside the folder.
      std::optional<fsaccess::FileInfo> followed;
      const struct stat* info = e.info;
      if (S_ISLNK(e.type)) {
        auto fi = sp.Stat(join(sub, e.name));
        if (!fi) return true;
        followed = *fi;
      } else if (!info) {
        return true;
      }
      const bool dir = followed ? followed->isDir() : S_ISDIR(info->st_mode);
      const uint64_t bytes = dir ? 0 : static_cast<uint64_t>(followed ? followed->size : info->st_size);
      const int64_t mod = followed ? followed->mtime.tv_sec : info->st_mtim.tv_sec;
      d.folder.add(e.name, dir, bytes, mod);
      if (!dir) total += bytes;
      return true;
    });
  };
  const auto missing = [&] { c.page(404, PageUnavailable); };
  c.inSpace("page", list, missing);
  if (c.w.status() != 0) return;
  if (!listed) return missing();
  d.folder.sort();
  d.count = d.folder.size();
  d.total = humanSize(total);
  c.page(200, PageDownload, std::move(d));
}

// --- one file ----------------------------------------------------------------

void downloadFile(ShareCtx& c) {
  std::string rel;
  // Where the event says the file is, relative to the storage.
  std::string eventPath;
  const std::optional<std::string> name = c.rootIsFile("get");
  if (c.w.status() != 0) return;
  if (name) {
    rel = *name;
    eventPath = c.storagePath("");
  } else {
    const std::string raw = c.queryParam("p");
    if (holdsNul(raw)) {
      c.page(400, PageUnavailable);
      return;
    }
    rel = share::CleanPath(raw);
    eventPath = c.storagePath(rel);
  }
  if (rel.empty() || share::HasReservedSegment(rel)) {
    c.page(404, PageUnavailable);
    return;
  }
  bool answered = false;
  c.inSpace("get", [&](const fsaccess::Space& sp) {
    auto file = sp.Open(rel);
    if (!file) return;
    auto info = file->stat();
    if (!info || info->isDir()) return;
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return;
    http::Content content = http::fileContent(file->fd(), st);
    http::ContentOptions opt = http::linkDownload(lastElement(rel));
    http::ContentPlan plan = http::planContent(c.w.header(), c.r, opt, content);

    // Counted exactly when the answer holds the file's first byte: a
    // resume (a range past byte 0) is not a new download, whatever a
    // Range header's spelling, and a HEAD, 304, 412 or 416 hands
    // nothing out.
    const bool counted = c.r.method != "HEAD" && plan.carriesFirstByte();
    if (counted) {
      auto ok = c.s.countDownload(c.link.link.ID);
      if (!ok || !*ok) {
        answered = true;
        c.page(410, PageUnavailable);
        return;
      }
    }
    answered = true;
    std::atomic<uint64_t> sent{0};
    http::MeteredResponse out(c.w, c.s.limiters(c.link, "down"), &sent);
    http::ServeResult res = http::sendContent(out, c.r, opt, content, plan);
    // A file that shrank or failed while it was read: the client must
    // see a broken transfer.
    if (res.ec && sent.load() < plan.sendSize) c.w.abort();
    if (counted) c.log(activity::action::Download, eventPath, sent.load(), false);
  });
  if (!answered && c.w.status() == 0) c.page(404, PageUnavailable);
}

// --- the zip -----------------------------------------------------------------

namespace {

// archive -> 4 KiB buffer -> metered writer -> the answer.
class ZipSink {
 public:
  explicit ZipSink(MeteredWriter& out) : out_(out) { buf_.reserve(kZipBuffer); }

  la_ssize_t write(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    size_t left = n;
    while (left > 0) {
      size_t take = std::min(left, kZipBuffer - buf_.size());
      buf_.append(p, take);
      p += take;
      left -= take;
      if (buf_.size() == kZipBuffer && !flush()) return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
  bool flush() {
    if (buf_.empty()) return !failed_;
    IoResult r = out_.Write(std::span<const char>(buf_.data(), buf_.size()));
    buf_.clear();
    if (r.ec) failed_ = true;
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  MeteredWriter& out_;
  std::string buf_;
  bool failed_ = false;
};

la_ssize_t zipWrite(struct archive*, void* client, const void* data, size_t n) {
  return static_cast<ZipSink*>(client)->write(data, n);
}

int zipClose(struct archive*, void* client) {
  return static_cast<ZipSink*>(client)->flush() ? ARCHIVE_OK : ARCHIVE_FATAL;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

Status archiveError(struct archive* a, std::string_view step) {
  const char* msg = archive_error_string(a);
  return fail(std::string(step) + ": " + (msg ? msg : "archive failure"));
}

// One file of the archive under path (relative to the link's folder).
Status zipFile(struct archive* a, const fsaccess::Space& sp, const std::string& path) {
  auto file = sp.Open(path);
  if (!file) return {};  // went away or unreadable: left out
  auto info = file->stat();
  if (!info || !info->isRegular()) return {};
  std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
  archive_entry_set_pathname_utf8(e.get(), path.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), info->size);
  archive_entry_set_mtime(e.get(), info->mtime.tv_sec, info->mtime.tv_nsec);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return archiveError(a, "add " + path);
  std::vector<char> buf(kCopyChunk);
  int64_t copied = 0;
  Status st;
  while (st && copied < info->size) {
    auto n = file->read(buf.data(), static_cast<size_t>(std::min<int64_t>(buf.size(), info->size - copied)));
    if (!n) {
      st = fail(wrap(n.error(), "read " + path));
    } else if (*n == 0) {
      // A file cut short while it is read would leave a wrong entry behind.
      st = fail("read " + path + ": the file shrank while it was read");
    } else {
      la_ssize_t w = archive_write_data(a, buf.data(), *n);
      if (w < 0 || static_cast<size_t>(w) != *n) return archiveError(a, "write " + path);
      copied += static_cast<int64_t>(*n);
    }
  }
  // Finished even after a failure of ours: only that releases the entry's
  // compressor (the answer is aborted anyway).
  if (archive_write_finish_entry(a) != ARCHIVE_OK && st) return archiveError(a, "finish " + path);
  return st;
}

Status zipDir(struct archive* a, const fsaccess::Space& sp, const std::string& dir, int depth) {
  if (depth > kMaxZipDepth) return {};
  auto entries = sp.ReadDir(dir.empty() ? "." : dir);
  if (!entries) return fail(entries.error());
  for (const fsaccess::DirEntry& e : *entries) {
    if (fsaccess::reservedName(e.name) || !e.info) continue;
    const std::string path = join(dir, e.name);
    if (e.isDir()) {
      if (auto st = zipDir(a, sp, path, depth + 1); !st) return st;
      continue;
    }
    if (!e.isRegular()) {
      // A link counts when it leads to a regular file inside the folder.
      auto followed = sp.Stat(path);
      if (!followed || !followed->isRegular()) continue;
    }
    if (auto st = zipFile(a, sp, path); !st) return st;
  }
  return {};
}

}  // namespace

void downloadZip(ShareCtx& c) {
  const std::optional<std::string> file = c.rootIsFile("zip");
  if (c.w.status() != 0) return;
  if (file) {
    c.page(404, PageUnavailable);
    return;
  }
  std::vector<std::string> selection;
  const bool post = c.r.method == "POST";
  if (post) {
    auto form = http::ReadForm(c.r);
    if (!form) {
      c.page(400, PageUnavailable);
      return;
    }
    for (const http::QueryPair& p : form->pairs()) {
      if (!p.decoded || p.name != "f") continue;
      if (holdsNul(p.value)) {
        c.page(400, PageUnavailable);
        return;
      }
      std::string clean = share::CleanPath(p.value);
      if (!clean.empty()) selection.push_back(std::move(clean));
    }
    if (selection.empty() || selection.size() > kMaxSelection) {
      c.page(400, PageUnavailable);
      return;
    }
  }

  const std::string last = lastElement(c.link.link.Path);
  const std::string name = (last.empty() || last == "." || last == "/") ? "download.zip" : last + ".zip";
  bool answered = false;
  c.inSpace("zip", [&](const fsaccess::Space& sp) {
    // A zip is always sent whole (Range does not apply), so every zip
    // with a body is a download.
    auto ok = c.s.countDownload(c.link.link.ID);
    answered = true;
    if (!ok || !*ok) {
      c.page(410, PageUnavailable);
      return;
    }
    http::Headers& h = c.w.header();
    h.set("Content-Type", "application/zip");
    h.set("Content-Disposition", http::formatMediaType("attachment", {{"filename", name}}));
    c.w.writeHeader(200);

    std::atomic<uint64_t> sent{0};
    MeteredWriter metered([&](std::span<const char> d) { return c.w.write(d); }, c.s.limiters(c.link, "down"), &sent);
    ZipSink sink(metered);
    std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
    Status result;
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_set_options(a.get(), "zip:compression=deflate,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
        archive_write_open2(a.get(), &sink, nullptr, zipWrite, zipClose, nullptr) != ARCHIVE_OK) {
      result = archiveError(a.get(), "start the archive");
    }
    if (result) {
      if (!post) {
        result = zipDir(a.get(), sp, "", 0);
      } else {
        for (const std::string& p : selection) {
          if (share::HasReservedSegment(p)) continue;
          auto info = sp.Stat(p);
          if (!info) continue;
          if (info->isDir()) {
            (void)zipDir(a.get(), sp, p, 0);
            if (sink.failed()) break;
          } else if (info->isRegular()) {
            result = zipFile(a.get(), sp, p);
            if (!result) break;
          }
        }
        if (result && sink.failed()) result = fail("the answer could not be written");
      }
    }
    if (result && archive_write_close(a.get()) != ARCHIVE_OK) result = archiveError(a.get(), "close the archive");
    if (result && sink.failed()) result = fail("the answer could not be written");
    if (!result) {
      // A cut archive must not look complete: the client sees a failed
      // transfer, not a short zip with a valid end.
      http::logLine("share: zip " + c.storagePath("") + ": " + result.error().message());
      c.w.abort();
    }
    c.log(activity::action::DownloadZip, c.storagePath(""), sent.load(), false);
  });
  if (!answered && c.w.status() == 0) c.page(404, PageUnavailable);
}

// --- the upload page ---------------------------------------------------------

void uploadPage(ShareCtx& c) {
  const share::Link& l = c.link.link;
  UploadData d;
  d.maxFiles = l.MaxFiles;
  d.maxFileMB = l.MaxFileMB;
  d.maxTotalMB = l.MaxTotalMB;
  d.left = l.MaxFiles > l.FilesCount ? l.MaxFiles - l.FilesCount : 0;
  c.page(200, PageUpload, d);
}

}  // namespace pelmora::gateway::sharepage
