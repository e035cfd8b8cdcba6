#include "internal/trash/trash.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/fsaccess/folder_walk.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/secret/secret.h"
#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/path.h"
#include "internal/fsaccess/reserved.h"
#include "internal/fsaccess/storage.h"
#include "internal/identity/runas.h"
#include "internal/linuxuser/storage.h"

namespace pelmora::trash {

namespace {

std::string entryDir(std::string_view id) { return std::string(Folder) + "/" + std::string(id); }

// At most MaxMeta bytes, and never more read than one byte past them.
Result<std::string> readMeta(const fsaccess::Space& space, const std::string& name) {
  auto f = space.Open(name);
  if (!f) return fail(f.error());
  std::string out(MaxMeta + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto n = f->read(out.data() + got, out.size() - got);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got > MaxMeta) return fail("meta.json is too large");
  out.resize(got);
  return out;
}

// Decodes meta.json over e: each field of the right type is taken, the rest
// stay as they were.
void decodeMeta(std::string_view text, Entry& e) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto num = [&](const char* k, int64_t& out) {
    auto it = j.find(k);
    if (it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  str("id", e.ID);
  str("name", e.Name);
  str("path", e.Path);
  if (auto it = j.find("dir"); it != j.end() && it->is_boolean()) e.Dir = it->get<bool>();
  num("size", e.Size);
  num("at", e.At);
}

// The entry as its meta.json describes it, over the name "?".
Entry described(const fsaccess::Space& space, std::string_view id) {
  Entry e{.ID = std::string(id), .Name = "?"};
  if (auto meta = readMeta(space, entryDir(id) + "/meta.json")) {
    decodeMeta(*meta, e);
    e.ID = std::string(id);
  }
  return e;
}

std::string base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

json::Record toJSON(const Entry& e) {
  return json::Record{{"id", e.ID}, {"name", e.Name}, {"path", e.Path},
                      {"dir", e.Dir}, {"size", e.Size}, {"at", e.At}};
}

bool validID(std::string_view id) {
  if (id.size() < 3 || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string secretSuffix() {
  if (auto s = secret::GenerateAlphanumeric(12)) return *s;
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return base36(static_cast<uint64_t>(ns));
}

int64_t treeSize(const fsaccess::Space& space, std::string_view path, int64_t& budget) {
  // By descriptors, folder by folder: a customer's tree may be deeper than
  // any path can name. Links are counted as themselves, never followed.
  // Every entry takes a unit of the budget; once it is gone the walk ends,
  // and what it counted so far is the answer (a lower bound).
  auto top = space.Lstat(path);
  if (!top) return 0;
  if (!top->isDir()) return top->size;
  auto dir = space.OpenFile(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!dir) return 0;
  auto stack = fsaccess::FolderStack::at(dir->fd(), std::string(path));
  if (!stack) return 0;
  static constexpr Sentinel spent{"the size budget is spent"};
  int64_t total = 0;
  auto take = [&]() -> Status {
    if (budget <= 0) return fail(Error(spent));
    --budget;
    return ok();
  };
  fsaccess::TreeVisitor count{
      .entry = [&](const fsaccess::FolderStack& at, const fsaccess::FolderEntry& e) -> Status {
        if (auto s = take(); !s) return s;
        struct stat st {};
        if (::fstatat(at.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) total += st.st_size;
        return ok();
      },
      .enter = [&](const fsaccess::FolderStack&, const fsaccess::FolderEntry&) -> Result<bool> {
        if (auto s = take(); !s) return fail(s.error());
        return true;
      },
      .left = {}};
  (void)fsaccess::walkTree(*stack, count);  // a folder that cannot be read counts as what was read of it
  return total;
}

Status moveToTrash(const fsaccess::Space& space, std::string_view path, std::chrono::system_clock::time_point now) {
  // The entry itself: a link goes to the trash as a link, also one that
  // leads nowhere.
  auto st = space.Lstat(path);
  if (!st) return fail(st.error());

  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  Entry e;
  e.Name = fsaccess::baseName(trimmed);
  e.Path = std::string(trimmed.starts_with('/') ? trimmed.substr(1) : trimmed);
  e.Dir = st->isDir();
  int64_t budget = SizeBudget;
  e.Size = treeSize(space, path, budget);
  e.At = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  const std::string id = std::to_string(e.At) + "-" + secretSuffix();
  const std::string dir = entryDir(id);
  if (auto mk = space.MkdirAll(dir, 0700); !mk) return fail(mk.error());
  if (auto mv = space.Rename(path, dir + "/item"); !mv) {
    (void)space.RemoveAll(dir);
    return fail(mv.error());
  }
  // The id is the folder's name; meta.json keeps it empty.
  Entry meta = e;
  meta.ID.clear();
  (void)space.Write(dir + "/meta.json", json::Compact(toJSON(meta)), 0600);
  return ok();
}

std::optional<Entry> readEntry(const fsaccess::Space& space, std::string_view id) {
  if (auto dir = space.Lstat(entryDir(id)); !dir && fsaccess::isNotExist(dir.error())) return std::nullopt;
  Entry e = described(space, id);
  if (auto item = space.Stat(entryDir(id) + "/item"); item && e.Size == 0 && !item->isDir()) e.Size = item->size;
  return e;
}

Result<std::vector<Listed>> listTrash(const fsaccess::Space& space) {
  std::vector<Listed> out;
  // Name by name: the folder is the account's to fill, and is never held
  // whole, nor is any description once its time is read.
  Status read = space.ForEachEntry(Folder, false, [&](const fsaccess::DirEntryView& d) {
    if (!S_ISDIR(d.type) || !validID(d.name)) return true;
    out.push_back({.ID = std::string(d.name), .At = described(space, d.name).At});
    return out.size() < MaxListed;
  });
  if (!read) {
    if (fsaccess::isNotExist(read.error())) return std::vector<Listed>{};
    return fail(read.error());
  }
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.At > b.At; });
  return out;
}

std::string restoreCandidate(std::string_view dest, int k) {
  if (k == 0) return std::string(dest);
  size_t slash = dest.rfind('/');
  size_t dot = dest.rfind('.');
  std::string_view ext, base = dest;
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ext = dest.substr(dot);
    base = dest.substr(0, dot);
  }
  std::string mark = k == 1 ? " (restored)" : " (restored " + std::to_string(k) + ")";
  return std::string(base) + mark + std::string(ext);
}

Result<std::string> restoreFromTrash(const fsaccess::Space& space, std::string_view id) {
  if (!validID(id)) return fail(fsaccess::sysError("restore", id, ENOENT));
  const std::string base = entryDir(id);

  Entry meta;
  if (auto text = readMeta(space, base + "/meta.json")) decodeMeta(*text, meta);

  std::string dest = fsaccess::cleanAbsolute(meta.Path);
  if (meta.Path.empty() || dest == "/" || fsaccess::reservedPath(fsaccess::cleanAbsolute(dest)) ||
      dest.find('\0') != std::string::npos) {
    std::string name = meta.Name;
    if (name.empty() || name == "?" || fsaccess::reservedName(name) || name.find('/') != std::string::npos ||
        name == "." || name == "..")
      name = "restored-" + std::string(id);
    dest = "/" + name;
  }

  // The item itself, never what it points at: a link (relative, or to a
  // folder) leads nowhere from inside the trash, yet it is what goes back.
  const std::string item = base + "/item";
  if (auto st = space.Lstat(item); !st) return fail(st.error());

  size_t slash = dest.rfind('/');
  if (slash > 0) {
    if (auto mk = space.MkdirAll(dest.substr(0, slash), 0755, fsaccess::Levels::Every); !mk) return fail(mk.error());
  }

  // The rename itself refuses a taken name, so a file that appears after the
  // look-up is never replaced: the next name is tried instead.
  for (int k = 0; k < RestoreNames; ++k) {
    std::string cand = restoreCandidate(dest, k);
    auto st = space.Stat(cand);
    if (st || !fsaccess::isNotExist(st.error())) continue;
    auto mv = space.RenameNoReplace(item, cand);
    if (mv) {
      (void)space.RemoveAll(base);
      return cand;
    }
    if (fsaccess::isExist(mv.error())) continue;
    return fail(mv.error());
  }
  return fail(fsaccess::sysError("restore", dest, EEXIST));
}

Status removeEntry(const fsaccess::Space& space, std::string_view id) {
  if (!validID(id)) return ok();
  return space.RemoveAll(entryDir(id));
}

PurgeResult PurgeTrash(std::chrono::seconds maxAge, const std::vector<std::string>& names, const PurgeOptions& opt) {
  PurgeResult out;
  const std::chrono::system_clock::time_point now = opt.now ? opt.now() : std::chrono::system_clock::now();
  const int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const std::string& name : names) {
    auto user = opt.lookupUser ? opt.lookupUser(name) : linuxuser::LookupPasswd(name);
    if (!user || !*user) continue;
    const std::string storage = linuxuser::StorageDir(opt.homeRoot, name);
    auto work = [&]() -> Status {
      auto space = fsaccess::OpenAccessSpace(storage, "", false, -1, -1);
      if (!space) return ok();
      auto entries = listTrash(*space);
      if (entries) {
        for (const Listed& e : *entries) {
          if (e.At <= 0 || nowSec - e.At <= maxAge.count()) continue;
          if (removeEntry(*space, e.ID)) ++out.removed;
        }
      }
      (void)space->Close();
      return ok();
    };
    Status ran = opt.runAs ? opt.runAs((*user)->uid, (*user)->gid, work) : identity::RunAs((*user)->uid, (*user)->gid, work);
    if (!ran && !out.err) out.err = wrap(ran.error(), name);
  }
  return out;
}

}  // namespace pelmora::trash
