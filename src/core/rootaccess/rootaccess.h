// How root reaches this server over SSH: the keys of root's authorized_keys,
// root's password, and whether sshd lets root log in with a password. What
// sshd applies is never assumed: it is read back with `sshd -T`, and a change
// of the setting is checked with `sshd -t`, read back, and undone when sshd
// would not apply it.
//
// Guards against locking root out: the last key cannot go while root has no
// password login, and the password login cannot be forbidden without a key,
// nor (unless acknowledged) before a key has been seen opening a session.
//
// Changes of root's authorized_keys, of root's own key pair and of the
// drop-in are read-modify-write under an exclusive lock (flock) on their
// folder, so two commands at once never lose each other's change; each file
// is written beside its target and renamed over it, so a failure leaves the
// old file whole.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"

namespace pelmora::rootaccess {

// Failures the commands tell apart; each text is the key they report.
inline constexpr Sentinel ErrNoKey{"no_root_key"};
inline constexpr Sentinel ErrLastKey{"last_key_password_disabled"};
inline constexpr Sentinel ErrNotEffective{"setting_not_effective"};
inline constexpr Sentinel ErrSSHNotPresent{"sshd_not_installed"};
inline constexpr Sentinel ErrKeyNeverUsed{"key_never_used"};
// DeleteKey of a fingerprint no line has.
inline constexpr Sentinel ErrKeyNotFound{"no root key with this fingerprint"};

// Root's SSH situation.
struct Status {
  bool SSHInstalled = false;
  std::string PermitRootLogin{};  // lowercase as `sshd -T` prints it; empty when unknown
  std::string PasswordAuth{};
  bool PasswordLoginEnabled = false;
  long KeyCount = 0;
  long UsedKeyCount = 0;
};

// One authorized key of root.
struct Key {
  std::string Fingerprint{};  // "SHA256:..."
  std::string Comment{};      // the words after the key material, single-spaced
  std::string Type{};         // empty when no word has a known type prefix
  std::string PublicKey{};    // the line as it stands, trimmed
  bool Managed = false;
  std::string LastUsed{};  // time text of the last accepted login; empty when unknown
  std::string LastIP{};
};

// A key's last accepted login.
struct Use {
  std::string At{};
  std::string IP{};
};
using Uses = std::map<std::string, Use>;  // by fingerprint

// Root's own key pair (the one root uses to reach other machines).
struct Identity {
  bool Exists = false;  // a public key was found and fingerprinted
  std::string PublicKey{};
  std::string Fingerprint{};
  bool PrivateExists = false;  // the private key is a regular file
  std::string Path{};
};

struct Layout;

// What a run of sshd gives: its standard output and error together. A
// failure marked ErrSSHNotPresent means no sshd could be started; any other
// failure is an sshd that ran and failed, its text sshd's trimmed output.
using SSHDFn = std::function<Result<std::string>(const Layout&, const std::vector<std::string>& args)>;
using FingerprintFn = std::function<Result<std::string>(const Layout&, const std::string& line)>;
using ReloadFn = std::function<pelmora::Status(const Layout&)>;
using LastUsesFn = std::function<Uses(const Layout&)>;

Result<std::string> runSSHD(const Layout& l, const std::vector<std::string>& args);
Result<std::string> fingerprint(const Layout& l, const std::string& line);
// `systemctl reload ssh`, then `systemctl reload sshd`.
pelmora::Status reloadSSH(const Layout& l);
// The last accepted public-key login of root per key, from the journal of
// the ssh units (last 180 days) or, when that names none, from auth.log.1
// then auth.log. Never fails: an unreadable source adds nothing.
Uses lastUses(const Layout& l);

// The fixed paths, the programs and the replaceable functions. The defaults
// are the host's; tests point paths at scratch folders and replace the
// functions.
struct Layout {
  std::filesystem::path authorizedKeys = "/root/.ssh/authorized_keys";
  std::filesystem::path dropIn = "/etc/ssh/sshd_config.d/00-tarnvale-root.conf";
  // Root's own pair: id_ed25519 and id_ed25519.pub in it.
  std::filesystem::path identityDir = "/root/.ssh";
  // sshd's privilege separation folder, made (0755) before sshd runs, as the
  // ssh service makes it: without it `sshd -T` fails, and a stopped service
  // would block every status and change.
  std::filesystem::path privsepDir = "/run/sshd";
  // Tried when no sshd is on the search path.
  std::filesystem::path sshdFallback = "/usr/sbin/sshd";
  std::filesystem::path authLog = "/var/log/auth.log";  // and its ".1"
  // Where a key line is written for ssh-keygen to read; empty: $TMPDIR or /tmp.
  std::filesystem::path tempDir{};
  runner::Runner* runner = &runner::system();

  SSHDFn SSHD = runSSHD;
  FingerprintFn Fingerprint = fingerprint;
  ReloadFn Reload = reloadSSH;
  LastUsesFn LastUsesFunc = lastUses;
};

// The drop-in's comment line.
inline constexpr std::string_view DropInComment =
    "# Managed by Tarnvale (server access page) \u2014 do not edit by hand.";

Result<Status> GetStatus(const Layout& l = {});
// Root's keys in file order, with their last uses.
Result<std::vector<Key>> ListKeys(const Layout& l = {});
// Appends a key line; comments and lines that are no key stay in place.
Result<Key> AddKey(const std::string& publicKey, const Layout& l = {});
// Drops every line of that exact fingerprint (ErrKeyNotFound when none).
// Refuses (ErrLastKey) to drop root's last key while root logs in by key
// only; when sshd ran but failed to report its settings the guard cannot
// tell, so that refuses too (with sshd's text). Only without any sshd is the
// guard skipped.
pelmora::Status DeleteKey(const std::string& fingerprint, const Layout& l = {});
pelmora::Status SetPasswordLogin(bool enabled, bool acknowledgeUntested, const Layout& l = {});
// chpasswd for root; the password travels on standard input only.
pelmora::Status SetPassword(const std::string& password, const Layout& l = {});
bool PasswordLogin(std::string_view permit, std::string_view pwAuth);

Result<Identity> GetIdentity(const Layout& l = {});
// A new Ed25519 pair, made in a fresh folder inside the identity folder and
// renamed into place: a failure keeps the old pair.
Result<Identity> GenerateIdentity(const Layout& l = {});

// The pieces below are the component's own steps, offered for its tests.
struct Effective {
  std::string permit{};
  std::string pwAuth{};
};
Effective parseEffective(std::string_view sshdT);
Result<Effective> effective(const Layout& l);
// The lines of authorized_keys (none for a missing file).
Result<std::vector<std::string>> readLines(const Layout& l);
pelmora::Status writeLines(const Layout& l, const std::vector<std::string>& lines);
// The key a line holds, if any (no key: empty, a comment, or refused by
// Fingerprint).
std::optional<Key> parseKey(const Layout& l, std::string_view line);
// The key comment of a new pair: "root@" and the host name cleaned to
// A-Z a-z 0-9 . _ @ -.
std::string identityComment(std::string_view hostName);
// One line of sshd's log: an accepted public-key login of root sets its
// key's entry (a later line overrides an earlier one).
void scanLine(std::string_view line, Uses& into);

}  // namespace pelmora::rootaccess
