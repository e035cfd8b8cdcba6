// Numbered schema migrations: loading a set of NNNN_name.sql files and
// applying the ones a database lacks, once, in order, under a named lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace pelmora::dbmigrate {

struct Migration {
  int Version = 0;
  std::string Name;
  std::string SQL;
};

// A read-only file tree the migrations are loaded from.
class FileTree {
 public:
  struct Entry {
    std::string name;
    bool dir = false;
  };
  virtual ~FileTree() = default;
  // The entries of a folder (names only, any order).
  virtual Result<std::vector<Entry>> list(std::string_view folder) const = 0;
  // The whole content of a file given as "folder/name".
  virtual Result<std::string> read(std::string_view path) const = 0;
};

// A tree of (path, content) pairs, such as the files compiled into the
// executable; folders are implied by the paths.
class MemTree : public FileTree {
 public:
  explicit MemTree(std::vector<std::pair<std::string, std::string>> files);
  Result<std::vector<Entry>> list(std::string_view folder) const override;
  Result<std::string> read(std::string_view path) const override;

 private:
  std::vector<std::pair<std::string, std::string>> files_;
};

// A folder on disk.
class DirTree : public FileTree {
 public:
  explicit DirTree(std::filesystem::path root);
  Result<std::vector<Entry>> list(std::string_view folder) const override;
  Result<std::string> read(std::string_view path) const override;

 private:
  std::filesystem::path root_;
};

// Loads every NNNN_name.sql file of the folder, sorted by version; the
// versions must run 1, 2, 3, ... with no gap and no repeat.
Result<std::vector<Migration>> Load(const FileTree& tree, std::string_view folder);

// What Apply did: the versions applied in this run, in order, and its
// failure. After a failure in the middle, the versions applied before it are
// still listed.
struct ApplyResult {
  std::vector<int> applied;
  Status status;
};

// The database as Apply needs it: one connection, since the named lock
// belongs to the connection that took it; statements with bound parameters;
// several statements sent as one query, the first failing one being the
// failure. The database layer adapts its connections to it
// (internal/db/migrations.h).
class Connection {
 public:
  using Param = std::variant<int64_t, std::string>;
  // A row's cells as text, nullopt for NULL.
  using Row = std::vector<std::optional<std::string>>;

  virtual ~Connection() = default;
  virtual Result<std::vector<Row>> query(std::string_view sql, const std::vector<Param>& params = {}) = 0;
  virtual Status exec(std::string_view sql, const std::vector<Param>& params = {}) = 0;
  virtual Status multi(std::string_view sql) = 0;
};

// Applies, on the connection and under the named lock, every migration that
// schema_migrations does not list.
ApplyResult Apply(Connection& c, std::string_view lockName, const std::vector<Migration>& migrations);

}  // namespace pelmora::dbmigrate
