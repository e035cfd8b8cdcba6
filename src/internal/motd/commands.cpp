/*
 * Reads, replaces or restores the message file at the path the caller gives, and reports the
 * resulting text. Set cleans its input, checks the length and ends the last line before the file
 * is opened, so a refused text leaves the old message in place. Reset skips those steps and writes
 * the banner as it stands. Both end in the same in-place write.
 */
#include "internal/motd/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"
#include "core/file.h"
#include "core/json/value.h"
#include "core/text/utf8.h"

namespace pelmora::motd {

namespace {

constexpr std::string_view kBanner =
    " _____                      ____      _\n"
    "|_   _|_ _ _ __ _ __       |  _ \\ ___| |_ __ ___   ___  _ __ __ _\n"
    "  | |/ _` | '__| '_ \\ _____| |_) / _ \\ | '_ ` _ \\ / _ \\| '__/ _` |\n"
    "  | | (_| | |  | | | |_____|  __/  __/ | | | | | | (_) | | | (_| |\n"
    "  |_|\\__,_|_|  |_| |_|     |_|   \\___|_|_| |_| |_|\\___/|_|  \\__,_|\n"
    "\n"
    "Pelmora \u2014 a self-hosted storage platform (accounts with SFTP, SCP, rsync, SMB, WebDAV, S3 and FTPS\n"
    "access, public links, disk quotas and optional encryption), managed from one web panel.\n";

Report itemReport(const std::string& text, std::string message) {
  return Report{.items = {json::Fields{{"text", text}}}, .text = std::move(message)};
}

// Empties the file and writes the text into it, or creates it 0644. Never a
// rename: the file may be a bind mount (a container's, a test's), which a
// rename cannot replace, and the operator's chosen mode stays.
Status writeInPlace(const std::string& path, std::string_view text) {
  // No O_CREAT here, so ENOENT tells a missing file from one that cannot be opened.
  Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    // The umask may have narrowed the mode given to open; fchmod makes it exactly 0644.
    if (fd && ::fchmod(fd.get(), 0644) != 0) return fail("chmod " + path + ": " + errnoText(errno));
  }
  if (!fd) return fail("open " + path + ": " + errnoText(errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + path + ": " + errnoText(errno));
    }
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // release hands the descriptor over, so the destructor does not close it again and a failure at
  // close can still be reported.
  if (::close(fd.release()) != 0) return fail("close " + path + ": " + errnoText(errno));
  return ok();
}

Result<Report> write(const std::string& path, const std::string& text, std::string message) {
  if (auto st = writeInPlace(path, text); !st) return fail("system_error", "motd_write_failed", st.error().message());
  return itemReport(text, std::move(message));
}

}  // namespace

std::string cleanMotd(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    if (in.starts_with("\r\n")) {
      out += '\n';
      in.remove_prefix(2);
      continue;
    }
    text::Rune r = text::decodeRune(in);
    // A real U+FFFD in the input decodes to the same rune but is three bytes long; only size 1
    // means a bad byte.
    const bool invalid = r.r == text::RuneError && r.size == 1;
    const bool control = (r.r < 32 && r.r != '\t' && r.r != '\n') || (r.r >= 127 && r.r <= 159);
    if (invalid)
      text::appendRune(out, text::RuneError);
    else if (!control)
      out.append(in.substr(0, r.size));
    in.remove_prefix(r.size);
  }
  return out;
}

std::string_view defaultBanner() { return kBanner; }

Result<Report> Get(const std::string& path) {
  auto content = readWholeFile(path);
  std::string text;
  // ENOENT falls through with the text still empty.
  if (content)
    text = std::move(*content);
  else if (content.error().err != ENOENT)
    return fail("system_error", "motd_read_failed", content.error().message);
  return itemReport(text, text + "\n(" + path + ")");
}

Result<Report> Set(const std::string& path, const std::optional<std::string>& given, const StdinReader& readStdin) {
  std::string raw;
  if (given) {
    raw = *given;
  } else {
    auto read = readStdin(kMaxStdin);
    if (!read) return fail("system_error", "stdin_read_failed", read.error().message());
    raw = std::move(*read);
  }
  std::string text = cleanMotd(raw);
  // Measured after cleaning, which can shrink the text or grow it (a bad byte becomes three), and
  // before the line feed is added: 4096 bytes without one pass and are stored as 4097.
  if (text.size() > kMaxBytes)
    return fail("validation_error", "motd_too_long", "the message is limited to " + std::to_string(kMaxBytes) + " bytes");
  if (!text.empty() && text.back() != '\n') text += '\n';
  return write(path, text, path + " updated");
}

Result<Report> Reset(const std::string& path) { return write(path, std::string(kBanner), path + " restored"); }

}  // namespace pelmora::motd
