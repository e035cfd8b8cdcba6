/*
 * Four host migration steps, each a function of a layout and a runner, and each run with the
 * defaults by a Step object. The site and Samba steps transform a file, let the service's own
 * check judge it, and then reload or put the bytes back. The pool step edits without a check and
 * reloads the PHP-FPM instances it touched, while the firewall step only queries and starts a
 * unit. A step ends quietly when what it needs is absent.
 */
#include "internal/sysmigrate/host_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/file.h"
#include "internal/sysmigrate/host_texts.h"
#include "internal/sysmigrate/sysmigrate.h"

namespace pelmora::sysmigrate {

namespace {

// The space of a panel pool .../fpm-pelmora-<space>/pool.d/<name>.conf.
std::string poolSpace(const std::filesystem::path& pool) {
  // For ".../fpm-pelmora-admin/pool.d/x.conf" the two parents lead to "fpm-pelmora-admin", which
  // gives "admin". A folder without the prefix gives "", and its pool then names no service to
  // reload.
  std::string dir = pool.parent_path().parent_path().filename().string();
  constexpr std::string_view prefix = "fpm-pelmora-";
  return dir.starts_with(prefix) ? dir.substr(prefix.size()) : std::string();
}

const Step regConfigAccess("configAccessMigrate", [] { configAccessMigrate(HostLayout{}, runner::system()); });
const Step regHardening("hardeningMigrate", [] { hardeningMigrate(HostLayout{}, runner::system()); });
const Step regSmbAudit("smbAuditMigrate", [] { smbAuditMigrate(HostLayout{}, runner::system()); });
const Step regFirewallUnit("firewallUnitMigrate", [] { firewallUnitMigrate(HostLayout{}, runner::system()); });

}  // namespace

void configAccessMigrate(const HostLayout& l, runner::Runner& run) {
  struct stat st;
  // Only a real folder at exactly 0700 is opened to 0711, which lets others pass through it but
  // not list it. Any other mode is left as it is.
  if (::lstat(l.configDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700)
    ::chmod(l.configDir.c_str(), 0711);

  std::vector<std::string> spaces;
  bool written = false;
  for (const std::string& pool : globPaths(l.poolPattern)) {
    auto raw = readWholeFile(pool);
    if (!raw) continue;
    Edited e = withTrustedProxies(*raw);
    if (!e.changed || !editInPlace(pool, *raw, e.text)) continue;
    written = true;
    std::string space = poolSpace(pool);
    // Several pools can share a space; each space is listed once so its service is reloaded once.
    if (!space.empty() && std::find(spaces.begin(), spaces.end(), space) == spaces.end()) spaces.push_back(space);
  }
  if (!written) return;
  // daemon-reload re-reads unit files only; each PHP-FPM instance whose pool
  // changed must re-read its pools itself.
  runQuietly(run, {"systemctl", "daemon-reload"});
  // try-reload-or-restart leaves a stopped unit stopped.
  for (const std::string& space : spaces)
    runQuietly(run, {"systemctl", "try-reload-or-restart", "pelmora-" + space + "-fpm"});
}

void hardeningMigrate(const HostLayout& l, runner::Runner& run) {
  bool patched = false;
  for (std::string_view space : PanelSpaces) {
    std::string site = l.site(space).string();
    auto raw = readLinkable(site);
    if (!raw) continue;
    Edited e = withSecurityHeaders(*raw);
    if (!e.changed) continue;
    // A fresh record set per site: a site that fails the check is put back alone, before the next
    // one is tested, and earlier good edits stay.
    Edits edits;
    if (!edits.edit(site, *raw, e.text, AtLink::follow)) continue;
    if (passes(run, NginxTest))
      patched = true;
    else
      edits.restoreAll();
  }
  if (patched) runQuietly(run, NginxReload);
  // Runs whether or not a site was changed.
  hardenLogs(l.logsDir);
}

void hardenLogs(const std::filesystem::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  // closedir closes the descriptor given to fdopendir, so it gets a duplicate and dfd stays open
  // for openat.
  DIR* d = ::fdopendir(::dup(dfd));
  if (!d) {
    ::close(dfd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Held by an O_PATH descriptor taken without following a link (nothing
    // is opened for reading, so a device or pipe there wakes nothing) and
    // changed through it, so a link swapped in after the look is never
    // followed.
    int fd = ::openat(dfd, e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07) != 0) {
      // fchmod refuses an O_PATH descriptor, so the change goes through its /proc entry. The mask
      // drops the bits for others: 0644 becomes 0640.
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      ::chmod(self.c_str(), st.st_mode & 0770);
    }
    ::close(fd);
  }
  ::closedir(d);
  ::close(dfd);
}

void smbAuditMigrate(const HostLayout& l, runner::Runner& run) {
  std::string conf = l.smbConf.string();
  auto raw = readLinkable(conf);
  if (!raw) return;
  Edited e = withSmbAudit(*raw);
  if (!e.changed) return;
  Edits edits;
  if (!edits.edit(conf, *raw, e.text, AtLink::follow)) return;
  // The path is named so that testparm reads the file just edited and not its default one.
  if (passes(run, {SambaTest[0], SambaTest[1], conf}))
    runQuietly(run, SambaReload);
  else
    edits.restoreAll();
}

void firewallUnitMigrate(const HostLayout& l, runner::Runner& run) {
  struct stat st;
  if (::stat(l.nftRuleset.c_str(), &st) != 0) return;
  // A unit that is not enabled is left alone; one that is enabled but not active gets started.
  if (!passes(run, {"systemctl", "is-enabled", "--quiet", "pelmora-firewall"})) return;
  if (!passes(run, {"systemctl", "is-active", "--quiet", "pelmora-firewall"}))
    runQuietly(run, {"systemctl", "start", "pelmora-firewall"});
}

}  // namespace pelmora::sysmigrate
