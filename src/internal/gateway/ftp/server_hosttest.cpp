// The FTP server through a scripted client: the whole control dialogue as
// one table over one connection, then data connections, listings, limits
// and the certificate of data connections. Real identity switching (the
// file work runs as the unprivileged uid 65534), a real folder, real TLS.
#include "internal/gateway/ftp/server.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "internal/gateway/http/tls.h"
#include "support/clients/ftp_client.h"
#include "support/clients/python.h"
#include "support/gateway/account_path_fakes.h"
#include "support/gateway/daemon.h"
#include "support/host/private_net.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::gateway::ftp {
namespace {

namespace fs = std::filesystem;
using support::FtpClient;
using support::FtpReply;
using Clock = std::chrono::steady_clock;

constexpr int kUid = 65534;

bool makePair(const fs::path& cert, const fs::path& key, const std::string& cn) {
  auto r = support::runProcess("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                           "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2",
                                           "-subj", "/CN=" + cn});
  if (r.status != 0) ADD_FAILURE() << "openssl req: " << r.err;
  ::chmod(key.c_str(), 0600);
  return r.status == 0;
}

void setMtime(const fs::path& p, time_t t) {
  timeval tv[2] = {{t, 0}, {t, 0}};
  ::lutimes(p.c_str(), tv);
}

// Answers "acct-ftp"/"secret" (and "acct-ro", "acct-locked"), fails
// everything else; "acct-broken" is a store that cannot answer.
// Recheck reads the table again, as the store reads the access row; change
// lets a test revoke or alter an access while sessions run.
class Logins : public Authenticator {
 public:
  std::map<std::string, Session> sessions;
  Result<Session> Authenticate(const Credentials& c, std::string_view) override {
    std::lock_guard lock(mu_);
    if (c.login == "acct-broken") return fail("database is down");
    auto it = sessions.find(c.login);
    if (it == sessions.end() || c.password != "secret") return fail(Error(ErrUnauthorized));
    return it->second;
  }
  Result<Session> Recheck(const Session& s) override {
    std::lock_guard lock(mu_);
    if (broken_) return fail("database is down");
    auto it = sessions.find(s.Login);
    if (it == sessions.end()) return fail(Error(ErrUnauthorized));
    return it->second;
  }
  void change(const std::function<void(std::map<std::string, Session>&, bool& broken)>& f) {
    std::lock_guard lock(mu_);
    f(sessions, broken_);
  }

 private:
  std::mutex mu_;
  bool broken_ = false;
};

class FtpServer : public testing::Test {
 protected:
  // The scripted client writes through OpenSSL's socket BIO, without
  // MSG_NOSIGNAL: its write into a connection the server has reset (a
  // stall limit, the stop's cut) must fail, not end the test with SIGPIPE.
  // Blocked on the test's thread only: the server's threads start with it
  // unblocked (see startServer), so a send of theirs that could raise it
  // still ends the test.
  static sigset_t pipeSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
  }

  void SetUp() override {
    const sigset_t pipe = pipeSignal();
    pthread_sigmask(SIG_BLOCK, &pipe, &mask_);
    PELMORA_REQUIRE_ROOT();
    ::chmod(dir_.c_str(), 0755);
    storage_ = dir_ / "storage";
    fs::create_directories(storage_ / "docs");
    fs::create_directories(storage_ / ".pelmora-trash");
    std::ofstream(storage_ / "a.txt") << "hello";
    std::ofstream(storage_ / "docs" / "inner.txt") << "x";
    std::ofstream(storage_ / ".pelmora-tmp-0123") << "y";
    ASSERT_EQ(support::runProcess("chown", {"-R", "65534:65534", storage_.string()}).status, 0);
    ::chmod(storage_.c_str(), 0700);
    setMtime(storage_ / "a.txt", 1704164645);  // 2024-01-02 03:04:05 UTC
    ASSERT_TRUE(makePair(dir_ / "cert.pem", dir_ / "key.pem", "first.test"));

    Session s{.Login = "acct-ftp", .Username = "acct", .UID = kUid, .GID = kUid,
              .Storage = storage_.string(), .Folder = "", .Dir = storage_.string()};
    logins_->sessions["acct-ftp"] = s;
    s.Login = "acct-ro";
    s.ReadOnly = true;
    logins_->sessions["acct-ro"] = s;
    s.Login = "acct-locked";
    s.ReadOnly = false;
    s.Encrypted = true;
    logins_->sessions["acct-locked"] = s;
  }

  void TearDown() override {
    stopServer();
    // A SIGPIPE the client's writes left pending goes before the mask does.
    const sigset_t pipe = pipeSignal();
    const timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

  void startServer(std::function<void(FTPOptions&)> change = {}, std::string address = "127.0.0.1:0") {
    auto certs = http::NewCertReloader((dir_ / "cert.pem").string(), (dir_ / "key.pem").string(),
                                       {.lookInterval = std::chrono::milliseconds(200)});
    ASSERT_TRUE(certs) << certs.error().message();
    auto ctx = (*certs)->Config({});
    ASSERT_TRUE(ctx);
    FTPOptions o{.logins = logins_, .tls = *ctx, .passiveFrom = 0, .passiveTo = 0, .events = events_,
                 .mounted = [](const std::string&) { return false; }};
    o.timeouts.failPause = std::chrono::milliseconds(50);
    if (change) change(o);
    server_ = std::make_shared<FTP>(std::move(o));
    std::promise<uint16_t> bound;
    auto f = bound.get_future();
    thread_ = std::thread([&, address] {
      const sigset_t pipe = pipeSignal();
      pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
      bool told = false;
      Status st = server_->Serve(stop_.get_token(), address, [&](uint16_t p) {
        told = true;
        bound.set_value(p);
      });
      if (!told) bound.set_value(0);
      EXPECT_TRUE(st) << st.error().message();
    });
    port_ = f.get();
    ASSERT_NE(port_, 0);
  }

  void stopServer() {
    if (!thread_.joinable()) return;
    stop_.request_stop();
    thread_.join();
    stop_ = std::stop_source();
  }

  // A file of the account larger than every socket buffer between the two
  // ends can hold, so a client that does not read stops the server's
  // writes (sparse: no disk).
  void makeBig(const std::string& name) {
    std::ofstream(storage_ / name);
    fs::resize_file(storage_ / name, kBig);
    ASSERT_EQ(::chown((storage_ / name).c_str(), kUid, kUid), 0);
  }
  static constexpr uintmax_t kBig = 128u << 20;

  // Eight bytes a draw: megabytes of it stay quick in the sanitized build.
  static std::string randomData(size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t at = 0; at < n; at += 8) {
      const uint64_t v = rng();
      std::memcpy(s.data() + at, &v, std::min<size_t>(8, n - at));
    }
    return s;
  }

  // A file of the account in its storage.
  void putFile(const std::string& name, const std::string& data) {
    std::ofstream(storage_ / name, std::ios::binary | std::ios::trunc) << data;
    ASSERT_EQ(::chown((storage_ / name).c_str(), kUid, kUid), 0);
  }

  std::string readFile(const std::string& name) const {
    std::error_code ec;
    std::string out(fs::file_size(storage_ / name, ec), '\0');
    std::ifstream(storage_ / name, std::ios::binary).read(out.data(), std::streamsize(out.size()));
    return out;
  }

  // The byte counts of the uploads recorded for path, oldest first.
  std::vector<int64_t> uploadsOf(const std::string& path) {
    std::vector<int64_t> out;
    for (const auto& e : events_->events())
      if (e.Action == "upload" && e.Path == path) out.push_back(e.Bytes);
    return out;
  }

  // The temporary files of uploads written beside their names (the one
  // SetUp planted aside), and the bytes they hold.
  std::vector<uintmax_t> temporaries() const {
    std::vector<uintmax_t> out;
    for (const auto& e : fs::directory_iterator(storage_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".pelmora-tmp-") && name != ".pelmora-tmp-0123") {
        std::error_code ec;
        out.push_back(fs::file_size(e.path(), ec));
      }
    }
    return out;
  }

  bool connect(FtpClient& c, const std::string& host = "127.0.0.1") {
    if (!c.connect(host, port_, c.from)) return false;
    return c.reply().code == 220;
  }

  bool loggedIn(FtpClient& c, const std::string& login = "acct-ftp") {
    return connect(c) && c.login(login, "secret");
  }

  sigset_t mask_{};
  support::Scratch scratch_{"pelmora-ftp"};
  fs::path dir_ = scratch_.root(), storage_;
  std::shared_ptr<Logins> logins_ = std::make_shared<Logins>();
  std::shared_ptr<support::EventList> events_ = std::make_shared<support::EventList>();
  std::shared_ptr<FTP> server_;
  std::stop_source stop_;
  std::thread thread_;
  uint16_t port_ = 0;
};

struct Step {
  std::string send;  // "" only reads
  int code;
  std::string text;  // the last line's text
};

// The control dialogue, in order over one connection: before TLS, the
// pipelined AUTH (a USER sent in the clear behind it must not run in the
// protected session), the login, every command that needs no data
// connection.
TEST_F(FtpServer, TheControlDialogueAnswersEveryCommandAsTheTablesSay) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  FtpClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", port_));
  const std::vector<Step> plain = {
      {"", 220, "pelmora FTP service ready (FTPS required)"},
      {"SYST", 215, "UNIX Type: L8"},
      {"NOOP", 200, "OK"},
      {"OPTS", 501, "Option not supported"},
      {"OPTS utf8 on", 200, "UTF-8 is always on"},
      {"OPTS MLST type;", 501, "Option not supported"},
      {"PBSZ 0", 503, "AUTH TLS first"},
      {"PROT C", 534, "Only private (PROT P) data connections are allowed"},
      {"PROT S", 504, "Unknown protection level"},
      {"USER x", 530, "TLS is required: send AUTH TLS first"},
      {"PASS x", 503, "Send USER first (after AUTH TLS)"},
      {"PWD", 530, "Please log in with USER and PASS"},
      {"FOO", 530, "Please log in with USER and PASS"},
      {"AUTH SSL", 504, "Only AUTH TLS is supported"},
  };
  auto run = [&](const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      FtpReply r = s.send.empty() ? c.reply() : c.cmd(s.send);
      EXPECT_EQ(r.code, s.code) << s.send << ": " << r.text;
      EXPECT_EQ(r.last, s.text) << s.send;
    }
  };
  run(plain);

  ASSERT_TRUE(c.ctl.write("AUTH tls\r\nUSER x\r\n"));
  FtpReply r = c.reply();
  EXPECT_EQ(r.code, 234);
  EXPECT_EQ(r.last, "Starting TLS");
  ASSERT_TRUE(c.ctl.startTLS());

  const std::vector<Step> secured = {
      {"PASS y", 503, "Send USER first (after AUTH TLS)"},  // the clear USER never ran
      {"AUTH TLS", 503, "TLS is already active"},
      {"PBSZ 0", 200, "PBSZ=0"},
      {"USER nobody", 331, "Password required"},
      {"PASS secret", 530, "Login incorrect"},
      {"USER acct-ftp", 331, "Password required"},
      {"PASS wrong", 530, "Login incorrect"},
      {"USER acct-ftp", 331, "Password required"},
      {"PASS secret", 230, "Logged in"},
      {"USER x", 503, "Already logged in"},
      {"PASS x", 503, "Send USER first (after AUTH TLS)"},
      {"pwd", 257, "\"/\" is the current directory"},
      {"CWD ..", 250, "Directory changed"},
      {"PWD", 257, "\"/\" is the current directory"},
      {"CWD docs", 250, "Directory changed"},
      {"XPWD", 257, "\"/docs\" is the current directory"},
      {"CDUP", 250, "Directory changed"},
      {"CDUP", 250, "Directory changed"},
      {"CWD a.txt", 550, "Not a suitable file type"},
      {"CWD missing", 550, "No such file or directory"},
      {"CWD .pelmora-trash", 550, "No such file or directory"},
      {"CWD /docs/../.pelmora-trash/", 550, "No such file or directory"},
      {"MKD new", 257, "\"/new\" created"},
      {"MKD new", 550, "File exists"},
      {"MKD x/y", 550, "No such file or directory"},
      {"MKD .pelmora-uploads", 550, "No such file or directory"},
      {"RMD a.txt", 550, "Not a suitable file type"},
      {"RMD docs", 550, "Directory not empty"},
      {"XRMD new", 250, "Directory removed"},
      {"RMD new", 550, "No such file or directory"},
      {"DELE docs", 550, "Not a suitable file type"},
      {"DELE .pelmora-tmp-0123", 550, "No such file or directory"},
      {"SIZE a.txt", 213, "5"},
      {"SIZE docs", 550, "Not a suitable file type"},
      {"MDTM a.txt", 213, "20240102030405"},
      {"MDTM missing", 550, "No such file or directory"},
      {"RNTO b.txt", 503, "RNFR first"},
      {"RNFR missing", 550, "No such file or directory"},
      {"RNFR a.txt", 350, "Ready for RNTO"},
      {"RNTO b.txt", 250, "Renamed"},
      {"RNFR b.txt", 350, "Ready for RNTO"},
      {"RNTO .pelmora-trash/b.txt", 550, "No such file or directory"},
      {"RNTO a.txt", 503, "RNFR first"},
      {"DELE b.txt", 250, "File deleted"},
      {"DELE b.txt", 550, "No such file or directory"},
      {"TYPE I", 200, "Type set"},
      {"MODE s", 200, "Mode set"},
      {"MODE B", 504, "Only stream mode"},
      {"STRU f", 200, "Structure set"},
      {"STRU R", 504, "Only file structure"},
      {"ALLO 10", 200, "OK"},
      {"REST -1", 501, "Invalid offset"},
      {"REST abc", 501, "Invalid offset"},
      {"REST", 501, "Invalid offset"},
      {"REST 100", 350, "Restarting at 100"},
      {"PORT 127,0,0,1,4,1", 502, "Active mode is not available: use passive mode"},
      {"EPRT |1|127.0.0.1|1025|", 502, "Active mode is not available: use passive mode"},
      {"ABOR", 226, "Nothing to abort"},
      {"PASV", 522, "Send PROT P before opening a data connection"},
      {"EPSV", 522, "Send PROT P before opening a data connection"},
      {"RETR docs/inner.txt", 425, "Use PASV or EPSV first"},
      {"STOR up.txt", 425, "Use PASV or EPSV first"},
      {"LIST", 425, "Use PASV or EPSV first"},
      {"PROT p", 200, "Data connections are protected"},
      {"MLST docs", 250, "End"},
      {"MLST missing", 550, "No such file or directory"},
      // The kernel ends a path at its first NUL: answering for the shorter
      // name would act on a file other than the one named.
      {std::string("MLST docs\0\0\t", 12), 550, "No such file or directory"},
      {std::string("SIZE docs/inner.txt\0.", 21), 550, "No such file or directory"},
      {"SITE CHMOD 777 x", 502, "Command not implemented"},
      {"QUIT", 221, "Goodbye"},
  };
  run(secured);
  EXPECT_FALSE(c.ctl.line().has_value()) << "closed after QUIT";

  // What the changes recorded: mkdir, rename, delete (rmdir records nothing).
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : events_->events()) got.emplace_back(e.Action, e.Path);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"login", ""}, {"mkdir", "/new"}, {"rename", "/a.txt \u2192 /b.txt"}, {"delete", "/b.txt"}};
  EXPECT_EQ(got, want);
  for (const auto& e : events_->events()) {
    EXPECT_EQ(e.Source, "ftp");
    EXPECT_EQ(e.Login, "acct-ftp");
    EXPECT_EQ(e.IP, "127.0.0.1");
  }
}

TEST_F(FtpServer, FeatAndMlstAreMultiLineBlocks) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  FtpClient c;
  ASSERT_TRUE(loggedIn(c));
  FtpReply f = c.cmd("FEAT");
  EXPECT_EQ(f.text,
            "211-Features:\n AUTH TLS\n PBSZ\n PROT\n UTF8\n EPSV\n SIZE\n MDTM\n REST STREAM\n"
            " MLST type*;size*;modify*;perm*;\n MLSD\n211 End");
  FtpReply m = c.cmd("MLST /a.txt");
  EXPECT_EQ(m.text, "250-Listing /a.txt\n type=file;size=5;modify=20240102030405;perm=rwadf; /a.txt\n250 End");
}

// FTP logins were recorded once per login and address in a window, as the
// HTTP protocols' are; each FTP login is a session and is recorded.
TEST_F(FtpServer, EveryLoginIsRecorded) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  for (int i = 0; i < 3; ++i) {
    FtpClient c;
    ASSERT_TRUE(loggedIn(c));
    c.cmd("QUIT");
  }
  size_t logins = 0;
  for (const auto& e : events_->events())
    if (e.Action == "login") {
      ++logins;
      EXPECT_EQ(e.Login, "acct-ftp");
    }
  EXPECT_EQ(logins, 3u);
}

TEST_F(FtpServer, LoginRefusals) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  {
    FtpClient c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.secure());
    c.cmd("USER acct-locked");
    FtpReply r = c.cmd("PASS secret");
    EXPECT_EQ(r.code, 530);
    EXPECT_EQ(r.last, "The encrypted storage of this account is locked");
    EXPECT_EQ(c.cmd("PWD").code, 530) << "stays logged out";
  }
  {
    FtpClient c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.secure());
    c.cmd("USER acct-broken");
    FtpReply r = c.cmd("PASS secret");
    EXPECT_EQ(r.code, 421);
    EXPECT_EQ(r.last, "Service unavailable");
    EXPECT_FALSE(c.ctl.line().has_value());
  }
  {
    // Five wrong passwords: four 530, then 421 and the end.
    FtpClient c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.secure());
    for (int i = 1; i <= 5; ++i) {
      c.cmd("USER acct-ftp");
      FtpReply r = c.cmd("PASS nope");
      if (i < 5) {
        EXPECT_EQ(r.code, 530) << i;
        EXPECT_EQ(r.last, "Login incorrect");
      } else {
        EXPECT_EQ(r.code, 421);
        EXPECT_EQ(r.last, "Too many failed logins");
      }
    }
    EXPECT_FALSE(c.ctl.line().has_value());
  }
  {
    // A read-only access: every write is refused before a data connection.
    FtpClient c;
    ASSERT_TRUE(loggedIn(c, "acct-ro"));
    for (const std::string cmd : {"MKD x", "DELE a.txt", "RMD docs"}) {
      FtpReply r = c.cmd(cmd);
      EXPECT_EQ(r.code, 550) << cmd;
      EXPECT_EQ(r.last, "This access is read-only") << cmd;
    }
    auto d = c.passive();
    ASSERT_TRUE(d);
    FtpReply r = c.cmd("STOR new.txt");
    EXPECT_EQ(r.code, 550);
    EXPECT_EQ(r.last, "This access is read-only");
    EXPECT_EQ(c.download("RETR a.txt"), "hello") << "reading still works";
  }
}

TEST_F(FtpServer, ConnectionsPerAddressAreCapped) {
  ASSERT_NO_FATAL_FAILURE(startServer([](FTPOptions& o) { o.perHost = 2; }));
  auto a = std::make_unique<FtpClient>();
  FtpClient b, third;
  ASSERT_TRUE(connect(*a));
  ASSERT_TRUE(connect(b));
  ASSERT_TRUE(third.ctl.connect("127.0.0.1", port_));
  auto line = third.ctl.line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "421 Too many connections from your address");
  EXPECT_FALSE(third.ctl.line().has_value());
  // Another address has its own count.
  FtpClient other;
  other.from = "127.0.0.2";
  ASSERT_TRUE(connect(other));
  // Once one of the two ends, a new one is let in.
  a->cmd("QUIT");
  a.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  FtpClient again;
  EXPECT_TRUE(connect(again));
}

// Counted by each IPv6 address, one client held every place of the
// listener from the addresses of its /64.
TEST_F(FtpServer, ConnectionsOfOneIPv6NetworkCountTogether) {
  std::vector<std::string> mine;
  for (int i = 0; i < 40; ++i) mine.push_back(fmt::format("2001:db8:5::{:x}", 0x100 + i));
  std::vector<std::string> addrs = mine;
  addrs.push_back("2001:db8:5::1");
  addrs.push_back("2001:db8:6::1");
  support::PrivateNet net(addrs);
  ASSERT_EQ(net.error(), "");
  ASSERT_NO_FATAL_FAILURE(startServer({}, ":0"));

  std::vector<std::unique_ptr<FtpClient>> held;
  int refused = 0;
  for (const std::string& from : mine) {
    auto c = std::make_unique<FtpClient>();
    c->from = from;
    ASSERT_TRUE(c->connect("2001:db8:5::1", port_, from)) << from;
    FtpReply r = c->reply();
    if (r.code == 220) {
      held.push_back(std::move(c));
      continue;
    }
    EXPECT_EQ(r.code, 421) << from;
    EXPECT_EQ(r.last, "Too many connections from your address") << from;
    EXPECT_EQ(c->reply().code, 0) << "closed after the 421: " << from;
    ++refused;
  }
  EXPECT_EQ(held.size(), 20u);
  EXPECT_EQ(refused, 20);
  // Another /64, and IPv4 beside it, have counts of their own.
  FtpClient other, v4;
  other.from = "2001:db8:6::1";
  EXPECT_TRUE(other.connect("2001:db8:5::1", port_, other.from) && other.reply().code == 220);
  EXPECT_TRUE(connect(v4));
  EXPECT_EQ(held.front()->cmd("NOOP").code, 200) << "the 20 held stay served";
  held.clear();
  stopServer();
}

// Connections without credentials held the server's places for the 600 s
// command time-out each.
TEST_F(FtpServer, AClientThatDoesNotLogInInTimeGets421) {
  constexpr auto kLogin = std::chrono::seconds(6);
  ASSERT_NO_FATAL_FAILURE(startServer([&](FTPOptions& o) { o.timeouts.login = kLogin; }));
  const auto start = Clock::now();
  FtpClient idle, busy, member;
  ASSERT_TRUE(connect(idle));
  ASSERT_TRUE(connect(busy));
  ASSERT_TRUE(busy.secure());
  ASSERT_TRUE(loggedIn(member));
  ASSERT_LT(Clock::now() - start, kLogin) << "the logins themselves took longer than the test allows";
  // Commands before a login (busy has turned to TLS, idle sends nothing) do
  // not move the deadline.
  EXPECT_EQ(busy.cmd("NOOP").code, 200);
  FtpReply r = idle.reply();
  EXPECT_EQ(r.code, 421);
  EXPECT_EQ(r.last, "Service unavailable");
  EXPECT_GE(Clock::now() - start, kLogin - std::chrono::milliseconds(100));
  EXPECT_EQ(idle.reply().code, 0) << "closed after the 421";
  r = busy.reply();
  EXPECT_EQ(r.code, 421);
  EXPECT_EQ(busy.reply().code, 0);
  EXPECT_EQ(member.cmd("NOOP").code, 200) << "a client that logged in has the command time-out";
}

TEST_F(FtpServer, TransfersResumeAndRecord) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  FtpClient c;
  ASSERT_TRUE(loggedIn(c));
  FtpReply end;

  // A missing file answers at once, without a 150; the listener stays for
  // the next transfer.
  auto d = c.passive();
  ASSERT_TRUE(d);
  FtpReply r = c.cmd("RETR missing.txt");
  EXPECT_EQ(r.code, 550);
  EXPECT_EQ(r.last, "No such file or directory");
  EXPECT_EQ(c.cmd("RETR a.txt").code, 150);
  ASSERT_TRUE(d->startTLS(c.ctl.session()));
  EXPECT_EQ(d->readAll(), "hello");
  d->close();
  EXPECT_EQ(c.reply().code, 226);

  EXPECT_EQ(c.download("RETR a.txt", &end), "hello");
  EXPECT_EQ(end.code, 226);
  EXPECT_EQ(end.last, "Transfer complete");
  c.cmd("REST 2");
  EXPECT_EQ(c.download("RETR a.txt", &end), "llo");
  EXPECT_EQ(c.download("RETR docs", &end), "");
  EXPECT_EQ(end.code, 550);
  EXPECT_EQ(end.last, "Not a suitable file type");

  const std::string body(300000, 'z');
  ASSERT_TRUE(c.upload("STOR up.bin", body, &end)) << end.text;
  c.cmd("REST 5");
  ASSERT_TRUE(c.upload("STOR up.bin", "AAAAA", &end));
  std::string want = body;
  want.replace(5, 5, "AAAAA");
  std::ifstream in(storage_ / "up.bin", std::ios::binary);
  std::string disk((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(disk, want) << "REST then STOR writes in place without truncating";
  c.cmd("REST 7");
  ASSERT_TRUE(c.upload("APPE up.bin", "tail", &end));
  EXPECT_EQ(fs::file_size(storage_ / "up.bin"), body.size() + 4) << "APPE appends and ignores the offset";
  struct stat st{};
  ASSERT_EQ(::stat((storage_ / "up.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_t(kUid)) << "the upload belongs to the account";
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(c.upload("STOR up.bin", "short", &end));
  EXPECT_EQ(fs::file_size(storage_ / "up.bin"), 5u) << "STOR without an offset truncates";

  std::vector<std::tuple<std::string, std::string, int64_t>> got;
  for (const auto& e : events_->events()) got.emplace_back(e.Action, e.Path, e.Bytes);
  const std::vector<std::tuple<std::string, std::string, int64_t>> wantEvents = {
      {"login", "", 0},
      {"download", "/a.txt", 5},
      {"download", "/a.txt", 5},
      {"upload", "/up.bin", 300000},
      {"upload", "/up.bin", 5},
      {"upload", "/up.bin", 4},
      {"upload", "/up.bin", 5},
  };
  EXPECT_EQ(got, wantEvents) << "a resumed download records nothing";
}

// A logged-in session went on reading and writing after its access was
// disabled, made read-only or deleted (NOOP kept it open): the access is read
// again before every command, a revoked one ends the session with 421, and
// read-only holds from the next command on.
TEST_F(FtpServer, ASessionEndsAtItsNextCommandOnceItsAccessIsGone) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const struct {
    std::string name;
    std::function<void(std::map<std::string, Session>&, bool&)> revoke;
    std::string command;
    std::string text;
  } cases[] = {
      {"deleted or disabled", [](auto& m, bool&) { m.erase("acct-ftp"); }, "NOOP", "Your access is no longer valid"},
      {"deleted, then a read", [](auto& m, bool&) { m.erase("acct-ftp"); }, "SIZE a.txt",
       "Your access is no longer valid"},
      {"cannot be checked", [](auto&, bool& broken) { broken = true; }, "PWD", "Service unavailable"},
  };
  Session granted;
  logins_->change([&](auto& m, bool&) { granted = m["acct-ftp"]; });
  auto restore = [&] {
    logins_->change([&](auto& m, bool& broken) {
      broken = false;
      m["acct-ftp"] = granted;
    });
  };
  for (const auto& c : cases) {
    restore();
    FtpClient cl;
    ASSERT_TRUE(loggedIn(cl)) << c.name;
    EXPECT_EQ(cl.cmd("NOOP").code, 200) << c.name;
    logins_->change(c.revoke);
    const FtpReply r = cl.cmd(c.command);
    EXPECT_EQ(r.code, 421) << c.name;
    EXPECT_EQ(r.last, c.text) << c.name;
    EXPECT_NE(cl.cmd("NOOP").code, 200) << c.name << ": the connection is closed";
  }

  restore();
  FtpClient w;
  ASSERT_TRUE(loggedIn(w));
  FtpReply end;
  ASSERT_TRUE(w.upload("STOR before.txt", "one", &end)) << end.text;
  logins_->change([](auto& m, bool&) { m["acct-ftp"].ReadOnly = true; });
  EXPECT_FALSE(w.upload("STOR after.txt", "two", &end));
  EXPECT_EQ(end.code, 550) << end.text;
  EXPECT_FALSE(fs::exists(storage_ / "after.txt"));
  EXPECT_EQ(w.download("RETR before.txt", &end), "one") << "reading stays allowed";
}

// A STOR over an existing file on a full disk answered 552 with the old
// file already truncated: a STOR without a restart offset is written beside
// the file and renamed over it, so a failed one leaves the old file whole.
TEST_F(FtpServer, AStorThatFailsLeavesTheOldFileWhole) {
  const fs::path small = storage_ / "small";
  fs::create_directories(small);
  ASSERT_EQ(support::runProcess("mount", {"-t", "tmpfs", "-o", "size=256k,mode=0755,uid=65534,gid=65534", "tmpfs",
                                          small.string()})
                .status,
            0);
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)support::runProcess("umount", {at.string()}); }
  } unmount{small};
  std::ofstream(small / "keep.txt") << "the old content";
  ASSERT_EQ(::chown((small / "keep.txt").c_str(), kUid, kUid), 0);

  ASSERT_NO_FATAL_FAILURE(startServer());
  FtpClient c;
  ASSERT_TRUE(loggedIn(c));
  FtpReply end;
  EXPECT_FALSE(c.upload("STOR small/keep.txt", std::string(1 << 20, 'n'), &end));
  EXPECT_EQ(end.code, 552) << end.text;
  std::ifstream in(small / "keep.txt", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "the old content");
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(small)) left += e.path().filename() != "keep.txt";
  EXPECT_EQ(left, 0u) << "no temporary file stays";
  ASSERT_TRUE(c.upload("STOR small/keep.txt", "new", &end)) << end.text;
  std::ifstream again(small / "keep.txt", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "new");
}

// A link leading out of the access was listed but could be neither deleted
// nor renamed (550, "path escapes from parent"): DELE and RNFR/RNTO act on
// the link itself, never on what it leads to.
TEST_F(FtpServer, LinksAreDeletedAndRenamedAsThemselves) {
  fs::create_symlink("/etc", storage_ / "out");
  fs::create_symlink("/etc/hostname", storage_ / "out2");
  fs::create_symlink("docs", storage_ / "inside");
  ASSERT_NO_FATAL_FAILURE(startServer());
  FtpClient c;
  ASSERT_TRUE(loggedIn(c));
  EXPECT_EQ(c.cmd("DELE out").code, 250);
  EXPECT_EQ(c.cmd("DELE inside").code, 250);
  EXPECT_EQ(c.cmd("RNFR out2").code, 350);
  EXPECT_EQ(c.cmd("RNTO moved").code, 250);
  EXPECT_FALSE(fs::exists(fs::symlink_status(storage_ / "out")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(storage_ / "inside")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(storage_ / "out2")));
  EXPECT_EQ(fs::read_symlink(storage_ / "moved"), "/etc/hostname");
  EXPECT_TRUE(fs::is_directory(storage_ / "docs"));
  EXPECT_TRUE(fs::exists("/etc/hostname"));
}

TEST_F(FtpServer, RetrOfAFifoIsRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_EQ(::mkfifo((storage_ / "pipe").c_str(), 0644), 0);
  FtpClient c;
  ASSERT_TRUE(loggedIn(c));
  ASSERT_TRUE(c.passive());
  const auto t0 = std::chrono::steady_clock::now();
  FtpReply r = c.cmd("RETR pipe");
  EXPECT_EQ(r.code, 550) << r.text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(FtpServer, ListingsHideSystemNamesAndNamesThatWouldSplitLines) {
  ASSERT_NO_FATAL_FAILURE(startServer([](FTPOptions& o) {
    o.clock.now = [] { return std::chrono::system_clock::from_time_t(1704164645 + 86400); };
    o.clock.utcOffset = [](time_t) { return 3600L; };
  }));
  std::ofstream(storage_ / "evil\r\n-rw-r--r-- 1 ftp ftp 1 Jan  1 00:00 forged") << "1";
  std::ofstream(storage_ / "line\nbreak") << "1";
  setMtime(storage_ / "docs", 1704164645 - 200 * 86400);
  FtpClient c;
  ASSERT_TRUE(loggedIn(c));
  FtpReply end;
  EXPECT_EQ(c.download("NLST", &end), "a.txt\r\ndocs\r\n");
  EXPECT_EQ(end.code, 226);
  struct stat ds{};
  ASSERT_EQ(::stat((storage_ / "docs").c_str(), &ds), 0);
  EXPECT_EQ(c.download("LIST -la", &end), "-rw-r--r-- 1 ftp ftp            5 Jan  2 04:04 a.txt\r\n"
                                          "drwxr-xr-x 1 ftp ftp " +
                                              fmt::format("{:>12}", ds.st_size) + " Jun 16  2023 docs\r\n")
      << "LIST -la lists the current folder";
  EXPECT_EQ(c.download("LIST a.txt", &end), "-rw-r--r-- 1 ftp ftp            5 Jan  2 04:04 a.txt\r\n")
      << "LIST of a file lists that one file";
  std::string mlsd = c.download("MLSD /docs", &end);
  EXPECT_EQ(mlsd.substr(0, 22), "type=file;size=1;modif");
  EXPECT_NE(mlsd.find(";perm=rwadf; inner.txt\r\n"), std::string::npos) << mlsd;
  EXPECT_EQ(c.download("LIST .pelmora-trash", &end), "");
  EXPECT_EQ(end.code, 550);
  EXPECT_EQ(end.last, "No such file or directory");
}

TEST_F(FtpServer, DataConnectionsComeOnlyFromTheClientAndOnePerPasv) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  FtpClient c;
  ASSERT_TRUE(loggedIn(c));
  // Two PASV in a row: only the second port is usable.
  FtpReply first = c.cmd("PASV");
  auto p1 = FtpClient::portOf(first);
  ASSERT_TRUE(p1);
  FtpReply r;
  auto d = c.passive(false, &r);
  ASSERT_TRUE(d) << r.text;
  support::FtpWire stale;
  EXPECT_FALSE(stale.connect("127.0.0.1", *p1)) << "the first listener is closed";

  // A stranger on the announced port is closed; the client still gets in.
  support::FtpWire stranger;
  ASSERT_TRUE(stranger.connect("127.0.0.1", *FtpClient::portOf(r), "127.0.0.2"));
  FtpReply opened = c.cmd("RETR a.txt");
  EXPECT_EQ(opened.code, 150);
  EXPECT_EQ(stranger.read(), "") << "closed at once";
  ASSERT_TRUE(d->startTLS(c.ctl.session()));
  EXPECT_TRUE(d->reused()) << "the control connection's session resumes on the data connection";
  EXPECT_EQ(d->readAll(), "hello");
  d->close();
  EXPECT_EQ(c.reply().code, 226);

  // A full handshake is accepted as well.
  auto full = c.passive();
  ASSERT_TRUE(full);
  EXPECT_EQ(c.cmd("RETR a.txt").code, 150);
  ASSERT_TRUE(full->startTLS(nullptr));
  EXPECT_FALSE(full->reused());
  EXPECT_EQ(full->readAll(), "hello");
  full->close();
  EXPECT_EQ(c.reply().code, 226);
}

// Guards the passive ports: a listener no transfer takes is closed after
// the idle limit, so sessions kept alive by NOOP cannot hold them all.
TEST_F(FtpServer, AnUntakenPassiveListenerIsClosed) {
  ASSERT_NO_FATAL_FAILURE(startServer([](FTPOptions& o) { o.timeouts.passiveIdle = std::chrono::milliseconds(300); }));
  FtpClient c;
  ASSERT_TRUE(loggedIn(c));
  auto port = FtpClient::portOf(c.cmd("EPSV"));
  ASSERT_TRUE(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(c.cmd("NOOP").code, 200);
  support::FtpWire late;
  EXPECT_FALSE(late.connect("127.0.0.1", *port)) << "the port is free again";
  FtpReply r = c.cmd("LIST");
  EXPECT_EQ(r.code, 425);
  EXPECT_EQ(r.last, "Use PASV or EPSV first");
}

TEST_F(FtpServer, IPv6ControlConnectionsUseEPSV) {
  support::FtpWire probe;
  if (!probe.connect("::1", 1) && errno == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_NO_FATAL_FAILURE(startServer({}, "[::1]:0"));
  FtpClient c;
  ASSERT_TRUE(connect(c, "::1"));
  ASSERT_TRUE(c.login("acct-ftp", "secret"));
  FtpReply r = c.cmd("PASV");
  EXPECT_EQ(r.code, 522);
  EXPECT_EQ(r.last, "Use EPSV on IPv6");
  auto d = c.passive(true, &r);
  ASSERT_TRUE(d) << r.text;
  EXPECT_EQ(c.cmd("RETR a.txt").code, 150);
  ASSERT_TRUE(d->startTLS(c.ctl.session()));
  EXPECT_EQ(d->readAll(), "hello");
  d->close();
  EXPECT_EQ(c.reply().code, 226);
}

// Guards the data connection's handshake: run as the account, the
// reloader could not read the root-only key and kept the old certificate.
TEST_F(FtpServer, DataConnectionsPresentAReplacedCertificate) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  FtpClient c;
  ASSERT_TRUE(loggedIn(c));
  EXPECT_EQ(c.ctl.peerSubject(), "/CN=first.test");
  ASSERT_TRUE(makePair(dir_ / "cert2.pem", dir_ / "key2.pem", "second.test"));
  fs::rename(dir_ / "key2.pem", dir_ / "key.pem");
  fs::rename(dir_ / "cert2.pem", dir_ / "cert.pem");
  // Only data connections hand-shake from now on, the first within the
  // look interval (it may look at the files and find them changing).
  for (int i = 0; i < 2; ++i) {
    auto d = c.passive();
    ASSERT_TRUE(d);
    EXPECT_EQ(c.cmd("RETR a.txt").code, 150);
    ASSERT_TRUE(d->startTLS(nullptr));
    std::string subject = d->peerSubject();
    EXPECT_EQ(d->readAll(), "hello");
    d->close();
    EXPECT_EQ(c.reply().code, 226);
    if (i == 1) {
      EXPECT_EQ(subject, "/CN=second.test");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
}

// Guards the data connection's limits: a client that stops reading during
// RETR, stops sending during STOR, never connects to the passive port or
// never hand-shakes would otherwise hold its thread for ever. Each case ends
// its transfer with the reply the table gives, and the session goes on.
TEST_F(FtpServer, StalledOrMissingDataConnectionsEndTheTransferNotTheSession) {
  constexpr auto kLimit = std::chrono::milliseconds(400);
  ASSERT_NO_FATAL_FAILURE(startServer([&](FTPOptions& o) {
    o.timeouts.stall = kLimit;
    o.timeouts.dataAccept = kLimit;
    o.timeouts.handshake = kLimit;
  }));
  ASSERT_NO_FATAL_FAILURE(makeBig("big.bin"));
  enum class Client { StopsReading, StopsSending, NeverConnects, NeverHandshakes };
  struct Case {
    std::string name;
    Client client;
    std::string command;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"RETR, the client stops reading", Client::StopsReading, "RETR big.bin", 451, "Transfer aborted"},
      {"STOR, the client stops sending", Client::StopsSending, "STOR part.bin", 451, "Transfer aborted"},
      {"LIST, nobody connects", Client::NeverConnects, "LIST", 425, "Cannot open the data connection"},
      {"RETR, nobody connects", Client::NeverConnects, "RETR a.txt", 425, "Cannot open the data connection"},
      // Also guards the failed handshake's close, which reached the plain
      // stream's socket after it had moved into the TLS stream (a use after
      // free).
      {"RETR, no handshake", Client::NeverHandshakes, "RETR a.txt", 425, "Cannot open the data connection"},
  };
  FtpClient c;
  ASSERT_TRUE(loggedIn(c));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FtpReply pasv = c.cmd("EPSV");
    auto port = FtpClient::portOf(pasv);
    ASSERT_TRUE(port) << pasv.text;
    auto d = std::make_unique<support::FtpWire>();
    if (k.client != Client::NeverConnects) {
      ASSERT_TRUE(d->connect("127.0.0.1", *port));
    }
    const auto t0 = std::chrono::steady_clock::now();
    FtpReply opened = c.cmd(k.command);
    ASSERT_EQ(opened.code, 150) << opened.text;
    if (k.client == Client::StopsReading || k.client == Client::StopsSending) {
      ASSERT_TRUE(d->startTLS(c.ctl.session()));
    }
    if (k.client == Client::StopsSending) {
      ASSERT_TRUE(d->write(std::string(70000, 'p')));
    }
    // The client now holds its data connection open and does nothing more.
    FtpReply end = c.reply();
    EXPECT_EQ(end.code, k.code) << end.text;
    EXPECT_EQ(end.last, k.text);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kLimit) << "ended by the limit, not before it";
    d.reset();

    // The session goes on: the listener went with the transfer, a new one
    // serves the next.
    EXPECT_EQ(c.cmd("NOOP").code, 200);
    FtpReply again = c.cmd("RETR a.txt");
    EXPECT_EQ(again.code, 425);
    EXPECT_EQ(again.last, "Use PASV or EPSV first");
    FtpReply fin;
    EXPECT_EQ(c.download("RETR a.txt", &fin), "hello");
    EXPECT_EQ(fin.code, 226);
  }
  // A STOR goes beside its name until it is complete: a stalled one leaves
  // neither a file under the name nor its temporary file.
  EXPECT_FALSE(fs::exists(storage_ / "part.bin"));
  for (const auto& e : fs::directory_iterator(storage_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelmora-tmp-") &&
                 e.path().filename() != ".pelmora-tmp-0123")
        << e.path();
}

// Guards the stop of a busy session: its data connection was not cut, and
// Serve returned without waiting for the session's thread, which went on
// with its transfer (up to the stall limit) holding the server, its TLS
// context and its connections' TLS objects while the process exited under
// it (the leak check then found that thread's OpenSSL state). Each case
// stops the server with its session in the middle of a transfer: Serve
// returns soon, the data connection is closed, and once the test lets go of
// the server nothing else holds it.
TEST_F(FtpServer, AStopCutsATransferInFlightAndLeavesNothingRunning) {
  enum class Client { StopsReading, StopsSending, NeverHandshakes, NeverConnects };
  struct Case {
    std::string name;
    Client client;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"RETR, the client stops reading", Client::StopsReading, "RETR big.bin"},
      {"STOR, the client stops sending", Client::StopsSending, "STOR part.bin"},
      {"RETR, the handshake never comes", Client::NeverHandshakes, "RETR a.txt"},
      {"LIST, nobody connects", Client::NeverConnects, "LIST"},
  };
  ASSERT_NO_FATAL_FAILURE(makeBig("big.bin"));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Every limit far beyond the stop: only the cut ends the transfer.
    ASSERT_NO_FATAL_FAILURE(startServer([](FTPOptions& o) {
      o.timeouts.stall = std::chrono::seconds(60);
      o.timeouts.dataAccept = std::chrono::seconds(60);
      o.timeouts.handshake = std::chrono::seconds(60);
    }));
    FtpClient c;
    ASSERT_TRUE(loggedIn(c));
    FtpReply pasv = c.cmd("EPSV");
    auto port = FtpClient::portOf(pasv);
    ASSERT_TRUE(port) << pasv.text;
    support::FtpWire d;
    if (k.client != Client::NeverConnects) {
      ASSERT_TRUE(d.connect("127.0.0.1", *port));
    }
    FtpReply opened = c.cmd(k.command);
    ASSERT_EQ(opened.code, 150) << opened.text;
    if (k.client == Client::StopsReading) {
      ASSERT_TRUE(d.startTLS(c.ctl.session()));
      EXPECT_NE(d.read(), "") << "the download began";
    }
    if (k.client == Client::StopsSending) {
      ASSERT_TRUE(d.startTLS(c.ctl.session()));
      ASSERT_TRUE(d.write(std::string(70000, 'p')));
    }
    // The server's side is under way by now (blocked in its write, read,
    // handshake or accept).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::weak_ptr<FTP> held = server_;
    const auto t0 = std::chrono::steady_clock::now();
    stopServer();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "cut, not ended by a limit";
    server_.reset();
    EXPECT_TRUE(held.expired()) << "something of the session still holds the server after Serve returned";
    if (k.client != Client::NeverConnects) {
      EXPECT_LT(d.readAll().size(), kBig) << "the data connection was closed";
    }
  }
}

// A STOR whose data connection was closed without close_notify (a client
// killed mid-upload, or a FIN someone forged) was taken for the end of the
// upload: the part that had arrived replaced the file, answered 226 and was
// recorded as an upload, and a reset, answered 451, was recorded too. Data
// connections are always TLS, so such a close is a cut: a STOR written
// beside the file leaves it byte for byte and records nothing, while APPE
// and a STOR after REST have written in place what arrived and record it.
TEST_F(FtpServer, ACutUploadAnswers451AndNeverReplacesTheFile) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  constexpr size_t kOld = 10u << 20, kSent = 3u << 20, kRest = 1u << 20;
  const std::string old = randomData(kOld, 1), sent = randomData(kSent, 2);
  struct Case {
    std::string name;
    bool reset;
    std::string rest;  // a REST command first, or ""
    std::string verb;
    std::string want;  // the file afterwards
    std::vector<int64_t> recorded;
  };
  const std::vector<Case> cases = {
      {"STOR, closed without close_notify", false, "", "STOR", old, {}},
      {"STOR, reset", true, "", "STOR", old, {}},
      {"APPE, closed without close_notify", false, "", "APPE", old + sent, {int64_t(kSent)}},
      {"STOR after REST, closed without close_notify",
       false,
       fmt::format("REST {}", kRest),
       "STOR",
       old.substr(0, kRest) + sent + old.substr(kRest + kSent),
       {int64_t(kSent)}},
  };
  FtpClient c;
  ASSERT_TRUE(loggedIn(c));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(putFile("keep.bin", old));
    const size_t before = uploadsOf("/keep.bin").size();
    if (!k.rest.empty()) {
      ASSERT_EQ(c.cmd(k.rest).code, 350);
    }
    auto d = c.passive();
    ASSERT_TRUE(d);
    ASSERT_EQ(c.cmd(k.verb + " keep.bin").code, 150);
    ASSERT_TRUE(d->startTLS(c.ctl.session()));
    ASSERT_TRUE(d->write(sent));
    d->cut(k.reset);
    FtpReply end = c.reply();
    EXPECT_EQ(end.code, 451) << end.text;
    EXPECT_EQ(end.last, "Transfer aborted");
    const std::string now = readFile("keep.bin");
    EXPECT_EQ(now.size(), k.want.size());
    EXPECT_TRUE(now == k.want) << "the file is not what it should be";
    const std::vector<int64_t> all = uploadsOf("/keep.bin");
    EXPECT_EQ(std::vector<int64_t>(all.begin() + std::ptrdiff_t(before), all.end()), k.recorded);
    EXPECT_TRUE(temporaries().empty());
  }

  // A client killed while it sends: curl, paced so that the upload is under
  // way when it goes.
  ASSERT_NO_FATAL_FAILURE(putFile("keep.bin", old));
  const size_t before = uploadsOf("/keep.bin").size();
  std::ofstream(dir_ / "new.bin", std::ios::binary) << randomData(kOld, 3);
  std::string why;
  auto curl =
      support::Background::spawn("curl",
                                 {"-sS", "--ssl-reqd", "-k", "--limit-rate", "1M", "-u", "acct-ftp:secret", "-T",
                                  (dir_ / "new.bin").string(), fmt::format("ftp://127.0.0.1:{}/keep.bin", port_)},
                                 {}, &why);
  ASSERT_TRUE(curl) << why;
  auto until = Clock::now() + std::chrono::seconds(20);
  auto arriving = [&] {
    auto t = temporaries();
    return !t.empty() && t.front() > 0;
  };
  while (!arriving() && Clock::now() < until && curl->running())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(arriving()) << "the upload never began: " << curl->err();
  curl->stop(SIGKILL, std::chrono::seconds(5));
  until = Clock::now() + std::chrono::seconds(10);
  while (!temporaries().empty() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(temporaries().empty());
  // The session records what it records right after the temporary goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(readFile("keep.bin") == old) << "the file is no longer the old one";
  EXPECT_EQ(uploadsOf("/keep.bin").size(), before) << "a killed client's upload was recorded";

  // A whole one still replaces the file and is recorded once.
  FtpReply end;
  ASSERT_TRUE(c.upload("STOR keep.bin", sent, &end)) << end.text;
  EXPECT_EQ(end.last, "Transfer complete");
  EXPECT_TRUE(readFile("keep.bin") == sent);
  EXPECT_EQ(uploadsOf("/keep.bin").size(), before + 1);
}

// Since a data connection closed without close_notify is a cut, every client
// must end a whole upload with one: curl, lftp and Python's ftplib do, so
// each of their uploads answers 226 and is recorded once.
TEST_F(FtpServer, CurlLftpAndFtplibEndAWholeUploadWithCloseNotify) {
  PELMORA_REQUIRE_TOOL("curl");
  PELMORA_REQUIRE_TOOL("lftp");
  PELMORA_REQUIRE_PYTHON("ftplib", "ssl");
  ASSERT_NO_FATAL_FAILURE(startServer());
  const std::string data = randomData(2u << 20, 4);
  const std::string local = (dir_ / "up.bin").string();
  std::ofstream(local, std::ios::binary) << data;
  const std::string port = std::to_string(port_);
  const std::string ftplib = R"PY(
import ftplib, ssl, sys
f = ftplib.FTP_TLS(context=ssl._create_unverified_context(), timeout=20)
f.connect("127.0.0.1", int(sys.argv[1]))
f.login("acct-ftp", "secret")
f.prot_p()
with open(sys.argv[2], "rb") as src:
    print(f.storbinary("STOR " + sys.argv[3], src))
f.quit()
)PY";
  struct Client {
    std::string name;
    std::function<support::ProcessResult(const std::string& target)> run;
  };
  const std::vector<Client> clients = {
      {"curl",
       [&](const std::string& target) {
         return support::runProcess("curl", {"-sS", "--ssl-reqd", "-k", "-u", "acct-ftp:secret", "-T", local,
                                             "ftp://127.0.0.1:" + port + "/" + target});
       }},
      {"lftp",
       [&](const std::string& target) {
         return support::runProcess(
             "lftp", {"-c",
                      "set ssl:verify-certificate no; set ftp:ssl-force yes; set ftp:ssl-protect-data yes; "
                      "set net:max-retries 1; set net:timeout 20; open -u acct-ftp,secret -p " +
                          port + " 127.0.0.1; put " + local + " -o " + target});
       }},
      {"ftplib",
       [&](const std::string& target) {
         auto r = testsupport::runPython(ftplib, "", {port, local, target});
         support::ProcessResult out;
         if (!r) {
           out.err = r.error().message();
           return out;
         }
         out.status = r->status;
         out.out = r->out;
         out.err = r->err;
         EXPECT_EQ(out.out, "226 Transfer complete\n");
         return out;
       }},
  };
  for (const Client& k : clients) {
    SCOPED_TRACE(k.name);
    const std::string target = "by-" + k.name + ".bin";
    ASSERT_NO_FATAL_FAILURE(putFile(target, "the old content"));
    support::ProcessResult r = k.run(target);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(readFile(target) == data) << "the file is not the upload";
    EXPECT_EQ(uploadsOf("/" + target), std::vector<int64_t>{int64_t(data.size())});
  }
}

// Two addresses took every passive port: 20 sessions from each, renewing
// PASV before the idle limit, held the 40 ports and every other account was
// told 425. A client (an address, an IPv6 one by its /64) and an account
// each hold a quarter of the range at most: here 8 ports, 2 each.
TEST_F(FtpServer, PassivePortsAreSharedByClientAndByAccount) {
  support::PrivateNet net({"2001:db8:5::1", "2001:db8:5::10", "2001:db8:5::11"});
  ASSERT_EQ(net.error(), "");
  for (const char* who : {"acct-b", "acct-c", "acct-d", "acct-e", "acct-f", "acct-g"}) {
    Session s = logins_->sessions["acct-ftp"];
    s.Login = who;
    s.Username = std::string(who).substr(5) + "cct";
    logins_->sessions[who] = s;
  }
  ASSERT_NO_FATAL_FAILURE(startServer(
      [](FTPOptions& o) {
        o.passiveFrom = 61100;
        o.passiveTo = 61107;
      },
      ":0"));
  std::map<std::string, std::unique_ptr<FtpClient>> sessions;
  struct Step {
    std::string session;  // a new one is logged in at its first step
    std::string from, login, verb;
    int code;
  };
  // acct-ftp's account is "acct", acct-b's "bcct", and so on.
  const std::vector<Step> steps = {
      {"a1", "127.0.0.1", "acct-ftp", "EPSV", 229},
      {"a2", "127.0.0.1", "acct-ftp", "PASV", 227},
      {"a3", "127.0.0.1", "acct-ftp", "EPSV", 425},  // the client's and the account's share
      {"g1", "127.0.0.1", "acct-g", "EPSV", 425},    // the client's share
      {"a4", "127.0.0.2", "acct-ftp", "PASV", 425},  // the account's share
      {"b1", "127.0.0.2", "acct-b", "EPSV", 229},
      {"b2", "127.0.0.2", "acct-b", "PASV", 227},
      // Renewing keeps a session's place.
      {"a1", "", "", "EPSV", 229},
      {"a2", "", "", "PASV", 227},
      {"b1", "", "", "PASV", 227},
      {"b2", "", "", "EPSV", 229},
      {"a1", "", "", "PASV", 227},
      // Another address and account still gets a port.
      {"c1", "127.0.0.3", "acct-c", "PASV", 227},
      // One IPv6 /64 is one client (a port of the range is still free).
      {"d1", "2001:db8:5::10", "acct-d", "EPSV", 229},
      {"e1", "2001:db8:5::11", "acct-e", "EPSV", 229},
      {"f1", "2001:db8:5::11", "acct-f", "EPSV", 425},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.session + " " + s.verb);
    auto& c = sessions[s.session];
    if (!c) {
      c = std::make_unique<FtpClient>();
      c->from = s.from;
      const std::string to = s.from.find(':') == std::string::npos ? "127.0.0.1" : "2001:db8:5::1";
      ASSERT_TRUE(c->connect(to, port_, s.from) && c->reply().code == 220);
      ASSERT_TRUE(c->login(s.login, "secret"));
    }
    FtpReply r = c->cmd(s.verb);
    EXPECT_EQ(r.code, s.code) << r.text;
    if (s.code == 425) {
      EXPECT_EQ(r.last, "No data port available");
    }
  }
  // A place comes back with its listener: a transfer takes it, a session's
  // end closes it.
  FtpReply end;
  EXPECT_EQ(sessions["c1"]->download("NLST", &end), "a.txt\r\ndocs\r\n");
  EXPECT_EQ(end.code, 226);
  EXPECT_EQ(sessions["c1"]->cmd("EPSV").code, 229);
  sessions["a1"]->cmd("QUIT");
  sessions.erase("a1");
  FtpReply r;
  for (int i = 0; i < 100 && r.code != 229; ++i) {
    r = sessions["g1"]->cmd("EPSV");
    if (r.code != 229) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(r.code, 229) << "the client's place came back: " << r.text;
  sessions.clear();
  stopServer();
}

}  // namespace
}  // namespace pelmora::gateway::ftp
