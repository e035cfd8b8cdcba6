// The FTP control connection's text: bytes as a client sends them, cut into
// command lines by the server's line buffer (in reads of varying sizes),
// each line split into verb and argument and run through the argument
// parsers, the path resolution the file commands use and the listing line
// forms. Checks what the dialogue relies on: a resolved path stays inside
// the access folder in cleaned form, and a listing line never holds a line
// break for a name that listings show.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/gateway/ftp/command.h"
#include "internal/gateway/ftp/listing.h"

using namespace pelmora::gateway::ftp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkPath(const std::string& p) {
  check(!p.empty() && p.front() == '/');
  check(p == "/" || p.back() != '/');
  check(p.find("//") == std::string::npos);
  check(p.find("/../") == std::string::npos && !p.ends_with("/..") && p.find("/./") == std::string::npos &&
        !p.ends_with("/."));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets how much each read brings, as a network would.
  const size_t chunk = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  LineBuffer lines;
  std::string cwd = "/";
  const ListClock clock{.now = [] { return std::chrono::system_clock::from_time_t(1710072000); },
                        .utcOffset = [](std::time_t) { return 3600L; }};
  std::string line;
  for (;;) {
    LineBuffer::Next n = lines.next(line);
    if (n == LineBuffer::Next::TooLong) break;
    if (n == LineBuffer::Next::NeedMore) {
      if (in.empty()) break;
      size_t take = std::min({chunk, lines.room(), in.size()});
      lines.append(in.substr(0, take));
      in.remove_prefix(take);
      continue;
    }
    check(line.size() < LineBuffer::Capacity);
    check(line.empty() || (line.back() != '\r' && line.back() != '\n'));
    CommandLine c = splitCommand(line);
    for (char ch : c.verb) check(ch < 'a' || ch > 'z');
    check(c.verb.find(' ') == std::string::npos);

    const std::string p = resolvePath(cwd, c.arg);
    checkPath(p);
    checkPath(parentPath(p));
    if (c.verb == "CWD" && !reservedPath(p)) cwd = p;

    const std::string arg = listArg(c.arg);
    check(c.arg.ends_with(arg));
    if (auto off = parseOffset(c.arg)) check(*off >= 0);
    (void)optsUTF8(c.arg);

    pelmora::fsaccess::FileInfo fi;
    fi.mode = static_cast<mode_t>(0100000 | (c.arg.size() * 37 % 01000));
    fi.size = static_cast<int64_t>(c.arg.size());
    fi.mtime.tv_sec = static_cast<std::time_t>(1710072000 - static_cast<int64_t>(c.arg.size()) * 86400 * 7);
    const std::string name = c.arg;
    const std::string ls = unixListing({.name = name, .fi = fi}, clock);
    const std::string facts = mlsFacts(name, fi);
    if (listable(name)) {
      check(ls.find_first_of("\r\n") == std::string::npos);
      check(facts.find_first_of("\r\n") == std::string::npos);
    }
  }
  return 0;
}
