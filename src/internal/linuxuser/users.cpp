#include "internal/linuxuser/users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/text/ascii.h"
#include "core/text/go.h"
#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/remove_tree.h"
#include "internal/linuxuser/names.h"
#include "internal/linuxuser/passwd.h"

namespace pelmora::linuxuser {

namespace {

using fsaccess::sysError;

Status checkLogin(std::string_view login) {
  if (!validUsername(login)) return fail("invalid login " + text::quote(login));
  return ok();
}

// A secret goes to a program as one line; a line break (or a NUL, which
// ends the text for C programs) would let a second line reach it.
Status checkSecret(std::string_view secret) {
  if (secret.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail("the password must not contain a line break or a NUL character");
  return ok();
}

Status checkProtocol(std::string_view protocol) {
  if (!hasLinuxUser(protocol)) return fail("protocol " + text::quote(protocol) + " has no Linux user");
  return ok();
}

// Makes <home> (0755, root) and <home>/storage (0700, uid:gid); the modes are
// set again explicitly so the umask has no say. homeMade tells the undo
// whether the home is ours to remove.
Status makeFolders(const std::string& home, uid_t uid, gid_t gid, bool& homeMade) {
  const std::string storage = home + "/storage";
  if (::mkdir(home.c_str(), 0755) != 0) return fail(sysError("mkdir", home, errno));
  homeMade = true;
  int hfd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (hfd < 0) return fail(sysError("open", home, errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } hc{hfd};
  if (::mkdirat(hfd, "storage", 0700) != 0) return fail(sysError("mkdir", storage, errno));
  if (::fchmod(hfd, 0755) != 0) return fail(sysError("chmod", home, errno));
  int sfd = ::openat(hfd, "storage", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sfd < 0) return fail(sysError("open", storage, errno));
  Closer sc{sfd};
  if (::fchmod(sfd, 0700) != 0) return fail(sysError("chmod", storage, errno));
  if (::fchown(sfd, uid, gid) != 0) return fail(sysError("chown", storage, errno));
  return ok();
}

std::string quoteMeta(std::string_view s) {
  static constexpr std::string_view special = "\\.+*?()|[]{}^$";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<db::NamedLock> LockLogin(db::Handle& h, std::string_view login) {
  // Login names are lower case already; folding keeps one lock per name
  // whatever the server's rule for lock names.
  return db::TakeLock(h, "pelmora_login:" + text::lowerASCII(login), LoginLockWait);
}

std::string sessionPattern(std::string_view login) { return "^sshd: " + quoteMeta(login) + "[ @]"; }

std::string Users::homeOf(std::string_view username) const {
  std::string h = homeRoot_;
  if (h.empty() || h.back() != '/') h.push_back('/');
  h += username;
  return h;
}

namespace {

// useradd's exit status for a name that is taken.
constexpr int kUseraddNameInUse = 9;
// userdel's exit status for a user that does not exist.
constexpr int kUserdelNoSuchUser = 6;

}  // namespace

Status Users::run(std::string_view stdinText, const std::string& name, const std::vector<std::string>& args) const {
  runner::Cmd cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(name);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.stdinData = std::string(stdinText);
  auto out = run_->run(cmd);
  if (!out) return fail(name + ": " + out.error().message() + ": ");
  if (runner::succeeded(*out)) return ok();
  std::string cause;
  if (out->timedOut)
    cause = "signal: killed";
  else if (out->status < 0)
    cause = "killed by a signal";
  else
    cause = "exit status " + std::to_string(out->status);
  Error e(name + ": " + cause + ": " + text::trimSpace(out->err));
  // The name taken meanwhile (by another creation, or by hand): a refusal,
  // and nothing of that user is ours to undo.
  if (name == "useradd" && !out->timedOut && out->status == kUseraddNameInUse) e.mark(ErrUserExists);
  if (name == "userdel" && !out->timedOut && out->status == kUserdelNoSuchUser) e.mark(ErrNoSuchUser);
  return fail(std::move(e));
}

Status Users::chpasswd(std::string_view login, std::string_view password) const {
  if (auto s = checkLogin(login); !s) return s;
  if (auto s = checkSecret(password); !s) return s;
  std::string line;
  line.reserve(login.size() + password.size() + 2);
  line.append(login).append(":").append(password).append("\n");
  return run(line, "chpasswd", {});
}

Status Users::Create(const std::string& username, uint32_t uid, const std::string& sshPassword) const {
  if (auto s = checkLogin(username); !s) return s;
  if (uid == 0) return fail("refusing uid 0 for an account");
  // Refused before anything is made rather than undone afterwards.
  if (auto s = checkSecret(sshPassword); !s) return s;

  const std::string home = homeOf(username);
  struct stat st {};
  if (::lstat(home.c_str(), &st) == 0) return fail(Error(ErrHomeExists));

  if (auto s = run(
          "", "useradd",
          {"--no-create-home", "--home-dir", home, "--shell", std::string(LoginShell), "--uid", std::to_string(uid),
           "--user-group", "--groups", std::string(UsersGroup), "--comment", std::string(AccountComment), username});
      !s)
    return s;

  // A home that appeared meanwhile is someone else's: only the one made
  // here is removed with the user.
  bool homeMade = false;
  auto undo = [&](Error e) -> Status {
    (void)Delete(username, homeMade);
    return fail(std::move(e));
  };
  if (auto s = chpasswd(username, sshPassword); !s) return undo(s.error());
  auto gid = PrimaryGroup(username);
  if (!gid) return undo(gid.error());
  if (auto s = makeFolders(home, uid, *gid, homeMade); !s) return undo(s.error());
  return ok();
}

Status Users::Delete(const std::string& username, bool purge) const {
  if (auto s = checkLogin(username); !s) return s;
  EndSessions(username);
  // The files go while the user still exists: a removal that fails (a
  // session still writing) leaves the user, so the deletion can be run
  // again; the other order left a home no retry could reach.
  if (purge) {
    const std::string home = homeOf(username);
    struct stat st {};
    if (::lstat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      int rfd = ::open(homeRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (rfd < 0) return fail(sysError("open", homeRoot_, errno));
      Status s = fsaccess::removeAllAt(rfd, username, home);
      ::close(rfd);
      if (!s) return s;
    }
  }
  return run("", "userdel", {"--force", username});
}

void Users::EndSessions(const std::string& login) const {
  // pkill fails when nothing matched: that is the usual case.
  (void)run("", "pkill", {"-f", sessionPattern(login)});
}

Status Users::CreateAccess(const std::string& login, uint32_t uid, uint32_t gid, const std::string& dir,
                           const std::string& protocol, bool readOnly, const std::string& password) const {
  if (auto s = checkLogin(login); !s) return s;
  if (auto s = checkProtocol(protocol); !s) return s;
  if (uid == 0 || gid == 0) return fail("refusing uid or gid 0 for an access");
  if (auto s = checkSecret(password); !s) return s;
  const std::string shell(protocol == "smb" ? NoLoginShell : LoginShell);
  if (auto s = run("", "useradd",
                   {"--non-unique", "--uid", std::to_string(uid), "--gid", std::to_string(gid), "--no-create-home",
                    "--home-dir", dir, "--shell", shell, "--groups", std::string(UsersGroup), "--comment",
                    accessComment(protocol, readOnly), login});
      !s)
    return s;
  if (auto s = SetAccessPassword(login, protocol, password); !s) {
    (void)DeleteAccess(login, protocol);
    return s;
  }
  return ok();
}

Status Users::SetAccessPassword(const std::string& login, const std::string& protocol,
                                const std::string& password) const {
  if (auto s = checkLogin(login); !s) return s;
  if (protocol != "smb") return chpasswd(login, password);
  if (auto s = checkSecret(password); !s) return s;
  // smbpasswd -s reads the new password twice, one per line.
  std::string input = password + "\n" + password + "\n";
  return run(input, "smbpasswd", {"-a", "-s", login});
}

Status Users::SetAccessMode(const std::string& login, const std::string& protocol, bool readOnly) const {
  if (auto s = checkLogin(login); !s) return s;
  if (auto s = checkProtocol(protocol); !s) return s;
  EndSessions(login);
  return run("", "usermod", {"--comment", accessComment(protocol, readOnly), login});
}

Status Users::LockAccess(const std::string& login, const std::string& protocol, bool locked) const {
  if (auto s = checkLogin(login); !s) return s;
  if (protocol == "smb") return run("", "smbpasswd", {locked ? "-d" : "-e", login});
  if (!locked) return run("", "usermod", {"--unlock", login});
  EndSessions(login);
  return run("", "usermod", {"--lock", login});
}

Status Users::DeleteAccess(const std::string& login, const std::string& protocol) const {
  if (auto s = checkLogin(login); !s) return s;
  if (protocol == "smb")
    (void)run("", "smbpasswd", {"-x", login});  // an entry Samba never had is no failure here
  else
    EndSessions(login);
  return run("", "userdel", {"--force", login});
}

}  // namespace pelmora::linuxuser
