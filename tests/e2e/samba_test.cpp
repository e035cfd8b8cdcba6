// The shares file end to end: `samba sync` of the built executable renders
// the installed system's shares file from its database, a private smbd on a
// loopback port serves it, and smbclient reaches a share as the access's
// Linux user with its Samba password. Every connection runs `samba check`
// as root preexec, so a folder swapped for a link out of the storage is
// refused by smbd itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runner/runner.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "support/clients/net.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using support::ProcessResult;
using support::runPelmora;
using support::runProcess;

constexpr const char* kSharesPath = "/etc/samba/pelmora-shares.conf";


std::string randomText(size_t n, std::string_view alphabet) {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
  return s;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool accepts(int port) { return support::acceptsOnLoopback(port); }

// testparm's exit status says nothing; a clean load writes only these lines
// to standard error.
std::vector<std::string> testparmComplaints(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line.rfind("Load smb config files from ", 0) == 0 ||
        line.rfind("Processing section \"[", 0) == 0 || line == "Loaded services file OK." ||
        line.rfind("Weak crypto is allowed", 0) == 0 || line.rfind("Server role: ", 0) == 0)
      continue;
    out.push_back(line);
  }
  return out;
}

class SambaEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (::geteuid() != 0) missing = "root";
    struct stat st;
    if (missing.empty() && ::stat(config::ConfPath, &st) != 0)
      missing = std::string(config::ConfPath) + " (scripts/setup installs the system)";
    for (const char* tool : {"smbd", "smbclient", "smbpasswd", "testparm", "useradd", "userdel"})
      if (missing.empty() && !runner::lookPath(tool)) missing = std::string("the host tool ") + tool;
    PELMORA_REQUIRE(missing.empty(), "missing: " + missing);

    auto h = db::Open();
    ASSERT_TRUE(h) << h.error().message();
    h_ = *h;

    ASSERT_EQ(::chmod(t_.c_str(), 0755), 0);  // smbd's user processes read the auth-free parts

    const std::string tag = randomText(6, "abcdefghijklmnopqrstuvwxyz0123456789");
    username_ = "se2e" + tag;
    login_ = username_ + "-docs";
    offLogin_ = username_ + "-off";
    password_ = randomText(24, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    for (uid_ = 47000; uid_ < 48000; ++uid_)
      if (!::getpwuid(static_cast<uid_t>(uid_))) {
        auto used = h_.query("SELECT COUNT(*) FROM accounts WHERE uid = ?", {int64_t{uid_}});
        ASSERT_TRUE(used) << used.error().message();
        if (used->rows.at(0).str(0) == "0") break;
      }
    ASSERT_LT(uid_, 48000) << "no free uid";
    for (port_ = 4450; port_ < 4500 && !support::portFree(static_cast<uint16_t>(port_)); ++port_) {
    }
    ASSERT_LT(port_, 4500) << "no free port";

    // The database rows, as account and access creation leave them.
    packageID_ = db::NewID();
    accountID_ = db::NewID();
    ASSERT_TRUE(h_.exec("INSERT INTO packages (id, name) VALUES (?, ?)", {packageID_, "e2e-samba-" + tag}));
    ASSERT_TRUE(h_.exec("INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) "
                        "VALUES (?, ?, ?, ?, 'x')",
                        {accountID_, username_, packageID_, int64_t{uid_}}));
    ASSERT_TRUE(h_.exec("INSERT INTO accesses (id, account_id, name, protocol, path) VALUES (?, ?, ?, 'smb', 'docs')",
                        {db::NewID(), accountID_, login_}));
    ASSERT_TRUE(h_.exec("INSERT INTO accesses (id, account_id, name, protocol, path, state) "
                        "VALUES (?, ?, ?, 'smb', 'docs', 'disable')",
                        {db::NewID(), accountID_, offLogin_}));

    // The Linux users: the account owning its storage, the access sharing
    // its uid and gid with the access folder as home.
    home_ = "/home/" + username_;
    storage_ = home_ + "/storage";
    folder_ = storage_ + "/docs";
    auto made = runProcess("useradd", {"-M", "-U", "-u", std::to_string(uid_), "-d", home_, "-s", "/usr/sbin/nologin",
                                       username_});
    ASSERT_EQ(made.status, 0) << made.err;
    madeAccountUser_ = true;
    const passwd* pw = ::getpwnam(username_.c_str());
    ASSERT_NE(pw, nullptr);
    gid_ = static_cast<int>(pw->pw_gid);
    made = runProcess("useradd", {"-M", "-o", "-u", std::to_string(uid_), "-g", std::to_string(gid_), "-d", folder_,
                                  "-s", "/usr/sbin/nologin", login_});
    ASSERT_EQ(made.status, 0) << made.err;
    madeAccessUser_ = true;
    fs::create_directories(folder_);
    ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
    for (const std::string& d : {storage_, folder_}) {
      ASSERT_EQ(::chown(d.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)), 0);
      ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
    }
  }

  void TearDown() override {
    if (smbdPid_ > 0) {
      ::kill(smbdPid_, SIGTERM);
      for (int i = 0; i < 500 && ::kill(smbdPid_, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::kill(smbdPid_, 0) == 0) ::kill(smbdPid_, SIGKILL);
    }
    if (h_.valid()) {
      if (!accountID_.empty()) (void)h_.exec("DELETE FROM accounts WHERE id = ?", {accountID_});
      if (!packageID_.empty()) (void)h_.exec("DELETE FROM packages WHERE id = ?", {packageID_});
      h_.close();
      // Back to what the database holds without this test's rows.
      if (!accountID_.empty()) runPelmora({"samba", "sync"});
    }
    if (madeAccessUser_) runProcess("userdel", {login_});
    if (madeAccountUser_) runProcess("userdel", {username_});
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  // A private smbd: its own configuration, state folders and port; the
  // shares are the rendered file, with the preexec pointed at the built
  // executable (the installed one may predate it).
  void startSmbd(const std::string& rendered) {
    for (const char* d : {"lock", "state", "cache", "private", "pid", "ncalrpc", "binddns", "log"})
      fs::create_directories(t_ / d);
    std::string shares = rendered;
    const std::string installed = "/usr/local/bin/pelmora samba check";
    for (size_t at; (at = shares.find(installed)) != std::string::npos;)
      shares.replace(at, installed.size(), std::string(PELMORA_BIN) + " samba check");
    std::ofstream(t_ / "pelmora-shares.conf") << shares;

    const std::string t = t_.string();
    std::ofstream(t_ / "smb.conf") << "[global]\n"
                                   << "   server role = standalone server\n"
                                   << "   smb ports = " << port_ << "\n"
                                   << "   interfaces = 127.0.0.1\n"
                                   << "   bind interfaces only = yes\n"
                                   << "   disable netbios = yes\n"
                                   << "   lock directory = " << t << "/lock\n"
                                   << "   state directory = " << t << "/state\n"
                                   << "   cache directory = " << t << "/cache\n"
                                   << "   private dir = " << t << "/private\n"
                                   << "   pid directory = " << t << "/pid\n"
                                   << "   ncalrpc dir = " << t << "/ncalrpc\n"
                                   << "   binddns dir = " << t << "/binddns\n"
                                   << "   log file = " << t << "/log/log.%m\n"
                                   << "   logging = file\n"
                                   << "   passdb backend = tdbsam:" << t << "/private/passdb.tdb\n"
                                   << "   include = " << t << "/pelmora-shares.conf\n";
    std::ofstream(t_ / "client.conf") << "[global]\n   client min protocol = SMB2\n";

    ProcessResult parm = runProcess("testparm", {"-s", "--debuglevel=2", (t_ / "smb.conf").string()});
    ASSERT_EQ(parm.startError, "");
    ASSERT_EQ(testparmComplaints(parm.err), std::vector<std::string>{}) << parm.err;

    support::ProcessOptions in;
    in.stdinData = password_ + "\n" + password_ + "\n";
    ProcessResult pw = runProcess("smbpasswd", {"-c", (t_ / "smb.conf").string(), "-a", "-s", login_}, in);
    ASSERT_EQ(pw.status, 0) << pw.out << pw.err;

    ProcessResult d = runProcess("smbd", {"-D", "-s", (t_ / "smb.conf").string()});
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    for (int i = 0; i < 1000 && !(smbdPid_ > 0 && accepts(port_)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::string pid = readFile(t_ / "pid" / "smbd.pid");
      if (!pid.empty()) smbdPid_ = std::atoi(pid.c_str());
    }
    ASSERT_GT(smbdPid_, 0) << readFile(t_ / "log" / "log.smbd");
    ASSERT_TRUE(accepts(port_)) << readFile(t_ / "log" / "log.smbd");
  }

  // Every log of the private smbd, for a failure's message.
  std::string smbdLogs() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(t_ / "log"))
      if (e.is_regular_file()) all += "--- " + e.path().filename().string() + "\n" + readFile(e.path());
    return all;
  }

  // smbclient on the share of `share`, logging in as `user` with `password`
  // from an authentication file (never on the command line).
  ProcessResult smbclient(const std::string& share, const std::string& user, const std::string& password,
                          const std::string& commands) {
    const fs::path auth = t_ / "auth";
    {
      std::ofstream a(auth);
      a << "username = " << user << "\npassword = " << password << "\n";
    }
    ::chmod(auth.c_str(), 0600);
    return runProcess("smbclient", {"//127.0.0.1/" + share, "-p", std::to_string(port_), "-s",
                                    (t_ / "client.conf").string(), "-A", auth.string(), "-c", commands});
  }

  db::Handle h_;
  support::Scratch scratch_{"pelmora-smbd"};
  fs::path t_ = scratch_.root();
  std::string username_, login_, offLogin_, password_;
  std::string packageID_, accountID_;
  std::string home_, storage_, folder_;
  int uid_ = 0, gid_ = 0, port_ = 0;
  pid_t smbdPid_ = 0;
  bool madeAccountUser_ = false, madeAccessUser_ = false;
};

TEST_F(SambaEndToEnd, SyncRendersTheShareThatSmbclientReachesUntilItsFolderLeadsOut) {
  // `samba sync` writes the enabled share and leaves out the disabled one.
  ProcessResult sync = runPelmora({"samba", "sync", "--output=json"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  auto doc = nlohmann::json::parse(sync.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << sync.out;
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"success": true, "results": {"samba": [{"synced": true}]}})"));
  ProcessResult text = runPelmora({"samba", "sync"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "shares synced\n");

  const std::string rendered = readFile(kSharesPath);
  EXPECT_EQ(rendered.rfind("# Generated by `pelmora samba sync`; edits are overwritten.\n", 0), 0u);
  EXPECT_NE(rendered.find("\n[" + login_ + "]\n   path = " + folder_ + "\n   valid users = " + login_ + "\n"),
            std::string::npos)
      << rendered;
  EXPECT_EQ(rendered.find("[" + offLogin_ + "]"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(kSharesPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The check smbd runs: silent for the good share, the failure texts
  // otherwise.
  ProcessResult good = runPelmora({"samba", "check", "--share=" + login_});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out, "");
  EXPECT_EQ(good.err, "");
  for (const std::string& share : {std::string("nobody-nothing"), offLogin_}) {
    ProcessResult r = runPelmora({"samba", "check", "--share=" + share});
    EXPECT_EQ(r.status, 1) << share;
    EXPECT_EQ(r.out, "") << share;
    EXPECT_EQ(r.err, "Error: no such share\n") << share;
  }

  ASSERT_NO_FATAL_FAILURE(startSmbd(rendered));

  // A round trip as the access's user: the file lands in the access folder,
  // owned by the account.
  std::ofstream(t_ / "hello.txt") << "hello over smb\n";
  ProcessResult put = smbclient(login_, login_, password_,
                                "put " + (t_ / "hello.txt").string() + " hello.txt; get hello.txt " +
                                    (t_ / "back.txt").string());
  ASSERT_EQ(put.status, 0) << put.out << put.err << smbdLogs();
  EXPECT_EQ(readFile(folder_ + "/hello.txt"), "hello over smb\n");
  EXPECT_EQ(readFile(t_ / "back.txt"), "hello over smb\n");
  ASSERT_EQ(::stat((folder_ + "/hello.txt").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_uid), uid_);

  ProcessResult wrong = smbclient(login_, login_, password_ + "x", "ls");
  EXPECT_NE(wrong.status, 0) << wrong.out;

  // The folder is swapped for a link out of the storage: the check refuses
  // it, and so does smbd, before anything is written there.
  // The outside folder is the account's own, so only the check stands in
  // the way.
  const fs::path outside = t_ / "outside";
  fs::create_directories(outside);
  ASSERT_EQ(::chown(outside.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)), 0);
  fs::rename(folder_, storage_ + "/docs.old");
  fs::create_symlink(outside, folder_);
  ProcessResult out = runPelmora({"samba", "check", "--share=" + login_});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "Error: the folder of this share leads outside the storage\n");

  ProcessResult refused = smbclient(login_, login_, password_, "put " + (t_ / "hello.txt").string() + " leak.txt");
  EXPECT_NE(refused.status, 0) << refused.out << refused.err << smbdLogs();
  EXPECT_NE((refused.out + refused.err).find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << refused.out << refused.err;
  EXPECT_FALSE(fs::exists(outside / "leak.txt"));
}

}  // namespace
}  // namespace pelmora
