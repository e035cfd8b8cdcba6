#include "support/vault/host.h"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/process.h"

namespace pelmora::support::vault {

namespace fs = std::filesystem;

namespace {

const std::string kSupport = std::string(PELMORA_SOURCE_DIR) + "/tests/support/vault";
const std::string kBin = "/run/systemd/pelmora-fake-bin";
const std::string kUnit = "/etc/systemd/system/pelmora-vault@.service";

std::string sys(const std::string& what) { return what + ": " + std::strerror(errno); }

bool isExecutable(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }

std::string run(const std::string& program, const std::vector<std::string>& args) {
  ProcessResult r = runProcess(program, args);
  if (r.status == 0) return "";
  std::string why = program;
  for (const auto& a : args) why += " " + a;
  return why + ": " + (r.startError.empty() ? "exit status " + std::to_string(r.status) : r.startError) + ": " +
         r.out + r.err;
}

// Turns the octal escapes of mountinfo back into characters: \040 is 0 * 64 + 4 * 8 + 0 = 32, a
// space. A backslash without three characters after it stays as it is.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string hostUnavailable() {
  if (::geteuid() != 0) return "the vault's host tests need root";
  for (const char* p : {"/usr/bin/gocryptfs", "/usr/bin/gocryptfs-xray"})
    if (!isExecutable(p)) return std::string(p) + " is missing";
  for (const char* p : {"fusermount", "chattr", "setpriv", "useradd", "userdel", "cp"}) {
    ProcessResult r = runProcess("sh", {"-c", std::string("command -v ") + p});
    if (r.status != 0) return std::string(p) + " is missing";
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing";
  return "";
}

std::string enterFakeSystemd() {
  // The static result makes the setup run once per process; later calls get the same text, a
  // failure included.
  static std::string result = [] () -> std::string {
    // unshare moves the calling thread alone, and threads it starts later follow, so call this
    // before others are started.
    if (::unshare(CLONE_NEWNS) != 0) return sys("unshare(CLONE_NEWNS)");
    // Must come before the mounts below: with a shared / they would spread to the host.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return sys("make / private");

    if (::mkdir("/run/systemd", 0755) != 0 && errno != EEXIST) return sys("mkdir /run/systemd");
    if (::mount("tmpfs", "/run/systemd", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return sys("mount tmpfs on /run/systemd");
    std::error_code ec;
    fs::create_directories("/run/systemd/system", ec);
    fs::create_directories(kBin, ec);
    fs::copy_file(kSupport + "/systemctl", kBin + "/systemctl", ec);
    if (ec) return "copy the stand-in systemctl: " + ec.message();
    fs::permissions(kBin + "/systemctl", fs::perms(0755), ec);

    if (::mkdir("/run/pelmora-vault", 0700) != 0 && errno != EEXIST) return sys("mkdir /run/pelmora-vault");
    if (::mount("tmpfs", "/run/pelmora-vault", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
      return sys("mount tmpfs on /run/pelmora-vault");

    // An installed unit is used as it is. Otherwise the tmpfs hides the folder's real content from
    // this process, and the template lands there and not in the host's /etc.
    if (!fs::exists(kUnit)) {
      if (::mount("tmpfs", "/etc/systemd/system", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return sys("mount tmpfs on /etc/systemd/system");
      fs::copy_file(kSupport + "/pelmora-vault@.service", kUnit, ec);
      if (ec) return "copy the template unit: " + ec.message();
    }

    const char* path = std::getenv("PATH");
    const std::string newPath = kBin + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    ::setenv("PATH", newPath.c_str(), 1);
    return "";
  }();
  return result;
}

bool gocryptfsMountedOn(const std::string& path) {
  std::ifstream f("/proc/self/mountinfo");
  for (std::string line; std::getline(f, line);) {
    // A line reads "41 25 0:52 / /home/alice/storage rw - fuse.gocryptfs src rw". The number of
    // fields before " - " varies, so the type is taken after it, while the mount point stays at
    // index 4.
    const size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream before(line.substr(0, sep)), after(line.substr(sep + 3));
    std::string field, point, type;
    for (int i = 0; i < 5 && before >> field; ++i)
      if (i == 4) point = unescape(field);
    after >> type;
    if (point == path && type.starts_with("fuse.gocryptfs")) return true;
  }
  return false;
}

TestAccount::TestAccount() {
  std::random_device rd;
  std::mt19937 gen(rd());
  const std::string chars = "abcdefghijklmnopqrstuvwxyz0123456789";
  name_ = "pvt";
  for (int i = 0; i < 7; ++i) name_ += chars[gen() % chars.size()];
  // Checked before anything is made: made_ is still false, so the destructor leaves the existing
  // folder alone.
  if (fs::exists(home())) {
    error_ = home() + " exists already";
    return;
  }
  // A uid of a range apart from the ones the installed system and the other
  // host tests hand out: useradd's own choice (the highest uid plus one) is
  // the installed next_uid, which an account created beside this test takes.
  std::string failed;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const uid_t uid = 65000 + static_cast<uid_t>(gen() % 500);
    if (::getpwuid(uid) || ::getgrgid(uid)) continue;
    failed = run("useradd", {"--no-create-home", "--home-dir", home(), "--shell", "/usr/sbin/nologin", "--uid",
                           std::to_string(uid), "--user-group", name_});
    if (failed.empty()) break;
  }
  if (!failed.empty()) {
    error_ = failed;
    return;
  }
  // Reached without a user when all 20 numbers tried were taken: useradd never ran, so failed is
  // empty.
  if (!::getpwnam(name_.c_str())) {
    error_ = "no free uid in 65000-65499 for " + name_;
    return;
  }
  // Set as soon as the user exists, so that after the early returns below the destructor still
  // removes it.
  made_ = true;
  struct passwd* pw = ::getpwnam(name_.c_str());
  if (!pw) {
    error_ = "getpwnam " + name_ + " after useradd";
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  // mkdir's mode is cut by the umask (077 would leave 0700), so chmod sets it again.
  if (::mkdir(home().c_str(), 0755) != 0 || ::chmod(home().c_str(), 0755) != 0) {
    error_ = sys("mkdir " + home());
    return;
  }
  if (::mkdir(storage().c_str(), 0700) != 0 || ::chmod(storage().c_str(), 0700) != 0 ||
      ::chown(storage().c_str(), uid_, gid_) != 0)
    error_ = sys("mkdir " + storage());
}

TestAccount::~TestAccount() {
  if (!made_) return;
  // Whatever the test left running or mounted.
  runProcess("systemctl", {"stop", "pelmora-vault@" + name_ + ".service"});
  // Unmounted before remove_all, which would otherwise reach into the open vault; -z detaches even
  // a mount still in use.
  for (const std::string& m : {storage(), "/run/pelmora-vault/" + name_ + ".ro"})
    if (gocryptfsMountedOn(m)) runProcess("fusermount", {"-u", "-z", m});
  // Even root can't delete an immutable folder, so the flag goes before remove_all.
  if (fs::exists(storage())) runProcess("chattr", {"-i", storage()});
  std::error_code ec;
  fs::remove_all(home(), ec);
  for (const char* suffix : {".pid", ".status", ".log", ".fail-start"})
    fs::remove(std::string(kFakeUnitState) + "/" + name_ + suffix, ec);
  runProcess("userdel", {"--force", name_});
}

// tee runs with the account's uid and gid and no extra groups, so the account's permissions decide
// whether the write works, and a new file belongs to it.
std::string TestAccount::writeAs(const std::string& relPath, const std::string& content) const {
  ProcessOptions opts;
  opts.stdinData = content;
  ProcessResult r = runProcess("setpriv", {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                           "--clear-groups", "--", "tee", storage() + "/" + relPath},
                               opts);
  if (r.status == 0) return "";
  return "tee " + relPath + " as " + name_ + ": " + r.startError + r.err;
}

}  // namespace pelmora::support::vault
