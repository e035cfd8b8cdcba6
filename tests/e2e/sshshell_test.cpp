// The login shell end to end: a private sshd on a loopback port takes the
// storage users' keys from `sshKey authorized` of the built executable
// (which reads the installed system's database) and starts the installer's
// login-shell wrapper, pointed at the built executable, for every session.
// Real OpenSSH sftp, scp and rsync clients then run against an account's
// own user and its accesses, made as the account component makes them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/command.h"
#include "core/runner/runner.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/linuxuser/users.h"
#include "internal/sshkey/key.h"
#include "internal/sshshell/sshshell.h"
#include "support/clients/net.h"
#include "support/host/storage_users.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

// A namespace of its own: the end-to-end files are compiled in batches, and
// their helpers share names.
namespace pelmora::sshshell_e2e {
namespace {

namespace fs = std::filesystem;
using support::ProcessOptions;
using support::ProcessResult;
using support::runProcess;

const std::string refusal = "this account only allows file transfer (sftp, scp, rsync)";


std::string randomText(size_t n) {
  static std::mt19937_64 rng{std::random_device{}()};
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
  return s;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

bool accepts(int port) { return support::acceptsOnLoopback(port); }

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// One Linux user the test logs in as, and the folder it is confined to.
struct Login {
  std::string name;
  std::string folder;
};

class SshShellEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (::geteuid() != 0) missing = "root";
    struct stat st;
    if (missing.empty() && ::stat(config::ConfPath, &st) != 0)
      missing = std::string(config::ConfPath) + " (scripts/setup installs the system)";
    ::setenv("PATH", cmd::withSystemPath(std::getenv("PATH") ? std::getenv("PATH") : "").c_str(), 1);
    for (const char* tool : {"sshd", "ssh", "sftp", "scp", "rsync", "ssh-keygen", "useradd", "usermod", "setpriv"})
      if (missing.empty() && !runner::lookPath(tool)) missing = std::string("the host tool ") + tool;
    if (missing.empty() && ::stat(std::string(sshshell::SftpServerPath).c_str(), &st) != 0)
      missing = std::string(sshshell::SftpServerPath);
    if (missing.empty() && sshshell::landlockABI() < 1) missing = "Landlock in the kernel";
    PELMORA_REQUIRE(missing.empty(), "missing: " + missing);

    auto h = db::Open();
    ASSERT_TRUE(h) << h.error().message();
    h_ = std::move(*h);

    fs::create_directories(t_ / "outside");
    ASSERT_NO_FATAL_FAILURE(installHelpers());
    ASSERT_NO_FATAL_FAILURE(makeAccount());
    ASSERT_NO_FATAL_FAILURE(makeKeys());
    ASSERT_NO_FATAL_FAILURE(startSshd());
  }

  void TearDown() override {
    if (sshdPid_ > 0) {
      ::kill(sshdPid_, SIGTERM);
      int ws = 0;
      for (int i = 0; i < 500 && ::waitpid(sshdPid_, &ws, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::waitpid(sshdPid_, &ws, WNOHANG) == 0) {
        ::kill(sshdPid_, SIGKILL);
        ::waitpid(sshdPid_, &ws, 0);
      }
    }
    if (h_.valid()) {
      if (!accountID_.empty()) (void)h_.exec("DELETE FROM accounts WHERE id = ?", {accountID_});
      if (!packageID_.empty()) (void)h_.exec("DELETE FROM packages WHERE id = ?", {packageID_});
      h_.close();
    }
    cleanup_.reset();  // the Linux users and the home
    std::error_code ec;
    if (!helpers_.empty()) fs::remove_all(helpers_, ec);
    if (madeLibexec_) ::rmdir("/usr/local/libexec");
  }

  // sshd runs the keys command only from a root-owned folder that nobody
  // else can write, all the way up; the login shell sits beside it. Both are
  // the installer's pieces, pointed at a copy of the built executable in the
  // same folder: the storage users run it, and the build folder may lie
  // where they cannot reach (a clone in a private temporary folder).
  void installHelpers() {
    struct stat st;
    if (::stat("/usr/local/libexec", &st) != 0) {
      // (Another test running beside this one may make it first.)
      madeLibexec_ = ::mkdir("/usr/local/libexec", 0755) == 0;
      ASSERT_TRUE(madeLibexec_ || errno == EEXIST) << std::strerror(errno);
    }
    helpers_ = "/usr/local/libexec/pelmora-test-" + std::to_string(::getpid()) + "-" + randomText(6);
    ASSERT_EQ(::mkdir(helpers_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(helpers_.c_str(), 0755), 0);
    binary_ = helpers_ + "/pelmora";
    std::error_code ec;
    ASSERT_TRUE(fs::copy_file(PELMORA_BIN, binary_, ec)) << ec.message();
    ASSERT_EQ(::chmod(binary_.c_str(), 0755), 0);
    keysCommand_ = helpers_ + "/authorized-keys";
    writeFile(keysCommand_, "#!/bin/sh\nexec " + binary_ + " sshKey authorized \"$@\"\n", 0755);
    std::string wrapper = readFile(fs::path(PELMORA_SOURCE_DIR) / "packaging" / "pelmora-shell");
    ASSERT_NE(wrapper.find("/usr/local/bin/pelmora shell"), std::string::npos) << wrapper;
    replaceAll(wrapper, "/usr/local/bin/pelmora shell", binary_ + " shell");
    loginShell_ = helpers_ + "/pelmora-shell";
    writeFile(loginShell_, wrapper, 0755);
  }

  // The account and its accesses: database rows as the commands leave them,
  // Linux users made by the account component with the real runner.
  void makeAccount() {
    const std::string tag = randomText(8);
    username_ = support::uniqueName("sshe");
    cleanup_ = std::make_unique<support::HostCleanup>();
    cleanup_->account(username_);
    linuxuser::Users users(runner::system());

    // A uid neither the host nor the database uses; tests running side by
    // side may take the same one first, so a taken one is tried again.
    static std::mt19937 rng{std::random_device{}()};
    Status made = fail("no free uid");
    for (int attempt = 0; attempt < 20 && !made; ++attempt) {
      uid_ = 48000 + static_cast<int>(rng() % 1000);
      if (::getpwuid(static_cast<uid_t>(uid_))) continue;
      auto used = h_.query("SELECT COUNT(*) FROM accounts WHERE uid = ?", {int64_t{uid_}});
      ASSERT_TRUE(used) << used.error().message();
      if (used->rows.at(0).str(0) != "0") continue;
      made = users.Create(username_, static_cast<uint32_t>(uid_), randomText(24));
      if (!made && made.error().message().find("is not unique") == std::string::npos) break;
    }
    ASSERT_TRUE(made) << made.error().message();

    packageID_ = db::NewID();
    accountID_ = db::NewID();
    ASSERT_TRUE(h_.exec("INSERT INTO packages (id, name) VALUES (?, ?)", {packageID_, "e2e-sshshell-" + tag}));
    ASSERT_TRUE(h_.exec("INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) "
                        "VALUES (?, ?, ?, ?, 'x')",
                        {accountID_, username_, packageID_, int64_t{uid_}}));
    const passwd* pw = ::getpwnam(username_.c_str());
    ASSERT_NE(pw, nullptr);
    gid_ = static_cast<int>(pw->pw_gid);
    storage_ = "/home/" + username_ + "/storage";
    account_ = {username_, storage_};

    struct Wanted {
      std::string name, protocol;
      bool readOnly;
      Login* out;
    };
    for (const Wanted& s : std::vector<Wanted>{{"files", "sftp", false, &files_},
                                               {"pub", "scp", true, &pub_},
                                               {"sync", "rsync", false, &sync_},
                                               {"rsro", "rsync", true, &rsro_},
                                               {"moved", "sftp", false, &moved_},
                                               {"drop", "scp", false, &drop_},
                                               {"pct", "sftp", false, &pct_}}) {
      const std::string login = username_ + "-" + s.name;
      // One folder's name holds "%", which sftp-server would expand.
      const std::string folder = storage_ + "/" + (s.name == "pct" ? "half%off" : s.name);
      *s.out = {login, folder};
      ASSERT_TRUE(h_.exec("INSERT INTO accesses (id, account_id, name, protocol, path, read_only) "
                          "VALUES (?, ?, ?, ?, ?, ?)",
                          {db::NewID(), accountID_, login, s.protocol, folder.substr(storage_.size() + 1),
                           int64_t{s.readOnly ? 1 : 0}}));
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
      ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)), 0);
      cleanup_->login(login);
      auto access = users.CreateAccess(login, static_cast<uint32_t>(uid_), static_cast<uint32_t>(gid_), folder,
                                       s.protocol, s.readOnly, randomText(24));
      ASSERT_TRUE(access) << access.error().message();
    }
    for (const std::string& login :
         {username_, files_.name, pub_.name, sync_.name, rsro_.name, moved_.name, drop_.name, pct_.name}) {
      ProcessResult r = runProcess("usermod", {"--shell", loginShell_, login});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // Something for the read-only accesses to hand out.
    ownedFile(pub_.folder + "/readme.txt", "read me\n");
    ownedFile(rsro_.folder + "/readme.txt", "read me too\n");
  }

  void ownedFile(const std::string& path, const std::string& content) {
    writeFile(path, content, 0644);
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)), 0);
  }

  // One key for the account's own login and each access, authorised in the
  // database the way `sshKey create` stores it; a second key nobody
  // authorised.
  void makeKeys() {
    key_ = (t_ / "id").string();
    stray_ = (t_ / "stray").string();
    for (const std::string& k : {key_, stray_}) {
      ProcessResult r = runProcess("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", k});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    auto pub = sshkey::Normalize(readFile(key_ + ".pub"));
    ASSERT_TRUE(pub) << pub.error().message();
    ASSERT_TRUE(h_.exec("INSERT INTO ssh_keys (id, account_id, access_id, label, public_key, fingerprint) "
                        "VALUES (?, ?, NULL, 'e2e', ?, ?)",
                        {db::NewID(), accountID_, pub->line, pub->fingerprint}));
    ASSERT_TRUE(h_.exec("INSERT INTO ssh_keys (id, account_id, access_id, label, public_key, fingerprint) "
                        "SELECT ?, account_id, id, 'e2e', ?, ? FROM accesses WHERE account_id = ? AND name = ?",
                        {db::NewID(), pub->line, pub->fingerprint, accountID_, files_.name}));
    for (const Login* l : {&pub_, &sync_, &rsro_, &moved_, &drop_, &pct_})
      ASSERT_TRUE(h_.exec("INSERT INTO ssh_keys (id, account_id, access_id, label, public_key, fingerprint) "
                          "SELECT ?, account_id, id, 'e2e', ?, ? FROM accesses WHERE account_id = ? AND name = ?",
                          {db::NewID(), pub->line, pub->fingerprint, accountID_, l->name}));
    ProcessResult keys = runProcess(keysCommand_, {files_.name});
    ASSERT_EQ(keys.status, 0) << keys.err;
    ASSERT_EQ(keys.out, "restrict " + pub->line + "\n");
  }

  void startSshd() {
    ProcessResult hk = runProcess("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (t_ / "hostkey").string()});
    ASSERT_EQ(hk.status, 0) << hk.err;
    ::mkdir("/run/sshd", 0755);
    std::string dropIn = readFile(fs::path(PELMORA_SOURCE_DIR) / "packaging" / "sshd-pelmora.conf");
    ASSERT_NE(dropIn.find("/usr/local/bin/pelmora sshKey authorized %u"), std::string::npos) << dropIn;
    replaceAll(dropIn, "/usr/local/bin/pelmora sshKey authorized %u", keysCommand_ + " %u");

    for (port_ = 2230 + static_cast<int>(::getpid() % 50); port_ < 2400; ++port_) {
      if (!support::portFree(static_cast<uint16_t>(port_))) continue;
      const std::string conf = (t_ / "sshd_config").string();
      std::ofstream(conf) << "Port " << port_ << "\n"
                          << "ListenAddress 127.0.0.1\n"
                          << "HostKey " << (t_ / "hostkey").string() << "\n"
                          << "PidFile " << (t_ / "sshd.pid").string() << "\n"
                          << "UsePAM yes\n"
                          << "PasswordAuthentication no\n"
                          << "KbdInteractiveAuthentication no\n"
                          << "PubkeyAuthentication yes\n"
                          << "PermitRootLogin no\n"
                          << "AllowUsers " << username_ << " " << files_.name << " " << pub_.name << " "
                          << sync_.name << " " << rsro_.name << " " << moved_.name << " " << drop_.name << " "
                          << pct_.name << "\n"
                          << "LogLevel VERBOSE\n"
                          << "Subsystem sftp " << sshshell::SftpServerPath << "\n"
                          << dropIn;
      ProcessResult check = runProcess("/usr/sbin/sshd", {"-t", "-f", conf});
      ASSERT_EQ(check.status, 0) << check.err;

      const std::string log = (t_ / "sshd.log").string();
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::setsid();
        execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", conf.c_str(), "-E", log.c_str(), nullptr);
        ::_exit(127);
      }
      sshdPid_ = pid;
      bool up = false;
      for (int i = 0; i < 500 && !up; ++i) {
        int ws = 0;
        if (::waitpid(pid, &ws, WNOHANG) == pid) {
          sshdPid_ = 0;
          break;
        }
        up = accepts(port_);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (up) return;
      ASSERT_EQ(sshdPid_, 0) << "sshd does not answer: " << readFile(log);
    }
    FAIL() << "no port for sshd: " << readFile(t_ / "sshd.log");
  }

  std::vector<std::string> clientOptions(const std::string& key) const {
    return {"-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=" + (t_ / "known_hosts").string(),
            "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20"};
  }

  ProcessOptions clientProcess(std::string stdinData = "") const {
    ProcessOptions o;
    o.stdinData = std::move(stdinData);
    o.timeout = std::chrono::seconds(90);
    o.cwd = t_.string();
    return o;
  }

  // ssh with a command line (sent as one word, as a client types it).
  ProcessResult ssh(const std::string& login, const std::string& line, const std::string& key = "") const {
    std::vector<std::string> args = clientOptions(key.empty() ? key_ : key);
    for (const char* a : {"-T", "-p"}) args.emplace_back(a);
    args.push_back(std::to_string(port_));
    args.push_back("--");  // a line that begins with "-" is no option of ssh's
    args.push_back(login + "@127.0.0.1");
    if (!line.empty()) args.push_back(line);
    return session("ssh", args);
  }

  // sftp running the batch commands; stops at the first failing one.
  ProcessResult sftp(const std::string& login, const std::string& batch) const {
    const fs::path file = t_ / ("batch-" + randomText(6));
    writeFile(file, batch);
    std::vector<std::string> args = clientOptions(key_);
    for (const std::string& a : {std::string("-b"), file.string(), std::string("-P"), std::to_string(port_)})
      args.push_back(a);
    args.push_back(login + "@127.0.0.1");
    return session("sftp", args);
  }

  // The confinement lets the remote scp or sftp-server read /etc/passwd by
  // that file's inode; when useradd replaces the file (another case creating
  // its users) between the confinement and the program's look-up of its own
  // user, that one session ends before any transfer. The next session is
  // confined to the new file. sftp (and scp over SFTP) may be gone before
  // the server's complaint reaches it: then sftp ran no batch command at
  // all, and scp says only that the connection closed.
  ProcessResult session(const std::string& client, const std::vector<std::string>& args) const {
    ProcessResult r = runProcess(client, args, clientProcess());
    const std::string uid = std::to_string(uid_);
    const bool closed = r.err.find("Connection closed") != std::string::npos;
    const bool closedAtOnce = (client == "sftp" && closed && r.out.find("sftp> ") == std::string::npos) ||
                              (client == "scp" && closed && std::ranges::find(args, "-O") == args.end());
    const bool lostUser = closedAtOnce || r.err.find("unknown user " + uid) != std::string::npos ||
                          r.err.find("No user found for uid " + uid) != std::string::npos;
    if (r.status != 0 && lostUser) r = runProcess(client, args, clientProcess());
    return r;
  }

  // scp with the legacy protocol (-O: the remote runs `scp -t` or `scp -f`
  // through the login shell) or, without it, over SFTP.
  ProcessResult scp(bool legacy, const std::vector<std::string>& paths) const {
    std::vector<std::string> args = clientOptions(key_);
    if (legacy) args.emplace_back("-O");
    args.emplace_back("-P");
    args.push_back(std::to_string(port_));
    args.insert(args.end(), paths.begin(), paths.end());
    return session("scp", args);
  }

  ProcessResult rsync(const std::vector<std::string>& paths) const {
    std::string e = "ssh";
    for (const std::string& o : clientOptions(key_)) e += " " + o;
    e += " -p " + std::to_string(port_);
    std::vector<std::string> args = {"-rt", "-e", e};
    args.insert(args.end(), paths.begin(), paths.end());
    return runProcess("rsync", args, clientProcess());
  }

  std::string remote(const Login& l, const std::string& path) const { return l.name + "@127.0.0.1:" + path; }

  std::string sshdLog() const { return "--- sshd log\n" + readFile(t_ / "sshd.log"); }

  uid_t ownerOf(const std::string& path) const {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_uid;
  }

  db::Handle h_;
  support::Scratch scratch_{"pelmora-sshd"};
  fs::path t_ = scratch_.root();
  std::string helpers_, binary_, keysCommand_, loginShell_;
  bool madeLibexec_ = false;
  std::unique_ptr<support::HostCleanup> cleanup_;
  std::string packageID_, accountID_, username_, storage_;
  int uid_ = 0, gid_ = 0, port_ = 0;
  Login account_, files_, pub_, sync_, rsro_, moved_, drop_, pct_;
  std::string key_, stray_;
  pid_t sshdPid_ = 0;
};

TEST_F(SshShellEndToEnd, SftpWorksInsideTheRootAndNowhereElse) {
  writeFile(t_ / "hello.txt", "hello over sftp\n");
  const std::string local = (t_ / "hello.txt").string();

  // The account's own login: its whole storage, with a move between
  // folders (a confinement that does not handle moves refuses it).
  ProcessResult r = sftp(username_, "mkdir a\nmkdir b\nput " + local + " a/hello.txt\nrename a/hello.txt b/hello.txt\n"
                                    "ls b\nget b/hello.txt " + (t_ / "back.txt").string() + "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err << sshdLog();
  EXPECT_NE(r.out.find("hello.txt"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(storage_ + "/b/hello.txt"), "hello over sftp\n");
  EXPECT_FALSE(fs::exists(storage_ + "/a/hello.txt"));
  EXPECT_EQ(readFile(t_ / "back.txt"), "hello over sftp\n");
  EXPECT_EQ(ownerOf(storage_ + "/b/hello.txt"), static_cast<uid_t>(uid_));

  // A folder named with "%" is that folder for sftp-server, which expands
  // "%" sequences in its starting folder (and gives up on unknown ones).
  r = sftp(pct_.name, "put " + local + " in-pct.txt\nls\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err << sshdLog();
  EXPECT_EQ(readFile(pct_.folder + "/in-pct.txt"), "hello over sftp\n");

  // An sftp access: its folder only.
  r = sftp(files_.name, "mkdir in\nmkdir out\nput " + local + " in/x.txt\nrename in/x.txt out/x.txt\nls out\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err << sshdLog();
  EXPECT_EQ(readFile(files_.folder + "/out/x.txt"), "hello over sftp\n");

  // Paths outside the root, absolute or relative, are refused.
  const std::string unique = "pelmora-e2e-" + randomText(8);
  for (const std::string& cmd : std::vector<std::string>{
           "ls /tmp", "ls /home", "get /etc/hostname " + (t_ / "host").string(), "put " + local + " /tmp/" + unique,
           "ls ..", "ls " + storage_, "get ../b/hello.txt " + (t_ / "escaped").string(), "mkdir ../escape"}) {
    ProcessResult out = sftp(files_.name, cmd + "\n");
    EXPECT_NE(out.status, 0) << cmd << "\n" << out.out << out.err;
  }
  EXPECT_FALSE(fs::exists("/tmp/" + unique));
  EXPECT_FALSE(fs::exists(t_ / "host"));
  EXPECT_FALSE(fs::exists(t_ / "escaped"));
  EXPECT_FALSE(fs::exists(storage_ + "/escape"));
}

TEST_F(SshShellEndToEnd, CommandsOtherThanTransfersAreRefused) {
  for (const std::string& line : {std::string("ls"), std::string("ls -la"), std::string(""),
                                  std::string("scp -t /tmp; id"), std::string("/usr/lib/openssh/sftp-server -d /"),
                                  std::string("rsync --server --rsh=sh . x")}) {
    ProcessResult r = ssh(username_, line);
    EXPECT_EQ(r.status, 1) << "[" << line << "] " << r.out << r.err << sshdLog();
    // (An interactive login, the empty line, shows the message of the day first.)
    if (!line.empty()) {
      EXPECT_EQ(r.out, "") << line;
    }
    EXPECT_NE(r.err.find("Error: " + refusal + "\n"), std::string::npos) << "[" << line << "] " << r.err;
  }

  // A line that looks like flags stays the command line: the wrapper hands
  // it on as --command=<line>, so it cannot switch the output to JSON.
  for (const std::string& line : {std::string("--output=json"), std::string("--help"), std::string("-c ls")}) {
    ProcessResult r = ssh(files_.name, line);
    EXPECT_EQ(r.status, 1) << line << r.err;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_NE(r.err.find("Error: " + refusal + "\n"), std::string::npos) << line << ": " << r.err;
  }

  // The same refusal in the failure envelope, as the storage user sees it
  // from the command itself.
  ProcessOptions asUser;
  asUser.env = {"LOGNAME=" + files_.name};
  ProcessResult json = runProcess("setpriv", {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                              "--clear-groups", binary_, "shell", "--command=--output=json",
                                              "--output=json"},
                                  asUser);
  EXPECT_EQ(json.status, 1) << json.err;
  auto doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << json.out << json.err;
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"success": false, "errors": {"code": "permission_denied",
            "key": "ssh_command_not_allowed", "msg": ")" + refusal + "\"}}"));

  // Root is no storage user, whatever it asks for.
  ProcessOptions asRoot;
  asRoot.env = {"LOGNAME=root"};
  ProcessResult root = support::runPelmora({"shell", "-c", "/usr/lib/openssh/sftp-server"}, asRoot);
  EXPECT_EQ(root.status, 1);
  EXPECT_EQ(root.err, "Error: " + refusal + "\n");
}

TEST_F(SshShellEndToEnd, ScpFollowsTheIdentity) {
  writeFile(t_ / "up.txt", "uploaded with scp\n");
  const std::string local = (t_ / "up.txt").string();

  // The account's own login, with the legacy protocol and over SFTP.
  ProcessResult r = scp(true, {local, remote(account_, "legacy.txt")});
  ASSERT_EQ(r.status, 0) << r.out << r.err << sshdLog();
  EXPECT_EQ(readFile(storage_ + "/legacy.txt"), "uploaded with scp\n");
  EXPECT_EQ(ownerOf(storage_ + "/legacy.txt"), static_cast<uid_t>(uid_));
  r = scp(true, {remote(account_, "legacy.txt"), (t_ / "legacy-back.txt").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(t_ / "legacy-back.txt"), "uploaded with scp\n");
  r = scp(false, {local, remote(account_, "modern.txt")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(storage_ + "/modern.txt"), "uploaded with scp\n");
  fs::create_directories(t_ / "tree" / "sub");
  writeFile(t_ / "tree" / "sub" / "deep.txt", "deep\n");
  r = scp(true, {"-r", (t_ / "tree").string(), remote(account_, "copied")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(storage_ + "/copied/sub/deep.txt"), "deep\n");
  // A name that is not UTF-8 reaches scp byte for byte.
  const std::string latin1 = "caf\xe9 \xff.txt";
  r = scp(true, {local, remote(account_, "'" + latin1 + "'")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(storage_ + "/" + latin1), "uploaded with scp\n");
  r = scp(true, {local, remote(account_, "/tmp/pelmora-e2e-" + randomText(8))});
  EXPECT_NE(r.status, 0) << "an upload outside the storage";

  // A writable scp access: both ways, in its folder.
  r = scp(true, {local, remote(drop_, "dropped.txt")});
  ASSERT_EQ(r.status, 0) << r.out << r.err << sshdLog();
  EXPECT_EQ(readFile(drop_.folder + "/dropped.txt"), "uploaded with scp\n");
  r = scp(true, {remote(drop_, "dropped.txt"), (t_ / "dropped-back.txt").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(t_ / "dropped-back.txt"), "uploaded with scp\n");
  r = scp(true, {remote(drop_, "../legacy.txt"), (t_ / "escaped.txt").string()});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(fs::exists(t_ / "escaped.txt"));

  // A read-only scp access: downloads by either protocol, no uploads.
  r = scp(true, {remote(pub_, "readme.txt"), (t_ / "readme-legacy.txt").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err << sshdLog();
  EXPECT_EQ(readFile(t_ / "readme-legacy.txt"), "read me\n");
  r = scp(false, {remote(pub_, "readme.txt"), (t_ / "readme-sftp.txt").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(t_ / "readme-sftp.txt"), "read me\n");
  r = scp(true, {local, remote(pub_, "up.txt")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  r = scp(false, {local, remote(pub_, "up2.txt")});
  EXPECT_NE(r.status, 0);
  ProcessResult put = sftp(pub_.name, "put " + local + " up3.txt\n");
  EXPECT_NE(put.status, 0);
  ProcessResult get = sftp(pub_.name, "get readme.txt " + (t_ / "readme-get.txt").string() + "\n");
  EXPECT_EQ(get.status, 0) << get.err;
  for (const char* name : {"up.txt", "up2.txt", "up3.txt"}) EXPECT_FALSE(fs::exists(pub_.folder + "/" + name)) << name;

  // An sftp access may not run scp itself (the legacy protocol); over SFTP
  // scp is sftp, which it may use.
  r = scp(true, {local, remote(files_, "no.txt")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(files_.folder + "/no.txt"));
  r = scp(false, {local, remote(files_, "yes.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(files_.folder + "/yes.txt"), "uploaded with scp\n");
}

TEST_F(SshShellEndToEnd, RsyncInBothDirections) {
  fs::create_directories(t_ / "src" / "sub");
  writeFile(t_ / "src" / "one.txt", "one\n");
  writeFile(t_ / "src" / "sub" / "two.txt", "two\n");
  const std::string src = (t_ / "src").string() + "/";

  for (const Login* l : {&account_, &sync_}) {
    ProcessResult up = rsync({src, remote(*l, "mirror/")});
    ASSERT_EQ(up.status, 0) << l->name << "\n" << up.out << up.err << sshdLog();
    EXPECT_EQ(readFile(l->folder + "/mirror/sub/two.txt"), "two\n") << l->name;
    EXPECT_EQ(ownerOf(l->folder + "/mirror/one.txt"), static_cast<uid_t>(uid_));
    const fs::path back = t_ / ("back-" + l->name);
    ProcessResult down = rsync({remote(*l, "mirror/"), back.string() + "/"});
    ASSERT_EQ(down.status, 0) << l->name << "\n" << down.out << down.err;
    EXPECT_EQ(readFile(back / "one.txt"), "one\n");
    EXPECT_EQ(readFile(back / "sub" / "two.txt"), "two\n");
  }
  // The account's own login reaches its accesses' folders; an access does
  // not reach outside its own.
  ProcessResult into = rsync({src, remote(account_, "sync/from-account/")});
  EXPECT_EQ(into.status, 0) << into.err;
  EXPECT_TRUE(fs::exists(sync_.folder + "/from-account/one.txt"));
  ProcessResult out = rsync({src, remote(sync_, "../files/escaped/")});
  EXPECT_NE(out.status, 0);
  EXPECT_FALSE(fs::exists(files_.folder + "/escaped"));

  // A read-only rsync access: downloads work, uploads fail in the tool.
  const fs::path ro = t_ / "back-ro";
  ProcessResult down = rsync({remote(rsro_, "readme.txt"), ro.string()});
  ASSERT_EQ(down.status, 0) << down.out << down.err;
  EXPECT_EQ(readFile(ro), "read me too\n");
  ProcessResult up = rsync({src, remote(rsro_, "mirror/")});
  // The far end reports the denied mkdir on its standard error and leaves
  // with "error in file IO" (11); on a busy machine the local rsync may end
  // the ssh child before that text is passed on, so the code alone stands
  // for it then. Any other code (a lost connection, a refused command) fails.
  EXPECT_TRUE(up.status == 11 || (up.status == 23 && up.err.find("Permission denied") != std::string::npos))
      << "exit " << up.status << ": " << up.err << up.out << sshdLog();
  EXPECT_FALSE(fs::exists(rsro_.folder + "/mirror/one.txt"));

  // Neither an sftp nor an scp access may run rsync.
  for (const Login* l : {&files_, &drop_}) {
    ProcessResult r = rsync({src, remote(*l, "mirror/")});
    EXPECT_NE(r.status, 0) << l->name;
    EXPECT_NE(r.err.find(refusal), std::string::npos) << l->name << ": " << r.err;
    EXPECT_FALSE(fs::exists(l->folder + "/mirror")) << l->name;
  }
}

TEST_F(SshShellEndToEnd, AFolderThatLeadsOutOrIsLockedIsRefused) {
  const std::string sftpServer(sshshell::SftpServerPath);
  ProcessResult before = sftp(moved_.name, "ls\n");
  ASSERT_EQ(before.status, 0) << before.err << sshdLog();

  // The access folder replaced by a link leading out of the storage.
  writeFile(t_ / "outside" / "secret.txt", "not for storage users\n");
  ASSERT_EQ(::chown((t_ / "outside").c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)), 0);
  ASSERT_EQ(::chown((t_ / "outside" / "secret.txt").c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)), 0);
  ASSERT_EQ(::chmod(t_.c_str(), 0755), 0);
  fs::remove_all(moved_.folder);
  fs::create_directory_symlink(t_ / "outside", moved_.folder);
  ProcessResult r = ssh(moved_.name, sftpServer);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Error: " + refusal + "\n"), std::string::npos) << r.err;
  ProcessResult get = sftp(moved_.name, "get secret.txt " + (t_ / "leaked.txt").string() + "\n");
  EXPECT_NE(get.status, 0);
  EXPECT_FALSE(fs::exists(t_ / "leaked.txt"));

  // A link to another folder of the same storage is fine.
  fs::remove(moved_.folder);
  fs::create_directory_symlink(files_.folder, moved_.folder);
  writeFile(t_ / "via-link.txt", "through a link\n");
  ProcessResult put = sftp(moved_.name, "put " + (t_ / "via-link.txt").string() + " via-link.txt\n");
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(readFile(files_.folder + "/via-link.txt"), "through a link\n");

  // An encrypted storage that is not unlocked: every tool gets the locked
  // text, for the account and for its accesses.
  const std::string vaultDir = "/home/" + username_ + "/.vault";
  fs::create_directories(vaultDir);
  writeFile(vaultDir + "/gocryptfs.conf", "{}\n");
  for (const Login* l : {&account_, &files_}) {
    ProcessResult locked = ssh(l->name, sftpServer);
    EXPECT_EQ(locked.status, 1) << l->name;
    EXPECT_NE(locked.err.find("Error: your encrypted storage is locked: unlock it from the customer space first\n"),
              std::string::npos)
        << l->name << ": " << locked.err;
  }
  ProcessResult lockedScp = scp(true, {(t_ / "via-link.txt").string(), remote(account_, "x.txt")});
  EXPECT_NE(lockedScp.status, 0);
  EXPECT_NE(lockedScp.err.find("your encrypted storage is locked"), std::string::npos) << lockedScp.err;
  fs::remove_all(vaultDir);
}

TEST_F(SshShellEndToEnd, OnlyTheDatabaseKeysLogIn) {
  // A key written into the access's folder, which its customer can write,
  // opens nothing: only the keys command counts.
  const std::string dotSsh = files_.folder + "/.ssh";
  ASSERT_EQ(::mkdir(dotSsh.c_str(), 0700), 0);
  writeFile(dotSsh + "/authorized_keys", readFile(stray_ + ".pub"), 0600);
  for (const std::string& p : {dotSsh, dotSsh + "/authorized_keys"})
    ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)), 0);
  const std::string sftpServer(sshshell::SftpServerPath);
  ProcessResult stray = ssh(files_.name, sftpServer, stray_);
  EXPECT_EQ(stray.status, 255) << stray.out << stray.err;
  EXPECT_NE(stray.err.find("Permission denied"), std::string::npos) << stray.err;

  // The database's key still does; with no input sftp-server ends at once.
  ProcessResult good = ssh(files_.name, sftpServer);
  EXPECT_EQ(good.status, 0) << good.out << good.err << sshdLog();
  EXPECT_EQ(good.err, "");

  // A disabled access is no longer given its keys.
  ASSERT_TRUE(h_.exec("UPDATE accesses SET state = 'disable' WHERE name = ?", {files_.name}));
  ProcessResult off = ssh(files_.name, sftpServer);
  EXPECT_EQ(off.status, 255) << off.err;
}

}  // namespace
}  // namespace pelmora::sshshell_e2e
