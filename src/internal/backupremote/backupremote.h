// Copies of the database dumps and of every account's stored data on one
// other machine, over rsync and SSH with a key pair of the system's own.
// The destination is a small KEY=VALUE file; nothing about it is in the
// database. The destination folder becomes a mirror of the dump folder
// (files there that are no dumps are deleted), while its subfolder
// "accounts" holds one folder per account and is never touched by the
// mirror.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"
#include "internal/dbbackup/dbbackup.h"

namespace pelmora::backupremote {

inline constexpr const char* ConfigPath = "/tarnvale/pelmora/config/backup-remote.conf";
inline constexpr const char* KeyDir = "/tarnvale/pelmora/ssh";
inline constexpr const char* HomeRoot = "/home";

// The key pair's file names in the key folder, and the public line's comment.
inline constexpr const char* KeyName = "backup_rsync";
inline constexpr const char* KnownHostsName = "known_hosts";
inline constexpr const char* KeyComment = "pelmora-backup-sync";

inline constexpr Sentinel ErrNoKey{"no backup key yet: configure the destination first"};

// The destination, every field text as the file holds it.
struct Config {
  std::string Host, Port = "22", User, Path;
  bool operator==(const Config&) const = default;

  // The first failed check, in this order: the host's form, the port's
  // range, the user's form, the path's form (absolute, no blank, quote or
  // ".."), a path that names the remote root ("/", "//", "/." ...: the
  // mirror would delete the remote machine's files), and a host that is a
  // loopback or unspecified address. Host names are not resolved.
  Status Validate() const;
};

// The file's lines: each trimmed; lines without "=" and "#" comments
// skipped; the key (before the first "=") exactly HOST, PORT, USER or PATH,
// others ignored; a later line wins; PORT is "22" when absent.
Config ParseConfig(std::string_view text);
// The four lines the file is written with.
std::string FormatConfig(const Config& c);

// One account to copy.
struct Source {
  std::string Account;
  bool Encrypted = false;
  bool operator==(const Source&) const = default;
};
// The folder copied for the account: its ciphertext folder (.vault) when
// encrypted, else its storage folder.
std::filesystem::path SourceDir(const Source& s, const std::filesystem::path& homeRoot);

struct Options {
  std::filesystem::path configPath = ConfigPath;
  std::filesystem::path keyDir = KeyDir;
  std::filesystem::path dumpDir = dbbackup::Dir;  // the folder the mirror copies
  runner::Runner* run = nullptr;                  // null: the system runner
};

class Remote {
 public:
  explicit Remote(Options opts = {});

  // The stored destination; nothing when no file is there.
  Result<std::optional<Config>> Load() const;
  // Writes the four lines whole (the folder made 0700 when missing, the
  // file 0600 whatever stood there).
  Status Save(const Config& c) const;
  // Removes the file; a missing one is no error. The key pair, known_hosts
  // and the copies stay.
  Status Delete() const;

  // The public key line, made first (Ed25519, no passphrase, private key
  // 0600) when the key folder has no private key. An existing key is never
  // replaced; two callers at once end with one key pair, and a key pair is
  // in place whole or not at all.
  Result<std::string> EnsureKey() const;
  // The public key line; nothing when there is no ".pub" file.
  Result<std::optional<std::string>> PublicKey() const;

  // Mirrors the dump folder to the destination folder, leaving its
  // "accounts" subfolder alone. The destination is validated first and
  // the private key must exist.
  Status Sync(const Config& c) const;
  // Copies each source's folder (when it exists; a missing one is skipped)
  // to accounts/<name>/storage or accounts/<name>/vault at the
  // destination, after making accounts/ there. The failures of single
  // accounts ("<name>: <rsync's output>") are listed and the next account
  // is copied all the same; a copy whose files partly vanished under it
  // (rsync's exit status 24) is a success. The error is a failure before
  // any account was copied.
  Result<std::vector<std::string>> SyncStorage(const Config& c, const std::filesystem::path& homeRoot,
                                               const std::vector<Source>& sources) const;

  const Options& options() const { return opts_; }

 private:
  std::filesystem::path privateKey() const { return opts_.keyDir / KeyName; }
  std::filesystem::path knownHosts() const { return opts_.keyDir / KnownHostsName; }
  Status ready(const Config& c) const;
  std::vector<std::string> sshOptions(const Config& c) const;
  std::string sshCommand(const Config& c) const;
  Result<runner::Output> run(runner::Cmd cmd) const;
  Options opts_;
};

}  // namespace pelmora::backupremote
