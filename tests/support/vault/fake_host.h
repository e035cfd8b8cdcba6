// A scratch host for the vault component: account folders below a folder
// of the test's own, a mount-table file, and a FakeRunner that acts like
// gocryptfs, gocryptfs-xray, the vault unit (systemctl), chattr, pkill,
// fusermount and cp would, keeping each vault's passphrase in memory.
//
//   support::vault::FakeHost host;
//   host.addAccount("alice");
//   host.makeVault("alice", "pw");      // locked, with that passphrase
//   vault::Vault v = host.vault();
//   v.Unlock("alice", "pw");           // mounts in the fake mount table
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "support/fakes/fake_runner.h"
#include "internal/vault/vault.h"

namespace pelmora::support::vault {

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  pelmora::vault::Vault vault() { return pelmora::vault::Vault(fake, settings); }

  // <home>/<name> and its empty storage folder.
  void addAccount(const std::string& name);
  // A locked vault with this passphrase (no program runs).
  void makeVault(const std::string& name, const std::string& passphrase);
  // The decrypted content a read-only mount of the vault shows: a file.
  void putPlainFile(const std::string& name, const std::string& relPath, const std::string& content);

  void mount(const std::string& path);
  void unmount(const std::string& path);
  bool mounted(const std::string& path) const;
  bool immutable(const std::string& name);
  // The next start of the unit fails with this exit status.
  void failNextStart(const std::string& name, int status);
  // Takes systemd away (Available becomes false).
  void withoutSystemd();

  std::string root;
  pelmora::vault::Settings settings;
  runner::FakeRunner fake;
  // The master key every vault made here gets.
  static constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

 private:
  struct Unit {
    std::string active = "inactive";
    std::string status;  // exit status of the last failed run
    int failNext = 0;
  };
  void script();
  std::string userOfUnit(const std::string& unit) const;
  std::string userOfCipher(const std::string& cipherDir) const;

  std::mutex mu_;
  std::map<std::string, std::string> passphrases_;  // user -> passphrase
  std::map<std::string, Unit> units_;               // user -> unit
  std::map<std::string, bool> immutable_;           // user -> seal
};

}  // namespace pelmora::support::vault
