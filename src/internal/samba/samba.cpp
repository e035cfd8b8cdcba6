#include "internal/samba/samba.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/file.h"
#include "core/text/go.h"
#include "internal/fsaccess/path.h"
#include "internal/fsaccess/within.h"
#include "internal/linuxuser/names.h"

namespace pelmora::samba {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

bool safePath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f || c == '[' || c == '%') return false;
  const char last = p.back();
  return last != ' ' && last != '\\';
}

void section(std::string& out, const Share& s) {
  out += "\n[" + s.Name + "]\n";
  out += "   path = " + s.Path + "\n";
  out += "   valid users = " + s.Name + "\n";
  out += "   root preexec = /usr/local/bin/pelmora samba check --share=%S\n";
  out += "   root preexec close = yes\n";
  out += std::string("   read only = ") + (s.ReadOnly ? "yes" : "no") + "\n";
  out += "   browseable = no\n";
  out += "   guest ok = no\n";
  out += "   follow symlinks = no\n";
  out += "   wide links = no\n";
  out += "   create mask = 0644\n";
  out += "   directory mask = 0755\n";
  out += "   vfs objects = full_audit\n";
  out += "   full_audit:prefix = %S|%I\n";
  out += "   full_audit:success = connect openat renameat unlinkat mkdirat\n";
  out += "   full_audit:failure = none\n";
  out += "   full_audit:priority = NOTICE\n";
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// An exclusive lock on the folder of the shares file, held from the read of
// the rows to the rename, so that two runs cannot finish in the opposite
// order of their reads and leave the older rows in place. The folder itself
// is locked, not a lock file beside it: nothing new appears in /etc/samba.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  Status take(const std::string& dir) {
    auto fd = lockFolder(dir, LockWait::forever());
    if (!fd)
      return fail((fd.error().step == LockFailure::Step::Open ? "open " : "lock ") + dir + ": " +
                  errnoText(fd.error().err));
    fd_ = std::move(*fd);
    return ok();
  }

 private:
  Fd fd_;  // closing it drops the lock
};

}  // namespace

bool Renderable(const Share& share) { return linuxuser::validUsername(share.Name) && safePath(share.Path); }

std::string Render(const std::vector<Share>& shares) {
  std::string out(Header);
  out += '\n';
  for (const Share& s : shares)
    if (Renderable(s)) section(out, s);
  return out;
}

std::string StorageOf(std::string_view homeRoot, std::string_view username) {
  return std::string(homeRoot) + "/" + std::string(username) + "/storage";
}

std::string FolderOf(std::string_view homeRoot, std::string_view username, std::string_view folder) {
  std::string storage = StorageOf(homeRoot, username);
  if (folder.empty()) return fsaccess::cleanAbsolute(storage);
  return fsaccess::cleanAbsolute(storage + "/" + std::string(folder));
}

Status Reload(runner::Runner& run) {
  constexpr auto limit = std::chrono::seconds(30);
  auto pid = run.run({.argv = {"pidof", "smbd"}, .timeout = limit});
  if (!pid || pid->status != 0) return ok();

  auto out = run.run({.argv = {"smbcontrol", "all", "reload-config"}, .timeout = limit});
  if (!out) return fail("smbcontrol: " + out.error().message() + ": ");
  if (runner::succeeded(*out)) return ok();
  std::string cause = out->timedOut          ? "signal: killed"
                      : out->status < 0      ? "killed by a signal"
                                             : "exit status " + std::to_string(out->status);
  return fail("smbcontrol: " + cause + ": " + text::trimSpace(out->combined()));
}

Result<std::vector<Share>> LoadShares(db::Handle& h, std::string_view homeRoot) {
  auto rows = h.query(
      "SELECT x.name, a.username, x.path, x.read_only FROM accesses x "
      "JOIN accounts a ON a.id = x.account_id "
      "WHERE x.protocol = 'smb' AND x.state = 'enable' AND a.state = 'enable' "
      "ORDER BY x.name");
  if (!rows) return fail(std::move(rows.error()));
  std::vector<Share> shares;
  shares.reserve(rows->rows.size());
  for (const db::Row& r : rows->rows) {
    auto ro = r.i64(3);
    if (!ro) return fail(std::move(ro.error()));
    shares.push_back({.Name = r.str(0), .Path = FolderOf(homeRoot, r.str(1), r.str(2)), .ReadOnly = *ro != 0});
  }
  return shares;
}

Status WriteFile(const std::string& path, std::string_view text) {
  // smbd runs as root but the share list is no secret, and its mode must not
  // depend on the caller's umask nor on a mode someone gave the file by hand.
  auto put = replaceFile(path, text, {.newMode = 0644, .keepMode = false, .keepOwner = false});
  if (!put) return fail("writing " + path + ": " + put.error().step + ": " + errnoText(put.error().err));
  return ok();
}

Status Sync(db::Handle& h, const Settings& settings) {
  {
    FolderLock lock;
    if (auto st = lock.take(parentOf(settings.sharesPath)); !st)
      return fail("writing " + settings.sharesPath + ": " + st.error().message());

    auto shares = LoadShares(h, settings.homeRoot);
    if (!shares) return fail(std::move(shares.error()));
    if (auto st = WriteFile(settings.sharesPath, Render(*shares)); !st) return st;
  }
  // Outside the lock: a reload reads whatever file is current when it runs.
  if (settings.reload) return settings.reload();
  return Reload(settings.runner ? *settings.runner : runner::system());
}

Status Check(db::Handle& h, std::string_view share, const Settings& settings) {
  const AppError unknown{"not_found", "access_not_found", "no such share"};
  auto rows = h.query(
      "SELECT a.username, x.path, x.state, a.state FROM accesses x "
      "JOIN accounts a ON a.id = x.account_id "
      "WHERE x.name = ? AND x.protocol = 'smb'",
      {std::string(share)});
  if (!rows || rows->rows.size() != 1) return fail(unknown);
  const db::Row& r = rows->rows.front();
  // The file serves enabled accesses of enabled accounts only; an smbd still
  // on an older file must not serve one that was disabled since.
  if (r.str(2) != "enable" || r.str(3) != "enable") return fail(unknown);

  const std::string username = r.str(0);
  if (!fsaccess::ResolvesWithin(StorageOf(settings.homeRoot, username),
                                FolderOf(settings.homeRoot, username, r.str(1))))
    return fail("permission_denied", "share_outside_storage", "the folder of this share leads outside the storage");
  return ok();
}

}  // namespace pelmora::samba
