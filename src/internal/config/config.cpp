/*
 * Collects the settings file in chunks of up to 16,384 bytes, rebuilds its lines in a buffer and
 * hands each finished line to a parser that fills a map. Every loader reads the file afresh and
 * picks its keys from that map, so nothing is cached between calls. They part ways on a failed
 * read: the secret key loader passes the error on, while the database and release loaders carry on
 * with whatever keys were read.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/file.h"
#include "core/text/ascii.h"
#include "internal/secretbox/secretbox.h"

namespace pelmora::config {
namespace {

void takeLine(std::string_view line, std::map<std::string, std::string>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = text::trimASCII(line);
  if (line.empty() || line.front() == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  // "DB_PASS=a=b==c" gives the value "a=b==c"; a line ending at its "=" gives an empty value, as
  // substr may start at the very end.
  out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
}

std::string orDefault(const ConfFile& f, const std::string& key, const char* def) {
  std::string v = f.get(key);
  return v.empty() ? def : v;
}

}  // namespace

std::string ConfFile::get(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

ConfFile ReadConf(const std::string& path) {
  ConfFile out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = Error(fmt::format("open {}: {}", path, errnoText(errno)));
    return out;
  }
  std::string pending;  // the line being read, without its line feed
  size_t lineNo = 1;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = Error(fmt::format("read {}: {}", path, errnoText(errno)));
      break;
    }
    if (n == 0) {
      if (!pending.empty()) takeLine(pending, out.values);
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    bool tooLong = false;
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      // Without a line feed nl is npos, so part is the rest of the chunk and waits in pending for
      // the next read.
      std::string_view part = chunk.substr(0, nl);
      // Tested before the append, so pending stays within the limit even in a file with no line
      // feed. A carriage return counts, since takeLine drops it later.
      if (pending.size() + part.size() > MaxLineBytes) {
        tooLong = true;
        break;
      }
      pending.append(part);
      if (nl == std::string_view::npos) break;
      takeLine(pending, out.values);
      pending.clear();
      ++lineNo;
      chunk.remove_prefix(nl + 1);
    }
    if (tooLong) {
      out.err = Error(fmt::format("line {} is longer than {} bytes", lineNo, MaxLineBytes));
      break;
    }
  }
  ::close(fd);
  return out;
}

Result<Key> SecretKeyFrom(const std::string& path) {
  ConfFile f = ReadConf(path);
  if (!f.ok()) return fail(rewrap(*f.err, fmt::format("reading {}: {}", path, f.err->message())));
  return secretbox::ParseKey(f.get("SECRET_KEY"));
}

Result<Key> SecretKey() { return SecretKeyFrom(ConfPath); }

Config LoadFrom(const std::string& path) {
  ConfFile f = ReadConf(path);  // a failure leaves the defaults
  return Config{
      .DBHost = "127.0.0.1",
      .DBPort = "3306",
      .DBUser = orDefault(f, "DB_USER", "pelmora"),
      .DBPass = f.get("DB_PASS"),
      .DBName = orDefault(f, "DB_NAME", "pelmora"),
  };
}

Config Load() { return LoadFrom(ConfPath); }

Release LoadRelease(const std::string& path) {
  ConfFile f = ReadConf(path);
  return Release{.URL = f.get("RELEASE_URL"), .PublicKeys = f.get("RELEASE_PUBLIC_KEYS")};
}

}  // namespace pelmora::config
