// The file steps of an installation: unpacking the release, keeping the old
// executable, putting the new one and the panels' files in place.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/file.h"
#include "core/selfupdate/selfupdate.h"
#include "core/text/go.h"

namespace pelmora::selfupdate {

namespace fs = std::filesystem;

namespace {

// "/" + name with ".", ".." and repeated slashes resolved, without the
// leading "/": the segments of a path that can't climb above its root.
fs::path cleanRooted(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view seg = name.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  fs::path out;
  for (std::string_view seg : parts) out /= fs::path(std::string(seg));
  return out;
}

Status writeAll(int fd, std::string_view bytes, const fs::path& p) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoError("write " + p.string(), n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The reader's own words when it has any: libarchive leaves the text unset
// for some failures, so the step alone has to say it.
Error archiveError(archive* a, std::string step) {
  const char* why = archive_error_string(a);
  return Error(std::move(step) + ": " + (why && *why ? why : "the archive is damaged"));
}

Status extractEntry(archive* a, archive_entry* entry, const fs::path& dest) {
  mode_t mode = archive_entry_perm(entry) & 0777;
  if (mode == 0) mode = 0644;
  if (auto made = mkdirAllMode(dest.parent_path(), 0755); !made) return made;
  // The folder is the installation's own, but an archive may name one path
  // twice: never through a link, and never as a set-id file.
  Fd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(errnoError("open " + dest.string(), errno));
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(archiveError(a, "reading " + dest.filename().string()));
    if (auto w = writeAll(fd.get(), std::string_view(static_cast<const char*>(buf), size), dest); !w) return w;
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(errnoError("chmod " + dest.string(), errno));
  if (::close(fd.release()) != 0) return fail(errnoError("close " + dest.string(), errno));
  return ok();
}

// Makes the missing folders down to dir, each with mode; the ones it made
// are added to `made`, top first.
Status mkdirAll(const fs::path& dir, mode_t mode, std::vector<fs::path>* made) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(errnoError("mkdir " + p.string(), ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(errnoError("stat " + p.string(), errno));
    missing.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile: someone else's
      return fail(errnoError("mkdir " + it->string(), errno));
    }
    if (::chmod(it->c_str(), mode) != 0) return fail(errnoError("chmod " + it->string(), errno));
    if (made) made->push_back(*it);
  }
  return ok();
}

Status syncFile(const fs::path& from, mode_t srcMode, const fs::path& to) {
  auto bytes = readWholeFile(from.string());
  if (!bytes) return fail(bytes.error().error());
  const mode_t mode = srcMode & 0777 & ~mode_t{022};
  auto put = replaceFile(to.string(), *bytes, {.newMode = mode, .keepMode = false, .keepOwner = false});
  if (!put) return fail(put.error().error());
  return ok();
}

Status syncTree(const fs::path& src, const fs::path& dest) {
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(errnoError("mkdir " + dest.string(), ENOTDIR));
  } else {
    std::vector<fs::path> made;
    if (auto m = mkdirAll(dest, 0755, &made); !m) return m;
    for (const fs::path& p : made)
      if (::chown(p.c_str(), 0, 0) != 0) return fail(errnoError("chown " + p.string(), errno));
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return fail("open " + src.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path from = src / name;
    if (::lstat(from.c_str(), &st) != 0) return fail(errnoError("lstat " + from.string(), errno));
    Status done;
    if (S_ISDIR(st.st_mode)) {
      done = syncTree(from, dest / name);
    } else if (S_ISREG(st.st_mode)) {
      done = syncFile(from, st.st_mode, dest / name);
    } else {
      done = fail(from.string() + " is neither a file nor a folder");
    }
    if (!done) return done;
  }
  return ok();
}

}  // namespace

Status mkdirAllMode(const fs::path& dir, mode_t mode) { return mkdirAll(dir, mode, nullptr); }

Status extractZip(std::string_view bytes, const fs::path& target) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return fail("no archive reader");
  // The reader that starts from the central directory: the streaming one
  // reads local headers until the bytes end, so a release cut short would
  // install whatever came before the cut.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(archiveError(a.get(), "opening the zip"));
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return ok();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(a.get(), "reading the zip"));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const fs::path dest = target / cleanRooted(name);
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        if (auto m = mkdirAllMode(dest, 0755); !m) return m;
        break;
      case AE_IFREG:
        if (auto w = extractEntry(a.get(), entry, dest); !w) return w;
        break;
      default:
        // A link would let a later entry, or the installation's own
        // copies, reach wherever it points.
        return fail("entry " + text::quote(name) + " is neither a file nor a folder");
    }
  }
}

Status copyFile(const fs::path& from, const fs::path& to) {
  auto bytes = readWholeFile(from.string());
  if (!bytes) return fail(bytes.error().error());
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return fail(errnoError("stat " + from.string(), errno));
  // A link where the copy belongs is refused, never replaced or written
  // through.
  struct stat dest {};
  if (::lstat(to.c_str(), &dest) == 0 && S_ISLNK(dest.st_mode)) return fail(errnoError("open " + to.string(), ELOOP));
  auto put = replaceFile(to.string(), *bytes, {.newMode = static_cast<mode_t>(st.st_mode & 0777)});
  if (!put) return fail(put.error().error());
  return ok();
}

Status swapBinary(const fs::path& newFile, const fs::path& dest) {
  auto bytes = readWholeFile(newFile.string());
  if (!bytes) return fail(bytes.error().error());
  auto put = replaceFile(dest.string(), *bytes, {.newMode = 0755, .keepMode = false, .keepOwner = false});
  if (!put) return fail(put.error().error());
  return ok();
}

void pruneBackups(const fs::path& binaryPath, const fs::path& keep) {
  const std::string prefix = binaryPath.filename().string() + ".bak-";
  std::error_code ec;
  for (fs::directory_iterator it(binaryPath.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name == keep.filename().string()) continue;
    std::error_code kind;
    if (it->symlink_status(kind).type() == fs::file_type::directory) continue;
    std::error_code gone;
    fs::remove(it->path(), gone);
  }
}

Status syncDir(const fs::path& src, const fs::path& dest) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return fail(errnoError("lstat " + src.string(), errno));
  if (!S_ISDIR(st.st_mode)) return fail(src.string() + " is not a folder");
  return syncTree(src, dest);
}

}  // namespace pelmora::selfupdate
