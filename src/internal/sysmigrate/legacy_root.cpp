/*
 * Moves an install tree from one root to another, then edits text files that still name the old
 * path. rootMigrate runs the two halves in order: a failed move returns at once, and the rewrite's
 * count is dropped, so its outcome does not reach the caller. The layout supplies the paths and
 * file patterns, and the runner carries the outside commands (cp, systemctl). Repeated runs are
 * harmless, since a finished move and an already rewritten file are both passed over.
 */
#include "internal/sysmigrate/legacy_root.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "core/text/go.h"
#include "internal/fsaccess/errors.h"
#include "internal/sysmigrate/host_edit.h"

namespace pelmora::sysmigrate {

namespace {

bool readWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero return counts as failure too, since retrying without progress could loop forever. A
    // short write is not an error: the part taken is cut off the front and the rest goes round
    // again.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Rewrites the file in place, so it keeps its mode, owner and links. When
// the new text cannot be written whole, the old one is put back rather than
// leaving a cut file behind.
bool writeInPlace(const std::string& path, const std::string& text, const std::string& old) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = writeAll(fd, text);
  if (!ok) {
    // Truncating does not move the file offset, so without the seek the old text would land after
    // a gap of zero bytes. The result stays false even when the old text is back.
    if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) (void)writeAll(fd, old);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool isDirNoFollow(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string exitText(const runner::Output& out) {
  if (out.timedOut) return "signal: killed";
  if (out.status < 0) return "signal: killed";
  return fmt::format("exit status {}", out.status);
}

}  // namespace

std::string rewriteLegacyText(const std::string& text) {
  // legacyRootRef: /pelmora after the start or a character that cannot
  // continue a path or name, and before "/", the end, or such a character.
  static const RE2 legacyRootRef("(^|[^A-Za-z0-9_./])/pelmora(/|[^A-Za-z0-9_.-]|$)");
  std::string out = text;
  // The captured neighbours are put back around the new path. In "DIR=/pelmora" the "=" is group 1
  // and the end of the text an empty group 2. The new path itself does not match again, because
  // its "/pelmora" follows the letter "e".
  RE2::GlobalReplace(&out, legacyRootRef, "\\1/tarnvale/pelmora\\2");
  return out;
}

Status moveLegacyRoot(const LegacyLayout& layout, runner::Runner& run) {
  const std::string from = layout.legacyRoot.string();
  const std::string to = layout.root.string();
  if (!isDirNoFollow(layout.legacyRoot)) return ok();
  struct stat st;
  // lstat also sees a dangling link, and an error other than ENOENT counts as "something is
  // there". The cp below relies on this: given an existing folder it would copy into it instead of
  // creating it.
  if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return ok();

  const std::filesystem::path parent = layout.root.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", parent.string(), fsaccess::errnoText(ec.value())));
  // Sets the mode explicitly, because folders created above are subject to the umask.
  if (::chmod(parent.c_str(), 0755) != 0)
    return fail(fmt::format("chmod {}: {}", parent.string(), fsaccess::errnoText(errno)));

  if (::rename(from.c_str(), to.c_str()) == 0) return ok();
  int err = errno;
  if (err != EXDEV) return fail(fmt::format("rename {} {}: {}", from, to, fsaccess::errnoText(err)));

  // Another file system: copy with owners, modes, times and links kept.
  auto res = run.run({.argv = {"cp", "-a", from, to}});
  if (!res || res->status != 0) {
    std::string cause = res ? exitText(*res) : res.error().message();
    std::string output = res ? text::trimSpace(res->combined()) : "";
    // Clears a partial copy; left in place, it would make the next run take the move as done.
    std::filesystem::remove_all(layout.root, ec);
    return fail(fmt::format("copying {} to {}: {}: {}", from, to, cause, output));
  }
  std::filesystem::remove_all(layout.legacyRoot, ec);
  return ok();
}

int rewriteLegacyReferences(const LegacyLayout& layout, runner::Runner& run) {
  int written = 0;
  for (const std::string& pattern : layout.patterns) {
    for (const std::string& path : globPaths(pattern)) {
      if (std::find(layout.excluded.begin(), layout.excluded.end(), path) != layout.excluded.end()) continue;
      std::string old;
      if (!readWhole(path, old)) continue;
      std::string text = rewriteLegacyText(old);
      if (text == old) continue;
      struct stat st;
      // stat follows links, so a link to a regular file passes and its target is what gets
      // rewritten.
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!writeInPlace(path, text, old)) continue;
      written++;
    }
  }
  if (written > 0) {
    // daemon-reload comes first so that systemd knows the edited units before the reloads. Results
    // are ignored, so a host without one of these services still gets its count.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"systemctl", "daemon-reload"}, {"systemctl", "reload", "nginx"}, {"systemctl", "reload", "fail2ban"}})
      (void)run.run({.argv = argv});
  }
  return written;
}

Status rootMigrate(const LegacyLayout& layout, runner::Runner& run) {
  if (auto st = moveLegacyRoot(layout, run); !st) return st;
  if (isDirNoFollow(layout.root)) (void)rewriteLegacyReferences(layout, run);
  return ok();
}

}  // namespace pelmora::sysmigrate
