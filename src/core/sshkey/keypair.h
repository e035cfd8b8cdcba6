// An SSH key pair made aside and renamed in: ssh-keygen writes the pair in
// a fresh folder beside the key, and only a whole pair takes the place of
// the one that stood, so a failed ssh-keygen (or any step before the
// renames) leaves the old pair as it was.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/runner/runner.h"

namespace pelmora::sshkey {

// Which half is renamed in first.
enum class RenameOrder {
  // The private key first, the old one kept aside until the public half is
  // in and put back when that rename fails, so a pair that stood stays
  // whole. Failures name the file moved.
  PrivateFirst,
  // The public half first: the private key's name is the sign of a whole
  // pair, also after a crash half way. Failures name the file replaced.
  PublicFirst,
};

struct KeyPairOptions {
  std::filesystem::path privateKey;  // the public half beside it, ".pub" appended
  // The caller's own ssh-keygen command for the private key at newKey (in
  // the folder made aside).
  std::function<runner::Cmd(const std::string& newKey)> keygen;
  RenameOrder order = RenameOrder::PublicFirst;
  // The folder made aside is "<folder>/.<key name><asideMark>XXXXXX".
  std::string asideMark = ".";
  // Set on the public half before it is renamed in; the private key is
  // always 0600.
  std::optional<mode_t> publicMode{};
};

// Makes the key pair at opts.privateKey. The folder must stand and be
// locked by the caller against a second maker.
Status makeKeyPair(runner::Runner& run, const KeyPairOptions& opts);

}  // namespace pelmora::sshkey
