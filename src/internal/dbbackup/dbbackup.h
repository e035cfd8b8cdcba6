// The database dumps: gzip-compressed SQL scripts of the system's own
// database in one folder, made by the server's dump tool and restored
// through its client tool, and thinned by a day, week and month rotation.
// The folder is the whole state: every operation lists or opens files there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"
#include "internal/config/config.h"

namespace pelmora::dbbackup {

inline constexpr const char* Dir = "/tarnvale/pelmora/backup/panel/database";
// The valid dump names; only such names are listed, opened or deleted, so a
// name can never reach outside the folder. Fixed width: byte order is time
// order.
inline constexpr const char* nameRe = R"(^pelmora-[0-9]{8}-[0-9]{6}\.sql\.gz$)";
bool validName(std::string_view name);

// The largest dump Read hands out whole (exactly this is allowed).
inline constexpr std::uint64_t MaxReadBytes = std::uint64_t{32} << 20;

inline constexpr Sentinel ErrInvalidName{"invalid backup name"};
inline constexpr Sentinel ErrNotFound{"no backup with that name"};
inline constexpr Sentinel ErrTooLarge{
    "this backup is too large to download from the panel: copy it from the server"};

struct Backup {
  std::string Name;
  std::int64_t Size = 0;  // the compressed file's bytes
  std::chrono::system_clock::time_point Created{};  // the file's modification time
};

// For how many days, ISO weeks and months the rotation keeps a dump.
struct Retention {
  std::int64_t Daily = 0, Weekly = 0, Monthly = 0;
  bool operator==(const Retention&) const = default;
  // The names the rotation keeps of `dumps`, given newest first. A name
  // whose time cannot be read is always kept.
  std::set<std::string> Keep(const std::vector<Backup>& dumps) const;
};
inline constexpr Retention DefaultRetention{.Daily = 7, .Weekly = 4, .Monthly = 12};

// The dump file name of a moment: "pelmora-YYYYMMDD-HHMMSS.sql.gz" in UTC.
std::string NameFor(std::chrono::system_clock::time_point t);

// The first of the programs found on the search path, by its full path;
// otherwise "none of a, b is installed".
using Finder = std::function<std::optional<std::string>(const std::string&)>;
Result<std::string> lookup(const std::vector<std::string>& names, const Finder& find = runner::lookPath);

// The two replaceable tool steps: a dump writes the plain SQL script into
// the sink, a restore feeds the script from the source to the database.
using DumpFunc = std::function<Status(const runner::ByteSink& sink, const config::Config& db)>;
using RestoreFunc = std::function<Status(const runner::ByteSource& source, const config::Config& db)>;

// The server's tools through the runner (mariadb-dump before mysqldump,
// mariadb before mysql); the password reaches them only as MYSQL_PWD in
// their environment.
DumpFunc ToolDump(runner::Runner& r, Finder find = runner::lookPath);
RestoreFunc ToolRestore(runner::Runner& r, Finder find = runner::lookPath);

struct Options {
  std::filesystem::path dir = Dir;
  // The database settings, read at each dump and restore (pelmora.conf).
  std::function<config::Config()> settings = [] { return config::Load(); };
  DumpFunc dump{};        // empty: ToolDump of the system runner
  RestoreFunc restore{};  // empty: ToolRestore of the system runner
};

class Store {
 public:
  explicit Store(Options opts = {});

  // Writes a new dump named after `now` (mode 0600, the folder 0700). A
  // name already taken fails and leaves that file alone; a dump that fails
  // half way is removed.
  Result<Backup> Create(std::chrono::system_clock::time_point now);
  // The dumps, newest first; a missing folder is an empty list.
  Result<std::vector<Backup>> List() const;
  Status Delete(std::string_view name);
  // The whole file, at most MaxReadBytes.
  Result<std::string> Read(std::string_view name) const;
  // Feeds the dump to the restore step, but only once the whole file has
  // decompressed with its checksum and length: a cut or damaged file never
  // reaches the database.
  Status Restore(std::string_view name);
  // Keeps the `keep` newest dumps and deletes the rest in list order; the
  // number deleted. The first failed deletion stops it.
  Result<std::int64_t> Prune(std::int64_t keep);
  // Deletes every dump the rotation does not keep, in list order; the
  // number deleted. The first failed deletion stops it.
  Result<std::int64_t> Retain(const Retention& r);

  const std::filesystem::path& dir() const { return opts_.dir; }

 private:
  Result<std::filesystem::path> path(std::string_view name) const;
  Result<std::int64_t> deleteAll(const std::vector<Backup>& dumps, const std::set<std::string>* keep,
                                 std::size_t skipFirst);
  Options opts_;
};

}  // namespace pelmora::dbbackup
