// The broker daemon as the panels reach it: the built binary's `broker serve`
// on /run/pelmora, clients running as the panels' Linux users, the child
// being the built binary bound over /usr/local/bin/pelmora (in this case's
// mount namespace), /etc/motd a scratch file bound over the real one.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/session/session.h"
#include "support/clients/broker_client.h"
#include "support/broker_e2e.h"
#include "support/gateway/gateway_e2e.h"
#include "support/process.h"
#include "support/gateway/daemon.h"

// A namespace of its own: the unity batch this file shares with others
// must not meet their file-local helpers.
namespace pelmora::broker_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using support::brokerCall;
using support::brokerCallAs;

const fs::path kDir = support::kBrokerDir;

// Spells out a refusal byte for byte, so a test that compares with it also pins the indentation,
// the key order and the final newline. Only `msg` is escaped, by json's dump(); `key` goes in raw
// and must need no escaping.
std::string refusal(const std::string& key, const std::string& msg) {
  return "{\n  \"errors\": {\n    \"code\": \"permission_denied\",\n    \"key\": \"" + key + "\",\n    \"msg\": " +
         json(msg).dump() + "\n  },\n  \"success\": false\n}\n";
}

// `args` is written into the caller's own copy of `extra`, so members such as actor, ip, stdin or
// session travel beside it. request({"version"}) gives the 20 bytes {"args":["version"]}, while a
// list of pairs like {{"stdin", "x"}} arrives here as an object.
std::string request(const json& args, json extra = json::object()) {
  extra["args"] = args;
  return extra.dump();
}

// Starting the broker is left to each test, because the first one has to plant a stale file at a
// socket path before the daemon comes up.
class BrokerE2E : public support::BrokerDaemonE2E {
 protected:
  BrokerE2E() : BrokerDaemonE2E("brk") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireBroker());
    // A skip inside requireBroker() ends only that function, and ASSERT_NO_FATAL_FAILURE lets it
    // pass, so SetUp has to stop here itself.
    if (IsSkipped()) return;
    scratch_ = temp();
    // chmod sets the mode whatever the umask is; 0755 lets users other than the owner enter the
    // folder.
    ASSERT_EQ(::chmod(scratch_.c_str(), 0755), 0);
    motd_ = scratch_ / "motd";
    support::spit(motd_, "before\n");
    // 0640 differs from the 0644 that a newly created file commonly gets, so a later check can
    // tell a kept mode from a fresh one.
    ASSERT_EQ(::chmod(motd_.c_str(), 0640), 0);
    ASSERT_NO_FATAL_FAILURE(bindOver(motd_, "/etc/motd"));
  }

  // Reads the scratch path, which is the same file as /etc/motd while the bind mount stands.
  std::string motdFile() const { return support::slurp(motd_); }

  fs::path scratch_, motd_;
};

TEST_F(BrokerE2E, SocketsBelongToTheirPanelsAndOnlyTheOwnerIsAnswered) {
  // A socket file a crash left behind is replaced.
  fs::create_directories(kDir);
  // bind() on a Unix socket fails when anything already exists at the path, so the broker must
  // clear this plain file first. The S_ISSOCK check below shows that it did.
  support::spit(kDir / "admin.sock", "stale");
  ASSERT_NO_FATAL_FAILURE(startBroker());

  for (const char* space : {"admin", "user", "api"}) {
    struct stat st {};
    ASSERT_EQ(::stat((kDir / (std::string(space) + ".sock")).c_str(), &st), 0) << space;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << space;
    // On Linux, connecting to a Unix socket needs write permission on its file, so 0600 shuts out
    // every ordinary user but the owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << space;
    // getpwnam returns static storage that a later call may overwrite, so the entry is used up
    // within this turn of the loop.
    const passwd* pw = ::getpwnam(("pelmora-" + std::string(space)).c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(st.st_uid, pw->pw_uid) << space;
    EXPECT_EQ(st.st_gid, pw->pw_gid) << space;
  }

  // The command run directly gives the reference: the broker must hand back the child's output
  // unchanged, byte for byte.
  auto version = support::runPelmora({"version", "--output=json"});
  ASSERT_EQ(version.status, 0);
  EXPECT_EQ(call("admin", request({"version"})), version.out);

  // Root is closed without a byte; another panel cannot even connect.
  auto asRoot = brokerCallAs("root", (kDir / "admin.sock").string(), request({"version"}));
  ASSERT_TRUE(asRoot) << asRoot.error().message();
  // Root is not held by file modes, so its connection succeeds and the refusal has to come from
  // the broker itself: an empty answer, not a failed call. The next check is the opposite case,
  // where the file mode already stops the connection.
  EXPECT_EQ(*asRoot, "");
  EXPECT_FALSE(brokerCallAs("pelmora-user", (kDir / "admin.sock").string(), request({"version"})))
      << "another panel's socket is not even open to it";

  // A second broker: refused, and the first one's sockets stay and serve.
  struct stat before {};
  ASSERT_EQ(::stat((kDir / "admin.sock").c_str(), &before), 0);
  support::ProcessOptions bounded;
  // If the second broker did start, it would go on serving, so the run needs a limit.
  bounded.timeout = 30s;
  auto second = support::runPelmora({"broker", "serve", "--output=json"}, bounded);
  EXPECT_EQ(second.status, 1);
  json doc = json::parse(second.out, nullptr, false);
  EXPECT_EQ(support::keyOf(doc), "broker_failed") << second.out << second.err;
  EXPECT_EQ(doc["errors"]["code"], "system_error");
  EXPECT_EQ(doc["errors"]["msg"], "another broker is running");
  struct stat after {};
  ASSERT_EQ(::stat((kDir / "admin.sock").c_str(), &after), 0);
  // The same inode number shows that the second broker neither removed nor rebound the first one's
  // socket on its way to failing.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A client that leaves before its answer: only its connection ends.
  auto gone = support::runProcess("runuser", {"-u", "pelmora-admin", "--", "/usr/bin/python3", "-c",
                                              "import socket,sys\n"
                                              "s=socket.socket(socket.AF_UNIX)\n"
                                              "s.connect(sys.argv[1])\n"
                                              "s.sendall(sys.argv[2].encode())\n"
                                              "s.close()\n",
                                              (kDir / "admin.sock").string(), request({"version"})});
  // Python exits with 0 only if connect and sendall both worked, so the request was really sent
  // before the client left.
  EXPECT_EQ(gone.status, 0) << gone.err;
  // Leaves time for the command to run and its answer to meet the closed connection. Writing to a
  // closed peer raises SIGPIPE, which by default ends a process, so the broker has to survive
  // that.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(broker_->running());
  EXPECT_EQ(call("admin", request({"version"})), version.out);
}

TEST_F(BrokerE2E, AdminPanelRefusalsActorsAndRequestSizes) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  // Written out in full instead of through refusal(), so the layout that helper builds is itself
  // checked once, including the escaped quotes inside the message.
  EXPECT_EQ(call("admin", request({"db", "migrate"})),
            "{\n  \"errors\": {\n    \"code\": \"permission_denied\",\n    \"key\": \"command_not_permitted\",\n"
            "    \"msg\": \"the admin panel may not run \\\"db\\\"\"\n  },\n  \"success\": false\n}\n");
  EXPECT_EQ(call("api", request({"account", "list"})), refusal("command_not_permitted", "the API may only run api exec"));

  // The operator's name is cleaned before the command records it.
  const std::string user = makeAccount(makePackage());
  // The é is two bytes in UTF-8, yet the row below holds a single underscore: "admin:Jos\xc3\xa9"
  // is recorded as "Jos_", without its "admin:" prefix.
  std::string got = call("admin", request({"account", "filesToken", "--username=" + user},
                                          {{"actor", "admin:Jos\xc3\xa9"}, {"ip", "198.51.100.4"}}));
  json doc = json::parse(got, nullptr, false);
  ASSERT_EQ(support::keyOf(doc), "<success>") << got;
  // COALESCE turns NULL into an empty string, so a missing value shows up as a plain mismatch. The
  // source filter leaves out rows that did not come from a panel, which is why exactly one is
  // expected.
  auto rows = db_.query(
      "SELECT COALESCE(v.detail, ''), COALESCE(v.ip, '') FROM activity v JOIN accounts a ON a.id = v.account_id WHERE a.username = ? "
      "AND v.source = 'panel' ORDER BY v.id",
      {user});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].str(0), "files opened by operator Jos_");
  EXPECT_EQ(rows->rows[0].str(1), "198.51.100.4");

  // 262,144 bytes are judged (and run), one more is refused unread.
  auto padded = [](std::size_t n) {
    // Trailing spaces are legal JSON whitespace, so only the size changes: for 262,144 the 20-byte
    // request gets 262,124 of them. `n` must not be below the request's own length, or the
    // unsigned subtraction wraps.
    std::string r = request({"version"});
    r.append(n - r.size(), ' ');
    return r;
  };
  auto version = support::runPelmora({"version", "--output=json"});
  EXPECT_EQ(call("admin", padded(262'144)), version.out);
  EXPECT_EQ(call("admin", padded(262'145)), refusal("invalid_request", "the request is unreadable or too large"));
  // The closing brace is missing. The key is the same as for an oversized request, but the message
  // tells the two apart.
  EXPECT_EQ(call("admin", "{\"args\":[\"version\"]"), refusal("invalid_request", "the request is not valid JSON"));
}

TEST_F(BrokerE2E, TheMessageOfTheDayThroughTheAdminSocket) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  // The request's stdin member carries the new text. Each \r\n becomes \n, so six bytes go in and
  // four are stored, and the answer and the file must agree on that.
  json doc = json::parse(call("admin", request({"motd", "set"}, {{"stdin", "a\r\nb\r\n"}})), nullptr, false);
  EXPECT_EQ(support::item(doc, "motd")["text"], "a\nb\n");
  EXPECT_EQ(motdFile(), "a\nb\n");
  struct stat st {};
  ASSERT_EQ(::stat(motd_.c_str(), &st), 0);
  // The mask 07777 also takes in the setuid, setgid and sticky bits, so none of them may appear
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its mode";

  // 20,000 bytes: the first 16,385 are read and refused; the file stays,
  // the broker serves on.
  doc = json::parse(call("admin", request({"motd", "set"}, {{"stdin", std::string(20'000, 'x')}})), nullptr, false);
  EXPECT_EQ(support::keyOf(doc), "motd_too_long");
  // The earlier text is still whole, so the length has to be judged before the file is touched.
  EXPECT_EQ(motdFile(), "a\nb\n");

  doc = json::parse(call("admin", request({"motd", "reset"})), nullptr, false);
  const std::string banner = support::item(doc, "motd")["text"].get<std::string>();
  // Only the ending is fixed here; the rest of the banner is held by comparing the answer, the
  // file and a later `get` with one another.
  EXPECT_TRUE(banner.ends_with("managed from one web panel.\n")) << banner;
  EXPECT_EQ(motdFile(), banner);
  doc = json::parse(call("admin", request({"motd", "get"})), nullptr, false);
  EXPECT_EQ(support::item(doc, "motd")["text"], banner);
  // The refused `set` left 3,615 of its 20,000 bytes unread, and the broker must outlive a child
  // that stops reading early.
  EXPECT_TRUE(broker_->running());
}

TEST_F(BrokerE2E, TheCustomerSpaceActsOnTheAccountItsSessionNames) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  const std::string pkg = makePackage();
  const std::string alice = makeAccount(pkg), bob = makeAccount(pkg);
  auto share = [](const std::string& account) {
    json it = support::item(support::runJSON({"share", "create", "--account", account}), "share");
    // ASSERT macros return void and cannot be used in a lambda that returns a string, so a failure
    // is recorded here and an empty id handed back.
    EXPECT_TRUE(it.is_object()) << account;
    return it.is_object() ? it["id"].get<std::string>() : std::string();
  };
  const std::string alicesLink = share(alice), bobsLink = share(bob);

  // The tokens are minted in the test with a key derived from the installation's own secret, each
  // for one account name, so no login is needed.
  auto secret = db::SecretKey();
  ASSERT_TRUE(secret) << secret.error().message();
  const std::string key = session::Key(*secret);
  const std::string aliceToken = session::Mint(key, alice, std::chrono::system_clock::now());
  const std::string bobToken = session::Mint(key, bob, std::chrono::system_clock::now());

  std::string listed = call("user", request({"portal", "shareList", "--account=" + alice}, {{"session", aliceToken}}));
  json doc = json::parse(listed, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc["success"] == true) << listed;
  // Exactly one entry also proves that bob's link is not listed. The check is fatal because the
  // next line reads index 0.
  ASSERT_EQ(doc["results"]["share"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["results"]["share"][0]["id"], alicesLink);

  // Bob's token is genuine; it is refused because the account in the arguments is not the one it
  // was minted for.
  EXPECT_EQ(call("user", request({"portal", "shareList", "--account=" + alice}, {{"session", bobToken}})),
            refusal("invalid_session", "this action needs a valid session for the account it names"));

  // With her own session, alice tries to reach bob's link by ending the
  // flags early or by a flag that lacks its value: neither touches it.
  EXPECT_EQ(call("user", request({"portal", "shareDelete", "--id=" + bobsLink, "--", "--account=" + alice},
                                 {{"session", aliceToken}})),
            refusal("invalid_request", "arguments must be --flag=value"));
  // Unlike the bare "--" above, this gets past the broker's argument check and reaches the child.
  // A parser that took the next argument as the value of "--id" would swallow the account flag
  // that the session was checked against.
  std::string lacking = call("user", request({"portal", "shareDelete", "--id", "--account=" + alice, "--id=" + bobsLink},
                                             {{"session", aliceToken}}));
  // The parser stops at "--id" before it reaches the broker's
  // --output=json: its failure goes to standard error as text, which the
  // broker discards, so the answer is empty.
  EXPECT_EQ(lacking, "");
  // Asked directly, not through the broker: an empty answer alone would not prove that the link
  // survived.
  json bobs = support::runJSON({"share", "list", "--account", bob});
  ASSERT_TRUE(bobs.is_object());
  ASSERT_EQ(bobs["results"]["share"].size(), 1u) << bobs.dump();
  EXPECT_EQ(bobs["results"]["share"][0]["id"], bobsLink);
}

TEST_F(BrokerE2E, APhpClientAsThePanelsUseIt) {
  PELMORA_REQUIRE_TOOL("php");
  ASSERT_NO_FATAL_FAILURE(startBroker());
  // The write side must be shut down after the request, since the broker reads until the client's
  // end of stream and would otherwise wait for its deadline. stream_get_contents then reads until
  // the broker closes.
  const char* script = R"php(
$s = stream_socket_client("unix:///run/pelmora/admin.sock", $errno, $errstr, 5);
if (!$s) { fwrite(STDERR, "$errstr\n"); exit(2); }
fwrite($s, json_encode(["args" => ["version"], "actor" => "admin:php", "ip" => "127.0.0.1"]));
stream_socket_shutdown($s, STREAM_SHUT_WR);
echo stream_get_contents($s);
)php";
  auto php = support::runProcess("runuser", {"-u", "pelmora-admin", "--", "php", "-r", script});
  ASSERT_EQ(php.status, 0) << php.err;
  auto version = support::runPelmora({"version", "--output=json"});
  EXPECT_EQ(php.out, version.out);
}

TEST_F(BrokerE2E, SlowClientsAreRefusedAtTheReadDeadline) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  const std::string sock = (kDir / "admin.sock").string();
  // One sends its request and never closes its side; one sends a byte a
  // second. Both read what the broker answers at its 15-second deadline.
  auto client = [&](const char* body) {
    // `body` is copied because the outer lambda's parameter is gone once it returns. `sock` is
    // only referenced: it is declared before the futures, whose destructors wait for their
    // threads. launch::async runs both clients at once, so their waits overlap.
    return std::async(std::launch::async, [&, body] {
      auto start = std::chrono::steady_clock::now();
      support::ProcessOptions bounded;
      // Longer than the 40 seconds allowed below, so a late answer is reported with its time
      // instead of being cut off.
      bounded.timeout = 60s;
      auto r = support::runProcess("runuser", {"-u", "pelmora-admin", "--", "/usr/bin/python3", "-c", body, sock},
                                   bounded);
      return std::pair{r, std::chrono::steady_clock::now() - start};
    });
  };
  // The JSON is complete and valid, yet the broker cannot know that the request has ended while
  // the client's side stays open.
  auto open = client(
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
      "s.sendall(b'{\"args\":[\"version\"]}')\n"
      "sys.stdout.buffer.write(s.recv(1<<16))\n");
  // Four copies of 20 bytes at one a second would last about 80 seconds. A deadline that started
  // anew with each byte would never fire, so this client shows that the limit covers the whole
  // read.
  auto trickle = client(
      "import socket,sys,time\n"
      "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
      "s.setblocking(False)\n"
      "out=b''\n"
      "for c in b'{\"args\":[\"version\"]}' * 4:\n"
      "  try: s.send(bytes([c]))\n"
      "  except OSError: break\n"
      "  time.sleep(1)\n"
      "  try:\n"
      "    out += s.recv(1<<16)\n"
      "    if out: break\n"
      "  except BlockingIOError: pass\n"
      "sys.stdout.buffer.write(out)\n");
  const std::string want = refusal("invalid_request", "the request is unreadable or too large");
  // Futures cannot be copied, hence the pointers, and each get() may be called only once.
  for (auto* f : {&open, &trickle}) {
    auto [r, took] = f->get();
    EXPECT_EQ(r.out, want) << r.err;
    // The time includes starting runuser and Python, so it should exceed 15 seconds; the bounds
    // leave one second below and ample room above for a loaded machine.
    EXPECT_GE(took, 14s);
    EXPECT_LT(took, 40s);
  }
}

TEST_F(BrokerE2E, SigtermWhileAClientStillSendsAnswersItThenRemovesTheFolder) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  // The client sends half its request, waits, then the rest: the stop comes
  // in between.
  std::string why;
  // The first part is the five bytes {"arg, so the broker holds an unfinished request when the
  // signal arrives.
  auto client = support::Background::spawn(
      "runuser",
      {"-u", "pelmora-admin", "--", "/usr/bin/python3", "-c",
       "import socket,sys,time\n"
       "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
       "r=b'{\"args\":[\"version\"]}'\n"
       "s.sendall(r[:5]); time.sleep(2); s.sendall(r[5:]); s.shutdown(socket.SHUT_WR)\n"
       "out=b''\n"
       "while True:\n"
       "  b=s.recv(1<<16)\n"
       "  if not b: break\n"
       "  out+=b\n"
       "sys.stdout.buffer.write(out)\n",
       (kDir / "admin.sock").string()},
      {}, &why);
  ASSERT_TRUE(client) << why;
  // Lands inside the client's two-second pause: after the first bytes, before the rest.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(broker_->pid(), SIGTERM), 0);
  // Polls for at most about a second, 100 turns of 10 ms, and stops as soon as the socket is gone.
  for (int i = 0; i < 100 && fs::exists(kDir / "admin.sock"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(kDir / "admin.sock")) << "no new connection once stopping";
  // Must be checked before waiting for the client, because the folder goes once the last request
  // is done.
  EXPECT_TRUE(fs::exists(kDir)) << "the folder stays while the request runs";

  // The client is waited for first: its full answer shows that the broker finished the request
  // before exiting, with status 0, on SIGTERM.
  EXPECT_EQ(client->wait(30s), std::optional<int>(0)) << client->err();
  auto version = support::runPelmora({"version", "--output=json"});
  EXPECT_EQ(client->out(), version.out);
  EXPECT_EQ(broker_->wait(30s), std::optional<int>(0)) << broker_->err();
  EXPECT_FALSE(fs::exists(kDir));
  EXPECT_EQ(broker_->out(), "") << "the daemon prints nothing";
  broker_.reset();
}

}  // namespace
}  // namespace pelmora::broker_e2e
