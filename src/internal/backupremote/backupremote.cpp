#include "internal/backupremote/backupremote.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <utility>

#include "core/fd.h"
#include "core/file.h"
#include "core/netutil/ip.h"
#include "core/sshkey/keypair.h"
#include "core/text/go.h"

namespace pelmora::backupremote {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// A small file: anything larger is not a destination someone wrote.
constexpr std::size_t kMaxFileBytes = 64 * 1024;
// How long a caller waits for another one making the key pair.
constexpr auto kKeyLockWait = 60s;
// The remote mkdir is one short command once connected; a peer that
// accepts and then stalls must not hold the copy for ever.
constexpr auto kMkdirTimeout = 2min;
// rsync's exit status for files that vanished while they were copied.
constexpr int kRsyncVanished = 24;

const RE2& hostPattern() {
  static const RE2 re(R"(^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$)");
  return re;
}
const RE2& userPattern() {
  static const RE2 re(R"(^[a-z_][a-z0-9_-]{0,31}$)");
  return re;
}
const RE2& pathPattern() {
  static const RE2 re(R"(^/[A-Za-z0-9._/@+-]{0,200}$)");
  return re;
}

bool fullMatch(std::string_view s, const RE2& re) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

bool validPort(std::string_view p) {
  if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  return ec == std::errc() && end == p.data() + p.size() && n >= 1 && n <= 65535;
}

// Whether the path, cleaned of repeated "/", "." parts and a trailing "/",
// is "/" itself. (".." is refused before this is asked.)
bool namesRoot(std::string_view path) {
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t end = std::min(path.find('/', i), path.size());
    if (end > i && path.substr(i, end - i) != ".") return false;
    i = end;
  }
  return true;
}

std::string withoutTrailingSlash(std::string_view p) {
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// Makes the folder 0700 when it is missing (its parents as they come); an
// existing folder keeps its mode.
Status ensurePrivateDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return ok();
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail("mkdir " + dir.parent_path().string() + ": " + ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoError("mkdir " + dir.string(), errno));
  return ok();
}

// An exclusive lock on the key folder while the key pair is looked for and
// made, so that two callers never both make one.
Result<Fd> lockDir(const fs::path& dir) {
  auto fd = lockFolder(dir.string(), LockWait::upTo(kKeyLockWait));
  if (fd) return std::move(*fd);
  if (fd.error().step == LockFailure::Step::Held)
    return fail("lock " + dir.string() + ": another caller is still making the key pair");
  return fail(fd.error().error(dir.string()));
}

runner::Runner& runnerOf(const Options& o) { return o.run ? *o.run : runner::system(); }

Result<std::string> readPublicLine(const fs::path& pub) {
  auto bytes = readWholeFile(pub.string(), kMaxFileBytes);
  if (!bytes) return fail(bytes.error().error());
  return text::trimSpace(*bytes);
}

bool present(const fs::path& p, int* err = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  if (err) *err = errno;
  return false;
}

}  // namespace

Status Config::Validate() const {
  if (!fullMatch(Host, hostPattern())) return fail("the host must be a name or an address");
  if (!validPort(Port)) return fail("the port must be between 1 and 65535");
  if (!fullMatch(User, userPattern())) return fail("the user name is invalid");
  if (!fullMatch(Path, pathPattern()) || Path.find("..") != std::string::npos)
    return fail("the path must be absolute, without spaces or ..");
  if (namesRoot(Path)) return fail("the path must name a folder, not the root");
  if (auto ip = netutil::ParseIP(Host);
      ip && (netutil::Is(*ip, netutil::Class::Loopback) || netutil::Is(*ip, netutil::Class::Unspecified)))
    return fail("the host cannot be this machine");
  return ok();
}

Config ParseConfig(std::string_view text) {
  Config c;
  while (!text.empty()) {
    const std::size_t nl = std::min(text.find('\n'), text.size());
    const std::string line = text::trimSpace(text.substr(0, nl));
    text.remove_prefix(std::min(nl + 1, text.size()));
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    const std::string_view key = std::string_view(line).substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "HOST")
      c.Host = std::move(value);
    else if (key == "PORT")
      c.Port = std::move(value);
    else if (key == "USER")
      c.User = std::move(value);
    else if (key == "PATH")
      c.Path = std::move(value);
  }
  return c;
}

std::string FormatConfig(const Config& c) {
  return "HOST=" + c.Host + "\nPORT=" + c.Port + "\nUSER=" + c.User + "\nPATH=" + c.Path + "\n";
}

fs::path SourceDir(const Source& s, const fs::path& homeRoot) {
  return homeRoot / s.Account / (s.Encrypted ? ".vault" : "storage");
}

Remote::Remote(Options opts) : opts_(std::move(opts)) {}

Result<std::optional<Config>> Remote::Load() const {
  auto bytes = readWholeFile(opts_.configPath.string(), kMaxFileBytes);
  if (!bytes) {
    if (bytes.error().err == ENOENT) return std::optional<Config>{};
    return fail(bytes.error().error());
  }
  return std::optional<Config>(ParseConfig(*bytes));
}

Status Remote::Save(const Config& c) const {
  if (auto st = ensurePrivateDir(opts_.configPath.parent_path()); !st) return st;
  auto written = replaceFile(opts_.configPath.string(), FormatConfig(c), {.newMode = 0600, .keepMode = false});
  if (!written) return fail(written.error().error());
  return ok();
}

Status Remote::Delete() const {
  if (::unlink(opts_.configPath.c_str()) != 0 && errno != ENOENT)
    return fail(errnoError("remove " + opts_.configPath.string(), errno));
  return ok();
}

Result<std::string> Remote::EnsureKey() const {
  const fs::path priv = privateKey(), pub = priv.string() + ".pub";
  if (present(priv)) return readPublicLine(pub);
  if (auto st = ensurePrivateDir(opts_.keyDir); !st) return fail(std::move(st.error()));
  auto lock = lockDir(opts_.keyDir);
  if (!lock) return fail(std::move(lock.error()));
  if (present(priv)) return readPublicLine(pub);  // made by the caller we waited for

  // Made beside, then moved in public half first: the private key's name is
  // the sign of a whole key pair, also after a crash half way.
  auto keygen = [](const std::string& newKey) {
    return runner::Cmd{.argv = {"ssh-keygen", "-t", "ed25519", "-N", "", "-f", newKey, "-C", KeyComment}};
  };
  if (auto st = sshkey::makeKeyPair(runnerOf(opts_),
                                    {.privateKey = priv, .keygen = keygen, .order = sshkey::RenameOrder::PublicFirst});
      !st)
    return fail(std::move(st.error()));
  return readPublicLine(pub);
}

Result<std::optional<std::string>> Remote::PublicKey() const {
  const fs::path pub = privateKey().string() + ".pub";
  auto line = readPublicLine(pub);
  if (line) return std::optional<std::string>(std::move(*line));
  int err = 0;
  if (!present(pub, &err) && err == ENOENT) return std::optional<std::string>{};
  return fail(std::move(line.error()));
}

Result<runner::Output> Remote::run(runner::Cmd cmd) const { return runnerOf(opts_).run(cmd); }

// The destination is checked again at each copy (the file may have been
// edited by hand), and nothing runs without the key.
Status Remote::ready(const Config& c) const {
  if (auto st = c.Validate(); !st) return st;
  if (!present(privateKey())) return fail(Error(ErrNoKey));
  return ok();
}

std::vector<std::string> Remote::sshOptions(const Config& c) const {
  return {"-i", privateKey().string(),
          "-p", c.Port,
          "-o", "BatchMode=yes",
          "-o", "ConnectTimeout=15",
          "-o", "StrictHostKeyChecking=accept-new",
          "-o", "UserKnownHostsFile=" + knownHosts().string()};
}

// The one text rsync splits at blanks into ssh's command line.
std::string Remote::sshCommand(const Config& c) const {
  std::string cmd = "ssh";
  for (const std::string& word : sshOptions(c)) {
    cmd += ' ';
    cmd += word;
  }
  return cmd;
}

Status Remote::Sync(const Config& c) const {
  if (auto st = ready(c); !st) return st;
  const std::string target = c.User + "@" + c.Host + ":" + withoutTrailingSlash(c.Path) + "/";
  return runner::checked("rsync", run({.argv = {"rsync", "-az", "--delete", "--exclude=/accounts/", "-e", sshCommand(c),
                                                "--", opts_.dumpDir.string() + "/", target}}));
}

Result<std::vector<std::string>> Remote::SyncStorage(const Config& c, const fs::path& homeRoot,
                                                     const std::vector<Source>& sources) const {
  if (auto st = ready(c); !st) return fail(std::move(st.error()));
  const std::string base = withoutTrailingSlash(c.Path) + "/accounts";
  const std::string login = c.User + "@" + c.Host;

  std::vector<std::string> mkdir = {"ssh"};
  for (std::string& word : sshOptions(c)) mkdir.push_back(std::move(word));
  mkdir.push_back(login);
  mkdir.push_back("mkdir -p -- '" + base + "'");
  if (auto st = runner::checked("ssh", run({.argv = std::move(mkdir), .timeout = kMkdirTimeout})); !st)
    return fail(std::move(st.error()));

  const std::string ssh = sshCommand(c);
  std::vector<std::string> failures;
  for (const Source& s : sources) {
    const fs::path dir = SourceDir(s, homeRoot);
    int err = 0;
    if (!present(dir, &err) && err == ENOENT) continue;
    const std::string target = login + ":" + base + "/" + s.Account + "/" + (s.Encrypted ? "vault" : "storage") + "/";
    auto out = run({.argv = {"rsync", "-rltpHz", "--delete", "--mkpath", "-e", ssh, "--", dir.string() + "/", target}});
    if (!out) {
      // not started at all: there is no output, the cause says why
      failures.push_back(s.Account + ": " + out.error().message());
      continue;
    }
    if ((out->status == 0 || out->status == kRsyncVanished) && !out->timedOut) continue;
    failures.push_back(s.Account + ": " + text::trimSpace(out->combined()));
  }
  return failures;
}

}  // namespace pelmora::backupremote
