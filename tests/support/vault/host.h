// What the vault's host tests share: a systemd of their own and a real
// Linux account to encrypt.
//
// systemd does not run on the test machines, so the vault unit cannot start.
// enterFakeSystemd() gives the test process a private mount namespace in
// which it seems to: /run/systemd is a tmpfs of its own holding system/, the
// stand-in systemctl (tests/support/vault/systemctl, which runs the
// installer's unit command) comes first on PATH, /run/pelmora-vault is a
// private tmpfs, and the template unit exists. The code under test is not
// changed in any way; the host outside the namespace sees none of it.
#pragma once

#include <cstdint>
#include <string>

namespace pelmora::support::vault {

// Why the vault's host tests cannot run on this machine ("" when they can):
// they need root and the real gocryptfs, fusermount, chattr and setpriv.
std::string hostUnavailable();

// Enters the namespace described above, once per process; "" on success,
// else the reason.
std::string enterFakeSystemd();

// The folder of the stand-in's memory of the units.
inline constexpr const char* kFakeUnitState = "/run/systemd/pelmora-fake";

// A Linux user made for the test, with /home/<name> (root, 0755) and
// /home/<name>/storage (0700, the user's), as an account has them. At its
// end the vault is unmounted, the seal cleared and the user and its home
// removed.
class TestAccount {
 public:
  TestAccount();
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;
  ~TestAccount();

  // Empty when the account is ready.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  uint32_t uid() const { return uid_; }
  uint32_t gid() const { return gid_; }
  std::string home() const { return "/home/" + name_; }
  std::string storage() const { return home() + "/storage"; }

  // Writes a file below the storage as the account itself would (its uid
  // and gid, no supplementary groups); "" or what went wrong.
  std::string writeAs(const std::string& relPath, const std::string& content) const;

 private:
  std::string name_;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  std::string error_;
  bool made_ = false;
};

// Is there a gocryptfs mount on the folder in this process's mount table?
bool gocryptfsMountedOn(const std::string& path);

}  // namespace pelmora::support::vault
