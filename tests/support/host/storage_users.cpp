/*
 * Asks the system's user, shadow and Samba databases about a login, and undoes what a test
 * registered. The lookups turn a missing entry into an empty string or false. HostCleanup uses the
 * same lookups to remove only logins that still exist, then turns to the homes.
 */
#include "support/host/storage_users.h"

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

#include "support/process.h"

namespace pelmora::support {

std::string uniqueName(std::string_view prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string s(prefix);
  for (int i = 0; i < 8; i++) s.push_back(digits[rng() % 16]);
  return s;
}

bool linuxUserExists(const std::string& name) { return ::getpwnam(name.c_str()) != nullptr; }

std::string userComment(const std::string& name) {
  struct passwd* p = ::getpwnam(name.c_str());
  return p && p->pw_gecos ? p->pw_gecos : "";
}

std::string userHome(const std::string& name) {
  struct passwd* p = ::getpwnam(name.c_str());
  return p && p->pw_dir ? p->pw_dir : "";
}

std::string shadowHash(const std::string& name) {
  struct spwd* s = ::getspnam(name.c_str());
  return s && s->sp_pwdp ? s->sp_pwdp : "";
}

bool passwordMatches(const std::string& hash, const std::string& password) {
  // A hash crypt can't use, such as a locked "!", yields null or a failure string that differs
  // from it, so it matches no password.
  if (hash.empty()) return false;
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* out = ::crypt_r(password.c_str(), hash.c_str(), &data);
  return out && hash == out;
}

namespace {

// pdbedit -L -w lines: "login:uid:LMHASH:NTHASH:[flags]:LCT-...:".
std::string sambaLine(const std::string& login) {
  ProcessResult r = runProcess("pdbedit", {"-L", "-w", "-u", login});
  if (r.status != 0) return "";
  std::istringstream in(r.out);
  std::string line;
  // The colon is part of the comparison, so "ab" does not match the line of "abc".
  while (std::getline(in, line))
    if (line.compare(0, login.size() + 1, login + ":") == 0) return line;
  return "";
}

}  // namespace

bool sambaHasUser(const std::string& login) { return !sambaLine(login).empty(); }

std::string sambaFlags(const std::string& login) {
  std::string line = sambaLine(login);
  size_t open = line.find('[');
  size_t close = line.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return "";
  return line.substr(open, close - open + 1);
}

HostCleanup::~HostCleanup() {
  // userdel runs without -r, so the homes stay for the guarded loop below.
  for (auto it = logins_.rbegin(); it != logins_.rend(); ++it) {
    if (sambaHasUser(*it)) runProcess("smbpasswd", {"-x", *it});
    if (linuxUserExists(*it)) runProcess("userdel", {"--force", *it});
  }
  for (const std::string& name : homes_) {
    // An empty name would point at homeRoot_ itself, and an absolute one would replace it in the
    // path join.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    std::filesystem::path home = std::filesystem::path(homeRoot_) / name;
    std::error_code ec;
    // Never through a file system mounted in it (a vault left by a failing
    // test): such a home is left for the operator.
    ProcessResult mounted = runProcess("findmnt", {"-rn", "-o", "TARGET", "--target", (home / "storage").string()});
    // findmnt names the mount that holds the path: "/home" for a plain folder, which goes on to
    // removal, but "/home/x/storage" when something is mounted there, which is skipped.
    if (mounted.status == 0 && mounted.out.find((home / "storage").string()) == 0) continue;
    // An immutable folder could not be deleted.
    runProcess("chattr", {"-i", (home / "storage").string()});
    std::filesystem::remove_all(home, ec);
  }
}

}  // namespace pelmora::support
