// Helpers for tests that make real storage users in the real /home: unique
// names, what the user databases say of a login, and a clean-up that takes
// back every user, Samba entry and home a test made, also when it fails
// half-way.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::support {

// prefix followed by 8 random lowercase hexadecimal digits; the prefix must
// begin with a lowercase letter so the result is a valid account name.
std::string uniqueName(std::string_view prefix);

bool linuxUserExists(const std::string& name);
// The user database's comment (GECOS) and home of a user; empty when none.
std::string userComment(const std::string& name);
std::string userHome(const std::string& name);
// The password field of the shadow database; empty when there is no entry.
std::string shadowHash(const std::string& name);
// Whether the password gives the stored hash (crypt(3) with the hash as
// setting, whatever the scheme: yescrypt from chpasswd, bcrypt, ...).
bool passwordMatches(const std::string& hash, const std::string& password);
// Samba's password database: whether it has the login, and its account
// flags ("[U          ]", "[DU         ]"); empty when no entry.
bool sambaHasUser(const std::string& login);
std::string sambaFlags(const std::string& login);

// Removes, when destroyed, the Samba entries and Linux users named (the
// logins first, in reverse order of registration) and then the homes
// <homeRoot>/<account> of the accounts named. Nothing is removed that the
// test did not name.
class HostCleanup {
 public:
  explicit HostCleanup(std::string homeRoot = "/home") : homeRoot_(std::move(homeRoot)) {}
  HostCleanup(const HostCleanup&) = delete;
  HostCleanup& operator=(const HostCleanup&) = delete;
  ~HostCleanup();

  // A Linux user (and Samba entry) that may exist.
  void login(std::string name) { logins_.push_back(std::move(name)); }
  // An account: its Linux user and its home.
  void account(std::string name) {
    logins_.push_back(name);
    homes_.push_back(std::move(name));
  }

 private:
  std::string homeRoot_;
  std::vector<std::string> logins_;
  std::vector<std::string> homes_;
};

}  // namespace pelmora::support
