// The log sources an operator may read without a shell: the *.log files of
// the logs folder, two host log files and four services of the system
// journal; the last lines of one, or the lines holding a plain text.
//
// Outputs are read as they come and only what the answer can hold is kept
// (the last n lines, the last `limit` matches, each line cut at 64 KiB), so a
// large log never sits in memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"
#include "internal/logs/dir.h"

namespace pelmora::logs {

struct Source {
  std::string Name{};
  std::string Path{};  // a file source's file
  std::string Unit{};  // a journal source's systemd unit
  int64_t Size = 0;
  std::string Modified{};  // RFC 3339 in UTC, empty when unknown
  bool journal() const { return !Unit.empty(); }
};

inline constexpr Sentinel ErrUnknown{"unknown log source"};

// Host files by name, listed when they exist.
std::map<std::string, std::string> Extras();
// Journal sources by name, always listed.
std::map<std::string, std::string> Journals();

// Lines of an answer are cut to this many bytes (at a character boundary).
inline constexpr std::size_t MaxLineBytes = 64 * 1024;
// A journal source is searched in this many of its last lines.
inline constexpr int JournalSearchLines = 20000;

// Whether a name may name a source: ^[a-z0-9][a-z0-9-]{0,60}$.
bool validName(std::string_view name);

class Reader {
 public:
  Reader(std::string dir, runner::Runner& run, std::map<std::string, std::string> extras = Extras())
      : dir_(std::move(dir)), run_(run), extras_(std::move(extras)) {}

  // Every source, by name in byte order.
  Result<std::vector<Source>> List() const;
  // The source of exactly that name, or ErrUnknown.
  Result<Source> Find(std::string_view name) const;
  // The last n lines, oldest first.
  Result<std::vector<std::string>> Tail(const Source& s, int n) const;
  // The last `limit` lines holding query (byte for byte), oldest first.
  Result<std::vector<std::string>> Search(const Source& s, std::string_view query, int limit) const;

 private:
  std::string dir_;
  runner::Runner& run_;
  std::map<std::string, std::string> extras_;
};

}  // namespace pelmora::logs
