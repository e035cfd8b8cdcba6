#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include "core/file.h"
#include "internal/sysmigrate/host_steps.h"
#include "internal/sysmigrate/host_texts.h"
#include "internal/sysmigrate/sysmigrate.h"

namespace pelmora::sysmigrate {

namespace {

constexpr std::string_view ModsecPackages[] = {"libnginx-mod-http-modsecurity", "modsecurity-crs"};

bool modsecModuleEnabled(const HostLayout& l) {
  DIR* d = ::opendir((l.nginxDir / "modules-enabled").c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d))
    if (::fnmatch("*modsecurity*", e->d_name, 0) == 0) found = true;
  ::closedir(d);
  return found;
}

// /etc/nginx/snippets as a folder, made when missing.
bool snippetsFolder(const HostLayout& l) {
  struct stat st;
  std::string dir = l.snippetsDir().string();
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  if (::mkdir(dir.c_str(), 0755) != 0) return false;
  ::chmod(dir.c_str(), 0755);
  return true;
}

std::string loginSnippet(const HostLayout& l, const ModsecPanel& p) {
  return (l.snippetsDir() / ("pelmora-" + std::string(p.space) + "-login-modsec.conf")).string();
}

const Step regModsec("modsecMigrate", [] { modsecMigrate(HostLayout{}, runner::system()); });

}  // namespace

bool modsecAvailable(const HostLayout& l) {
  struct stat st;
  return ::stat((l.nginxDir / "modsecurity_includes.conf").c_str(), &st) == 0 && modsecModuleEnabled(l);
}

void installModsec(const HostLayout& l, runner::Runner& run) {
  // Only the download is bounded: killing apt-get on time-out kills its
  // whole process group, and a dpkg killed midway leaves every later apt
  // run refusing until someone repairs it by hand. Installing from what is
  // already in the cache needs no network and is left to finish.
  const std::vector<std::string> env = {"DEBIAN_FRONTEND=noninteractive"};
  std::vector<std::string> download = {"apt-get", "install", "-y", "-qq", "--download-only"};
  std::vector<std::string> install = {"apt-get", "install", "-y", "-qq", "--no-download"};
  for (std::string_view p : ModsecPackages) {
    download.emplace_back(p);
    install.emplace_back(p);
  }
  auto got = run.run({.argv = download, .env = env, .timeout = l.downloadLimit, .maxOut = 64 * 1024});
  if (!got || !runner::succeeded(*got)) return;
  (void)run.run({.argv = install, .env = env, .maxOut = 64 * 1024});
}

void modsecMigrate(const HostLayout& l, runner::Runner& run) {
  if (!runner::lookPath(l.nginx)) return;
  if (!snippetsFolder(l)) return;
  if (!modsecAvailable(l)) installModsec(l, run);

  if (modsecModuleEnabled(l)) {
    std::string conf = (l.nginxDir / "modsecurity.conf").string();
    if (auto raw = readWholeFile(conf)) {
      constexpr std::string_view detection = "SecRuleEngine DetectionOnly";
      if (size_t at = raw->find(detection); at != std::string::npos) {
        std::string on = *raw;
        on.replace(at, detection.size(), "SecRuleEngine On");
        (void)editInPlace(conf, *raw, on);
      }
    }
    (void)writeIfChanged((l.nginxDir / "modsecurity_includes.conf").string(), modsecIncludesText(), 0644);
  }

  const bool enabled = modsecAvailable(l);
  bool changed = false;
  Edits edits;
  for (const ModsecPanel& p : ModsecPanels) {
    if (writeIfChanged(loginSnippet(l, p), renderLoginModsecSnippet(p, enabled), 0644)) changed = true;
    std::string site = l.site(p.space).string();
    auto raw = readLinkable(site);
    if (!raw) continue;
    Edited e = withModsecInclude(*raw, p.space);
    if (e.changed && edits.edit(site, *raw, e.text, AtLink::follow)) changed = true;
  }
  if (!changed) return;

  if (passes(run, NginxTest)) {
    runQuietly(run, NginxReload);
    return;
  }
  // ModSecurity does not load (the rule set missing, say): the sites as they
  // were, and snippets that hold only comments, so a site that included its
  // snippet in an earlier run stays valid.
  edits.restoreAll();
  for (const ModsecPanel& p : ModsecPanels)
    (void)writeIfChanged(loginSnippet(l, p), renderLoginModsecSnippet(p, false), 0644);
  if (passes(run, NginxTest)) runQuietly(run, NginxReload);
}

}  // namespace pelmora::sysmigrate
