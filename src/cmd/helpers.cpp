/*
 * Gives command handlers their database access and their raw reading and writing of the standard
 * streams. The readers call read(2) directly and keep no buffer between calls, so what the line
 * readers fetch beyond their last line is lost to a later reader. They go through readSome, which
 * turns a failure into end of input, while readStdinUpTo reports it.
 */
#include "cmd/helpers.h"

#include <algorithm>
#include <cerrno>

#include "core/file.h"

#include "core/text/go.h"

namespace pelmora::cmd {

Result<db::Handle> installedDB() { return db::Open(); }

Status withDB(const DBWork& fn) { return db::withDB(installedDB, fn); }

Status withDB(const db::Opener& open, const DBWork& fn) { return db::withDB(open, fn); }

namespace {

// One read(2), retried on EINTR; 0 at the end of input or on a failure,
// which the readers treat alike.
size_t readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
}

}  // namespace

std::string readStdinLine(int fd) {
  std::string line;
  char buf[4096];
  for (;;) {
    size_t n = readSome(fd, buf, sizeof buf);
    if (n == 0) break;
    std::string_view chunk(buf, n);
    size_t lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      break;
    }
    line.append(chunk);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::vector<std::string> readStdinLines(size_t n, int fd) {
  constexpr size_t maxLine = 65535;
  std::vector<std::string> out;
  out.reserve(n);
  std::string pending;  // read but not yet split
  bool eof = false;
  char buf[4096];
  while (out.size() < n) {
    size_t lf = pending.find('\n');
    if (lf == std::string::npos) {
      // Tested before each further read, so input without a line feed cannot grow the buffer by
      // more than one chunk past the limit.
      if (pending.size() > maxLine) break;  // too long: stop silently
      if (!eof) {
        size_t got = readSome(fd, buf, sizeof buf);
        if (got == 0)
          eof = true;
        else
          pending.append(buf, got);
        // Goes round again even at the end of input, so that the rest is handled below as the last
        // line.
        continue;
      }
      if (pending.empty()) break;
      // The last line, without a final line feed.
      if (pending.back() == '\r') pending.pop_back();
      out.push_back(text::trimSpace(pending));
      pending.clear();
      continue;
    }
    if (lf > maxLine) break;
    std::string_view line(pending.data(), lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(text::trimSpace(line));
    pending.erase(0, lf + 1);
  }
  // Fills up with empty texts after an early stop, so callers may index all n entries.
  out.resize(n);
  return out;
}

Result<std::string> readStdinUpTo(size_t n, int fd) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    // Asks for no more than is still missing, so bytes after the first n stay unread in the
    // descriptor.
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("read stdin: " + errnoText(errno));
    }
    if (r == 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

Status writeStdout(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write standard output: " + errnoText(errno));
    // write(2) may take only part of the bytes; the next round continues after them.
    done += static_cast<size_t>(n);
  }
  return ok();
}

}  // namespace pelmora::cmd
