/*
 * Two host migration steps that edit the panel's nginx sites, each run with the default layout and
 * the real runner by a Step object. Both do nothing when nginx is not found, and both read a site
 * through its link, transform its text in memory and write it back with an undo record. nginx's
 * own check then decides between one reload and putting the edits back. The files-proxy step first
 * settles the key and writes the snippet carrying it, because the site edits come after.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "core/file.h"
#include "core/secret/secret.h"
#include "core/text/go.h"
#include "internal/sysmigrate/host_steps.h"
#include "internal/sysmigrate/host_texts.h"
#include "internal/sysmigrate/sysmigrate.h"

namespace pelmora::sysmigrate {

namespace {

// The key goes into an nginx directive as it stands: a blank or a ";" in a
// hand-edited key would end the directive early and break every site that
// includes the snippet.
bool safeProxyKey(std::string_view key) {
  return !key.empty() &&
         std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The key file's trimmed key, a new one when it holds none.
std::optional<std::string> proxyKeyOf(const HostLayout& l) {
  std::string path = l.keyFile().string();
  if (auto raw = readWholeFile(path)) {
    std::string key = text::trimSpace(*raw);
    if (!key.empty()) return key;
  }
  auto made = l.generateKey ? l.generateKey() : secret::GenerateAlphanumeric(40);
  if (!made) return std::nullopt;
  // The key is handed out only once it is stored, so the snippet never carries a key the file
  // lacks. keepMode is off so that a blank key file with wider bits also ends up 0600.
  if (!replaceFile(path, *made + "\n", {.newMode = 0600, .keepMode = false})) return std::nullopt;
  return *made;
}

const Step regAdminFiles("adminFilesMigrate", [] { adminFilesMigrate(HostLayout{}, runner::system()); });
const Step regFilesProxy("filesProxyMigrate", [] { filesProxyMigrate(HostLayout{}, runner::system()); });

}  // namespace

void adminFilesMigrate(const HostLayout& l, runner::Runner& run) {
  if (!runner::lookPath(l.nginx)) return;
  std::string site = l.site("admin").string();
  auto raw = readLinkable(site);
  if (!raw) return;
  Edited e = withAdminFiles(*raw, l.filesPort);
  if (!e.changed) return;
  Edits edits;
  if (!edits.edit(site, *raw, e.text, AtLink::follow)) return;
  if (passes(run, NginxTest))
    runQuietly(run, NginxReload);
  else
    edits.restoreAll();
}

void filesProxyMigrate(const HostLayout& l, runner::Runner& run) {
  if (!runner::lookPath(l.nginx)) return;
  std::string snippets = l.snippetsDir().string();
  struct stat st;
  if (::stat(snippets.c_str(), &st) != 0) {
    // mkdir's mode is cut by the umask (0755 under 077 becomes 0700), hence the chmod that
    // follows.
    if (::mkdir(snippets.c_str(), 0755) != 0) return;
    ::chmod(snippets.c_str(), 0755);
  } else if (!S_ISDIR(st.st_mode)) {
    return;
  }

  auto key = proxyKeyOf(l);
  if (!key || !safeProxyKey(*key)) return;
  ::chmod(l.keyFile().c_str(), 0600);

  std::string snippet = (l.snippetsDir() / "pelmora-files-proxy.conf").string();
  // False when the bytes were equal and also when the write failed. An existing snippet keeps its
  // mode here, so 0600 is set separately afterwards.
  bool changed = writeIfChanged(snippet, renderFilesProxySnippet(*key), 0600);
  ::chmod(snippet.c_str(), 0600);

  // One record set for both sites: they are checked together and go back together.
  Edits edits;
  for (auto [space, clearSpace] : {std::pair{"admin", false}, std::pair{"user", true}}) {
    std::string site = l.site(space).string();
    auto raw = readLinkable(site);
    if (!raw) continue;
    Edited e = withFilesProxyKey(*raw, clearSpace);
    if (e.changed) (void)edits.edit(site, *raw, e.text, AtLink::follow);
  }
  if (!changed && edits.empty()) return;

  if (passes(run, NginxTest))
    runQuietly(run, NginxReload);
  else
    edits.restoreAll();
}

}  // namespace pelmora::sysmigrate
