#include "internal/sysinfo/hostname_change.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <re2/re2.h>
#include <utility>

#include "core/fd.h"
#include "core/file.h"
#include "core/text/go.h"

namespace pelmora::sysinfo {

namespace {

namespace fs = std::filesystem;

// Writes a file with exactly these permission bits (the umask left out)
// and the caller's owner, in place of whatever file or link stood there.
Result<void> writeWithMode(const std::string& path, std::string_view bytes, mode_t mode) {
  auto put = replaceFile(path, bytes, {.newMode = mode, .keepMode = false, .keepOwner = false});
  if (!put) return fail(put.error().error());
  return {};
}

Result<std::string> readLink(const std::string& path) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return fail(errnoError("readlink " + path, errno));
  target.resize(static_cast<size_t>(n));
  return target;
}

Result<void> makeLink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return fail("symlink " + target + " " + link + ": " + errnoText(errno));
  return {};
}

// Puts a link to target at path, so the path always names the old file or
// the new link, never nothing.
Result<void> linkInPlace(const std::string& target, const std::string& path) {
  if (auto put = replaceWithLink(path, target); !put)
    return fail("symlink " + target + " " + path + ": " + errnoText(put.error().err));
  return {};
}

// Removes a file or link; absence is no failure.
Result<void> removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errnoError("remove " + path, errno));
  return {};
}

// The saved entries are the pair, then the sites.
constexpr size_t kFirstSite = 2;

std::vector<std::string> savedPaths(const HostnameLayout& l) {
  std::vector<std::string> out = {l.certPath, l.keyPath};
  out.insert(out.end(), l.sites.begin(), l.sites.end());
  return out;
}

// A link is saved as its target's name; a site that is a link also as the
// bytes and mode of the file it leads to, which the rename of the site
// replaces (a link of the certificate pair leads into certbot's folder,
// which the change never writes).
Result<void> saveEntry(const std::string& live, const std::string& entry, bool linkedFileToo) {
  struct stat st {};
  if (::lstat(live.c_str(), &st) != 0) return fail(errnoError("lstat " + live, errno));
  if (S_ISLNK(st.st_mode)) {
    auto target = readLink(live);
    if (!target) return fail(target.error());
    if (auto saved = writeWithMode(entry + ".link", *target, 0600); !saved || !linkedFileToo) return saved;
    auto file = linkedFile(live);
    if (!file) return fail(file.error().error());
    struct stat led {};
    if (::stat(file->c_str(), &led) != 0) return fail(errnoError("stat " + *file, errno));
    auto bytes = readWholeFile(*file);
    if (!bytes) return fail(bytes.error().error());
    return writeWithMode(entry, *bytes, led.st_mode & 07777);
  }
  if (!S_ISREG(st.st_mode)) return fail(live + " is neither a file nor a symbolic link");
  auto bytes = readWholeFile(live);
  if (!bytes) return fail(bytes.error().error());
  return writeWithMode(entry, *bytes, st.st_mode & 07777);
}

Result<void> restoreEntry(const std::string& live, const std::string& entry) {
  struct stat saved {};
  if (auto target = readWholeFile(entry + ".link")) {
    if (auto rm = removeEntry(live); !rm) return rm;
    if (auto ln = makeLink(*target, live); !ln) return ln;
    if (::stat(entry.c_str(), &saved) != 0) return {};  // the link alone was saved
    auto bytes = readWholeFile(entry);
    if (!bytes) return fail(bytes.error().error());
    // Through the link again, as the change wrote it.
    auto put = replaceFile(live, *bytes, {.newMode = saved.st_mode & 07777, .keepMode = false, .followLink = true});
    if (!put) return fail(put.error().error());
    return {};
  }
  if (::stat(entry.c_str(), &saved) != 0) return fail(errnoError("stat " + entry, errno));
  auto bytes = readWholeFile(entry);
  if (!bytes) return fail(bytes.error().error());
  struct stat cur {};
  if (::lstat(live.c_str(), &cur) == 0 && S_ISREG(cur.st_mode)) {
    // A regular file is rewritten where it stands, so a file that is a bind
    // mount (a container's /etc files) is put back too.
    if (auto w = writeInPlace(live, *bytes); !w) return w;
    if (::chmod(live.c_str(), saved.st_mode & 07777) != 0) return fail(errnoError("chmod " + live, errno));
    return {};
  }
  return writeWithMode(live, *bytes, saved.st_mode & 07777);
}

std::string trimmed(const std::string& s) { return text::trimSpace(s); }

}  // namespace

CommandRun runCommand(runner::Runner& run, const std::string& program, std::vector<std::string> args) {
  runner::Cmd cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto out = run.run(cmd);
  if (!out) return {.output = {}, .err = out.error()};
  CommandRun r{.output = out->combined(), .err = std::nullopt};
  if (out->status != 0)
    r.err = Error(out->status < 0 ? std::string("signal: killed") : "exit status " + std::to_string(out->status));
  return r;
}

Result<std::string> backupHostnameState(const HostnameLayout& l) {
  std::string base = l.tmpDir.empty() ? fs::temp_directory_path().string() : l.tmpDir;
  std::string tmpl = base + "/pelmora-hostname-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(errnoError("mkdtemp " + base, errno));
  const auto paths = savedPaths(l);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (auto ok = saveEntry(paths[i], tmpl + "/" + std::to_string(i), i >= kFirstSite); !ok) {
      std::error_code ec;
      fs::remove_all(tmpl, ec);
      return fail(ok.error());
    }
  }
  return tmpl;
}

Result<void> restoreHostnameState(const std::string& folder, const HostnameLayout& l) {
  std::optional<Error> first;
  const auto paths = savedPaths(l);
  for (size_t i = 0; i < paths.size(); ++i)
    if (auto ok = restoreEntry(paths[i], folder + "/" + std::to_string(i)); !ok && !first) first = ok.error();
  if (first) return fail(*first);
  return {};
}

Result<void> obtainACMECert(runner::Runner& run, const std::string& host, const HostnameLayout& l) {
  auto r = runCommand(run, "certbot",
                      {"certonly", "--webroot", "-w", l.webroot, "--non-interactive", "--agree-tos", "-m",
                       "admin@" + host, "-d", host});
  if (r.err) return fail("certbot: " + r.err->message() + ": " + trimmed(r.output));
  const std::string live = l.acmeLive + host + "/";
  if (auto ln = linkInPlace(live + "fullchain.pem", l.certPath); !ln) return ln;
  return linkInPlace(live + "privkey.pem", l.keyPath);
}

Result<void> generateSelfSignedCert(runner::Runner& run, const std::string& host, const HostnameLayout& l) {
  const std::string keyTmp = l.keyPath + ".tmp", certTmp = l.certPath + ".tmp";
  struct Cleanup {
    const std::string &a, &b;
    ~Cleanup() {
      ::unlink(a.c_str());
      ::unlink(b.c_str());
    }
  } cleanup{keyTmp, certTmp};
  auto r = runCommand(run, "openssl",
                      {"req", "-x509", "-nodes", "-days", "3650", "-newkey", "rsa:2048", "-keyout", keyTmp, "-out",
                       certTmp, "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host, "-addext",
                       "extendedKeyUsage=serverAuth"});
  if (r.err) return fail("openssl: " + r.err->message() + ": " + trimmed(r.output));
  // A rename replaces a link itself, never its target, so the old pair
  // (files or links into certbot's folder) is never removed first and
  // there is no moment without a pair.
  if (::chmod(keyTmp.c_str(), 0600) != 0) return fail(errnoError("chmod " + keyTmp, errno));
  // The certificate keeps the mode openssl gave it, the key is 0600.
  struct stat cert {};
  if (::stat(certTmp.c_str(), &cert) != 0) return fail(errnoError("stat " + certTmp, errno));
  auto certBytes = readWholeFile(certTmp), keyBytes = readWholeFile(keyTmp);
  if (!certBytes) return fail(certBytes.error().error());
  if (!keyBytes) return fail(keyBytes.error().error());
  if (auto w = writeWithMode(l.certPath, *certBytes, cert.st_mode & 07777); !w) return w;
  return writeWithMode(l.keyPath, *keyBytes, 0600);
}

Result<void> syncSystemHostname(runner::Runner& run, const std::string& host, const HostnameLayout& l) {
  if (auto r = runCommand(run, "hostnamectl", {"set-hostname", host}); r.err)
    return fail(wrap(*r.err, "hostnamectl"));
  auto hosts = readWholeFile(l.hostsPath, 16 << 20);
  if (!hosts) return fail(hosts.error().error());
  const std::string line = "127.0.1.1 " + host + " " + host.substr(0, host.find('.'));
  // The blanks after the address stay within the line: \s would also take
  // a line feed, and with it the whole next line.
  static const RE2 etcHostsLineRe(R"((?m)^127\.0\.1\.1[^\S\n]+.*$)");
  std::string content = std::move(*hosts);
  if (RE2::PartialMatch(content, etcHostsLineRe)) {
    std::string rewrite;
    for (char c : line) {
      if (c == '\\') rewrite += '\\';
      rewrite += c;
    }
    RE2::GlobalReplace(&content, etcHostsLineRe, rewrite);
  } else {
    content += "\n" + line + "\n";
  }
  if (auto w = writeInPlace(l.hostsPath, content); !w) return fail(wrap(w.error(), "updating /etc/hosts"));
  std::error_code ec;
  if (fs::exists(l.cloudCfg, ec)) {
    fs::create_directories(l.cloudCfgDir, ec);
    if (!ec) {
      ::chmod(l.cloudCfgDir.c_str(), 0755);
      const std::string file = l.cloudCfgDir + "/99-pelmora-preserve-hostname.cfg";
      if (auto old = readWholeFile(file); !old || *old != "preserve_hostname: true\n") {
        (void)writeWithMode(file, "preserve_hostname: true\n", 0644);
      }
    }
  }
  return {};
}

}  // namespace pelmora::sysinfo
