// Activity collection as an operator has it: in a private mount namespace
// with systemd-journald run by hand, a second sshd from the installed
// configuration (on a loopback port, logging through syslog), sftp-server
// started by the login shell, and smbd with the audit module of the rendered
// shares all write to that journal; `activity collect` of the built
// executable reads it into the installed database and `activity list` shows
// the events. The data, logs and Samba folders are scratch folders bound
// over the installed ones, and the built executable is bound over the
// installed one, so the machine's own files are never changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/command.h"
#include "core/runner/runner.h"
#include "support/clients/net.h"
#include "support/country_fixture.h"
#include "support/e2e.h"
#include "support/host/journal.h"
#include "support/host/storage_users.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

extern char** environ;

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::item;
using support::keyOf;
using support::ProcessOptions;
using support::ProcessResult;
using support::runProcess;
using support::slurp;
using support::spit;

json run(const std::vector<std::string>& args, int want = 0) { return support::runJSON(args, want); }

// journald stores asynchronously: wait until the journal holds the text.
bool journalShows(const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    auto r = runProcess("journalctl", {"--no-pager", "-q", "-o", "cat", "--all"});
    if (r.out.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string journalText() {
  return "--- journal\n" +
         runProcess("journalctl", {"--no-pager", "-q", "-o", "short-iso", "--all"}).out;
}

// A client that takes its commands one line at a time, as a person types
// them: an sftp session stays open while collections run.
class Interactive {
 public:
  Interactive(const std::vector<std::string>& args, const fs::path& log) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[0]);
    in_ = p[1];
  }
  ~Interactive() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // True once the client has exited (its status is then taken).
  bool exited() {
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  bool send(const std::string& line) {
    const std::string s = line + "\n";
    return ::write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  // Closes the input and waits (up to 60 s) for the exit status.
  int finish() {
    ::close(in_);
    in_ = -1;
    int st = 0;
    for (int i = 0; i < 6000; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

void stopByPid(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, &st, WNOHANG) == pid || ::kill(pid, 0) != 0) {
      pid = 0;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  pid = 0;
}

// The journal and the scratch folders of the private mount namespace.
class PrivateSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_INSTALLED_SYSTEM(db_);
    ::setenv("PATH", cmd::withSystemPath(std::getenv("PATH") ? std::getenv("PATH") : "").c_str(), 1);
    std::string missing;
    for (const char* tool : {"sshd", "ssh", "sftp", "ssh-keygen", "smbd", "smbclient", "logger", "journalctl"})
      if (missing.empty() && !runner::lookPath(tool)) missing = std::string("the host tool ") + tool;
    PELMORA_REQUIRE(missing.empty(), "missing: " + missing);
    PELMORA_REQUIRE_NOTHING_MISSING(journal_.start());

    ASSERT_EQ(::chmod(t_.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(privateSystem());
  }

  void TearDown() override {
    if (db_.valid()) db_.close();
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    journal_.stop();
  }

  void bindOver(const fs::path& from, const std::string& to) {
    ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to << ": " << std::strerror(errno);
    mounted_.push_back(to);
  }

  // Scratch folders over the data, logs and Samba folders (the shares file
  // and the password database the commands write), the built executable
  // over the installed one: the keys command and the login shell of the
  // installed configuration then run the code under test.
  void privateSystem() {
    for (const char* d : {"data", "logs", "samba-etc", "samba-lib/private"}) fs::create_directories(t_ / d);
    for (const auto& e : fs::directory_iterator("/etc/samba"))
      if (e.is_regular_file()) fs::copy_file(e.path(), t_ / "samba-etc" / e.path().filename());
    for (const char* d : {"data", "logs", "samba-etc", "samba-lib", "samba-lib/private"})
      ASSERT_EQ(::chmod((t_ / d).c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(bindOver(t_ / "data", "/tarnvale/pelmora/data"));
    ASSERT_NO_FATAL_FAILURE(bindOver(t_ / "logs", "/tarnvale/pelmora/logs"));
    ASSERT_NO_FATAL_FAILURE(bindOver(t_ / "samba-etc", "/etc/samba"));
    ASSERT_NO_FATAL_FAILURE(bindOver(t_ / "samba-lib", "/var/lib/samba"));
    ASSERT_NO_FATAL_FAILURE(bindOver(PELMORA_BIN, "/usr/local/bin/pelmora"));
    support::writeCountryFixture("/tarnvale/pelmora/data/geoip");
  }

  support::PrivateJournal journal_;
  db::Handle db_;
  support::Scratch scratch_{"pelmora-activity"};
  fs::path t_ = scratch_.root();
  std::vector<std::string> mounted_;
};

class ActivityEndToEnd : public PrivateSystem {
 protected:
  void SetUp() override {
    PrivateSystem::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(makeAccount());
  }

  void TearDown() override {
    sftp_.reset();
    stopByPid(smbdPid_);
    stopByPid(sshdPid_);
    if (!username_.empty() && db_.valid()) {
      auto row = db_.query("SELECT COUNT(*) FROM accounts WHERE username = ?", {username_});
      if (row && row->rows.at(0).str(0) != "0")
        support::runPelmora({"account", "delete", "--username", username_, "--purge-data"});
    }
    cleanup_.reset();
    if (!package_.empty()) support::runPelmora({"package", "delete", "--name", package_});
    PrivateSystem::TearDown();
  }

  // The account, its sftp access (the whole storage, a key) and its smb
  // access (the docs folder), all made by the commands.
  void makeAccount() {
    package_ = support::uniqueName("act");
    ASSERT_TRUE(item(run({"package", "create", "--name", package_, "--max-accesses", "5"}), "package").is_object());
    username_ = support::uniqueName("act");
    cleanup_->account(username_);
    json acct = item(run({"account", "create", "--username", username_, "--email", "o@example.com", "--package",
                          package_}),
                     "account");
    ASSERT_TRUE(acct.is_object());
    sshPassword_ = acct["ssh_password"];
    storage_ = "/home/" + username_ + "/storage";

    sftpLogin_ = username_ + "-files";
    cleanup_->login(sftpLogin_);
    ASSERT_FALSE(support::createAccess(username_, "files", "sftp").login.empty());
    smbLogin_ = username_ + "-docs";
    cleanup_->login(smbLogin_);
    smbPassword_ = support::createAccess(username_, "docs", "smb", {"--path", "docs"}).password;
    ASSERT_FALSE(smbPassword_.empty());

    key_ = (t_ / "id").string();
    ProcessResult kg = runProcess("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", key_});
    ASSERT_EQ(kg.status, 0) << kg.err;
    std::string pub = slurp(key_ + ".pub");
    while (!pub.empty() && pub.back() == '\n') pub.pop_back();
    ASSERT_TRUE(item(run({"sshKey", "create", "--username", username_, "--access", sftpLogin_, "--label", "e2e",
                          "--key", pub}),
                     "sshKey")
                    .is_object());
  }

  // The installed sshd configuration with only the port, the address and
  // the pid file given on the command line; without -E it logs through
  // syslog, which is the private journal here.
  void startSshd() {
    ::mkdir("/run/sshd", 0755);
    for (sshPort_ = 2600; sshPort_ < 2620 && !support::portFree(static_cast<uint16_t>(sshPort_)); ++sshPort_) {
    }
    ASSERT_LT(sshPort_, 2620) << "no free port";
    const std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-f", "/etc/ssh/sshd_config",
                                           "-o", "Port=" + std::to_string(sshPort_), "-o", "ListenAddress=127.0.0.1",
                                           "-o", "PidFile=" + (t_ / "sshd.pid").string()};
    ProcessResult check = runProcess("/usr/sbin/sshd", {"-t", "-f", "/etc/ssh/sshd_config", "-o",
                                                        "Port=" + std::to_string(sshPort_)});
    ASSERT_EQ(check.status, 0) << check.err;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setsid();
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    sshdPid_ = pid;
    for (int i = 0; i < 500; ++i) {
      if (support::acceptsOnLoopback(sshPort_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "sshd does not answer" << journalText();
  }

  std::vector<std::string> sshOptions() const {
    return {"-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=" + (t_ / "known_hosts").string(), "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20"};
  }

  // smbd on a loopback port with the rendered shares of the installed
  // include and the password database `access create` filled; its audit
  // module logs through syslog.
  void startSmbd() {
    for (smbPort_ = 4600; smbPort_ < 4620 && !support::portFree(static_cast<uint16_t>(smbPort_)); ++smbPort_) {
    }
    ASSERT_LT(smbPort_, 4620) << "no free port";
    const fs::path s = t_ / "smbd";
    for (const char* d : {"lock", "state", "cache", "pid", "ncalrpc", "binddns", "log"}) fs::create_directories(s / d);
    std::ofstream(s / "smb.conf") << "[global]\n"
                                  << "   server role = standalone server\n"
                                  << "   smb ports = " << smbPort_ << "\n"
                                  << "   interfaces = 127.0.0.1\n"
                                  << "   bind interfaces only = yes\n"
                                  << "   disable netbios = yes\n"
                                  << "   lock directory = " << (s / "lock").string() << "\n"
                                  << "   state directory = " << (s / "state").string() << "\n"
                                  << "   cache directory = " << (s / "cache").string() << "\n"
                                  << "   pid directory = " << (s / "pid").string() << "\n"
                                  << "   ncalrpc dir = " << (s / "ncalrpc").string() << "\n"
                                  << "   binddns dir = " << (s / "binddns").string() << "\n"
                                  << "   log file = " << (s / "log").string() << "/log.%m\n"
                                  << "   logging = file\n"
                                  << "   include = /etc/samba/pelmora-shares.conf\n";
    std::ofstream(s / "client.conf") << "[global]\n   client min protocol = SMB2\n";
    ProcessResult d = runProcess("smbd", {"-D", "-s", (s / "smb.conf").string()});
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    for (int i = 0; i < 1000 && !(smbdPid_ > 0 && support::acceptsOnLoopback(smbPort_)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::string pid = slurp(s / "pid" / "smbd.pid");
      if (!pid.empty()) smbdPid_ = std::atoi(pid.c_str());
    }
    ASSERT_GT(smbdPid_, 0) << slurp(s / "log" / "log.smbd");
    ASSERT_TRUE(support::acceptsOnLoopback(smbPort_)) << slurp(s / "log" / "log.smbd");
  }

  ProcessResult smbclient(const std::string& commands) {
    const fs::path auth = t_ / "smb-auth";
    spit(auth, "username = " + smbLogin_ + "\npassword = " + smbPassword_ + "\n");
    ::chmod(auth.c_str(), 0600);
    return runProcess("smbclient", {"//127.0.0.1/" + smbLogin_, "-p", std::to_string(smbPort_), "-s",
                                    (t_ / "smbd" / "client.conf").string(), "-A", auth.string(), "-c", commands});
  }

  json collect() {
    json a = item(run({"activity", "collect"}), "activity");
    EXPECT_TRUE(a.is_object()) << journalText();
    return a;
  }

  mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::unique_ptr<support::HostCleanup> cleanup_ = std::make_unique<support::HostCleanup>();
  std::string package_, username_, sshPassword_, storage_, sftpLogin_, smbLogin_, smbPassword_, key_;
  int sshPort_ = 0, smbPort_ = 0;
  pid_t sshdPid_ = 0, smbdPid_ = 0;
  std::unique_ptr<Interactive> sftp_;
};

// One event as the test compares it.
std::string row(const json& e) {
  return e.value("source", "?") + "|" + e.value("action", "?") + "|" + e.value("login", "?") + "|" +
         e.value("path", "?") + "|" + e.value("detail", "?") + "|" + e.value("ip", "?") + "|" +
         std::to_string(e.value("bytes", -1));
}

TEST_F(ActivityEndToEnd, SshSftpAndSmbEventsReachTheHistoryWithTheirCountry) {
  ASSERT_NO_FATAL_FAILURE(startSshd());
  const std::string local = (t_ / "été.txt").string();
  const std::string body = "bonjour par sftp\n";
  spit(local, body);

  // A key login and the first half of a session.
  std::vector<std::string> sftpArgs = {"sftp", "-b", "-", "-P", std::to_string(sshPort_), "-i", key_, "-o",
                                       "IdentitiesOnly=yes", "-o", "BatchMode=yes"};
  for (const auto& o : sshOptions()) sftpArgs.push_back(o);
  sftpArgs.push_back(sftpLogin_ + "@127.0.0.1");
  // The confinement lets sftp-server read /etc/passwd by that file's inode:
  // when useradd replaces the file (another case creating its users) between
  // the confinement and sftp-server's look-up of its own user, that session
  // ends before its first command, and sftp may be gone before the server's
  // complaint reaches its output. Such a session is started again; its login
  // is in the history all the same.
  int logins = 0;
  for (bool answered = false; !answered;) {
    ASSERT_LT(logins, 3) << slurp(t_ / "sftp.log") << journalText();
    ++logins;
    sftp_ = std::make_unique<Interactive>(sftpArgs, t_ / "sftp.log");
    ASSERT_TRUE(sftp_->started());
    ASSERT_TRUE(sftp_->send("pwd"));
    for (int i = 0; i < 600 && !answered; ++i) {
      answered = slurp(t_ / "sftp.log").find("Remote working directory: /") != std::string::npos;
      if (!answered && sftp_->exited()) break;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!answered && !sftp_->exited()) FAIL() << "no answer to pwd in 30 s\n" << slurp(t_ / "sftp.log");
  }
  ASSERT_TRUE(sftp_->send("put " + local + " été.txt"));
  ASSERT_TRUE(sftp_->send("mkdir d"));
  ASSERT_TRUE(journalShows("mkdir name \"" + storage_ + "/d\"")) << slurp(t_ / "sftp.log") << journalText();

  // The first run reads ten minutes back and leaves a cursor nobody else
  // can read.
  const std::string cursor = "/tarnvale/pelmora/data/activity.cursor";
  json first = collect();
  EXPECT_EQ(modeOf(cursor), 0600u);
  EXPECT_EQ(slurp(cursor).rfind("s=", 0), 0u) << slurp(cursor);
  EXPECT_EQ(modeOf("/tarnvale/pelmora/data/activity.sessions"), 0600u);

  // The rest of the session after that run: its lines still count.
  ASSERT_TRUE(sftp_->send("rename été.txt d/été.txt"));
  ASSERT_TRUE(sftp_->send("get d/été.txt " + (t_ / "back.txt").string()));
  ASSERT_TRUE(sftp_->send("rm d/été.txt"));
  ASSERT_TRUE(sftp_->send("bye"));
  EXPECT_EQ(sftp_->finish(), 0) << slurp(t_ / "sftp.log");
  EXPECT_EQ(slurp(t_ / "back.txt"), body);
  ASSERT_TRUE(journalShows("session closed for local user " + username_)) << journalText();

  // A wrong password for the account's own login.
  const fs::path askpass = t_ / "askpass";
  spit(askpass, "#!/bin/sh\necho not-the-password\n");
  ASSERT_EQ(::chmod(askpass.c_str(), 0755), 0);
  std::vector<std::string> sshArgs = {"-p", std::to_string(sshPort_), "-o", "PreferredAuthentications=password",
                                      "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"};
  for (const auto& o : sshOptions()) sshArgs.push_back(o);
  sshArgs.push_back(username_ + "@127.0.0.1");
  sshArgs.push_back("true");
  ProcessOptions askOpts;
  askOpts.env = {"SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"};
  askOpts.timeout = std::chrono::seconds(60);
  ProcessResult wrong = runProcess("ssh", sshArgs, askOpts);
  EXPECT_NE(wrong.status, 0) << wrong.out << wrong.err;
  ASSERT_TRUE(journalShows("Failed password for " + username_ + " from 127.0.0.1")) << wrong.err << journalText();

  // smbd's audit lines of a put, get, mkdir, rename and del.
  ASSERT_NO_FATAL_FAILURE(startSmbd());
  spit(t_ / "x.txt", "hello over smb\n");
  ProcessResult smb = smbclient("put " + (t_ / "x.txt").string() + " x.txt; get x.txt " +
                                (t_ / "x-back.txt").string() + "; mkdir sub; rename x.txt sub\\y.txt; del sub\\y.txt");
  ASSERT_EQ(smb.status, 0) << smb.out << smb.err;
  ASSERT_TRUE(journalShows("|unlinkat|ok|")) << journalText();

  json second = collect();
  EXPECT_EQ(modeOf(cursor), 0600u) << "journalctl's own rewrite leaves 0644";
  // Nothing new: nothing twice.
  json third = collect();
  EXPECT_EQ(third.value("collected", -1), 0);

  json list = run({"activity", "list", "--account", username_, "--limit", "500"});
  ASSERT_TRUE(list["results"]["activity"].is_array()) << list.dump();
  std::vector<std::string> got;
  const json& items = list["results"]["activity"];
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    got.push_back(row(*it));
    EXPECT_EQ(it->value("username", ""), username_);
    EXPECT_EQ(it->value("country_code", "?"), "ZZ") << it->dump();
    EXPECT_EQ((*it)["country_name"], json::parse(R"({"fr": "Boucle locale", "en": "Loopback land"})")) << it->dump();
  }
  EXPECT_EQ(first.value("collected", -1) + second.value("collected", -1), static_cast<int>(got.size()));
  const std::string sz = std::to_string(body.size());
  // sftp-server names the session's Linux user by its uid, which an access
  // shares with its account: the file events carry the account's name.
  const std::string& user = username_;
  std::vector<std::string> want(static_cast<size_t>(logins - 1), "sftp|login|" + sftpLogin_ + "|||127.0.0.1|0");
  const std::vector<std::string> rest = {
      "sftp|login|" + sftpLogin_ + "|||127.0.0.1|0",
      "sftp|upload|" + user + "|/été.txt||127.0.0.1|" + sz,
      "sftp|mkdir|" + user + "|/d||127.0.0.1|0",
      "sftp|rename|" + user + "|/été.txt|→ /d/été.txt|127.0.0.1|0",
      "sftp|download|" + user + "|/d/été.txt||127.0.0.1|" + sz,
      "sftp|delete|" + user + "|/d/été.txt||127.0.0.1|0",
      "ssh|login_failed|" + username_ + "|||127.0.0.1|0",
      "smb|login|" + smbLogin_ + "|||127.0.0.1|0",
      "smb|upload|" + smbLogin_ + "|/docs/x.txt||127.0.0.1|0",
      "smb|download|" + smbLogin_ + "|/docs/x.txt||127.0.0.1|0",
      "smb|mkdir|" + smbLogin_ + "|/docs/sub||127.0.0.1|0",
      "smb|rename|" + smbLogin_ + "|/docs/x.txt|→ /docs/sub/y.txt|127.0.0.1|0",
      // no download of y.txt: the audit module logs the opening a delete
      // makes exactly as a read, and every delete also read as a download
      "smb|delete|" + smbLogin_ + "|/docs/sub/y.txt||127.0.0.1|0",
  };
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, want) << journalText();
}


// Rows of 91 and 89 days ago: prune takes the first and keeps the second;
// the list gives every row a country code, empty where the fixture knows no
// country, and its text form turns control characters into spaces.
TEST_F(ActivityEndToEnd, PruneListAndTheTextForm) {
  auto id = db_.query("SELECT id FROM accounts WHERE username = ?", {username_});
  ASSERT_TRUE(id && id->rows.size() == 1);
  const std::string account = id->rows[0].str(0);
  struct Row {
    int days;
    std::string path, ip;
  };
  for (const Row& r : std::vector<Row>{{91, "/old.txt", "203.0.113.9"},
                                       {89, "/kept.txt", "203.0.113.9"},
                                       {0, "/a\nb\tc.txt", "127.0.0.9"}})
    ASSERT_TRUE(db_.exec("INSERT INTO activity (account_id, at, source, action, login, path, ip) "
                         "VALUES (?, UTC_TIMESTAMP() - INTERVAL ? DAY, 'ftp', 'upload', ?, ?, ?)",
                         {account, int64_t{r.days}, sftpLogin_, r.path, r.ip}));

  json pruned = item(run({"activity", "prune"}), "activity");
  EXPECT_GE(pruned.value("removed", 0), 1) << pruned.dump();
  json list = run({"activity", "list", "--account", username_});
  std::vector<std::string> paths;
  for (const json& e : list["results"]["activity"]) {
    paths.push_back(e.value("path", "?"));
    if (e.value("ip", "") == "203.0.113.9") {
      EXPECT_EQ(e.value("country_code", "?"), "") << e.dump();
      EXPECT_FALSE(e.contains("country_name")) << e.dump();
    } else {
      EXPECT_EQ(e.value("country_code", "?"), "ZZ") << e.dump();
      EXPECT_EQ(e["country_name"]["en"], "Loopback land") << e.dump();
    }
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/a\nb\tc.txt", "/kept.txt"}));

  ProcessResult text = support::runPelmora({"activity", "list", "--account", username_});
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> lines;
  std::istringstream in(text.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << text.out;
  EXPECT_NE(lines[0].find("\tftp\tupload\t/a b c.txt"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\tftp\tupload\t/kept.txt"), std::string::npos) << lines[1];
}

// `log` on files of the logs folder (one holding a NUL byte) and on a
// journal source, with every refusal of the commands.
TEST_F(PrivateSystem, LogListTailAndSearch) {
  const fs::path logs = "/tarnvale/pelmora/logs";
  const std::string app = "one\ntwo needle\nthree\nfour needle\nfive needle\n";
  spit(logs / "app.log", app);
  spit(logs / "bin.log", std::string("a needle\n\0b\nc needle\n", 21));
  for (const char* hidden : {"Access.log", "my_app.log", "gateway.log"}) spit(logs / hidden, "x\n");
  ASSERT_EQ(support::PrivateJournal::log(0, {"--journald"},
                                         "MESSAGE=sshd says hello from e2e\nOBJECT_SYSTEMD_UNIT=ssh.service\n"),
            "");
  ASSERT_TRUE(journalShows("sshd says hello from e2e"));

  json list = run({"log", "list"});
  std::map<std::string, json> byName;
  for (const json& s : list["results"]["log"]) byName[s.value("name", "?")] = s;
  for (const char* absent : {"Access", "my_app"}) EXPECT_EQ(byName.count(absent), 0u) << absent;
  ASSERT_EQ(byName.count("app"), 1u) << list.dump();
  EXPECT_EQ(byName["app"]["kind"], "file");
  EXPECT_EQ(byName["app"]["size_bytes"], app.size());
  EXPECT_EQ(byName["app"].value("modified_at", "").back(), 'Z');
  EXPECT_EQ(byName["gateway"]["kind"], "journal");
  EXPECT_EQ(byName["sshd"], json::parse(R"({"name": "sshd", "kind": "journal", "size_bytes": 0, "modified_at": ""})"));

  EXPECT_EQ(item(run({"log", "tail", "--source", "app", "--lines", "2"}), "log")["lines"],
            json::parse(R"(["four needle", "five needle"])"));
  EXPECT_EQ(item(run({"log", "search", "--source", "app", "--query", "needle", "--limit", "2"}), "log")["matches"],
            json::parse(R"(["4:four needle", "5:five needle"])"));
  // grep alone would answer "binary file matches" here
  EXPECT_EQ(item(run({"log", "search", "--source", "bin", "--query", "needle"}), "log")["matches"],
            json::parse(R"(["1:a needle", "3:c needle"])"));
  ProcessResult none = support::runPelmora({"log", "search", "--source", "app", "--query", "absent"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "0 match(es)\n\n");

  json tail = item(run({"log", "tail", "--source", "sshd", "--lines", "5"}), "log");
  ASSERT_FALSE(tail["lines"].empty()) << tail.dump();
  EXPECT_NE(tail["lines"].back().get<std::string>().find("sshd says hello from e2e"), std::string::npos) << tail.dump();
  json found = item(run({"log", "search", "--source", "sshd", "--query", "hello from e2e"}), "log");
  ASSERT_EQ(found["matches"].size(), 1u) << found.dump();

  struct Refusal {
    std::vector<std::string> args;
    std::string key;
  };
  const std::string longQuery(201, 'q');
  for (const Refusal& r : std::vector<Refusal>{
           {{"log", "tail"}, "source_required"},
           {{"log", "search", "--query", "x"}, "source_required"},
           {{"log", "tail", "--source", "nope"}, "log_not_found"},
           {{"log", "tail", "--source", "../app"}, "log_not_found"},
           {{"log", "tail", "--source", "Access"}, "log_not_found"},
           {{"log", "tail", "--source", "nope", "--lines", "0"}, "log_not_found"},
           {{"log", "search", "--source", "a/b", "--query", ""}, "log_not_found"},
           {{"log", "tail", "--source", "app", "--lines", "0"}, "invalid_lines"},
           {{"log", "tail", "--source", "app", "--lines", "2001"}, "invalid_lines"},
           {{"log", "search", "--source", "app"}, "query_required"},
           {{"log", "search", "--source", "app", "--query", longQuery}, "query_required"},
           {{"log", "search", "--source", "app", "--query", "x", "--limit", "0"}, "invalid_limit"},
           {{"log", "search", "--source", "app", "--query", "x", "--limit", "1001"}, "invalid_limit"},
       }) {
    EXPECT_EQ(keyOf(run(r.args, 1)), r.key) << r.args.back();
  }
}

// A host whose journalctl cannot run, in a network namespace of its own
// where no database answers: collect says so and succeeds without touching
// the database or the data folder; list fails there, so the database really
// is out of reach.
TEST(ActivityNoJournal, NoJournalHereWithoutADatabase) {
  PELMORA_REQUIRE(::geteuid() == 0, "not root");
  PELMORA_REQUIRE(testsupport::haveTool("journalctl"), "journalctl (scripts/deps: systemd)");
  const support::Scratch scratch("pelmora-nojournal");
  const fs::path& t = scratch.root();
  fs::create_directories(t / "data");
  spit(t / "journalctl", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod((t / "journalctl").c_str(), 0644), 0);
  const std::string journalctl = runner::lookPath("journalctl").value_or("/usr/bin/journalctl");

  auto isolated = [&](std::vector<std::string> args) {
    args.insert(args.begin(), PELMORA_BIN);
    const std::string fake = (t / "journalctl").string(), data = (t / "data").string();
    const fs::path out = t / "out", err = t / "err";
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(120);
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
      if (::mount(fake.c_str(), journalctl.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(122);
      if (::mount(data.c_str(), "/tarnvale/pelmora/data", nullptr, MS_BIND, nullptr) != 0) ::_exit(123);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(124);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ProcessResult r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  };

  ProcessResult doc = isolated({"activity", "collect", "--output=json"});
  EXPECT_EQ(doc.status, 0) << doc.out << doc.err;
  EXPECT_EQ(json::parse(doc.out, nullptr, false),
            json::parse(R"({"success": true, "results": {"activity": [{"collected": 0}]}})"))
      << doc.out << doc.err;
  ProcessResult text = isolated({"activity", "collect"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "no journal here\n");
  EXPECT_TRUE(fs::is_empty(t / "data")) << "no cursor, lock or session file";
  ProcessResult list = isolated({"activity", "list", "--output=json"});
  EXPECT_EQ(list.status, 1) << list.out;
  json failed = json::parse(list.out, nullptr, false);
  EXPECT_EQ(failed.is_object() ? failed["errors"].value("code", "") : "", "db_error") << list.out << list.err;

  std::error_code ec;
  fs::remove_all(t, ec);
}
}  // namespace
}  // namespace pelmora
