/*
 * Runs the caller's ssh-keygen command in a temporary folder, sets the file modes and renames both
 * halves into place, stopping at the first step that fails. The folder lies in the key's own
 * directory, so the renames stay on one filesystem and each replaces its target in a single step.
 * Aside clears the folder on every return after it was made.
 */
#include "core/sshkey/keypair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file.h"

namespace pelmora::sshkey {

namespace fs = std::filesystem;

namespace {

// The folder made aside, removed with what is left in it.
struct Aside {
  fs::path path;
  // The error_code form keeps a failed removal from throwing out of a destructor.
  ~Aside() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

Status renameIn(const fs::path& from, const fs::path& to, RenameOrder order) {
  if (::rename(from.c_str(), to.c_str()) == 0) return ok();
  return fail(errnoError("rename " + (order == RenameOrder::PrivateFirst ? from : to).string(), errno));
}

}  // namespace

Status makeKeyPair(runner::Runner& run, const KeyPairOptions& opts) {
  const fs::path dir = opts.privateKey.parent_path();
  const std::string name = opts.privateKey.filename().string();
  const fs::path pub = opts.privateKey.string() + ".pub";

  std::string tmpl = (dir / ("." + name + opts.asideMark + "XXXXXX")).string();
  // mkdtemp fills in the X's within `tmpl` itself, so from here on it holds the real folder name,
  // for example "/k/.id.a1B2c3" for the key /k/id.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    const int err = errno;
    if (opts.order == RenameOrder::PrivateFirst) return fail(errnoError("create a folder in " + dir.string(), err));
    return fail(errnoError("mkdtemp " + tmpl, err));
  }
  const Aside aside{tmpl};
  const fs::path newPriv = aside.path / name;
  const fs::path newPub = newPriv.string() + ".pub";

  if (auto st = runner::checked("ssh-keygen", run.run(opts.keygen(newPriv.string()))); !st) return st;
  if (::chmod(newPriv.c_str(), 0600) != 0) return fail(errnoError("chmod " + newPriv.string(), errno));
  if (opts.publicMode && ::chmod(newPub.c_str(), *opts.publicMode) != 0)
    return fail(errnoError("chmod " + newPub.string(), errno));

  if (opts.order == RenameOrder::PublicFirst) {
    if (auto st = renameIn(newPub, pub, opts.order); !st) return st;
    return renameIn(newPriv, opts.privateKey, opts.order);
  }

  // The old private key is kept aside until both new files are in, so that
  // a failed second rename can put it back beside its own public half.
  const fs::path oldPriv = aside.path / ("old-" + name);
  bool keptOld = false;
  // A hard link gives the old key a second name without taking away the first, so a private key
  // stands at its path throughout. ENOENT means there was no old key, and `keptOld` stays false.
  if (::link(opts.privateKey.c_str(), oldPriv.c_str()) == 0)
    keptOld = true;
  else if (errno != ENOENT)
    return fail(errnoError("keep " + opts.privateKey.string(), errno));
  if (auto st = renameIn(newPriv, opts.privateKey, opts.order); !st) return st;
  if (::rename(newPub.c_str(), pub.c_str()) != 0) {
    // Saved first, since the undo calls below can overwrite errno. Without an old key the new
    // private one is removed, so that it does not stand without its public half.
    const int err = errno;
    if (keptOld)
      ::rename(oldPriv.c_str(), opts.privateKey.c_str());
    else
      ::unlink(opts.privateKey.c_str());
    return fail(errnoError("rename " + newPub.string(), err));
  }
  return ok();
}

}  // namespace pelmora::sshkey
