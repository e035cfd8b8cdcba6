// Webhook calls and relay conversations over a real network: receivers in
// namespace B, the sender in namespace A (loopback is refused on purpose, so
// the peers can't sit on 127.0.0.1). sendHTTP and sendMail run in this
// process on a thread moved into A; the delivery run runs the executable
// under `ip netns exec` against the installed database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "internal/notify/notify.h"
#include "internal/webhook/format.h"
#include "internal/webhook/send.h"
#include "support/e2e.h"
#include "support/fakes/quota_fake_tools.h"
#include "support/host/netns.h"
#include "support/clients/python.h"
#include "support/require.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::NetnsPair;
using support::ThreadInNetns;

// The relays are started with this login and the senders use it too, so a 535 answer can only come
// from a case that changes the password.
constexpr const char* kUser = "mailer";
constexpr const char* kPass = "relay-pa55";

// A missing file gives an empty vector, which is how "nothing received yet" reads. A line that
// does not parse still counts as an entry, as a discarded value.
std::vector<json> jsonLines(const fs::path& p) {
  std::vector<json> out;
  std::ifstream f(p);
  std::string line;
  while (std::getline(f, line))
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  return out;
}

// Names are compared with exact case, so a lookup also checks how the sender spelled the header.
// "<absent>" tells a header that was not sent from one sent with an empty value.
std::string header(const json& req, const std::string& name) {
  for (const auto& kv : req["headers"])
    if (kv[0].get<std::string>() == name) return kv[1].get<std::string>();
  return "<absent>";
}


// Each case gets its own namespace pair, certificates and five receivers. The receivers write what
// they get to files in the pair's folder, and requests() and mails() read those files again on
// each call, so their counts grow over a case.
class WebhookNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_NOTHING_MISSING(support::netnsMissing());
    PELMORA_REQUIRE_PYTHON("aiosmtpd");
    net = std::make_unique<NetnsPair>();
    ASSERT_EQ(net->error(), "");
    const fs::path d = net->dir();
    // The certificate covers both host names and B's bare address; SendMailRoundTrips connects by
    // address in one case and must not fail on the name.
    ASSERT_EQ(support::makeTestCA(d, {"hooks.test", "relay.test"}, {support::kAddrB}), "");
    hosts = d / "hosts";
    // loopy.test and mapped.test both lead to the machine itself, one as plain IPv4 and one as an
    // IPv4-mapped IPv6 address. The temporary stream closes at the end of the statement, so the
    // file is complete before it is bound.
    std::ofstream(hosts) << "127.0.0.1 localhost\n" << support::kAddrB << " hooks.test relay.test\n"
                         << "127.0.0.1 loopy.test\n::ffff:127.0.0.1 mapped.test\n";
    const std::string http = support::writeHTTPReceiver(d).string();
    const std::string smtp = support::writeSMTPReceiver(d).string();
    const std::string py = testsupport::kPython;
    const std::string cert = (d / "server.pem").string(), key = (d / "server.key").string();
    // Both HTTP receivers get the same log path, so requests() counts plain and TLS calls
    // together; only the ready files differ.
    net->startInB("http", {py, http, support::kAddrB, "8080", (d / "http.jsonl").string(), (d / "http.ready").string()});
    net->startInB("https", {py, http, support::kAddrB, "8443", (d / "http.jsonl").string(),
                            (d / "https.ready").string(), cert, key});
    // One relay per mode, all with the same mail log. The mode also names the ready file, so the
    // names in the loop below must match these.
    for (const auto& [mode, port] : {std::pair{"starttls", "2525"}, {"tls", "2465"}, {"plain", "2526"}})
      net->startInB(std::string("smtp-") + mode, {py, smtp, mode, support::kAddrB, port, (d / "mail.jsonl").string(),
                                                  (d / (std::string(mode) + ".ready")).string(), cert, key, kUser, kPass});
    // Sending before a receiver listens would fail with a refused connection, so all five must
    // report ready first.
    for (const char* r : {"http.ready", "https.ready", "starttls.ready", "tls.ready", "plain.ready"})
      ASSERT_TRUE(net->waitFor(d / r)) << r << ": " << net->log("smtp-starttls") << net->log("http");
  }

  void TearDown() override { support::releasePrivateMounts(); }

  // Names and the test CA as the sender sees them, for this whole process.
  void bindForThisProcess() {
    // A failed assertion leaves only this helper, not the test that called it; that is why the
    // callers check HasFatalFailure() right after.
    ASSERT_EQ(support::privateMounts({{"/etc/hosts", hosts},
                                      {webhook::kTrustedRoots, net->dir() / "ca.pem"}}),
              "");
  }

  std::vector<json> requests() { return jsonLines(net->dir() / "http.jsonl"); }
  std::vector<json> mails() { return jsonLines(net->dir() / "mail.jsonl"); }

  std::unique_ptr<NetnsPair> net;
  fs::path hosts;
};


// The two sizes are chosen for their text forms: 10240 is written as it is, while 1048576 becomes
// 1.048576e+06 in queries and mails but stays an integer in a JSON body.
webhook::Payload quotaPayload() {
  auto p = webhook::decodePayload(
      R"({"event":"quota_exceeded","params":{"key":"quota-exceeded:bob","limit_mb":10240,"name":"bob","scope":"account","used_mb":1048576}})");
  EXPECT_TRUE(p);
  return *p;
}

TEST_F(WebhookNetns, SendHTTPRoundTrips) {
  bindForThisProcess();
  if (HasFatalFailure()) return;
  // From here on this thread opens its sockets in A, the side from which the receivers' address in
  // B is reached.
  ThreadInNetns in(net->pathA());
  ASSERT_TRUE(in.ok());
  const webhook::Payload p = quotaPayload();

  // POST over HTTPS (the test CA as the trusted roots) with both headers.
  webhook::Outcome o = webhook::sendHTTP({.url = "https://hooks.test:8443/ok",
                                          .method = "POST",
                                          .h1Key = "x-token",
                                          .h1Val = "s3cret",
                                          .h2Key = "X-SECOND",
                                          .h2Val = ""},
                                         p.event, p.params);
  ASSERT_TRUE(o.ok()) << o.err->message();
  EXPECT_EQ(o.status, 200);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["version"], "HTTP/1.1");
  // The first comparison ties the sent body to the formatter, the second pins the exact bytes, so
  // a change in the formatter can't pass unnoticed.
  EXPECT_EQ(reqs[0]["body"], webhook::postBody(p.event, p.params));
  EXPECT_EQ(reqs[0]["body"],
            R"({"event":"quota_exceeded","params":{"key":"quota-exceeded:bob","limit_mb":10240,"name":"bob",)"
            R"("scope":"account","used_mb":1048576}})");
  EXPECT_EQ(header(reqs[0], "Content-Type"), "application/json");
  // The names were given as "x-token" and "X-SECOND" and arrive in canonical case. The second
  // shows that an empty value is still sent as a header.
  EXPECT_EQ(header(reqs[0], "X-Token"), "s3cret");
  EXPECT_EQ(header(reqs[0], "X-Second"), "");

  // GET: the URL's own parameters stay, "event" is replaced, all sorted.
  o = webhook::sendHTTP({.url = "http://hooks.test:8080/ok?source=panel&event=x#frag", .method = "GET"}, p.event,
                        p.params);
  ASSERT_TRUE(o.ok()) << o.err->message();
  reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["method"], "GET");
  // The URL's "event=x" gives way to the real event, "#frag" is dropped, and "source" is sorted in
  // between "scope" and "used_mb". The colon becomes %3A and the plus of 1.048576e+06 becomes %2B.
  EXPECT_EQ(reqs[1]["path"],
            "/ok?event=quota_exceeded&key=quota-exceeded%3Abob&limit_mb=10240&name=bob&scope=account&"
            "source=panel&used_mb=1.048576e%2B06");
  EXPECT_EQ(header(reqs[1], "Content-Type"), "<absent>");

  // Any success need not be 200: a 204 without a body passes too. This is the third request in the
  // log.
  o = webhook::sendHTTP({.url = "http://hooks.test:8080/nocontent", .method = "POST"}, p.event, p.params);
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.status, 204);

  // A redirect is the answer: not followed.
  o = webhook::sendHTTP({.url = "http://hooks.test:8080/moved", .method = "POST"}, p.event, p.params);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.status, 301);
  EXPECT_EQ(o.err->message(), "unexpected status 301");
  // HTTPS POST, GET, /nocontent and /moved make four; a redirect followed back to the receiver
  // would add a fifth.
  EXPECT_EQ(requests().size(), 4u);

  // An endless body must not turn a 200 into a time-out.
  auto t0 = std::chrono::steady_clock::now();
  o = webhook::sendHTTP({.url = "http://hooks.test:8080/slowbody", .method = "POST"}, p.event, p.params);
  EXPECT_TRUE(o.ok()) << o.err->message();
  EXPECT_EQ(o.status, 200);
  // Five seconds is half of the sender's limit, so reading the body until that limit would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // A receiver that never answers: the whole exchange ends after 10 s.
  t0 = std::chrono::steady_clock::now();
  o = webhook::sendHTTP({.url = "http://hooks.test:8080/stall", .method = "POST"}, p.event, p.params);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(o.ok());
  // Status 0 stands for no answer received, as opposed to an answer with a bad status like the 301
  // above.
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.err->message().starts_with("request failed: ")) << o.err->message();
  // The lower bound shows that the time limit ended the call and not an early error; the upper one
  // leaves five seconds of slack for a loaded machine.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(15));

  // Names that resolve to the machine itself are stopped by the guard.
  for (const char* url : {"http://loopy.test:8080/ok", "http://mapped.test:8080/ok"}) {
    o = webhook::sendHTTP({.url = url, .method = "POST"}, p.event, p.params);
    ASSERT_FALSE(o.ok()) << url;
    EXPECT_TRUE(o.err->message().starts_with("request failed: ")) << o.err->message();
    EXPECT_NE(o.err->message().find("connections to 127.0.0.1 are not allowed"), std::string::npos)
        << o.err->message();
  }
}

TEST_F(WebhookNetns, SendMailRoundTrips) {
  bindForThisProcess();
  if (HasFatalFailure()) return;
  ThreadInNetns in(net->pathA());
  ASSERT_TRUE(in.ok());
  const webhook::Payload p = quotaPayload();
  // The lines added to the message are hard cases for SMTP: a line starting with a dot, a lone dot
  // that would end the data early if sent unescaped, and bare LF and CR line ends.
  webhook::Mail m{.host = "relay.test",
                  .port = 2525,
                  .enc = "starttls",
                  .user = kUser,
                  .pass = kPass,
                  .from = "panel@example.org",
                  .to = "ops@example.org",
                  .msg = webhook::composeMessage("ops@example.org", "panel@example.org", p.event, p.params) +
                         ".leading dot\nbare LF\rbare CR\n.\n"};
  auto st = webhook::sendMail(m);
  ASSERT_TRUE(st) << st.error().message();
  auto got = mails();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["from"], "panel@example.org");
  EXPECT_EQ(got[0]["to"], json::array({"ops@example.org"}));
  EXPECT_EQ(got[0]["mail_options"], json::array({"BODY=8BITMIME", "SMTPUTF8"}));
  // The dots arrive just as they were written, each bare LF or CR has become CRLF, and nothing
  // after the lone dot line was lost.
  EXPECT_EQ(got[0]["data"],
            "To: ops@example.org\r\nFrom: panel@example.org\r\nSubject: [pelmora] quota_exceeded\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nEvent: quota_exceeded\r\n\r\n"
            "key: quota-exceeded:bob\r\nlimit_mb: 10240\r\nname: bob\r\nscope: account\r\n"
            "used_mb: 1.048576e+06\r\n.leading dot\r\nbare LF\r\nbare CR\r\n.\r\n");

  // The same message goes to the relay that speaks TLS from the start, where the first one
  // upgraded a plain connection.
  webhook::Mail tls = m;
  tls.port = 2465;
  tls.enc = "tls";
  st = webhook::sendMail(tls);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(mails().size(), 2u);

  struct Case {
    const char* what;
    webhook::Mail mail;
    // Only the start is compared, because the rest can hold text from the server or the TLS
    // library.
    std::string prefix;
  };
  webhook::Mail plain = m;
  plain.port = 2526;
  webhook::Mail wrong = m;
  wrong.pass = "nope";
  // User and password are kept from the first mail; they are what makes this unencrypted
  // connection unacceptable.
  webhook::Mail unencrypted = m;
  unencrypted.port = 2526;
  unencrypted.enc = "none";
  webhook::Mail refusedTLS = m;
  refusedTLS.host = support::kAddrB;  // in the certificate, but speaks plain SMTP
  refusedTLS.port = 2526;
  refusedTLS.enc = "tls";
  const Case cases[] = {
      {"relay without STARTTLS", plain, "the server does not offer STARTTLS"},
      {"wrong password", wrong, "smtp auth: 535"},
      {"login without encryption", unencrypted, "refusing to send a password without encryption"},
      {"TLS to a plain relay", refusedTLS, "smtp client: "},
  };
  for (const auto& c : cases) {
    auto r = webhook::sendMail(c.mail);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix))
        << c.what << ": " << r.error().message() << "\n" << net->log("smtp-starttls");
  }
  // Still the two mails from above: none of the refused cases got a message through.
  EXPECT_EQ(mails().size(), 2u);

  // The port stays 2525 from the first mail, and the guard stops the connection before a relay is
  // asked, with the same wording as for HTTP.
  webhook::Mail loop = m;
  loop.host = "loopy.test";
  auto r = webhook::sendMail(loop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connecting to loopy.test:2525: connections to 127.0.0.1 are not allowed");
}

// The executable's delivery run inside A, against the installed database
// (reached there through socat on its unix socket), for webhooks made with
// the commands and a notification raised as the quota check raises it.
class WebhookDeliverE2E : public WebhookNetns {
 protected:
  void SetUp() override {
    WebhookNetns::SetUp();
    // A skip or fatal failure in the base only ends the base's SetUp, so it has to be checked
    // before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    PELMORA_REQUIRE_INSTALLED_SYSTEM(db);
    auto saved = db.query("SELECT id, host, port, encryption, username, password, from_address FROM smtp_settings");
    ASSERT_TRUE(saved) << saved.error().message();
    savedRelay = *saved;
    // The server is asked for its own socket path, so nothing here depends on where the
    // installation puts it.
    auto sock = db.query("SELECT @@socket");
    ASSERT_TRUE(sock && !sock->rows.empty()) << (sock ? "" : sock.error().message());
    // A has its own loopback, where the host's database port does not exist. A unix socket is
    // reached by path and not through the network namespace, so socat can bridge the two.
    net->startInA("socat", {"socat", "TCP-LISTEN:3306,bind=127.0.0.1,fork,reuseaddr",
                            "UNIX-CONNECT:" + sock->rows[0].str(0)});
    // socat needs a moment to listen, so a real connection is tried up to 50 times with 100 ms
    // pauses, about five seconds plus the time of the tries.
    for (int i = 0; i < 50; i++) {
      auto r = net->runInA({testsupport::kPython, "-c",
                            "import socket; socket.create_connection(('127.0.0.1', 3306), 1).close()"});
      if (r.status == 0) {
        dbInA = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(dbInA) << net->log("socat");
  }

  void TearDown() override {
    WebhookNetns::TearDown();
    if (!db.valid()) return;
    // Only webhooks recorded by create() go; others in the installed database stay. The
    // notifications are found by the tag in their parameters or by the test account's name.
    for (const auto& id : created) (void)db.exec("DELETE FROM webhooks WHERE id = ?", {id});
    (void)db.exec("DELETE FROM notifications WHERE params LIKE ? OR (panel = 'user' AND username = ?)",
                  {"%" + tag + "%", tag});
    // The account row carries the package's ID, so it is removed before the package.
    if (!accountID.empty()) (void)db.exec("DELETE FROM accounts WHERE id = ?", {accountID});
    if (!packageID.empty()) (void)db.exec("DELETE FROM packages WHERE id = ?", {packageID});
    // Cases that never changed the relay leave the table alone; otherwise the saved rows replace
    // whatever the test stored.
    if (touchedRelay) {
      (void)db.exec("DELETE FROM smtp_settings");
      for (const auto& r : savedRelay.rows) {
        std::vector<db::Param> ps;
        for (const auto& c : r.cols) ps.push_back(c ? db::Param(*c) : db::Param(nullptr));
        (void)db.exec("INSERT INTO smtp_settings (id, host, port, encryption, username, password, from_address) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)",
                      ps);
      }
    }
    db.close();
  }

  // Each webhook listens for quota_exceeded, the event that both raise() and quotaCheck() produce.
  // On failure the result is an empty ID and a recorded failure, and the case goes on.
  std::string create(const std::vector<std::string>& flags, const std::string& stdinData = "") {
    std::vector<std::string> args = {"webhook", "create", "--eventTypes", "quota_exceeded"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("--output=json");
    support::ProcessOptions o;
    o.stdinData = stdinData;
    auto r = support::runPelmora(args, o);
    auto doc = json::parse(r.out, nullptr, false);
    auto it = support::item(doc, "webhook");
    EXPECT_TRUE(it.is_object()) << r.out << r.err;
    if (!it.is_object()) return "";
    // Recorded as soon as the ID is known, so TearDown removes the webhook however the case ends.
    created.push_back(it["id"]);
    return it["id"];
  }

  void relay(const std::string& port, const std::string& password) {
    // Set before the command runs, so the saved rows are restored even if the command fails
    // halfway.
    touchedRelay = true;
    support::ProcessOptions o;
    o.stdinData = password + "\n";
    auto r = support::runPelmora({"smtp", "set", "--host", "relay.test", "--port", port, "--encryption", "starttls",
                                  "--username", kUser, "--fromAddress", "panel@example.org", "--password-stdin",
                                  "--output=json"},
                                 o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  void raise() {
    // The counter makes each key different, ending in the tag and 0, then the tag and 1, so a
    // later call does not repeat an earlier key inside the 24 hours passed along.
    ASSERT_TRUE(notify::FireAdmins(db, "quota_exceeded", "danger",
                                   {{"name", tag}, {"scope", "account"}, {"used_mb", 1048576}, {"limit_mb", 10240}},
                                   "/accounts", "quota-exceeded:" + tag + std::to_string(raises++),
                                   std::chrono::hours(24)));
  }

  // `quota check` on its enforced path (the quota tools' stand-ins first on
  // PATH) for an account row over its package's limit: 1048576 MB used.
  void quotaCheck() {
    // Both IDs are stored before the inserts, so TearDown can remove the package even when
    // inserting the account fails.
    packageID = db::NewID();
    accountID = db::NewID();
    ASSERT_TRUE(db.exec("INSERT INTO packages (id, name, disk_mb) VALUES (?, ?, 10240)", {packageID, tag}));
    ASSERT_TRUE(db.exec("INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) "
                        "VALUES (?, ?, ?, 3999999999, 'x')",
                        {accountID, tag, packageID}));
    quota::FakeTools tools;
    ASSERT_TRUE(tools.ready());
    // BlockUsed is in KiB: 1073741824 / 1024 = 1048576 MB, far over the package's 10240 MB. The
    // zero limits in the row show that the package, not the file system, supplies the limit.
    tools.repquota("User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
                   "FileSoftLimit,FileHardLimit,FileGrace\n" +
                   tag + ",ok,ok,1073741824,0,0,,1,0,0,\n");
    support::ProcessOptions o;
    o.env = {"PATH=" + tools.path()};
    auto r = support::runPelmora({"quota", "check", "--output=json"}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto it = support::item(json::parse(r.out, nullptr, false), "quota");
    ASSERT_TRUE(it.is_object()) << r.out;
    // Other accounts in the installed database may be over their limits too, so the count is a
    // minimum.
    EXPECT_GE(it["flagged"].get<int>(), 1) << r.out;
  }

  // `webhook deliverPending` in A with the test's names and CA.
  json deliverInA() {
    // The hosts file and CA are bound for the started command rather than for this process, which
    // keeps its own view and its own database connection.
    auto argv = support::inAWithBinds(*net, {{"/etc/hosts", hosts}, {webhook::kTrustedRoots, net->dir() / "ca.pem"}},
                                      {PELMORA_BIN, "webhook", "deliverPending", "--output=json"});
    // Copied out before the erase, which shifts the remaining arguments into its place.
    const std::string prog = argv.front();
    argv.erase(argv.begin());
    auto r = support::runProcess(prog, argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return support::item(json::parse(r.out, nullptr, false), "webhook");
  }

  // A failed command gives an empty list, which the callers' check for exactly one delivery then
  // reports.
  std::vector<json> deliveries(const std::string& id) {
    auto doc = support::runJSON({"webhook", "deliveries", "--id", id});
    std::vector<json> out;
    if (doc.is_object() && doc.value("success", false))
      for (const auto& d : doc["results"]["deliveries"]) out.push_back(d);
    return out;
  }

  db::Handle db;
  db::Rows savedRelay;
  bool touchedRelay = false;
  bool dbInA = false;
  std::vector<std::string> created;
  int raises = 0;
  std::string packageID, accountID;
  const std::string tag = "whe2e" + std::to_string(::getpid());
};

// The four webhooks and the relay are in place before the quota check raises one event. One
// delivery run then has to serve POST, GET and mail, while the fourth webhook keeps failing on its
// loopback address and goes through the retries.
TEST_F(WebhookDeliverE2E, QueuedEventsReachEveryChannel) {
  // The header values come on standard input, one line each in header order: "tok-one" belongs to
  // X-Token and "tok-two" to x-other.
  const std::string post = create({"--name", tag + "-post", "--url", "https://hooks.test:8443/ok", "--header1Key",
                                   "X-Token", "--header2Key", "x-other", "--headers-stdin"},
                                  "tok-one\ntok-two\n");
  const std::string get = create({"--name", tag + "-get", "--url", "http://hooks.test:8080/ok?source=panel&event=x",
                                  "--httpMethod", "GET"});
  const std::string mail = create({"--name", tag + "-mail", "--email", "ops@example.org"});
  const std::string loop = create({"--name", tag + "-loop", "--url", "http://loopy.test:8080/ok"});
  relay("2525", kPass);

  // Neither listing shows a header value or the password.
  auto list = support::runPelmora({"webhook", "list", "--output=json"});
  EXPECT_EQ(list.out.find("tok-one"), std::string::npos);
  auto relayShown = support::runPelmora({"smtp", "get", "--output=json"});
  EXPECT_EQ(relayShown.out.find(kPass), std::string::npos);
  EXPECT_NE(relayShown.out.find("\"has_password\": true"), std::string::npos) << relayShown.out;

  quotaCheck();
  if (HasFatalFailure()) return;

  // Another session holds the lock: nothing is sent.
  {
    // A named lock belongs to one database session, so a single connection is held for taking and
    // releasing it. The timeout of 0 returns at once, and "1" means the lock was obtained.
    auto c = db.conn();
    ASSERT_TRUE(c);
    auto got = c->query("SELECT GET_LOCK('pelmora-webhook-deliver', 0)");
    ASSERT_TRUE(got && got->rows[0].str(0) == "1");
    json held = deliverInA();
    // Both counts must be zero: a run that finds the lock taken leaves the queue untouched and
    // records no failures, which the attempt counts of 1 below confirm.
    EXPECT_EQ(held, json({{"delivered", 0}, {"failed", 0}}));
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(mails().empty());
    (void)c->exec("DO RELEASE_LOCK('pelmora-webhook-deliver')");
  }

  json run = deliverInA();
  ASSERT_TRUE(run.is_object());
  // A minimum of three, for POST, GET and mail, since the installed database may hold other
  // deliveries that are due.
  EXPECT_GE(run["delivered"].get<int>(), 3);

  // Kept in a variable because postReq and getReq point into it until the end of the case.
  const auto reqs = requests();
  const json* postReq = nullptr;
  const json* getReq = nullptr;
  for (const auto& r : reqs) {
    // Matched by tag, as webhooks from outside this test could reach the same receivers.
    if (r["method"] == "POST" && r["body"].get<std::string>().find(tag) != std::string::npos) postReq = &r;
    if (r["method"] == "GET" && r["path"].get<std::string>().find(tag) != std::string::npos) getReq = &r;
  }
  ASSERT_TRUE(postReq);
  // The key ends with the account name alone: the quota check built it, not raise(), which would
  // add a counter.
  EXPECT_EQ((*postReq)["body"], R"({"event":"quota_exceeded","params":{"key":"quota-exceeded:)" + tag +
                                    R"(","limit_mb":10240,"name":")" + tag +
                                    R"(","scope":"account","used_mb":1048576}})");
  EXPECT_EQ(header(*postReq, "Content-Type"), "application/json");
  EXPECT_EQ(header(*postReq, "X-Token"), "tok-one");
  EXPECT_EQ(header(*postReq, "X-Other"), "tok-two");
  ASSERT_TRUE(getReq);
  EXPECT_EQ((*getReq)["path"], "/ok?event=quota_exceeded&key=quota-exceeded%3A" + tag + "&limit_mb=10240&name=" +
                                   tag + "&scope=account&source=panel&used_mb=1.048576e%2B06");
  // Without this flag a run that sent no mail would pass, because the loop's checks would never
  // execute.
  bool mailed = false;
  for (const auto& m : mails()) {
    const std::string data = m["data"];
    if (data.find(tag) == std::string::npos) continue;
    mailed = true;
    EXPECT_NE(data.find("\r\nSubject: [pelmora] quota_exceeded\r\n"), std::string::npos) << data;
    EXPECT_NE(data.find("limit_mb: 10240\r\nname: " + tag + "\r\nscope: account\r\nused_mb: 1.048576e+06\r\n"),
              std::string::npos)
        << data;
  }
  EXPECT_TRUE(mailed);

  // A mail has no HTTP status, so its response code is 0 though it was delivered.
  for (const auto& [id, code] : {std::pair{post, 200}, {get, 200}, {mail, 0}}) {
    auto ds = deliveries(id);
    ASSERT_EQ(ds.size(), 1u) << id;
    EXPECT_EQ(ds[0]["status"], "delivered");
    EXPECT_EQ(ds[0]["response_code"], code);
    EXPECT_EQ(ds[0]["attempts"], 1);
  }

  // The loopback name: refused by the guard, retried, failed after six.
  for (int k = 1; k <= 6; k++) {
    auto ds = deliveries(loop);
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0]["attempts"], k);
    const std::string err = ds[0]["last_error"];
    EXPECT_TRUE(err.starts_with("request failed: ")) << err;
    EXPECT_NE(err.find("connections to 127.0.0.1 are not allowed"), std::string::npos) << err;
    EXPECT_EQ(ds[0]["status"], k < 6 ? "pending" : "failed");
    if (k == 6) break;
    // Makes the retry due at once; otherwise the next run would pass it over until its waiting
    // time is up.
    ASSERT_TRUE(db.exec("UPDATE webhook_deliveries SET next_attempt_at = NOW() WHERE webhook_id = ?", {loop}));
    deliverInA();
  }
}

// One mail webhook meets three relay states in turn. Each refusal must end up as the delivery's
// last error and leave it pending, since a single attempt does not use up the retries.
TEST_F(WebhookDeliverE2E, RelayRefusalsAreRecorded) {
  const std::string mail = create({"--name", tag + "-mail", "--email", "ops@example.org"});
  struct Case {
    const char* what;
    std::string port, password;
    bool noRelay;
    std::string want;
  };
  const Case cases[] = {
      {"relay without STARTTLS", "2526", kPass, false, "the server does not offer STARTTLS"},
      {"wrong password", "2525", "wrong", false, "smtp auth: 535 5.7.8 Authentication credentials invalid"},
      {"no relay row", "", "", true, "no SMTP settings configured"},
  };
  for (const auto& c : cases) {
    if (c.noRelay) {
      // This case empties the table without relay(), so it has to ask for the restore itself.
      touchedRelay = true;
      ASSERT_TRUE(db.exec("DELETE FROM smtp_settings"));
    } else {
      relay(c.port, c.password);
    }
    // The earlier case's delivery is still pending; left in place it would make two rows and break
    // the check for exactly one.
    ASSERT_TRUE(db.exec("DELETE FROM webhook_deliveries WHERE webhook_id = ?", {mail}));
    raise();
    deliverInA();
    auto ds = deliveries(mail);
    ASSERT_EQ(ds.size(), 1u) << c.what;
    EXPECT_EQ(ds[0]["status"], "pending") << c.what;
    // Compared in full, unlike the prefixes in SendMailRoundTrips, so the relay's own reply text
    // must be stored unchanged.
    EXPECT_EQ(ds[0]["last_error"], c.want) << c.what;
  }
  // Checked once at the end, because the mail log is shared by the relays and would show a message
  // accepted in any of the cases.
  EXPECT_TRUE(mails().empty());
}

}  // namespace
}  // namespace pelmora
