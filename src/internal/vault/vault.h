// Encrypted storage of one account (gocryptfs).
//
// An account's vault is the cipher folder <home>/.vault beside its storage
// folder. While unlocked, the installer's template unit pelmora-vault@<user>
// mounts the cipher folder on <home>/storage; while locked, the storage
// folder is an empty directory with the immutable attribute, so nothing can
// land in it unencrypted.
//
// Nothing is kept here: every question is answered from the file system, the
// kernel's mount table and systemd, and every program runs through the
// runner the Vault was given. The operations take no lock of their own (they
// call one another); a command serialises its work on one account with
// LockAccount.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"

namespace pelmora::vault {

inline constexpr Sentinel ErrUnavailable{"encrypted storage is not available on this server"};
inline constexpr Sentinel ErrWrongPassphrase{"wrong passphrase"};
// Not returned by the component itself: enabling refuses a storage that holds anything.
inline constexpr Sentinel ErrNotEmpty{"the storage must be empty to be encrypted"};
inline constexpr Sentinel ErrAlreadyUnlocked{"the vault is already unlocked"};

inline constexpr std::string_view DefaultRunDir = "/run/pelmora-vault";

struct Settings {
  // Parent of every account's home; paths are built from it and the
  // username, never from the Linux user's home field.
  std::string homeRoot = "/home";
  std::string mountInfo = "/proc/self/mountinfo";
  // Pass files, account locks and the private read-only mounts of Disable.
  std::string runDir = std::string(DefaultRunDir);
  std::string unitFile = "/etc/systemd/system/pelmora-vault@.service";
  // Present while systemd is the init system.
  std::string systemdDir = "/run/systemd/system";
  // How long Unlock waits for the mount, and how often it looks.
  std::chrono::milliseconds mountWait{30000};
  std::chrono::milliseconds pollInterval{200};
  // Time and waiting, replaceable so tests never sleep; empty means the
  // steady clock and a real sleep.
  std::function<std::chrono::steady_clock::time_point()> now{};
  std::function<void(std::chrono::milliseconds)> sleep{};
};

// One line of the mount table, as far as the vault needs it.
struct MountEntry {
  std::string mountPoint;
  std::string fsType;
};

// The mount point (fifth field before " - ", unescaped) and the file-system
// type (first field after it); nothing for a line without the separator or
// with too few fields.
std::optional<MountEntry> parseMountInfo(std::string_view line);
// "\NNN" (three octal digits, value at most 255) becomes that byte; any
// other backslash stays as it is.
std::string unescapeMount(std::string_view s);

// What `systemctl show -p ActiveState -p Result -p ExecMainStatus` says of a
// unit: its active state, and the exit status text when the last run did not
// succeed ("?" when systemd gave none; empty after a success).
struct UnitState {
  std::string active;
  std::string exitStatus;
};
UnitState parseUnitShow(std::string_view output);

class Vault {
 public:
  explicit Vault(runner::Runner& run = runner::system(), Settings settings = {});

  const Settings& settings() const { return s_; }

  // Paths of one account.
  std::string homeDir(std::string_view username) const;
  std::string cipherDir(std::string_view username) const;
  std::string storageDir(std::string_view username) const;
  std::string plainDir(std::string_view username) const;  // <storage>.plain, only while Disable runs
  std::string passFile(std::string_view username) const;
  static std::string unitName(std::string_view username);

  // The template unit is installed and systemd runs.
  bool Available() const;
  // The cipher folder's gocryptfs.conf exists.
  bool Exists(std::string_view username) const;
  // The mount table shows a gocryptfs mount on the storage folder.
  bool Mounted(std::string_view username) const;

  // Creates the vault (neither mounts nor seals) and returns the recovery
  // key: the 64 lowercase hexadecimal characters of the master key, handed
  // out once and kept nowhere.
  Result<std::string> Init(const std::string& username, uint32_t uid, uint32_t gid,
                           const std::string& passphrase) const;
  // Sets and clears the immutable attribute of the storage folder.
  Status Seal(const std::string& username) const;
  Status Unseal(const std::string& username) const;
  // Starts the vault unit and waits until the vault is mounted.
  Status Unlock(const std::string& username, const std::string& passphrase) const;
  // Ends the account's transfers and SSH sessions and stops the vault unit.
  // Locking a locked vault succeeds.
  Status Lock(const std::string& username, uint32_t uid) const;
  // Re-wraps the master key under the new passphrase; the recovery key stays.
  Status ChangePassphrase(const std::string& username, uint32_t uid, uint32_t gid, const std::string& oldPassphrase,
                          const std::string& newPassphrase) const;
  // Decrypts the storage for good and deletes the vault. The data is copied
  // from a read-only mount of its own while the vault is locked, so nothing
  // can change underneath the copy.
  Status Disable(const std::string& username, uint32_t uid, uint32_t gid, const std::string& passphrase) const;
  // Takes back a vault that never held data (an enabling that failed half
  // way): stops the unit, removes the cipher folder and clears the seal.
  // Refuses while the vault is still mounted.
  Status Discard(const std::string& username) const;

 private:
  // A program's combined output and, when it failed, why: "exit status N"
  // or the reason it could not start.
  struct Ran {
    std::string output;
    int status = 0;
    std::string failure;
    bool ok() const { return failure.empty(); }
  };
  Ran run(std::string stdinText, const std::string& name, std::vector<std::string> args) const;
  Result<std::string> writePassFile(const std::string& username, const std::string& passphrase) const;
  UnitState unitState(const std::string& username) const;
  bool mountedAt(const std::string& path) const;
  Status removeCipher(const std::string& username) const;
  Status copyOut(const std::string& username, const std::string& passphrase) const;
  std::chrono::steady_clock::time_point now() const;
  void sleep(std::chrono::milliseconds d) const;

  runner::Runner* run_;
  Settings s_;
};

// The questions the protocol servers, the login shell and share links ask,
// on the production paths (a default Vault).
bool Available();
bool Exists(std::string_view username);
bool Mounted(std::string_view username);

// An account's exclusive lock on its vault: an flock on <runDir>/<user>.lock,
// held for as long as the guard lives (it ends with the process at the
// latest). Commands that change a vault take it once, for their whole run.
class AccountLock {
 public:
  AccountLock() = default;
  AccountLock(AccountLock&& o) noexcept;
  AccountLock& operator=(AccountLock&& o) noexcept;
  AccountLock(const AccountLock&) = delete;
  AccountLock& operator=(const AccountLock&) = delete;
  ~AccountLock();
  bool held() const { return fd_ >= 0; }

 private:
  friend Result<AccountLock> LockAccount(std::string_view, const std::string&);
  explicit AccountLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Waits until no other process holds the account's lock, then takes it.
Result<AccountLock> LockAccount(std::string_view username, const std::string& runDir = std::string(DefaultRunDir));

}  // namespace pelmora::vault
