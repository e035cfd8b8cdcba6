/*
 * Keeps an account's storage in a gocryptfs folder: creates it, opens and closes it as a mount
 * over the storage folder, changes its passphrase and turns it back into a plain folder. The work
 * is done by outside programs started through one runner, and the state is read back from the disk
 * and the mount table instead of being remembered. To open a vault, the passphrase goes into a
 * short-lived file, a systemd unit is started and the mount table is polled. The methods take no
 * lock themselves; LockAccount offers callers one per account.
 */
#include "internal/vault/vault.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "core/fd.h"
#include "core/text/go.h"
#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/remove_tree.h"
#include "internal/linuxuser/names.h"
#include "internal/linuxuser/users.h"

namespace pelmora::vault {

namespace {

using fsaccess::sysError;

// Bounds the memory used while reading the mount table: a longer line ends the search with "not
// mounted".
constexpr size_t kMaxMountLine = 1 << 20;
// With these flags an open fails on anything but a real folder, including a symbolic link in the
// last path component.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// gocryptfs's exit status for a wrong password.
constexpr int kWrongPasswordStatus = 12;
// The programs through which an account's data is read or written while the
// vault is open; every access user shares the account's uid.
constexpr std::string_view kTransferPrograms = "sftp-server|rsync|smbd|scp";


// Removes a file when the scope ends, whatever the way out.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  // Not copyable, since the first copy to go out of scope would delete a file the other still
  // needs.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

// The name becomes part of paths, unit names and program arguments, so the public methods check it
// before building any of them.
Status checkUsername(std::string_view username) {
  if (!linuxuser::validUsername(username)) return fail("invalid account name " + text::quote(username));
  return ok();
}

bool hasLineBreakOrNul(std::string_view s) {
  // The length is given because a view built from the bare literal would end at the NUL and never
  // search for it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A passphrase the system is about to set: it goes into a one-line pass file
// and onto a line of gocryptfs's input, so it must be one non-empty line.
Status checkNewPassphrase(std::string_view p) {
  if (p.empty() || hasLineBreakOrNul(p))
    return fail("the passphrase must be one line without NUL characters");
  return ok();
}

// A passphrase given to open the vault: one that could never have been set
// is simply wrong.
bool impossiblePassphrase(std::string_view p) { return p.empty() || hasLineBreakOrNul(p); }

// Follows symbolic links, and takes any stat failure, a refused permission included, as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The first line made of 64 lowercase hexadecimal characters (white space
// around them allowed): how gocryptfs-xray prints the master key.
std::optional<std::string> findMasterKey(std::string_view out) {
  size_t start = 0;
  // With start equal to the size, one last empty line is looked at and the loop ends. For "ab\n"
  // the lines start at 0 and 3, and the next start, 4, is past the size of 3.
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string line = text::trimSpace(out.substr(start, end - start));
    if (isLowerHex64(line)) return line;
    start = end + 1;
  }
  return std::nullopt;
}

// An existing path counts as success and keeps the mode and owner it has; `mode` applies only to a
// new folder.
Status mkdirMissing(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return ok();
  return fail(sysError("mkdir", path, errno));
}

// Gives the open folder and everything beneath it to uid:gid. Entries are
// reached by descriptor and never through a symbolic link; the first
// failure ends the walk.
Status chownAt(int dirfd, const std::string& shown, uid_t uid, gid_t gid) {
  if (::fchown(dirfd, uid, gid) != 0) return fail(sysError("chown", shown, errno));
  // A second descriptor for the same folder, because fdopendir takes over the one it is given and
  // closedir closes it, while dirfd stays the caller's.
  int lfd = ::openat(dirfd, ".", kDirFlags);
  if (lfd < 0) return fail(sysError("open", shown, errno));
  DIR* d = ::fdopendir(lfd);
  if (!d) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(lfd);
    return fail(sysError("open", shown, e));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) return fail(sysError("readdirent", shown, errno));
      return ok();
    }
    const char* n = de->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    const std::string path = shown + "/" + n;
    struct stat st {};
    if (::fstatat(dirfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sysError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      // If the entry was swapped for a symbolic link since fstatat, this open fails instead of
      // following it.
      Fd sub(::openat(dirfd, n, kDirFlags));
      if (!sub) return fail(sysError("open", path, errno));
      // Each level of the recursion keeps two descriptors open, so the depth it can reach depends
      // on the process's limit for open files.
      if (auto s = chownAt(sub.get(), path, uid, gid); !s) return s;
    } else if (::fchownat(dirfd, n, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(sysError("lchown", path, errno));
    }
  }
}

Status chownTree(const std::string& dir, uid_t uid, gid_t gid) {
  Fd fd(::open(dir.c_str(), kDirFlags));
  if (!fd) return fail(sysError("open", dir, errno));
  return chownAt(fd.get(), dir, uid, gid);
}

// Removes <parent>/<name> with everything beneath it, by descriptors.
Status removeTree(const std::string& parent, const std::string& name) {
  Fd fd(::open(parent.c_str(), kDirFlags));
  if (!fd) return fail(sysError("open", parent, errno));
  return fsaccess::removeAllAt(fd.get(), name, parent + "/" + name);
}

// Gives, for example, "systemctl start: exit status 1: " followed by the trimmed output of the
// program.
Error stepFailure(std::string_view step, const std::string& failure, const std::string& output) {
  return Error(std::string(step) + ": " + failure + ": " + text::trimSpace(output));
}

}  // namespace

// ---- The mount table ----

std::string unescapeMount(std::string_view s) {
  // Turns the octal escapes of the mount table back into bytes. For "\040" the sum is 0*64 + 4*8 +
  // 0 = 32, a space, so "my\040disk" becomes "my disk".
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      const bool octal = a >= '0' && a <= '7' && b >= '0' && b <= '7' && c >= '0' && c <= '7';
      if (octal) {
        const int v = (a - '0') * 64 + (b - '0') * 8 + (c - '0');
        // Three octal digits reach 511 ("\777"), which does not fit a byte; such a sequence is
        // copied as it stands.
        if (v <= 255) {
          out.push_back(static_cast<char>(v));
          // Skips the three digits; the loop's own step passes the backslash.
          i += 3;
          continue;
        }
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Reads one line of the kernel's mountinfo. From "36 35 98:0 / /mnt/a rw shared:1 - ext4 /dev/sda
// rw" it takes the mount point "/mnt/a" and the type "ext4".
std::optional<MountEntry> parseMountInfo(std::string_view line) {
  // The number of optional fields before the separator varies, so the type can only be found by
  // counting from the separator. A space inside a path is written as \040 and cannot be mistaken
  // for one.
  const size_t sep = line.find(" - ");
  if (sep == std::string_view::npos) return std::nullopt;
  auto fields = [](std::string_view part) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && (part[i] == ' ' || part[i] == '\t' || part[i] == '\n' || part[i] == '\r' ||
                                 part[i] == '\v' || part[i] == '\f'))
        ++i;
      const size_t start = i;
      while (i < part.size() && !(part[i] == ' ' || part[i] == '\t' || part[i] == '\n' || part[i] == '\r' ||
                                  part[i] == '\v' || part[i] == '\f'))
        ++i;
      if (i > start) out.push_back(part.substr(start, i - start));
    }
    return out;
  };
  const auto before = fields(line.substr(0, sep));
  const auto after = fields(line.substr(sep + 3));
  if (before.size() < 5 || after.empty()) return std::nullopt;
  // Unescaped only after the split; done earlier, a path with a space would fall into two fields.
  return MountEntry{.mountPoint = unescapeMount(before[4]), .fsType = std::string(after[0])};
}

// Reads the Key=value lines of `systemctl show` in whatever order they come; the decision is made
// after the last line. Lines without an equals sign and other keys are passed over.
UnitState parseUnitShow(std::string_view output) {
  std::string active, result, mainStatus;
  bool haveResult = false;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    if (key == "ActiveState") {
      active = value;
    } else if (key == "Result") {
      result = value;
      haveResult = true;
    } else if (key == "ExecMainStatus") {
      mainStatus = value;
    }
  }
  UnitState st{.active = active, .exitStatus = ""};
  // An exit status is kept only for a run that did not end well. Result=exit-code with
  // ExecMainStatus=12 gives "12", while Result=success gives an empty string. The "?" keeps a
  // failure without a status from looking like no failure, as Unlock tests for an empty string.
  if (haveResult && !result.empty() && result != "success") st.exitStatus = mainStatus.empty() ? "?" : mainStatus;
  return st;
}

// ---- Vault ----

Vault::Vault(runner::Runner& run, Settings settings) : run_(&run), s_(std::move(settings)) {}

// Adds the slash only where it is missing: the roots "/home" and "/home/" both give "/home/alice".
std::string Vault::homeDir(std::string_view username) const {
  std::string h = s_.homeRoot;
  if (h.empty() || h.back() != '/') h.push_back('/');
  h += username;
  return h;
}
// removeCipher names this folder by the literal ".vault", so the two must stay the same.
std::string Vault::cipherDir(std::string_view username) const { return homeDir(username) + "/.vault"; }
std::string Vault::storageDir(std::string_view username) const { return homeDir(username) + "/storage"; }
// Lies beside the storage folder, so Disable can put the copy in place with a single rename. The
// removeTree calls name it "storage.plain", which must match what is built here.
std::string Vault::plainDir(std::string_view username) const { return storageDir(username) + ".plain"; }
std::string Vault::passFile(std::string_view username) const {
  return s_.runDir + "/" + std::string(username) + ".pass";
}
std::string Vault::unitName(std::string_view username) {
  return "pelmora-vault@" + std::string(username) + ".service";
}

// Clock and sleep can both be replaced through the settings. They belong together: Unlock's wait
// reaches its deadline only if this clock moves on.
std::chrono::steady_clock::time_point Vault::now() const {
  return s_.now ? s_.now() : std::chrono::steady_clock::now();
}
void Vault::sleep(std::chrono::milliseconds d) const {
  if (s_.sleep)
    s_.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

// Folds the ways a program can fail into one record: it could not be run (status -1 and the
// runner's message), it was killed, or it exited with a status above 0. `failure` stays empty only
// for a status of 0 without a timeout.
Vault::Ran Vault::run(std::string stdinText, const std::string& name, std::vector<std::string> args) const {
  runner::Cmd cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(name);
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  // Passphrases travel by this input or by a pass file, not as arguments, which other users can
  // often read in the process list.
  cmd.stdinData = std::move(stdinText);
  Ran r;
  auto out = run_->run(cmd);
  if (!out) {
    r.status = -1;
    r.failure = out.error().message();
    return r;
  }
  r.output = out->combined();
  r.status = out->status;
  // Looked at before the status, so a command that ran out of time counts as failed whatever
  // status it left.
  if (out->timedOut)
    r.failure = "signal: killed";
  else if (out->status < 0)
    r.failure = "signal: killed";
  else if (out->status > 0)
    r.failure = "exit status " + std::to_string(out->status);
  return r;
}

bool Vault::Available() const { return exists(s_.unitFile) && exists(s_.systemdDir); }

// Judged by gocryptfs.conf and not by the folder, so an empty .vault does not count as a vault and
// Init may still use it.
bool Vault::Exists(std::string_view username) const {
  if (!linuxuser::validUsername(username)) return false;
  return exists(cipherDir(username) + "/gocryptfs.conf");
}

// Looks for a gocryptfs mount at exactly this path, spelled as the kernel shows it; a path through
// a symbolic link would not match. A table that cannot be opened gives false.
bool Vault::mountedAt(const std::string& path) const {
  Fd fd(::open(s_.mountInfo.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // The table is read afresh on every call: a lock or unlock made by another
  // process must be seen at once.
  std::string pending;
  size_t pos = 0;  // start of the first line not looked at yet
  char buf[65536];
  bool eof = false;
  for (;;) {
    // At the end of the table a last line without a line feed still has to be examined, so the
    // search stops only when nothing is left.
    if (eof && pos >= pending.size()) return false;
    size_t lf = pending.find('\n', pos);
    if (lf == std::string::npos) {
      if (pending.size() - pos > kMaxMountLine) return false;
      if (!eof) {
        // Drops the lines already examined, so the buffer keeps only the unfinished line before
        // more is appended.
        pending.erase(0, pos);
        pos = 0;
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
          eof = true;
        else
          pending.append(buf, static_cast<size_t>(n));
        continue;
      }
      lf = pending.size();  // the last line, without its line feed
    }
    if (lf - pos > kMaxMountLine) return false;
    const std::string_view line(pending.data() + pos, lf - pos);
    if (auto e = parseMountInfo(line); e && e->mountPoint == path && e->fsType.starts_with("fuse.gocryptfs"))
      return true;
    pos = lf + 1;
  }
}

bool Vault::Mounted(std::string_view username) const {
  if (!linuxuser::validUsername(username)) return false;
  return mountedAt(storageDir(username));
}

// Returns the path of the new file. On success the caller has to delete it, which the callers do
// with RemoveOnExit.
Result<std::string> Vault::writePassFile(const std::string& username, const std::string& passphrase) const {
  if (auto s = mkdirMissing(s_.runDir, 0700); !s) return fail(s.error());
  const std::string path = passFile(username);
  ::unlink(path.c_str());
  // O_EXCL together with the removal before it means the passphrase goes only into a file created
  // here, not into one someone else already holds open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open", path, errno));
  Fd closer(fd);
  Error failure;
  bool failed = false;
  // The mode given to open is cut down by the umask, so it is set again exactly.
  if (::fchmod(fd, 0600) != 0) {
    failure = sysError("chmod", path, errno);
    failed = true;
  }
  const std::string content = passphrase + "\n";
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from what was accepted.
  while (!failed && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO stands in for it.
      failure = sysError("write", path, n < 0 ? errno : EIO);
      failed = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (failed) {
    ::unlink(path.c_str());
    return fail(std::move(failure));
  }
  return path;
}

// If systemctl could not be run, both fields come back empty, which Unlock reads as "not decided
// yet" and keeps polling.
UnitState Vault::unitState(const std::string& username) const {
  // A failing run still says what it could.
  Ran r = run("", "systemctl",
              {"show", "-p", "ActiveState", "-p", "Result", "-p", "ExecMainStatus", unitName(username)});
  return parseUnitShow(r.output);
}

Status Vault::removeCipher(const std::string& username) const { return removeTree(homeDir(username), ".vault"); }

// Creates the vault and returns its master key as 64 hexadecimal characters. It neither mounts the
// vault nor seals the storage folder.
Result<std::string> Vault::Init(const std::string& username, uint32_t uid, uint32_t gid,
                                const std::string& passphrase) const {
  if (auto s = checkUsername(username); !s) return fail(s.error());
  if (!Available()) return fail(Error(ErrUnavailable));
  if (uid == 0 || gid == 0) return fail("refusing uid or gid 0 for a vault");
  if (auto s = checkNewPassphrase(passphrase); !s) return fail(s.error());
  // Has to come before anything that can call undo, which deletes the whole .vault folder and
  // would take an existing vault with it.
  if (Exists(username)) return fail("a vault already exists for " + text::quote(username));

  const std::string cipher = cipherDir(username);
  if (auto s = mkdirMissing(homeDir(username), 0755); !s) return fail(s.error());
  if (::mkdir(cipher.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir", cipher, errno));

  // The result of the removal is ignored, so the caller gets the error that caused it.
  auto undo = [&](Error e) -> Result<std::string> {
    (void)removeCipher(username);
    return fail(std::move(e));
  };

  auto pass = writePassFile(username, passphrase);
  if (!pass) return undo(pass.error());
  RemoveOnExit passGone(*pass);

  Ran init = run("", "gocryptfs", {"-init", "-q", "-passfile", *pass, cipher});
  if (!init.ok()) return undo(stepFailure("gocryptfs -init", init.failure, init.output));

  // The master key is stored encrypted in gocryptfs.conf, so the tool needs the passphrase, given
  // on its input.
  Ran xray = run(passphrase + "\n", "gocryptfs-xray", {"-dumpmasterkey", cipher + "/gocryptfs.conf"});
  if (!xray.ok()) return undo(stepFailure("gocryptfs-xray", xray.failure, xray.output));
  auto key = findMasterKey(xray.output);
  // Without the key the account would have no way back after losing its passphrase, so the new
  // vault is given up.
  if (!key) return undo(Error("gocryptfs-xray gave no master key"));

  // The programs above created the files as the user of this process; the account can only use
  // them once they are its own.
  if (auto s = chownTree(cipher, uid, gid); !s) return undo(s.error());
  return *key;
}

// Makes the mount point immutable, so that nothing can be created in it while the vault is closed.
// Call it while nothing is mounted: otherwise the path leads to the mounted file system and not to
// the folder beneath.
Status Vault::Seal(const std::string& username) const {
  if (auto s = checkUsername(username); !s) return s;
  Ran r = run("", "chattr", {"+i", storageDir(username)});
  if (!r.ok()) return fail(stepFailure("chattr +i", r.failure, r.output));
  return ok();
}

Status Vault::Unseal(const std::string& username) const {
  if (auto s = checkUsername(username); !s) return s;
  Ran r = run("", "chattr", {"-i", storageDir(username)});
  if (!r.ok()) return fail(stepFailure("chattr -i", r.failure, r.output));
  return ok();
}

Status Vault::Unlock(const std::string& username, const std::string& passphrase) const {
  if (auto s = checkUsername(username); !s) return s;
  if (!Available()) return fail(Error(ErrUnavailable));
  if (Mounted(username)) return fail(Error(ErrAlreadyUnlocked));
  // Such a passphrase would break the one-line pass file; it gets the same answer as any wrong
  // one, without starting the unit.
  if (impossiblePassphrase(passphrase)) return fail(Error(ErrWrongPassphrase));

  auto pass = writePassFile(username, passphrase);
  if (!pass) return fail(pass.error());
  // Kept until this method returns, because the start below does not wait and the unit may read
  // the file at any time during the polling.
  RemoveOnExit passGone(*pass);

  // The reset clears a failure left by an earlier attempt, which the loop would otherwise take for
  // the result of this start. Its own outcome does not matter.
  const std::string unit = unitName(username);
  (void)run("", "systemctl", {"reset-failed", unit});
  // With --no-block the call returns once the start is queued, leaving this method to watch the
  // mount and the unit together.
  Ran start = run("", "systemctl", {"start", "--no-block", unit});
  if (!start.ok()) return fail(stepFailure("systemctl start", start.failure, start.output));

  const auto deadline = now() + s_.mountWait;
  while (now() < deadline) {
    // The mount table decides success, so it is asked before the unit's state.
    if (Mounted(username)) return ok();
    const UnitState st = unitState(username);
    // A unit whose queued start has not run yet is also "inactive", so that state counts as a
    // failure only together with an exit status.
    if (st.active == "failed" || (st.active == "inactive" && !st.exitStatus.empty())) {
      if (st.exitStatus == std::to_string(kWrongPasswordStatus)) return fail(Error(ErrWrongPassphrase));
      return fail("the vault service failed (exit status " + st.exitStatus + ")");
    }
    sleep(s_.pollInterval);
  }
  (void)run("", "systemctl", {"stop", unit});
  // The unit was stopped first, so a slow start does not bring up the mount after the caller has
  // been told it failed.
  return fail("the vault did not mount in time");
}

// Ends the account's use of the storage and takes the mount away. It sets no immutable flag: the
// one set by Seal is on the folder beneath and applies again once the mount is gone.
Status Vault::Lock(const std::string& username, uint32_t uid) const {
  if (auto s = checkUsername(username); !s) return s;
  if (!Available()) return fail(Error(ErrUnavailable));
  // Signalling uid 0 would reach the host's own daemons (smbd above all).
  if (uid == 0) return fail("refusing uid 0 for a vault");

  // pkill fails when nothing matched, the usual case.
  (void)run("", "pkill", {"-TERM", "-u", std::to_string(uid), "-x", std::string(kTransferPrograms)});
  // Sessions and transfers go before the stop, because files they hold open would keep the mount
  // busy.
  linuxuser::Users(*run_, s_.homeRoot).EndSessions(username);

  Ran stop = run("", "systemctl", {"stop", unitName(username)});
  if (!stop.ok()) return fail(stepFailure("systemctl stop", stop.failure, stop.output));
  // A successful stop does not prove that the mount is gone; the mount table does.
  if (Mounted(username)) return fail("the vault is still mounted");
  return ok();
}

// Only gocryptfs.conf is rewritten: the master key stays, so no data is encrypted again and the
// recovery key remains valid.
Status Vault::ChangePassphrase(const std::string& username, uint32_t uid, uint32_t gid,
                               const std::string& oldPassphrase, const std::string& newPassphrase) const {
  if (auto s = checkUsername(username); !s) return s;
  if (!Available()) return fail(Error(ErrUnavailable));
  if (!Exists(username)) return fail("this account has no vault");
  if (uid == 0 || gid == 0) return fail("refusing uid or gid 0 for a vault");
  if (auto s = checkNewPassphrase(newPassphrase); !s) return s;
  if (impossiblePassphrase(oldPassphrase)) return fail(Error(ErrWrongPassphrase));

  const std::string cipher = cipherDir(username);
  // gocryptfs reads the old passphrase, the new one and its confirmation, a line each. A line
  // break inside either would shift the lines, hence the checks above.
  Ran r = run(oldPassphrase + "\n" + newPassphrase + "\n" + newPassphrase + "\n", "gocryptfs",
              {"-passwd", "-q", cipher});
  if (!r.ok()) {
    if (r.status == kWrongPasswordStatus) return fail(Error(ErrWrongPassphrase));
    return fail(stepFailure("gocryptfs -passwd", r.failure, r.output));
  }
  // The rewritten gocryptfs.conf belongs to root until it is given back.
  return chownTree(cipher, uid, gid);
}

// Mounts the cipher folder read-only on a private folder of the run
// directory and copies the plain data out into <storage>.plain. On success
// the copy is complete and the private mount is gone; on failure no copy is
// left.
Status Vault::copyOut(const std::string& username, const std::string& passphrase) const {
  const std::string roDir = s_.runDir + "/" + username + ".ro";
  const std::string plain = plainDir(username);
  if (auto s = mkdirMissing(s_.runDir, 0700); !s) return s;
  // A mount left behind by an interrupted run.
  if (mountedAt(roDir)) {
    Ran u = run("", "fusermount", {"-u", roDir});
    if (!u.ok()) return fail(stepFailure("fusermount -u", u.failure, u.output));
  }
  // rmdir removes only an empty folder, so unexpected content stops the method here. The folder is
  // then made anew with mode 0700.
  if (::rmdir(roDir.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", roDir, errno));
  if (::mkdir(roDir.c_str(), 0700) != 0) return fail(sysError("mkdir", roDir, errno));

  // Declared outside the block so that the result outlives the pass file, which is deleted as soon
  // as the mount is up.
  Ran mount;
  {
    auto pass = writePassFile(username, passphrase);
    if (!pass) {
      ::rmdir(roDir.c_str());
      return fail(pass.error());
    }
    RemoveOnExit passGone(*pass);
    // Without -fg gocryptfs returns once the mount is up.
    mount = run("", "gocryptfs", {"-ro", "-q", "-passfile", *pass, cipherDir(username), roDir});
  }
  if (!mount.ok()) {
    ::rmdir(roDir.c_str());
    if (mount.status == kWrongPasswordStatus) return fail(Error(ErrWrongPassphrase));
    return fail(stepFailure("gocryptfs -ro", mount.failure, mount.output));
  }
  // Copying from an unmounted folder would copy nothing, and the vault is
  // deleted afterwards.
  if (!mountedAt(roDir)) {
    ::rmdir(roDir.c_str());
    return fail("the vault did not mount read-only on " + roDir);
  }

  // -a keeps owners, modes, times and symbolic links. --no-target-directory makes the copy become
  // `plain` itself and not a folder inside it.
  Ran cp = run("", "cp", {"-a", "--no-target-directory", roDir, plain});
  // Unmounted before the copy's result is looked at, so a failed copy does not leave the plain
  // data mounted.
  Ran umount = run("", "fusermount", {"-u", roDir});
  if (!cp.ok()) {
    (void)removeTree(homeDir(username), "storage.plain");
    // While the mount is still up the folder cannot be removed; the check at the start of the next
    // run clears both.
    if (umount.ok()) ::rmdir(roDir.c_str());
    return fail(stepFailure("copying the data out of the vault", cp.failure, cp.output));
  }
  // A complete copy is given up too, so that a failure from this method means that no copy is
  // meant to remain.
  if (!umount.ok()) {
    (void)removeTree(homeDir(username), "storage.plain");
    return fail(stepFailure("fusermount -u", umount.failure, umount.output));
  }
  ::rmdir(roDir.c_str());
  return ok();
}

// Turns the vault back into a plain folder. The cipher folder is deleted as the last step, so a
// failure before that leaves the encrypted data in place for another try.
Status Vault::Disable(const std::string& username, uint32_t uid, uint32_t gid, const std::string& passphrase) const {
  if (auto s = checkUsername(username); !s) return s;
  if (!Available()) return fail(Error(ErrUnavailable));
  if (!Exists(username)) return fail("this account has no vault");
  if (uid == 0 || gid == 0) return fail("refusing uid or gid 0 for a vault");

  // The passphrase is checked before anything changes.
  if (impossiblePassphrase(passphrase)) return fail(Error(ErrWrongPassphrase));
  const std::string cipher = cipherDir(username);
  // Decrypting the key proves the passphrase without a mount. The output contains the master key,
  // so it is kept out of the error.
  Ran check = run(passphrase + "\n", "gocryptfs-xray", {"-dumpmasterkey", cipher + "/gocryptfs.conf"});
  if (!check.ok()) return fail(Error(ErrWrongPassphrase));

  // Nobody may write while the data is copied out: transfers end and the
  // storage becomes the sealed, empty mount point again.
  if (auto s = Lock(username, uid); !s) return s;

  const std::string home = homeDir(username);
  const std::string storage = storageDir(username);
  const std::string plain = plainDir(username);
  (void)removeTree(home, "storage.plain");
  // The copy starts from nothing: cp would merge into a leftover one, and files deleted since then
  // would come back.
  if (auto s = copyOut(username, passphrase); !s) return s;

  // A storage folder already gone was removed by an earlier run that failed
  // before its rename; the copy just made takes its place.
  struct stat st {};
  if (::lstat(storage.c_str(), &st) == 0) {
    // An immutable folder cannot be removed, so the flag has to go first.
    if (auto s = Unseal(username); !s) return s;
    // Plain rmdir: anything found in the mount point stays where it is.
    if (::rmdir(storage.c_str()) != 0) return fail(sysError("remove", storage, errno));
  }
  if (::rename(plain.c_str(), storage.c_str()) != 0)
    return fail(sysError("rename", plain + " " + storage, errno));
  {
    // The copy took over the mode and owner of the vault's root, so both are set here. Failures
    // are ignored, as the data is already in place.
    Fd fd(::open(storage.c_str(), kDirFlags));
    if (fd) {
      (void)::fchmod(fd.get(), 0700);
      (void)::fchown(fd.get(), uid, gid);
    }
  }
  return removeCipher(username);
}

// Throws the vault away without asking for a passphrase: its data is lost, and the storage folder
// is left unsealed.
Status Vault::Discard(const std::string& username) const {
  if (auto s = checkUsername(username); !s) return s;
  (void)run("", "systemctl", {"stop", unitName(username)});
  // Deleting the cipher folder under a live mount would pull the files away from whoever is using
  // it.
  if (Mounted(username)) return fail("the vault is still mounted");
  Status removed = removeCipher(username);
  Status unsealed = Unseal(username);
  // Both steps have run by now, so a failed removal still leaves the storage unsealed. If both
  // failed, the removal's error is returned.
  if (!removed) return removed;
  return unsealed;
}

// Shortcuts that build a Vault with the default settings for each call.
bool Available() { return Vault().Available(); }
bool Exists(std::string_view username) { return Vault().Exists(username); }
bool Mounted(std::string_view username) { return Vault().Mounted(username); }

// ---- The account lock ----

AccountLock::AccountLock(AccountLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
AccountLock& AccountLock::operator=(AccountLock&& o) noexcept {
  // Without this test, a move onto itself would close the descriptor and release the lock.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
// Closing the descriptor releases the lock. A moved-from object holds -1 and closes nothing.
AccountLock::~AccountLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Waits without limit until the account's lock is free; it is held for as long as the returned
// object lives. The lock file is left in place: if it were deleted, a waiter and a newcomer could
// each lock a different file.
Result<AccountLock> LockAccount(std::string_view username, const std::string& runDir) {
  if (auto s = checkUsername(username); !s) return fail(s.error());
  if (auto s = mkdirMissing(runDir, 0700); !s) return fail(s.error());
  const std::string path = runDir + "/" + std::string(username) + ".lock";
  auto fd = lockFile(path, LockWait::forever());
  if (!fd) return fail(sysError(fd.error().step == LockFailure::Step::Open ? "open" : "flock", path, fd.error().err));
  // release hands the descriptor over, so that it is closed once, by the AccountLock.
  return AccountLock(fd->release());
}

}  // namespace pelmora::vault
