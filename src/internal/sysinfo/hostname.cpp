#include "internal/sysinfo/hostname.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <re2/re2.h>

#include "core/fd.h"
#include "core/file.h"
#include "core/text/go.h"

namespace pelmora::sysinfo {

namespace {

const RE2& serverNameLineRe() {
  static const RE2 re(R"((?m)^(\s*server_name\s+)([^;]+)(;))");
  return re;
}

// A site is read through a link only when the link leads to a regular
// file, so a link to a pipe never holds the command.
Result<std::string> readSite(const std::string& path) {
  auto file = linkedFile(path);
  if (!file) return fail(file.error().error());
  auto bytes = readWholeFile(*file, 16 << 20);
  if (!bytes) return fail(Error(path == *file ? bytes.error().message : path + ": " + bytes.error().message));
  return std::move(*bytes);
}

// A site the operator keeps as a link is written where the link leads
// (beside that file, renamed over it, with its mode and owner), and the
// link stays; a regular site is rewritten where it stands.
Result<void> writeSite(const std::string& path, std::string_view bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    auto put = replaceFile(path, bytes, {.followLink = true});
    if (!put) return fail(put.error().error());
    return {};
  }
  return writeInPlace(path, bytes);
}

}  // namespace

Result<void> writeInPlace(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  Fd hold(fd);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + path + ": " + errnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync " + path + ": " + errnoText(errno));
  return {};
}

Result<std::string> currentPanelHostname(const std::string& site) {
  auto content = readSite(site);
  if (!content) return fail(content.error());
  std::string names;
  if (!RE2::PartialMatch(*content, serverNameLineRe(), nullptr, &names))
    return fail("no server_name directive found in " + site);
  return text::trimSpace(names);
}

Result<void> replaceServerName(const std::string& path, const std::string& host) {
  auto content = readSite(path);
  if (!content) return fail(content.error());
  if (!RE2::PartialMatch(*content, serverNameLineRe())) return fail(std::string("no server_name directive found"));
  std::string rewrite = "\\1";
  for (char c : host) {
    if (c == '\\') rewrite += '\\';
    rewrite += c;
  }
  rewrite += ';';
  RE2::GlobalReplace(&*content, serverNameLineRe(), rewrite);
  return writeSite(path, *content);
}

Result<bool> isACMECert(const std::string& certPath, std::string_view liveDir) {
  struct stat st {};
  if (::lstat(certPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail("lstat " + certPath + ": " + errnoText(errno));
  }
  if (!S_ISLNK(st.st_mode)) return false;
  std::string target(4096, '\0');
  ssize_t n = ::readlink(certPath.c_str(), target.data(), target.size());
  if (n < 0) return fail("readlink " + certPath + ": " + errnoText(errno));
  target.resize(static_cast<size_t>(n));
  return target.starts_with(liveDir);
}

}  // namespace pelmora::sysinfo
