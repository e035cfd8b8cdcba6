/*
 * Brings a database schema up to date from numbered SQL files. Load lists a folder through a
 * FileTree, held in memory or on disk, and returns the migrations sorted and numbered without gaps
 * from 1. Apply relies on that numbering: under a named server lock it reads the versions recorded
 * in schema_migrations, refuses a database newer than the list, then runs and records each one
 * that is missing.
 */
#include "core/dbmigrate/dbmigrate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>

#include "core/text/go.h"

namespace pelmora::dbmigrate {

namespace {

// "^(\d{4})_([a-z0-9_]+)\.sql$": the version and name of a well-named file.
std::optional<std::pair<int, std::string>> parseName(std::string_view file) {
  constexpr std::string_view suffix = ".sql";
  // The shortest name accepted has 10 characters, as in "0001_a.sql". This check makes the fixed
  // indexes below valid and the name part at least one character long.
  if (file.size() < 4 + 1 + 1 + suffix.size()) return std::nullopt;
  if (!file.ends_with(suffix)) return std::nullopt;
  int version = 0;
  for (size_t i = 0; i < 4; i++) {
    if (file[i] < '0' || file[i] > '9') return std::nullopt;
    version = version * 10 + (file[i] - '0');
  }
  if (file[4] != '_') return std::nullopt;
  // For "0002_add_users.sql", 18 characters long, this takes 18 - 5 - 4 = 9 characters from
  // position 5: "add_users".
  std::string_view name = file.substr(5, file.size() - 5 - suffix.size());
  for (char ch : name) {
    bool okChar = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!okChar) return std::nullopt;
  }
  return std::make_pair(version, std::string(name));
}

// An empty folder or "." adds no prefix, so paths stay relative to the root of the tree. With an
// empty name the result is the folder with its slash, which MemTree::list uses as a prefix.
std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder == ".") return std::string(name);
  std::string out(folder);
  if (!out.ends_with('/')) out.push_back('/');
  out += name;
  return out;
}

// Takes the error number as an argument, so that a caller can save errno before another call
// changes it.
Error pathError(std::string_view op, const std::filesystem::path& p, int err) {
  return Error(fmt::format("{} {}: {}", op, p.string(), std::strerror(err)));
}

// Releases the migration lock on every way out of Apply.
class LockRelease {
 public:
  LockRelease(Connection& c, std::string name) : c_(c), name_(std::move(name)) {}
  // A destructor has no way to report a failure, so the result is dropped. The server also frees
  // the lock when the session ends.
  ~LockRelease() { (void)c_.exec("DO RELEASE_LOCK(?)", {name_}); }
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  // A reference: the connection must outlive this object.
  Connection& c_;
  std::string name_;
};

// The first cell of a row as a whole number.
Result<int64_t> integer(const std::optional<std::string>& cell) {
  if (!cell) return fail(std::string("the value is NULL"));
  int64_t v = 0;
  const char* b = cell->data();
  const char* e = b + cell->size();
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole cell must be a number. "12x" stops before the end, and an empty cell or one with a
  // leading space yields no number at all.
  if (ec != std::errc() || p != e || b == e) return fail(text::quote(*cell) + " is not an integer");
  return v;
}

// Sent on every run, hence IF NOT EXISTS. The primary key keeps a version from being recorded
// twice.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version INT NOT NULL,"
    " name VARCHAR(100) NOT NULL,"
    " applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " PRIMARY KEY (version)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

}  // namespace

MemTree::MemTree(std::vector<std::pair<std::string, std::string>> files) : files_(std::move(files)) {}

Result<std::vector<FileTree::Entry>> MemTree::list(std::string_view folder) const {
  // The trailing slash keeps the folder "sql" from matching "sql2/0001_a.sql".
  std::string prefix = joinPath(folder, "");
  std::vector<Entry> out;
  std::set<std::string> dirs;
  bool found = false;
  for (const auto& [path, content] : files_) {
    if (!path.starts_with(prefix)) continue;
    found = true;
    std::string rest = path.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      out.push_back({.name = rest, .dir = false});
    } else if (dirs.insert(rest.substr(0, slash)).second) {
      out.push_back({.name = rest.substr(0, slash), .dir = true});
    }
  }
  // Folders exist here only through the files in them, so one without files is reported as
  // missing.
  if (!found) return fail(fmt::format("open {}: file does not exist", folder));
  return out;
}

Result<std::string> MemTree::read(std::string_view path) const {
  for (const auto& [p, content] : files_)
    if (p == path) return content;
  return fail(fmt::format("open {}: file does not exist", path));
}

DirTree::DirTree(std::filesystem::path root) : root_(std::move(root)) {}

Result<std::vector<FileTree::Entry>> DirTree::list(std::string_view folder) const {
  std::filesystem::path dir = root_ / folder;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(pathError("open", dir, ec.value()));
  std::vector<Entry> out;
  // When increment fails, the iterator becomes the end iterator and the loop stops. The check of
  // ec after the loop tells that from a complete listing.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    // Does not follow links: a symbolic link to a directory is listed as a file.
    bool isDir = it->symlink_status(tec).type() == std::filesystem::file_type::directory;
    out.push_back({.name = it->path().filename().string(), .dir = isDir});
  }
  if (ec) return fail(pathError("readdir", dir, ec.value()));
  return out;
}

Result<std::string> DirTree::read(std::string_view path) const {
  std::filesystem::path p = root_ / path;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", p, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(pathError("read", p, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::vector<Migration>> Load(const FileTree& tree, std::string_view folder) {
  auto entries = tree.list(folder);
  if (!entries) return fail(entries.error());
  // A directory is listed in no particular order. Sorting makes the first badly named file
  // reported the same on each run.
  std::sort(entries->begin(), entries->end(),
            [](const FileTree::Entry& a, const FileTree::Entry& b) { return a.name < b.name; });

  std::vector<Migration> out;
  for (const FileTree::Entry& e : *entries) {
    // Subdirectories are skipped, but any other entry must follow the naming rule: a stray README
    // makes the load fail.
    if (e.dir) continue;
    auto parsed = parseName(e.name);
    if (!parsed)
      return fail(fmt::format("migration file {} must be named NNNN_name.sql (lowercase, digits, underscores)",
                              text::quote(e.name)));
    auto content = tree.read(joinPath(folder, e.name));
    if (!content) return fail(content.error());
    out.push_back({.Version = parsed->first, .Name = std::move(parsed->second), .SQL = std::move(*content)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration& a, const Migration& b) { return a.Version < b.Version; });
  // Catches gaps, duplicates and a version 0 alike. For versions 1, 2, 2 the third place expects 3
  // and finds 2; for 1, 3 the second expects 2 and finds 3. An empty list passes.
  for (size_t i = 0; i < out.size(); i++) {
    int expected = static_cast<int>(i) + 1;
    if (out[i].Version != expected)
      return fail(fmt::format("migration versions must be contiguous from 0001: expected {:04d}, found {:04d}_{}",
                              expected, out[i].Version, out[i].Name));
  }
  return out;
}

// The migrations must be numbered as Load returns them. On failure status holds the error, while
// applied still lists the versions that this call ran and recorded before it.
ApplyResult Apply(Connection& c, std::string_view lockName, const std::vector<Migration>& migrations) {
  ApplyResult res;
  std::string name(lockName);

  // The server waits up to 60 s for a lock another run holds.
  auto got = c.query("SELECT GET_LOCK(?, 60)", {name});
  if (!got) {
    res.status = fail(wrap(got.error(), "taking migration lock"));
    return res;
  }
  // GET_LOCK answers 1 when the lock is taken, 0 when the wait runs out and NULL on an error, so
  // NULL is handled apart from a busy lock.
  if (got->empty() || got->front().empty() || !got->front()[0]) {
    res.status = fail("taking migration lock: converting NULL to int is unsupported");
    return res;
  }
  auto answer = integer(got->front()[0]);
  if (!answer) {
    res.status = fail(wrap(answer.error(), "taking migration lock"));
    return res;
  }
  if (*answer != 1) {
    res.status = fail(fmt::format("another migration is running (lock {} busy)", text::quote(name)));
    return res;
  }
  // Created only once the lock is held, so the returns above do not try to release it.
  LockRelease release(c, name);

  if (auto r = c.exec(kCreateTable); !r) {
    res.status = fail(r.error());
    return res;
  }

  // Read after the lock is taken: a run that waited for another one sees the versions that one
  // recorded and does not repeat them.
  auto rows = c.query("SELECT version FROM schema_migrations");
  if (!rows) {
    res.status = fail(rows.error());
    return res;
  }
  std::set<int64_t> done;
  int64_t highest = 0;
  for (const Connection::Row& row : *rows) {
    // A row without cells is treated as NULL and ends the run with an error.
    auto v = integer(row.empty() ? std::nullopt : row[0]);
    if (!v) {
      res.status = fail(v.error());
      return res;
    }
    done.insert(*v);
    highest = std::max(highest, *v);
  }

  // The number of migrations is also the highest known version, because they are numbered without
  // gaps from 1. With 10 migrations, a recorded version 12 is refused before any migration is
  // sent; an empty table leaves highest at 0 and passes.
  if (highest > static_cast<int64_t>(migrations.size())) {
    res.status = fail(fmt::format(
        "database is at migration {:04d} but this binary only knows {:04d}: refusing to run an older binary on a "
        "newer schema",
        highest, migrations.size()));
    return res;
  }

  for (const Migration& m : migrations) {
    // Tests each version and not just the highest one: with 1 and 3 recorded, 2 is still run.
    if (done.contains(m.Version)) continue;
    // Not a transaction: a file that fails half-way is not recorded and is
    // sent again from its first statement next time, which is why every
    // statement of a migration can run twice.
    if (auto r = c.multi(m.SQL); !r) {
      res.status = fail(rewrap(r.error(), fmt::format("migration {:04d}_{} failed: {}", m.Version, m.Name,
                                                      r.error().message())));
      return res;
    }
    // Recorded only after all the statements succeeded. If this insert fails, the migration has
    // run but counts as not done, and the next run sends it again.
    if (auto r = c.exec("INSERT INTO schema_migrations (version, name) VALUES (?, ?)",
                        {int64_t{m.Version}, m.Name});
        !r) {
      res.status =
          fail(rewrap(r.error(), fmt::format("recording migration {:04d}: {}", m.Version, r.error().message())));
      return res;
    }
    res.applied.push_back(m.Version);
  }
  return res;
}

}  // namespace pelmora::dbmigrate
