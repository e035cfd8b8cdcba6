// The session itself: every check in its order, then the confined tool.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/fsaccess/path.h"
#include "internal/fsaccess/storage.h"
#include "internal/fsaccess/within.h"
#include "internal/linuxuser/passwd.h"
#include "internal/sshshell/sshshell.h"
#include "internal/vault/vault.h"

namespace pelmora::sshshell {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<User> lookupUser(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto e = linuxuser::LookupPasswd(name);
  if (!e || !*e) return std::nullopt;
  return User{.name = (*e)->name, .uid = static_cast<uint32_t>((*e)->uid), .comment = (*e)->comment,
              .home = (*e)->home};
}

// sftp-server expands "%" sequences in its -d folder ("%d", "%u", "%%"):
// a folder named with a "%" must reach it doubled to stay itself.
std::string escapePercent(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

}  // namespace

Result<Fd> openRoot(const std::string& root) {
  if (auto in = splitStorage(root)) {
    auto dir = fsaccess::OpenStorageFolder(in->storage, in->folder, O_PATH);
    if (!dir && dir.error().is(fsaccess::ErrEscapes)) return refuse();
    return dir;
  }
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("open " + root + ": " + std::strerror(errno));
  return Fd(fd);
}

Host currentHost() {
  static const vault::Vault vaults;
  return Host{.euid = static_cast<uint32_t>(::geteuid()),
              .uid = static_cast<uint32_t>(::getuid()),
              .logname = env("LOGNAME"),
              .sshConnection = env("SSH_CONNECTION"),
              .lookup = lookupUser,
              .vault = &vaults,
              .within = {}};
}

Result<Launch> Prepare(std::string_view line, const Host& host) {
  // Root never gets a transfer session through this shell, whatever it asks.
  if (host.euid == 0 || host.uid == 0) return refuse();

  auto cmd = Parse(line);
  if (!cmd) return fail(cmd.error());

  if (!host.logname || !host.lookup) return refuse();
  std::optional<User> user = host.lookup(*host.logname);
  if (!user || user->uid != host.euid) return refuse();

  auto id = IdentityOf(*user);
  if (!id || !id->Allowed.contains(cmd->Kind)) return refuse();

  if (host.vault)
    if (auto locked = checkVault(id->Root, *host.vault); !locked) return fail(locked.error());

  // A folder of an account's storage must still be inside it once links are
  // followed: a link put in place of the folder must not lead out.
  if (std::optional<std::string> storage = storageOf(id->Root)) {
    const bool inside =
        host.within ? host.within(*storage, id->Root) : fsaccess::ResolvesWithin(*storage, id->Root);
    if (!inside) return refuse();
  }

  Launch l{.root = id->Root, .readOnly = id->ReadOnly, .path = cmd->Path, .argv = {}, .env = {}};
  l.argv.push_back(fsaccess::baseName(cmd->Path));
  l.argv.insert(l.argv.end(), cmd->Args.begin(), cmd->Args.end());
  if (cmd->Kind == "sftp") {
    for (const char* a : {"-l", "INFO", "-d"}) l.argv.emplace_back(a);
    l.argv.push_back(escapePercent(id->Root));
    if (id->ReadOnly) l.argv.emplace_back("-R");
  }
  l.env = {"PATH=/usr/bin:/bin", "HOME=" + user->home, "LANG=C.UTF-8"};
  if (host.sshConnection && !host.sshConnection->empty()) l.env.push_back("SSH_CONNECTION=" + *host.sshConnection);
  return l;
}

Status Run(std::string_view line) {
  auto l = Prepare(line, currentHost());
  if (!l) return fail(l.error());

  // The folder checked above is opened once, and both the working folder and
  // the confinement use that descriptor: a link swapped in after the check
  // leads nowhere new.
  auto root = openRoot(l->root);
  if (!root) return fail(root.error());
  if (::fchdir(root->get()) != 0) return fail("chdir " + l->root + ": " + std::strerror(errno));
  if (auto s = Confine(root->get(), l->root, l->readOnly); !s) return s;

  std::vector<char*> argv;
  for (std::string& a : l->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : l->env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::fflush(nullptr);
  ::execve(l->path.c_str(), argv.data(), envp.data());
  return fail("exec " + l->path + ": " + std::strerror(errno));
}

}  // namespace pelmora::sshshell
