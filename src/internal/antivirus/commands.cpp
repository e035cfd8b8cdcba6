#include "internal/antivirus/commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/json/value.h"
#include "internal/antivirus/antivirus.h"
#include "internal/linuxuser/names.h"

namespace pelmora::antivirus {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Folders deeper than this above the one being walked give their
// descriptors back (their listings are kept), so a tree of any depth fits the
// process's descriptor limit; the walk climbs back to them by "..".
constexpr size_t kOpenLevels = 64;

struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // as listed: what was there then
};

struct Level {
  std::string path;  // absolute, for the answer
  dev_t dev = 0;
  ino_t ino = 0;
  Fd fd;  // invalid while given back
  std::vector<Entry> entries;
  size_t next = 0;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The folder's entries in byte order, each with its type at listing time;
// nothing when it cannot be read to its end.
std::optional<std::vector<Entry>> listFolder(int fd) {
  Fd own(::openat(fd, ".", kDirFlags));
  if (!own) return std::nullopt;
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(own.get()));
  if (!d) return std::nullopt;
  own.release();
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d.get());
    if (!de) {
      if (errno != 0) return std::nullopt;
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    Entry e{de->d_name, de->d_type};
    if (e.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      e.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

class Walk {
 public:
  explicit Walk(const std::string& socket) : socket_(socket) {}

  // Walks the folder open at fd (shown as path) to its end.
  void run(Fd top, std::string path) {
    if (!push(std::move(top), std::move(path))) return;
    while (!stack_.empty()) {
      Level& cur = stack_.back();
      if (cur.next == cur.entries.size()) {
        pop();
        continue;
      }
      const Entry& e = cur.entries[cur.next++];
      if (e.type == DT_DIR) {
        Fd child(::openat(cur.fd.get(), e.name.c_str(), kDirFlags));
        if (child) push(std::move(child), cur.path + "/" + e.name);
      } else if (e.type == DT_REG) {
        file(cur.fd.get(), cur.path + "/" + e.name, e.name);
      }
    }
  }

  Report report() && {
    std::string text = std::to_string(scanned_) + " scanned, " + std::to_string(skipped_) + " skipped, " +
                       std::to_string(infected_.size()) + " infected\n";
    for (size_t i = 0; i < lines_.size(); i++) {
      if (i) text += '\n';
      text += lines_[i];
    }
    Report rep;
    rep.items.push_back(
        json::Fields{{"scanned", scanned_}, {"skipped", skipped_}, {"infected", json::Value(std::move(infected_))}});
    rep.text = std::move(text);
    return rep;
  }

 private:
  bool push(Fd fd, std::string path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    auto entries = listFolder(fd.get());
    if (!entries) return false;  // not readable: passed over whole
    stack_.push_back(Level{std::move(path), st.st_dev, st.st_ino, std::move(fd), std::move(*entries), 0});
    if (stack_.size() > kOpenLevels) stack_[stack_.size() - 1 - kOpenLevels].fd.reset();
    return true;
  }

  // Leaves the folder on top; the one below gets its descriptor back when it
  // gave it up, by "..", only if it is still the folder listed (it may have
  // been moved meanwhile). Levels that cannot be reached again are passed
  // over with what is left in them.
  void pop() {
    Fd from = std::move(stack_.back().fd);
    stack_.pop_back();
    while (!stack_.empty() && !stack_.back().fd) {
      Level& parent = stack_.back();
      Fd up(from ? ::openat(from.get(), "..", kDirFlags) : -1);
      struct stat st {};
      if (up && ::fstat(up.get(), &st) == 0 && st.st_dev == parent.dev && st.st_ino == parent.ino) {
        parent.fd = std::move(up);
        return;
      }
      stack_.pop_back();
      from = Fd();
    }
  }

  void file(int dirfd, const std::string& path, const std::string& name) {
    Fd fd(::openat(dirfd, name.c_str(), kFileFlags));
    if (!fd) {
      // Swapped for a link since the listing: links are not scanned.
      if (errno != ELOOP) skipped_++;
      return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      skipped_++;
      return;
    }
    if (!S_ISREG(st.st_mode)) return;  // a pipe or device swapped in: never read
    auto v = Scan(socket_, fdSource(fd.get()));
    if (!v) {
      skipped_++;
      return;
    }
    scanned_++;
    if (v->infected) {
      infected_.push_back(json::Record{{"path", path}, {"signature", v->signature}});
      lines_.push_back(path + "\t" + v->signature);
    }
  }

  const std::string& socket_;
  std::vector<Level> stack_;
  int64_t scanned_ = 0;
  int64_t skipped_ = 0;
  std::vector<json::Value> infected_;
  std::vector<std::string> lines_;
};

// The storage folder of one account, reached without following a link at
// either level; invalid when it is not a folder there.
Fd openStorage(int home, const std::string& account) {
  Fd acct(::openat(home, account.c_str(), kDirFlags));
  if (!acct) return Fd();
  return Fd(::openat(acct.get(), "storage", kDirFlags));
}

}  // namespace

Result<Report> StatusReport(const std::string& socket) {
  bool active = Available(socket);
  Report rep;
  rep.items.push_back(json::Fields{{"active", active}});
  rep.text = std::string("active: ") + (active ? "true" : "false");
  return rep;
}

Result<Report> ScanReport(const ScanRequest& req) {
  if (!Available(req.socket))
    return fail("conflict", "antivirus_unavailable",
                "the antivirus daemon (clamd) is not running: install it with install.sh --antivirus");
  if (!req.account.empty() && !linuxuser::validUsername(req.account))
    return fail("validation_error", "invalid_username", "invalid account name");

  Walk walk(req.socket);
  Fd home(::open(req.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (home) {
    std::vector<std::string> accounts;
    if (!req.account.empty()) {
      accounts.push_back(req.account);
    } else if (auto all = listFolder(home.get())) {
      for (auto& e : *all) accounts.push_back(std::move(e.name));
    }
    for (const auto& a : accounts) {
      Fd storage = openStorage(home.get(), a);
      if (storage) walk.run(std::move(storage), req.home + "/" + a + "/storage");
    }
  }
  return std::move(walk).report();
}

}  // namespace pelmora::antivirus
