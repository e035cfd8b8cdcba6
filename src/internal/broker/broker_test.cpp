#include "internal/broker/broker.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/net/asio.h"
#include "internal/net/conn.h"
#include "support/require.h"

namespace pelmora::broker {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const App kAdmin{"admin", "pelmora-admin"};
const App kUser{"user", "pelmora-user"};

// What the fake runner was asked, and what it answers.
struct Recorder {
  std::mutex m;
  int calls = 0;
  std::vector<std::string> args;
  std::string stdinData;
  std::string answer = "{\"success\": true}\n";

  RunFunc run() {
    return [this](Clock::time_point, const std::vector<std::string>& a, const std::string& in) {
      std::lock_guard lk(m);
      ++calls;
      args = a;
      stdinData = in;
      return answer;
    };
  }
};

Config fakeConfig(Recorder& rec, uid_t peer) {
  return Config{.Dir = "",
                .Run = rec.run(),
                .PeerUID = [peer](net::Conn&) -> Result<uid_t> { return peer; },
                .Lookup = {},
                .Timeout = 0ms,
                .VerifySession = {}};
}

// A connection over one end of a socket pair, as the listener hands it.
std::shared_ptr<net::Conn> connOver(int fd) {
  auto c = std::make_shared<net::Conn>("test");
  c->socket().assign(net::tcp::v4(), fd);
  return c;
}

std::string readToEnd(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

void writeAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One request over a socket pair: the bytes sent (then the sending side
// closed, unless halfClose is false), what came back.
std::string exchange(const App& app, uid_t owner, const Config& config, std::string_view request,
                     bool halfClose = true, std::chrono::milliseconds readDeadline = 2s) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread server([&] { handle(*connOver(sv[1]), app, owner, config, readDeadline); });
  writeAllTo(sv[0], request);
  if (halfClose) ::shutdown(sv[0], SHUT_WR);
  std::string got = readToEnd(sv[0]);
  server.join();
  ::close(sv[0]);
  return got;
}

std::string refusal(const std::string& key, const std::string& msg) { return Refused(Refusal{key, msg}); }

TEST(Handle, OnlyTheSocketOwnerGetsAnAnswer) {
  Recorder rec;
  const std::string req = R"({"args":["version"]})";
  EXPECT_EQ(exchange(kAdmin, 1000, fakeConfig(rec, 0), req), "");  // root too
  Config failing = fakeConfig(rec, 1000);
  failing.PeerUID = [](net::Conn&) -> Result<uid_t> { return fail("peer credentials: bad file descriptor"); };
  EXPECT_EQ(exchange(kAdmin, 1000, failing, req), "");
  EXPECT_EQ(rec.calls, 0);
  EXPECT_EQ(exchange(kAdmin, 1000, fakeConfig(rec, 1000), req), rec.answer);
  EXPECT_EQ(rec.calls, 1);
}

TEST(Handle, TheChildGetsTheArgumentsThenTheBrokersFlagsAndTheStdinBytes) {
  struct {
    const char* name;
    const App* app;
    std::string request;
    std::vector<std::string> want;
    std::string stdinData;
  } cases[] = {
      {"admin with an actor and an address", &kAdmin,
       R"({"args":["account","create","--username=alice"],"stdin":"s3cret\nagain\n","ip":"2001:db8::1","actor":"admin:José"})",
       {"account", "create", "--username=alice", "--actor=admin:Jos_", "--client-ip=2001:db8::1", "--output=json"},
       "s3cret\nagain\n"},
      {"an address that is none", &kAdmin, R"({"args":["version"],"ip":"203.0.113.9:80"})",
       {"version", "--actor=admin:unknown", "--client-ip=", "--output=json"}, ""},
      {"login of the customer space", &kUser, R"({"args":["portal","login","--account=alice"],"unknown":[1,2]})",
       {"portal", "login", "--account=alice", "--actor=account:alice", "--client-ip=", "--output=json"}, ""},
      {"null members are absent", &kAdmin, R"({"args":["version"],"stdin":null,"ip":null})",
       {"version", "--actor=admin:unknown", "--client-ip=", "--output=json"}, ""},
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.answer = std::string("out\0put", 7);
    EXPECT_EQ(exchange(*c.app, 1000, fakeConfig(rec, 1000), c.request), rec.answer) << c.name;
    EXPECT_EQ(rec.args, c.want) << c.name;
    EXPECT_EQ(rec.stdinData, c.stdinData) << c.name;
  }
}

TEST(Handle, UnreadableOrInvalidRequestsAreRefusedBeforeAnythingRuns) {
  const std::string tooLarge = refusal("invalid_request", "the request is unreadable or too large");
  const std::string notJSON = refusal("invalid_request", "the request is not valid JSON");
  auto padded = [](std::size_t n) {
    std::string r = R"({"args":["version"]})";
    r.append(n - r.size(), ' ');
    return r;
  };
  struct {
    const char* name;
    std::string request;
    std::string want;  // empty: judged and run
  } cases[] = {
      {"exactly the limit", padded(kMaxRequest), ""},
      {"one byte over", padded(kMaxRequest + 1), tooLarge},
      {"not JSON", "{\"args\":", notJSON},
      {"nothing", "", notJSON},
      {"a list", R"(["version"])", notJSON},
      {"args not a list", R"({"args":"version"})", notJSON},
      {"an argument not text", R"({"args":["version",1]})", notJSON},
      {"stdin not text", R"({"args":["version"],"stdin":5})", notJSON},
      {"two objects", R"({"args":["version"]}{})", notJSON},
      {"policy refusal", R"({"args":["db","migrate"]})",
       refusal("command_not_permitted", "the admin panel may not run \"db\"")},
      {"no args", "{}", refusal("invalid_request", "a command and at most 64 arguments are required")},
  };
  for (const auto& c : cases) {
    Recorder rec;
    std::string got = exchange(kAdmin, 1000, fakeConfig(rec, 1000), c.request);
    if (c.want.empty()) {
      EXPECT_EQ(got, rec.answer) << c.name;
      EXPECT_EQ(rec.calls, 1) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
      EXPECT_EQ(rec.calls, 0) << c.name;
    }
  }
}

TEST(Handle, AClientThatNeverEndsItsRequestIsRefusedAtTheReadDeadline) {
  Recorder rec;
  auto start = Clock::now();
  std::string got = exchange(kAdmin, 1000, fakeConfig(rec, 1000), R"({"args":["version"]})", false, 300ms);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(got, refusal("invalid_request", "the request is unreadable or too large"));
  EXPECT_EQ(rec.calls, 0);
}

TEST(Handle, AClientGoneBeforeTheAnswerEndsOnlyItsConnection) {
  // The answer goes to a socket nobody reads any more: without MSG_NOSIGNAL
  // that write would raise SIGPIPE and end the daemon.
  Recorder rec;
  rec.answer = std::string(4 << 20, 'x');
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  writeAllTo(sv[0], R"({"args":["version"]})");
  ::close(sv[0]);
  Config config = fakeConfig(rec, 1000);
  handle(*connOver(sv[1]), kAdmin, 1000, config);
  EXPECT_EQ(rec.calls, 1);
}

TEST(DecodeRequest, KnownKeysOfTheirKindsOthersIgnored) {
  auto r = decodeRequest(R"({"args":["a","--b=1"],"stdin":"x\n","ip":"1.2.3.4","actor":"admin:z","session":"t","extra":{}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Args, (std::vector<std::string>{"a", "--b=1"}));
  EXPECT_EQ(r->Stdin, "x\n");
  EXPECT_EQ(r->IP, "1.2.3.4");
  EXPECT_EQ(r->Actor, "admin:z");
  EXPECT_EQ(r->Session, "t");
  for (const char* bad : {"", "null", "1", "{\"args\":{}}", "{\"session\":true}", "{\"args\":[null]}"})
    EXPECT_FALSE(decodeRequest(bad)) << bad;
}

TEST(LimitedWriter, ForwardsWhileItsCountLastsAndNeverFails) {
  std::string into;
  limitedWriter w(into, 5);
  EXPECT_EQ(w.write("abc"), 3u);
  EXPECT_EQ(w.write("defg"), 2u);  // only what is left, no failure
  EXPECT_EQ(w.write("h"), 0u);
  EXPECT_EQ(into, "abcde");
  EXPECT_EQ(w.left(), 0);
  std::string none;
  limitedWriter z(none, 0);
  EXPECT_EQ(z.write("x"), 0u);
  EXPECT_EQ(none, "");
}

TEST(ExecRun, TheChildsEnvironmentInputOutputAndLimits) {
  const auto later = Clock::now() + 30s;
  EXPECT_EQ(ExecRun("/usr/bin/env")(later, {}, ""),
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C.UTF-8\n");
  EXPECT_EQ(ExecRun("/bin/cat")(later, {}, "line one\r\nline two\n"), "line one\r\nline two\n");
  EXPECT_EQ(ExecRun("/bin/sh")(later, {"-c", "echo out; echo err >&2; exit 1"}, ""), "out\n");
  EXPECT_EQ(ExecRun("/nonexistent/pelmora")(later, {"version"}, ""), "");

  auto start = Clock::now();
  EXPECT_EQ(ExecRun("/bin/sh")(Clock::now() + 1s, {"-c", "echo early; sleep 5; echo late"}, ""), "early\n");
  EXPECT_LT(Clock::now() - start, 4s);

  // 200 MiB printed: the first 128 MiB come back and the child does not hang.
  // (A deadline of its own: a sanitized build on a loaded machine takes far
  // longer than its few seconds otherwise to copy 128 MiB.)
  std::string big = ExecRun("/usr/bin/head")(Clock::now() + 180s, {"-c", "209715200", "/dev/zero"}, "");
  EXPECT_EQ(big.size(), kMaxOutput);
  EXPECT_EQ(big.find_first_not_of('\0'), std::string::npos);
}

// ---- Serve on a scratch folder, the users looked up by a fake.

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_ROOT();
    char tmpl[] = "/tmp/pelmora-broker-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "run" / "pelmora";
  }
  void TearDown() override {
    stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // admin belongs to root (so this process may use it), user to nobody,
  // and api's user does not exist.
  Config config() {
    Config c = fakeConfig(rec_, 0);
    c.Dir = dir_.string();
    c.PeerUID = PeerUIDFromSocket;
    c.Lookup = [](std::string_view user) -> Result<Identity> {
      if (user == "pelmora-admin") return Identity{0, 0};
      if (user == "pelmora-user") return Identity{65534, 65534};
      return fail("user: unknown user " + std::string(user));
    };
    return c;
  }

  // Returns once Serve reports its sockets ready (owners set, mask back);
  // a file that merely exists may still be root's, with the mask not yet
  // restored.
  void start(Config c) {
    config_ = std::move(c);
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> isReady = ready->get_future();
    config_.Ready = [ready] { ready->set_value(); };
    served_ = std::async(std::launch::async, [this] { return Serve(src_.get_token(), config_); });
    ASSERT_EQ(isReady.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(fs::exists(dir_ / "user.sock"));
  }
  Status stop() {
    if (!served_.valid()) return ok();
    src_.request_stop();
    return served_.get();
  }

  int connectTo(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir_ / name).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  std::string call(const std::string& name, std::string_view request) {
    int fd = connectTo(name);
    if (fd < 0) return "<no connection>";
    writeAllTo(fd, request);
    ::shutdown(fd, SHUT_WR);
    std::string got = readToEnd(fd);
    ::close(fd);
    return got;
  }

  fs::path root_, dir_;
  Recorder rec_;
  Config config_;
  std::stop_source src_;
  std::future<Status> served_;
};

TEST_F(ServeTest, SocketsOfTheirUsersModesAndAStaleFileReplaced) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "admin.sock") << "left by a crash"; }
  const mode_t before = ::umask(022);
  start(config());
  EXPECT_EQ(::umask(022), 022) << "the mask is restored once the sockets exist";
  ::umask(before);

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "admin.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat((dir_ / "user.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_FALSE(fs::exists(dir_ / "api.sock")) << "a missing user has no socket";

  EXPECT_EQ(call("admin.sock", R"({"args":["version"]})"), rec_.answer);
  EXPECT_EQ(call("user.sock", R"({"args":["portal","login","--account=alice"]})"), "") << "root is not nobody";
  EXPECT_EQ(rec_.calls, 1);

  ASSERT_TRUE(stop());
  EXPECT_FALSE(fs::exists(dir_)) << "a clean stop removes the folder";
}

TEST_F(ServeTest, ASecondBrokerIsRefusedAndTouchesNothing) {
  start(config());
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "admin.sock").c_str(), &before), 0);

  std::stop_source other;
  Config c = config();
  auto second = Serve(other.get_token(), c);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another broker is running");

  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "admin.sock").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(call("admin.sock", R"({"args":["version"]})"), rec_.answer) << "the first serves on";
}

TEST_F(ServeTest, AStopLetsTheRunningRequestFinishThenRemovesTheFolder) {
  std::promise<void> running, release;
  auto released = release.get_future().share();
  Config c = config();
  c.Run = [&, released](Clock::time_point, const std::vector<std::string>&, const std::string&) {
    running.set_value();
    released.wait();
    return std::string("late answer\n");
  };
  start(c);
  auto answer = std::async(std::launch::async, [this] { return call("admin.sock", R"({"args":["version"]})"); });
  running.get_future().wait();

  src_.request_stop();
  for (int i = 0; i < 500 && fs::exists(dir_ / "admin.sock"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(dir_ / "admin.sock")) << "no new connection once stopping";
  EXPECT_EQ(connectTo("admin.sock"), -1);
  EXPECT_TRUE(fs::exists(dir_)) << "the folder stays while a request runs";

  release.set_value();
  EXPECT_EQ(answer.get(), "late answer\n");
  ASSERT_TRUE(stop());
  EXPECT_FALSE(fs::exists(dir_));
}

// The broker has no connection limit: its thread capacity once wrapped to
// 63, so the 64th connection of a socket held by slow requests was reset.
TEST_F(ServeTest, ManyConnectionsAtOnceLeaveTheNextOneAnswered) {
  start(config());
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = connectTo("admin.sock");
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  EXPECT_EQ(call("admin.sock", R"({"args":["version"]})"), rec_.answer) << "with 200 connections waiting";
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(stop());
}

TEST(PeerUIDFromSocket, UnixPeersAndOtherSockets) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto uid = PeerUIDFromSocket(*connOver(sv[0]));
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, ::geteuid());
  ::close(sv[1]);

  auto none = PeerUIDFromSocket(*connOver(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unexpected end of file");
}

TEST(LockPath, BesideTheFolder) {
  EXPECT_EQ(lockPath("/run/pelmora"), "/run/pelmora.lock");
  EXPECT_EQ(lockPath("/run/pelmora/"), "/run/pelmora.lock");
}

}  // namespace
}  // namespace pelmora::broker
