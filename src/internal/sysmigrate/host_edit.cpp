/*
 * File and process helpers shared by the migration steps. A step reads a file, passes the bytes
 * and the new text to Edits::edit, which writes the file and keeps an undo record, then runs a
 * check and may call restoreAll. The text helpers split and trim without copying, and globPaths
 * expands a pattern into paths. Failures come back as false or nothing, and callers go on from
 * there.
 */
#include "internal/sysmigrate/host_edit.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/file.h"

namespace pelmora::sysmigrate {

namespace {

// A backslash counts too: it escapes the next character in fnmatch, so such a part cannot be
// compared as a literal name.
bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

bool writeIfChanged(const std::string& path, std::string_view content, mode_t mode) {
  // A file that cannot be read is treated as different and goes on to the write. False thus means
  // either equal bytes or a failed write.
  if (auto cur = readWholeFile(path); cur && *cur == content) return false;
  return replaceFile(path, content, {.newMode = mode}).has_value();
}

std::optional<std::string> readLinkable(const std::string& path) {
  auto file = linkedFile(path);
  if (!file) return std::nullopt;
  struct stat st;
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto raw = readWholeFile(*file);
  if (!raw) return std::nullopt;
  return std::move(*raw);
}

std::optional<mode_t> permBits(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 0777;
}

// raw is not compared with the file; it goes into the record as given, so the caller must pass the
// bytes it has just read.
std::optional<Saved> editInPlace(const std::string& path, const std::string& raw, std::string_view text, AtLink at) {
  auto mode = permBits(path);
  if (!mode) return std::nullopt;
  // The bits found are the ones the new file gets, whatever replaceFile
  // would have kept: they are also what the undo record puts back.
  if (!replaceFile(path, text, {.newMode = *mode, .keepMode = false, .followLink = at == AtLink::follow}))
    return std::nullopt;
  return Saved{.path = path, .raw = raw, .mode = *mode, .at = at};
}

bool restore(const Saved& saved) {
  // The link choice is the one the edit used, so the undo lands on the same file.
  return replaceFile(saved.path, saved.raw,
                     {.newMode = saved.mode, .keepMode = false, .followLink = saved.at == AtLink::follow})
      .has_value();
}

bool Edits::edit(const std::string& path, const std::string& raw, std::string_view text, AtLink at) {
  auto s = editInPlace(path, raw, text, at);
  if (!s) return false;
  // Recorded only after a successful write, so restoreAll leaves files alone that were not
  // written.
  saved_.push_back(std::move(*s));
  return true;
}

void Edits::restoreAll() const {
  for (const Saved& s : saved_) (void)restore(s);
}

bool passes(runner::Runner& run, const Argv& argv, std::chrono::milliseconds timeout) {
  return runner::passes(run, {.argv = argv, .timeout = timeout, .maxOut = 64 * 1024});
}

void runQuietly(runner::Runner& run, const Argv& argv, std::chrono::milliseconds timeout) {
  (void)passes(run, argv, timeout);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  // The pieces are views into text, which must outlive them. "a\nb" gives "a\n" and "b"; an empty
  // text gives no pieces.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

std::string_view trimBlank(std::string_view s) {
  constexpr std::string_view blank = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blank);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blank);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= pattern.size()) {
    size_t slash = pattern.find('/', pos);
    if (slash == std::string::npos) slash = pattern.size();
    if (slash > pos) parts.push_back(pattern.substr(pos, slash - pos));
    pos = slash + 1;
  }
  // "" stands for the current folder of a relative pattern.
  std::vector<std::string> current = {pattern.starts_with('/') ? "/" : ""};
  // Each part turns the paths found so far into those one level deeper: "/" becomes "/etc", then
  // one path per folder matching "fpm-*". Once a level finds nothing, the result stays empty.
  for (const std::string& part : parts) {
    std::vector<std::string> next;
    for (const std::string& dir : current) {
      std::string base = dir.empty() ? "" : dir == "/" ? "/" : dir + "/";
      // A literal part is only looked up, so its folder need not be readable, and lstat lets a
      // dangling link count as present.
      if (!hasMeta(part)) {
        struct stat st;
        if (::lstat((base + part).c_str(), &st) == 0) next.push_back(base + part);
        continue;
      }
      DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
      if (!d) continue;
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        if (::fnmatch(part.c_str(), e->d_name, 0) == 0) names.emplace_back(n);
      }
      ::closedir(d);
      // readdir promises no order; sorting makes the result repeatable.
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) next.push_back(base + n);
    }
    current = std::move(next);
  }
  return current;
}

std::optional<HostLock> HostLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  auto fd = lockFile(path.string(), LockWait::upTo(wait, std::chrono::milliseconds(100)));
  if (!fd) return std::nullopt;
  // release() hands the descriptor over, so only the HostLock closes it.
  return HostLock(fd->release());
}

HostLock::~HostLock() {
  // A moved-from lock holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pelmora::sysmigrate
