#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/file.h"
#include "internal/fail2ban/config.h"
#include "internal/sysmigrate/host_steps.h"
#include "internal/sysmigrate/sysmigrate.h"

namespace pelmora::sysmigrate {

namespace {

const Argv Fail2banReload = {"systemctl", "reload", "fail2ban"};

bool isDir(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The log exists as a regular file with mode 0640, made empty when absent.
// Opened without following a link (and without waiting on a pipe), and
// changed through that descriptor, so a link planted in the logs folder
// never moves the mode change elsewhere.
bool touchLog(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, 0640) == 0;
  ::close(fd);
  return ok;
}

// What an undo needs of the auth conf: its bytes before this run, or that it
// was absent.
struct AuthConfBefore {
  bool existed = false;
  std::optional<std::string> raw;
};

AuthConfBefore authConfBefore(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  AuthConfBefore b{.existed = true, .raw = std::nullopt};
  if (auto raw = readWholeFile(path)) b.raw = std::move(*raw);
  return b;
}

// A conf this run created goes; one that stood before gets its bytes back
// (sites edited by an earlier run use the variable only it defines). One
// that stood but could not be read stays as written.
void undoAuthConf(const std::string& path, const AuthConfBefore& b) {
  if (!b.existed)
    ::unlink(path.c_str());
  else if (b.raw)
    (void)replaceFile(path, *b.raw, {});
}

// The site edits of the failed-sign-in mark; the auth conf written first.
// Answers whether nginx took them (or had nothing to take).
bool nginxPart(const HostLayout& l, runner::Runner& run, const std::vector<std::string>& proxies) {
  const std::string conf = (l.nginxDir / "conf.d" / "pelmora-auth.conf").string();
  const AuthConfBefore was = authConfBefore(conf);
  const bool confChanged = writeIfChanged(conf, fail2ban::renderNginxAuthConf(proxies), 0644);

  Edits edits;
  for (std::string_view space : PanelSpaces) {
    const std::string site = l.site(space).string();
    auto raw = readLinkable(site);
    if (!raw) continue;
    fail2ban::SiteEdit e = fail2ban::withFailedLog(*raw, space);
    if (e.changed) (void)edits.edit(site, *raw, e.text, AtLink::follow);
  }
  if (!confChanged && edits.empty()) return true;

  if (passes(run, NginxTest)) {
    runQuietly(run, NginxReload);
    return true;
  }
  edits.restoreAll();
  if (confChanged) undoAuthConf(conf, was);
  return false;
}

void fail2banPart(const HostLayout& l, runner::Runner& run, const std::vector<std::string>& proxies) {
  if (!isDir(l.fail2banDir)) return;
  struct File {
    const char* dir;
    const char* name;
    std::string text;
  };
  const File generated[] = {
      {"filter.d", "pelmora-panel-failed.conf", fail2ban::panelFailedFilter()},
      {"filter.d", "pelmora-smb.conf", fail2ban::smbFilter()},
      {"filter.d", "pelmora-auth.conf", fail2ban::authFilter()},
      {"action.d", "pelmora-nftables.conf", fail2ban::nftablesAction()},
  };
  bool changed = false;
  for (const File& f : generated) {
    const std::filesystem::path dir = l.fail2banDir / f.dir;
    if (!isDir(dir)) ::mkdir(dir.c_str(), 0755);
    if (writeIfChanged((dir / f.name).string(), f.text, 0644)) changed = true;
  }

  std::vector<std::string> ignore = proxies;
  for (std::string& a : l.serverAddresses ? l.serverAddresses() : fail2ban::serverAddresses())
    ignore.push_back(std::move(a));
  const std::filesystem::path jailDir = l.fail2banDir / "jail.d";
  if (!isDir(jailDir)) ::mkdir(jailDir.c_str(), 0755);
  if (writeIfChanged((jailDir / "pelmora.conf").string(), fail2ban::renderJails(ignore), 0644)) changed = true;
  if (changed) runQuietly(run, Fail2banReload);
}

const Step regFail2ban("fail2banMigrate", [] { fail2banMigrate(HostLayout{}, runner::system()); });

}  // namespace

void fail2banMigrate(const HostLayout& l, runner::Runner& run) {
  if (!runner::lookPath(l.nginx) || !isDir(l.logsDir)) return;
  // Without the panels' logs nginx would have nowhere to write the failed
  // sign-ins: nothing further is done.
  for (std::string_view space : PanelSpaces)
    if (!touchLog(l.logsDir / (std::string(space) + "-failed.log"))) return;
  for (const char* log : {"gateway-auth.log", "share-auth.log"}) (void)touchLog(l.logsDir / log);

  const auto proxies =
      fail2ban::parseTrustedProxies(readWholeFile((l.configDir / "trusted-proxies").string()).value_or(""));
  if (!nginxPart(l, run, proxies)) return;
  fail2banPart(l, run, proxies);
}

}  // namespace pelmora::sysmigrate
