// A database that accepts connections but stops answering (its process
// stopped with SIGSTOP): logins fail within the connection's time-outs as a
// failed look-up, never as a refused password, and work again once it goes
// on. The server is a private mariadbd of the test's own, on a free port,
// so neither the installed one nor the shared test server is ever stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/bcrypt/bcrypt.h"
#include "core/secret/base64.h"
#include "internal/gateway/http/response_recorder.h"
#include "internal/gateway/login_store.h"
#include "internal/gateway/webdav/service.h"
#include "support/clients/net.h"
#include "support/db/testdb.h"
#include "support/gateway/login_watch.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The time-outs of the pool under test: short, so the test is quick, and
// the same mechanism as the daemon's longer ones.
constexpr db::Timeouts kTimeouts{.connect = 2s, .read = 2s, .write = 2s, .slot = 2s};
// What a stalled call may take: one time-out of the connection it meets,
// with room for a slow machine.
constexpr auto kBound = 6s;

// A mariadbd of the test's own in a temporary folder, stopped by its pid.
class PrivateMariaDB {
 public:
  // Empty when the server is up, otherwise why not.
  std::string start() {
    if (::geteuid() != 0) return "needs root (mariadbd drops to the mysql user)";
    dir_ = scratch_.emplace("pelmora-dbstall").root();
    ::chmod(dir_.c_str(), 0755);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "run");
    // A temporary folder of its own: servers starting at once in test
    // namespaces of their own can share a process id, and with it the names
    // of their temporary tables in a shared /tmp.
    fs::create_directories(dir_ / "tmp");
    auto chown = support::runProcess("chown", {"-R", "mysql:mysql", dir_.string()});
    if (chown.status != 0) return "chown to mysql: " + chown.err + chown.startError;
    auto inst = support::runProcess("mariadb-install-db",
                                    {"--no-defaults", "--user=mysql", "--datadir=" + (dir_ / "data").string(),
                                     "--auth-root-authentication-method=socket", "--skip-test-db",
                                     "--tmpdir=" + (dir_ / "tmp").string()});
    if (inst.status != 0) return "mariadb-install-db: " + inst.startError + inst.err;
    port_ = support::freePort();
    if (port_ <= 0) return "no free port";

    pid_ = ::fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      ::setsid();
      const std::string datadir = "--datadir=" + (dir_ / "data").string();
      const std::string socket = "--socket=" + sock();
      const std::string pidFile = "--pid-file=" + (dir_ / "run" / "mysqld.pid").string();
      const std::string port = "--port=" + std::to_string(port_);
      const std::string log = "--log-error=" + (dir_ / "error.log").string();
      const std::string tmp = "--tmpdir=" + (dir_ / "tmp").string();
      ::execlp("mariadbd", "mariadbd", "--no-defaults", "--user=mysql", datadir.c_str(), socket.c_str(),
               pidFile.c_str(), tmp.c_str(), "--bind-address=127.0.0.1", port.c_str(), "--skip-name-resolve",
               "--character-set-server=utf8mb4", "--collation-server=utf8mb4_unicode_ci", log.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The socket appears once the server listens; only then is a ping worth
    // starting.
    for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return "mariadbd exited during start-up: " + tail();
      }
      std::error_code ec;
      if (!fs::exists(sock(), ec)) continue;
      auto ping = support::runProcess("mariadb-admin", {"--no-defaults", "--socket=" + sock(), "-uroot", "ping"});
      if (ping.status != 0) continue;
      support::ProcessOptions opts;
      opts.stdinData =
          "CREATE DATABASE stall DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
          "CREATE USER 'stall'@'127.0.0.1' IDENTIFIED BY 'stall-pw';\n"
          "GRANT ALL ON stall.* TO 'stall'@'127.0.0.1';\n";
      auto sql = support::runProcess("mariadb", {"--no-defaults", "--socket=" + sock(), "-uroot"}, opts);
      if (sql.status != 0) return "creating the database: " + sql.err;
      return "";
    }
    return "mariadbd did not answer within 60 s: " + tail();
  }

  ~PrivateMariaDB() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      bool gone = false;
      for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(10ms))
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          gone = true;
          break;
        }
      if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    scratch_.reset();
  }

  db::Settings settings(const db::Timeouts& t) const {
    return db::Settings{.host = "127.0.0.1",
                        .port = static_cast<unsigned>(port_),
                        .user = "stall",
                        .pass = "stall-pw",
                        .name = "stall",
                        .timeouts = t};
  }
  void stop() const { ::kill(pid_, SIGSTOP); }
  void resume() const { ::kill(pid_, SIGCONT); }
  const fs::path& dir() const { return dir_; }

 private:
  std::string sock() const { return (dir_ / "run" / "mysqld.sock").string(); }
  std::string tail() const {
    std::ifstream in(dir_ / "error.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }

  std::optional<support::Scratch> scratch_;
  fs::path dir_;
  int port_ = -1;
  pid_t pid_ = -1;
};

class DbStall : public testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_NOTHING_MISSING(server_.start());
    {
      // The schema on a connection without read limits, as migrations run.
      auto admin = db::OpenWith(server_.settings(db::MigrationTimeouts));
      ASSERT_TRUE(admin);
      ASSERT_EQ(testdb::ApplySchema(*admin), "");
      auto hash = bcrypt::Hash("right-password", 4);
      ASSERT_TRUE(hash);
      ASSERT_TRUE(admin->exec("INSERT INTO packages (id, name) VALUES ('pk', 'pk')"));
      ASSERT_TRUE(admin->exec("INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) "
                              "VALUES ('id-alice', 'alice', 'pk', 30001, 'x')"));
      ASSERT_TRUE(admin->exec("INSERT INTO accesses (id, account_id, name, protocol, path, secret_hash) "
                              "VALUES ('id-dav', 'id-alice', 'alice-dav', 'webdav', '', ?)",
                              {*hash}));
      admin->close();
    }
    auto h = db::OpenWith(server_.settings(kTimeouts));
    ASSERT_TRUE(h);
    handle_ = *h;
    handle_.setMaxOpen(4);

    // alice's storage, where the account's identity can read it.
    const fs::path storage = server_.dir() / "homes" / "alice" / "storage";
    fs::create_directories(storage);
    ::chmod((server_.dir() / "homes").c_str(), 0755);
    ::chmod((server_.dir() / "homes" / "alice").c_str(), 0755);
    std::ofstream(storage / "hello.txt") << "hello";
    ASSERT_EQ(::chown(storage.c_str(), 30001, 30101), 0);
    ASSERT_EQ(::chown((storage / "hello.txt").c_str(), 30001, 30101), 0);

    ASSERT_TRUE(PrepareDummyHash());
    StoreOptions o{.db = handle_,
                   .protocol = "webdav",
                   .homeRoot = (server_.dir() / "homes").string(),
                   .lookupUser = [](const std::string& name) -> Result<std::optional<linuxuser::PasswdEntry>> {
                     if (name != "alice") return std::optional<linuxuser::PasswdEntry>();
                     return std::optional<linuxuser::PasswdEntry>(linuxuser::PasswdEntry{
                         .name = "alice", .uid = 30001, .gid = 30101, .comment = "", .home = ""});
                   }};
    watch_.attach(o, server_.dir());
    store_ = std::make_shared<Store>(std::move(o));
    dav_ = std::make_unique<webdav::WebDAV>(webdav::WebDAVOptions{.logins = store_});
  }
  void TearDown() override { handle_.close(); }

  http::ResponseRecorder get(const std::string& password) {
    http::Request r;
    r.method = "GET";
    r.path = r.rawPath = "/hello.txt";
    r.remoteAddr = "192.0.2.7:5000";
    r.headers.set("Authorization", "Basic " + secret::EncodeStdBase64("alice-dav:" + password));
    http::ResponseRecorder w;
    dav_->ServeHTTP(w, r);
    return w;
  }

  PrivateMariaDB server_;
  db::Handle handle_;
  std::shared_ptr<Store> store_;
  support::LoginWatch watch_;
  std::unique_ptr<webdav::WebDAV> dav_;
};

// Guards against an outage of the database waiting for ever, or reading as
// wrong passwords (failure lines that would get clients banned).
TEST_F(DbStall, AStoppedServerFailsLookupsWithinTheBoundAndNobodyIsBlamed) {
  // Working first, so the pool holds a connection that will meet the stall.
  ASSERT_TRUE(store_->Authenticate("alice-dav", "right-password", "192.0.2.7:5000"));
  ASSERT_EQ(get("right-password").body, "hello");

  server_.stop();
  testing::internal::CaptureStderr();
  // The right password, a wrong one, over the store and through WebDAV: the
  // pooled connection meets the read time-out, fresh ones the connect one.
  for (const std::string password : {"right-password", "wrong-password"}) {
    auto start = Clock::now();
    auto s = store_->Authenticate("alice-dav", password, "192.0.2.7:5000");
    auto took = Clock::now() - start;
    ASSERT_FALSE(s) << password;
    EXPECT_FALSE(s.error().is(ErrUnauthorized)) << password << ": " << s.error().message();
    EXPECT_LT(took, kBound) << password << ": " << s.error().message();

    start = Clock::now();
    http::ResponseRecorder w = get(password);
    took = Clock::now() - start;
    EXPECT_EQ(w.code, 500) << password;
    EXPECT_EQ(w.body, "internal error") << password;
    EXPECT_FALSE(w.sent.has("WWW-Authenticate")) << password;
    EXPECT_LT(took, kBound) << password;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(watch_.fails.empty()) << watch_.fails.size() << " OnFail calls";
  EXPECT_TRUE(watch_.logLines().empty()) << watch_.logLines().front();
  // Two failed WebDAV requests, one line about them.
  EXPECT_NE(err.find(" webdav: "), std::string::npos) << err;
  EXPECT_EQ(err.find("webdav: "), err.rfind("webdav: ")) << err;

  server_.resume();
  auto back = store_->Authenticate("alice-dav", "right-password", "192.0.2.7:5000");
  EXPECT_TRUE(back) << back.error().message();
  http::ResponseRecorder w = get("right-password");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "hello");
  // A wrong password is again a refusal, logged as one.
  EXPECT_EQ(get("wrong-password").code, 401);
  EXPECT_EQ(watch_.fails.size(), 1u);
}

}  // namespace
}  // namespace pelmora::gateway
