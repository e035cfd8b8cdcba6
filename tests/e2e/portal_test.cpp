// The customer space as its panel drives it: requests on user.sock as
// pelmora-user (and the operator's on admin.sock), served by the built
// binary's broker, whose children are the built binary bound over
// /usr/local/bin/pelmora in this case's mount namespace; accounts, Linux
// users and the database are the installed system's, second-factor codes
// come from oathtool.
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/runner/runner.h"
#include "core/secret/secret.h"
#include "internal/db/db.h"
#include "internal/db/row.h"
#include "support/clients/broker_client.h"
#include "support/gateway/gateway_e2e.h"
#include "support/process.h"
#include "support/clients/python.h"
#include "support/gateway/daemon.h"

namespace pelmora::portal_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Starts the built broker and acts as customers and as an operator on its sockets, checking the
// answers against the database, the shadow entries and the autologin log. request() builds the
// JSON, raw() sends it and returns the answer as text, and user() and admin() parse that; signIn()
// obtains the token that as() sends as the session. SetUp binds the built binary over the
// installed path before it starts the broker, so the broker's children run the same build.
// TearDown stops the broker first and then removes the mount.
const fs::path kDir = support::kBrokerDir;

// Failure to start and a non-zero exit both become "<failed: ..." text, so a broken tool shows up
// in the comparison that uses its output.
std::string tool(std::vector<std::string> argv) {
  auto out = runner::system().run({.argv = std::move(argv)});
  return out && out->status == 0 ? out->out : "<failed: " + (out ? out->err : out.error().message()) + ">";
}

// The second argument may be a relative time such as "now + 30 seconds", which gives the code of a
// later step without waiting for it.
std::string oathtool(const std::string& secret, const std::string& when = "now") {
  std::string c = tool({"oathtool", "--totp", "-b", secret, "-N", when});
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}


// The whole shadow line, password hash included, so comparing it before and after a command
// reveals a changed Linux password.
std::string shadowOf(const std::string& user) { return tool({"getent", "shadow", user}); }

class PortalE2E : public support::GatewayE2E {
 protected:
  PortalE2E() : GatewayE2E("prt") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireSystem());
    // A skip raised inside requireSystem() leaves only that function and is no fatal failure, so
    // it has to be tested here, before anything is mounted or started.
    if (IsSkipped()) return;
    std::string missing;
    for (const char* u : {"pelmora-admin", "pelmora-user"})
      if (missing.empty() && !::getpwnam(u)) missing = std::string("the panel user ") + u + " (scripts/setup makes it)";
    PELMORA_REQUIRE(missing.empty(), missing);
    PELMORA_REQUIRE_PYTHON();
    PELMORA_REQUIRE_TOOL("oathtool");
    // Refuses to run beside a live broker, whose sockets this case would share and whose folder
    // TearDown may remove.
    ASSERT_FALSE(fs::exists(kDir / "admin.sock")) << "a broker already serves " << kDir << "; stop it first";
    ASSERT_EQ(::mount(PELMORA_BIN, "/usr/local/bin/pelmora", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // Set after the mount has succeeded, so TearDown does not unmount something this case did not
    // mount.
    bound_ = true;
    std::string why;
    broker_ = support::Background::spawn(PELMORA_BIN, {"broker", "serve"}, {}, &why);
    ASSERT_TRUE(broker_) << why;
    // Waits about 10 seconds at most, in 1000 steps of 10 ms, and gives up at once if the broker
    // exits. The tests use user.sock and admin.sock, so they count on those being there by the
    // time api.sock is.
    for (int i = 0; i < 1000 && !fs::exists(kDir / "api.sock") && broker_->running(); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(kDir / "api.sock")) << "the broker never made its sockets: " << broker_->err();
    pkg_ = makePackage();
  }

  void TearDown() override {
    if (broker_) {
      // A clean exit on SIGTERM is part of what is tested: within 60 seconds and with status 0.
      auto status = broker_->stop(SIGTERM, 60s);
      EXPECT_EQ(status, std::optional<int>(0)) << broker_->err();
      // No status means the broker did not stop in time. It is killed and its folder removed,
      // because a leftover admin.sock would make the next case's SetUp refuse to start.
      if (!status) {
        broker_->stop(SIGKILL, 10s);
        std::error_code ec;
        fs::remove_all(kDir, ec);
      }
    }
    // MNT_DETACH takes the mount away even while a process is still running the binary.
    if (bound_) ::umount2("/usr/local/bin/pelmora", MNT_DETACH);
    // Uses the account list and the database handle inherited from the base class, so it runs
    // before the base TearDown. The handle is not valid if SetUp stopped early.
    if (db_.valid())
      for (const auto& a : accounts_) (void)db_.exec("DELETE FROM notifications WHERE panel = 'user' AND username = ?", {a});
    GatewayE2E::TearDown();
  }

  // A new account and its panel password.
  std::pair<std::string, std::string> customer() {
    const std::string name = makeAccount(pkg_);
    // The reset is used to learn a password, since it returns the new one. An answer without one
    // gives an empty string.
    json doc = support::runJSON({"account", "resetPassword", "--username", name, "--kind", "panel"});
    return {name, support::item(doc, "account").value("password", "")};
  }

  // The session field is left out when no token is given, so a sign-in request carries none at
  // all.
  static std::string request(const json& args, const std::string& stdinText = "", const std::string& session = "",
                             const std::string& ip = "203.0.113.5") {
    json r{{"args", args}, {"stdin", stdinText}, {"ip", ip}};
    if (!session.empty()) r["session"] = session;
    return r.dump();
  }
  // Returns the answer as text because some tests compare refusals byte for byte; user() and
  // admin() parse it.
  std::string raw(const std::string& space, const std::string& req) {
    auto got = support::brokerCall(space, req);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? *got : "<no answer>";
  }
  json user(const json& args, const std::string& stdinText = "", const std::string& session = "",
            const std::string& ip = "203.0.113.5") {
    return json::parse(raw("user", request(args, stdinText, session, ip)), nullptr, false);
  }
  // The part of the actor after "admin:" is what later appears as the operator's name, "jo" by
  // default, in the session and in the log.
  json admin(const json& args, const std::string& actor = "admin:jo", const std::string& ip = "198.51.100.7") {
    json r{{"args", args}, {"ip", ip}, {"actor", actor}};
    return json::parse(raw("admin", r.dump()), nullptr, false);
  }
  // The session token of a password sign-in.
  std::string signIn(const std::string& name, const std::string& password) {
    // The password goes in on standard input, ended by a newline, and not among the arguments.
    json doc = user({"portal", "login", "--account=" + name}, password + "\n");
    return support::item(doc, "portal").value("token", "");
  }
  // The arguments are taken by value, so adding --account leaves the caller's list unchanged; the
  // table of cases prints its own list after the call.
  json as(const std::string& name, const std::string& token, json args, const std::string& stdinText = "") {
    args.push_back("--account=" + name);
    return user(args, stdinText, token);
  }

  std::string one(const std::string& sql, const std::vector<db::Param>& params) {
    auto r = db::queryRow(db_, sql, params);
    return r && *r ? (*r)->cols.at(0).value_or("NULL") : "<none>";
  }
  int64_t rowsOf(const std::string& sql, const std::vector<db::Param>& params) {
    return std::stoll(one(sql, params));
  }
  // The detail must match exactly, and the default empty string matches rows without one. A count
  // of plain "login" therefore leaves out sign-ins marked "second factor" or opened by an
  // operator.
  int64_t historyCount(const std::string& name, const std::string& action, const std::string& detail = "") {
    return rowsOf("SELECT COUNT(*) FROM activity x JOIN accounts a ON a.id = x.account_id WHERE a.username = ? "
                  "AND x.source = 'panel' AND x.action = ? AND COALESCE(x.detail, '') = ?",
                  {name, action, detail});
  }

  std::unique_ptr<support::Background> broker_;
  bool bound_ = false;
  std::string pkg_;
};

TEST_F(PortalE2E, SignInAsTheCustomerSpaceDoesIt) {
  auto [alice, pw] = customer();
  ASSERT_FALSE(pw.empty());
  json ok = user({"portal", "login", "--account=" + alice}, pw + "\n");
  const std::string token = support::item(ok, "portal").value("token", "");
  EXPECT_TRUE(token.starts_with("v1.")) << ok.dump();
  // The fallback is true, so an answer without the field fails here as well.
  EXPECT_EQ(support::item(ok, "portal").value("totp_required", true), false);
  EXPECT_EQ(historyCount(alice, "login"), 1);

  // Unknown, wrong, trailing space, disabled: one answer, byte for byte.
  const std::string wrong = raw("user", request({"portal", "login", "--account=" + alice}, pw + "x\n"));
  EXPECT_NE(wrong.find("\"invalid_credentials\""), std::string::npos) << wrong;
  EXPECT_EQ(raw("user", request({"portal", "login", "--account=prtnobody" + std::to_string(::getpid())}, pw + "\n")),
            wrong);
  // A space before the newline is part of the password and is not trimmed.
  EXPECT_EQ(raw("user", request({"portal", "login", "--account=" + alice}, pw + " \n")), wrong);
  // Two and not three: the wrong password and the trailing space. The attempt on the unknown name
  // is not counted under this account.
  EXPECT_EQ(historyCount(alice, "login_failed"), 2);
  EXPECT_EQ(support::keyOf(user({"portal", "login", "--account=" + alice}, pw + "\r\n")), "<success>")
      << "CR LF ends the line";
  // No input at all is told apart from a wrong password, which shows only that nothing was sent.
  EXPECT_EQ(support::keyOf(user({"portal", "login", "--account=" + alice}, "")), "credentials_required");
  ASSERT_TRUE(db_.exec("UPDATE accounts SET state = 'disable' WHERE username = ?", {alice}));
  EXPECT_EQ(raw("user", request({"portal", "login", "--account=" + alice}, pw + "\n")), wrong);
  // The password was right this time, but an attempt on a disabled account is recorded as failed
  // too.
  EXPECT_EQ(historyCount(alice, "login_failed"), 3);

  // Disabled: no renewal, while the token still opens the space until it ends.
  EXPECT_EQ(support::keyOf(as(alice, token, {"portal", "refresh"})), "account_not_found");
  // The token was issued before the account was disabled, so changing the state does not end a
  // running session.
  EXPECT_EQ(support::keyOf(as(alice, token, {"portal", "accesses"})), "<success>");
  ASSERT_TRUE(db_.exec("UPDATE accounts SET state = 'enable' WHERE username = ?", {alice}));
  json renewed = as(alice, token, {"portal", "refresh"});
  EXPECT_TRUE(support::item(renewed, "portal").value("token", "").starts_with("v1.")) << renewed.dump();
  EXPECT_EQ(support::item(renewed, "portal").value("account", ""), alice);
}

TEST_F(PortalE2E, TheSecondFactorFromStartToOperatorReset) {
  auto [alice, pw] = customer();
  const std::string token = signIn(alice, pw);
  ASSERT_FALSE(token.empty());

  json first = as(alice, token, {"portal", "totpStart"});
  json second = as(alice, token, {"portal", "totpStart"});
  const std::string secret = support::item(first, "totp").value("secret", "");
  ASSERT_FALSE(secret.empty()) << first.dump();
  EXPECT_NE(secret, support::item(second, "totp").value("secret", ""));
  // Starting twice gives two different secrets and stores neither.
  EXPECT_EQ(one("SELECT COALESCE(totp, 'NULL') FROM accounts WHERE username = ?", {alice}), "NULL");

  // The secret to enable is the first line of the input, so the first one still works although a
  // second was issued after it.
  json on = as(alice, token, {"portal", "totpEnable"}, secret + "\n" + oathtool(secret) + "\n");
  ASSERT_EQ(support::keyOf(on), "<success>") << on.dump();
  EXPECT_EQ(support::item(as(alice, token, {"portal", "totpStatus"}), "totp").value("enabled", false), true);

  // The password now gives only a pending token; the code, with blanks around it, the session.
  json pending = user({"portal", "login", "--account=" + alice}, pw + "\n");
  EXPECT_EQ(support::item(pending, "portal").value("totp_required", false), true) << pending.dump();
  const std::string proof = support::item(pending, "portal").value("pending", "");
  ASSERT_FALSE(proof.empty());
  EXPECT_EQ(support::keyOf(as(alice, proof, {"portal", "accesses"})), "invalid_session") << "pending is no session";
  // Uses the next step's code, because the current one may be the code totpEnable has just taken.
  // The sign-in below succeeds with such a code, so the refusal is due to the token on the first
  // line.
  EXPECT_EQ(support::keyOf(user({"portal", "totpLogin", "--account=" + alice}, token + "\n" + oathtool(secret, "now + 30 seconds") + "\n")),
            "invalid_code")
      << "a session token in place of the pending one";
  json in = user({"portal", "totpLogin", "--account=" + alice}, proof + "\n  " + oathtool(secret, "now + 30 seconds") + " \n");
  EXPECT_TRUE(support::item(in, "portal").value("token", "").starts_with("v1.")) << in.dump();
  // The first sign-in step gave no session, so the history has a single login, marked with the
  // detail "second factor".
  EXPECT_EQ(historyCount(alice, "login", "second factor"), 1);

  // Five wrong codes lock both the disable and the sign-in step.
  const std::string wrong = oathtool(secret, "now + 10 minutes");
  // The code belongs to a moment 20 steps of 30 seconds away, so it has the right form but is far
  // too early. The fifth attempt still answers invalid_code; the lock shows from the next call on.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(support::keyOf(as(alice, token, {"portal", "totpDisable"}, wrong + "\n")), "invalid_code") << i;
  // Even the correct code is refused now, so the lock is looked at before the code can help.
  EXPECT_EQ(support::keyOf(as(alice, token, {"portal", "totpDisable"}, oathtool(secret) + "\n")), "too_many_attempts");
  // The failures were made on the disable step, yet the sign-in is locked too: both share one
  // count for the account.
  EXPECT_EQ(support::keyOf(user({"portal", "totpLogin", "--account=" + alice}, proof + "\n" + oathtool(secret) + "\n")),
            "too_many_attempts");

  std::string upper = alice;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The operator may type the name in capitals; the answer has it as stored.
  json reset = admin({"account", "totpReset", "--username=" + upper});
  ASSERT_EQ(support::keyOf(reset), "<success>") << reset.dump();
  EXPECT_EQ(support::item(reset, "account").value("username", ""), alice);
  // CONCAT returns NULL as soon as one argument is NULL, so the nullable columns are wrapped.
  // "NULL 0 NULL" means no secret, no counted failures and no lock.
  EXPECT_EQ(one("SELECT CONCAT(COALESCE(totp, 'NULL'), ' ', totp_failures, ' ', COALESCE(totp_locked_until, 'NULL')) "
                "FROM accounts WHERE username = ?",
                {alice}),
            "NULL 0 NULL");
  EXPECT_EQ(support::keyOf(admin({"account", "totpReset", "--username=prtnobody"})), "account_not_found");
  // With the factor gone, the password alone yields a session token again instead of a pending
  // one.
  EXPECT_TRUE(support::item(user({"portal", "login", "--account=" + alice}, pw + "\n"), "portal").value("token", "").starts_with("v1."));
}

// Everything of one account, as the database and the user database hold it.
struct Holdings {
  std::string accesses, keys, notifications, shadow;
  // The defaulted comparison covers all members, so a string added to the struct is compared
  // without further work.
  bool operator==(const Holdings&) const = default;
};

TEST_F(PortalE2E, OneAccountsTokenReachesOnlyThatAccount) {
  struct Owner {
    std::string name, token, sftp, dav, keyID, publicKey, notification;
  };
  // Fills a reference and returns nothing because gtest's ASSERT macros need a function returning
  // void. The calls below wrap it so that a failure in here also ends the test.
  auto setUpOwner = [&](Owner& o) {
    auto [name, pw] = customer();
    o.name = name;
    o.token = signIn(name, pw);
    ASSERT_FALSE(o.token.empty());
    json sftp = as(name, o.token, {"portal", "accessCreate", "--name=files", "--protocol=sftp"});
    json dav = as(name, o.token, {"portal", "accessCreate", "--name=dav", "--protocol=webdav"});
    o.sftp = support::item(sftp, "access").value("name", "");
    o.dav = support::item(dav, "access").value("name", "");
    // The stored name is the account name, a hyphen and the name asked for, so "files" becomes
    // "<account>-files".
    ASSERT_EQ(o.sftp, name + "-files") << sftp.dump();
    ASSERT_EQ(o.dav, name + "-dav") << dav.dump();
    json key = as(name, o.token, {"portal", "sshKeyGenerate", "--label=laptop"});
    o.keyID = support::item(key, "sshKey").value("id", "");
    o.publicKey = support::item(key, "sshKey").value("public_key", "");
    ASSERT_FALSE(o.keyID.empty()) << key.dump();
    // The id is made here so that the test knows it without reading the row back.
    o.notification = db::NewID();
    ASSERT_TRUE(db_.exec("INSERT INTO notifications (id, panel, username, type) VALUES (?, 'user', ?, 'quota_warning')",
                         {o.notification, name}));
  };
  Owner alice, bob;
  ASSERT_NO_FATAL_FAILURE(setUpOwner(alice));
  ASSERT_NO_FATAL_FAILURE(setUpOwner(bob));

  // Turns an owner's rows into comparable text. ORDER BY fixes the order of the rows, and COALESCE
  // keeps an empty place for NULL, which CONCAT_WS would otherwise skip, so that two different
  // rows cannot look alike.
  auto holdings = [&](const Owner& o) {
    return Holdings{
        .accesses = one("SELECT GROUP_CONCAT(CONCAT_WS(',', x.name, x.read_only, x.state, COALESCE(x.secret_hash, '')) "
                        "ORDER BY x.name) FROM accesses x JOIN accounts a ON a.id = x.account_id WHERE a.username = ?",
                        {o.name}),
        .keys = one("SELECT GROUP_CONCAT(CONCAT_WS(',', k.id, COALESCE(k.access_id, '')) ORDER BY k.id) FROM ssh_keys k "
                    "JOIN accounts a ON a.id = k.account_id WHERE a.username = ?",
                    {o.name}),
        .notifications = one("SELECT GROUP_CONCAT(CONCAT_WS(',', id, COALESCE(read_at, '')) ORDER BY id) FROM "
                             "notifications WHERE panel = 'user' AND username = ?",
                             {o.name}),
        .shadow = shadowOf(o.sftp)};
  };

  // What alice's lists show: her rows only.
  auto ids = [](const json& doc, const std::string& resource, const std::string& field) {
    // A set ignores order and merges repeats: the activity list has several rows for one account
    // but should give a single username.
    std::set<std::string> out;
    if (doc.contains("results") && doc["results"].contains(resource))
      for (const auto& it : doc["results"][resource]) out.insert(it.value(field, ""));
    return out;
  };
  EXPECT_EQ(ids(as(alice.name, alice.token, {"portal", "accesses"}), "access", "name"),
            (std::set<std::string>{alice.dav, alice.sftp}));
  EXPECT_EQ(ids(as(alice.name, alice.token, {"portal", "sshKeys"}), "sshKey", "id"), std::set<std::string>{alice.keyID});
  EXPECT_EQ(ids(as(alice.name, alice.token, {"portal", "activityList"}), "activity", "username"),
            std::set<std::string>{alice.name});
  EXPECT_EQ(ids(as(alice.name, alice.token, {"portal", "notifList"}), "notification", "id"),
            std::set<std::string>{alice.notification});

  // Taken after both owners are set up and before the first attempt, so a difference found later
  // was caused by an attempt.
  const Holdings bobBefore = holdings(bob);
  // Each case sends alice's valid token and her own account name but names something of bob's. The
  // expected answer is that it was not found, the lookup being limited to her account.
  struct Case {
    json args;
    std::string key;
  } cases[] = {
      {{"portal", "accessUpdate", "--name=" + bob.sftp, "--read-only=true"}, "access_not_found"},
      {{"portal", "accessUpdate", "--name=" + bob.dav, "--state=disable"}, "access_not_found"},
      {{"portal", "accessDelete", "--name=" + bob.dav}, "access_not_found"},
      {{"portal", "accessDelete", "--name=" + bob.sftp}, "access_not_found"},
      {{"portal", "accessResetPassword", "--name=" + bob.sftp}, "access_not_found"},
      {{"portal", "accessResetPassword", "--name=" + bob.dav}, "access_not_found"},
      {{"portal", "sshKeyDelete", "--id=" + bob.keyID}, "ssh_key_not_found"},
      {{"portal", "sshKeyAdd", "--access=" + bob.sftp, "--label=x", "--key=" + alice.publicKey}, "access_not_found"},
      {{"portal", "notifRead", "--id=" + bob.notification}, "notification_not_found"},
      {{"portal", "notifDelete", "--id=" + bob.notification}, "notification_not_found"},
  };
  for (const auto& c : cases) {
    json got = as(alice.name, alice.token, c.args);
    EXPECT_EQ(support::keyOf(got), c.key) << c.args.dump() << " " << got.dump();
    // Compared after each case and not once at the end, so that a failure names the command that
    // changed something.
    EXPECT_EQ(holdings(bob), bobBefore) << c.args.dump();
  }

  // Words the broker or the parser refuse before anything runs.
  json smuggled = user({"portal", "accessDelete", "--name=" + bob.sftp, "--", "--account=" + alice.name}, "", alice.token);
  // After a bare "--" a command line usually treats the rest as plain words, so the --account that
  // follows would no longer count as an option.
  EXPECT_EQ(smuggled["errors"].value("code", ""), "permission_denied") << smuggled.dump();
  // The parser's refusal is text on standard error: nothing on the broker's answer says success.
  const std::string unparsed =
      raw("user", request({"portal", "accessResetPassword", "--name", "--account=" + alice.name, "--name=" + bob.sftp},
                          "", alice.token));
  // The first --name has no value of its own, so a parser can take the --account word for it and
  // let the second --name stand. The answer need not be JSON, so the text is searched for a
  // success.
  EXPECT_EQ(unparsed.find("\"success\": true"), std::string::npos) << unparsed;
  EXPECT_EQ(holdings(bob), bobBefore);
  // And bob's token never opens alice's space.
  EXPECT_EQ(support::keyOf(as(alice.name, bob.token, {"portal", "accesses"})), "invalid_session");
}

TEST_F(PortalE2E, SelfServiceChangesWhatItSaysAndNothingElse) {
  auto [alice, pw] = customer();
  const std::string token = signIn(alice, pw);
  ASSERT_FALSE(token.empty());

  json created = as(alice, token, {"portal", "accessCreate", "--name=backup", "--protocol=sftp", "--read-only"});
  ASSERT_EQ(support::keyOf(created), "<success>") << created.dump();
  EXPECT_EQ(support::item(created, "access").value("name", ""), alice + "-backup");
  EXPECT_FALSE(support::item(created, "access").value("password", "").empty());
  const std::string login = alice + "-backup";
  // Queries the row again at each call, so every check sees the state after the latest command.
  auto readOnly = [&] { return one("SELECT read_only FROM accesses WHERE name = ?", {login}); };
  EXPECT_EQ(readOnly(), "1");
  EXPECT_EQ(support::keyOf(as(alice, token, {"portal", "accessUpdate", "--name=" + login, "--state=disable"})), "<success>");
  EXPECT_EQ(readOnly(), "1") << "no --read-only keeps the switch";
  EXPECT_EQ(support::keyOf(as(alice, token, {"portal", "accessUpdate", "--name=" + login, "--read-only=false"})), "<success>");
  EXPECT_EQ(readOnly(), "0");

  // Limits just outside the range at either end are not refused: the call succeeds and returns no
  // more than 100 rows, so 0 does not mean unlimited.
  for (const char* limit : {"--limit=0", "--limit=501"}) {
    json page = as(alice, token, {"portal", "activityList", limit});
    ASSERT_EQ(support::keyOf(page), "<success>") << page.dump();
    EXPECT_LE(page["results"]["activity"].size(), 100u) << limit;
  }

  json view = as(alice, token, {"portal", "account"});
  ASSERT_EQ(support::keyOf(view), "<success>") << view.dump();
  EXPECT_TRUE(support::item(view, "account")["disk_used_mb"].is_null()) << "quotas are off here";
  EXPECT_EQ(support::item(view, "account").value("username", ""), alice);

  // The password resets: each changes only its own kind, and only with the right password.
  const std::string hash = one("SELECT panel_password_hash FROM accounts WHERE username = ?", {alice});
  // Together with the panel hash above, this shows which of the two passwords a reset has changed.
  const std::string shadow = shadowOf(alice);
  // The proof asked for is the panel password, even when the SSH password is the one to be reset.
  // With a wrong one neither may change.
  json refused = as(alice, token, {"portal", "passwordReset", "--kind=ssh"}, pw + "x\n");
  EXPECT_EQ(support::keyOf(refused), "invalid_credentials");
  EXPECT_EQ(shadowOf(alice), shadow);
  EXPECT_EQ(one("SELECT panel_password_hash FROM accounts WHERE username = ?", {alice}), hash);

  json ssh = as(alice, token, {"portal", "passwordReset", "--kind=ssh"}, pw + "\n");
  ASSERT_EQ(support::keyOf(ssh), "<success>") << ssh.dump();
  // The SSH reset changes the shadow line, while the panel hash checked next stays as it was.
  EXPECT_NE(shadowOf(alice), shadow);
  EXPECT_EQ(one("SELECT panel_password_hash FROM accounts WHERE username = ?", {alice}), hash);

  // Read again because the SSH reset has just changed it; the earlier value could not show whether
  // the panel reset leaves it alone.
  const std::string shadowAfter = shadowOf(alice);
  json panel = as(alice, token, {"portal", "passwordReset", "--kind=panel"}, pw + "\n");
  ASSERT_EQ(support::keyOf(panel), "<success>") << panel.dump();
  const std::string fresh = support::item(panel, "password").value("password", "");
  EXPECT_EQ(shadowOf(alice), shadowAfter);
  // The old panel password must stop working at once, and the new one must open a session.
  EXPECT_EQ(support::keyOf(user({"portal", "login", "--account=" + alice}, pw + "\n")), "invalid_credentials");
  EXPECT_FALSE(signIn(alice, fresh).empty());
}

TEST_F(PortalE2E, AnOperatorsTicketOpensTheSpaceOnce) {
  auto [alice, pw] = customer();
  // The second customer is needed for one check: trying alice's ticket under another account.
  auto [bob, bobPw] = customer();
  (void)pw;
  (void)bobPw;
  // Uses EXPECT rather than ASSERT because the lambda returns a value.
  auto ticketFor = [&](const std::string& name) {
    json doc = admin({"account", "impersonate", "--username=" + name});
    EXPECT_EQ(support::item(doc, "account").value("expires_in", 0), 60) << doc.dump();
    return support::item(doc, "account").value("ticket", "");
  };
  const std::string ticket = ticketFor(alice);
  ASSERT_EQ(ticket.size(), 40u);
  // The table is searched for the hash and then for the ticket itself: only the hash may be found,
  // so reading the table does not yield a usable ticket.
  EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM impersonation_tickets WHERE ticket_hash = ?", {secret::Hash(ticket)}), 1);
  EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM impersonation_tickets WHERE ticket_hash = ?", {ticket}), 0);

  // A ticket tried under the wrong account is refused but not used up, since the same ticket opens
  // alice's space just below.
  EXPECT_EQ(support::keyOf(user({"portal", "impersonate", "--account=" + bob}, ticket + "\n", "", "")), "invalid_ticket");
  // CR LF ends the ticket line as well. The client address differs from the default so that this
  // use can be found in the log further down.
  json used = user({"portal", "impersonate", "--account=" + alice}, ticket + "\r\n", "", "203.0.113.9");
  ASSERT_EQ(support::keyOf(used), "<success>") << used.dump();
  EXPECT_EQ(support::item(used, "portal").value("operator", ""), "jo");
  const std::string token = support::item(used, "portal").value("token", "");
  EXPECT_EQ(support::keyOf(as(alice, token, {"portal", "accesses"})), "<success>");
  // The ticket has already opened a session, so a second use is refused although its 60 seconds
  // may not be over.
  EXPECT_EQ(support::keyOf(user({"portal", "impersonate", "--account=" + alice}, ticket + "\n")), "invalid_ticket");

  // Timing and state on the database clock.
  const std::string late = ticketFor(alice);
  // Moves the expiry one second into the past instead of waiting out the minute. The database's
  // own clock is used, so it need not agree with the test's.
  ASSERT_TRUE(db_.exec("UPDATE impersonation_tickets SET expires_at = UTC_TIMESTAMP() - INTERVAL 1 SECOND WHERE ticket_hash = ?",
                       {secret::Hash(late)}));
  EXPECT_EQ(support::keyOf(user({"portal", "impersonate", "--account=" + alice}, late + "\n")), "invalid_ticket");
  // Issued while the account was still enabled, so the refusal shows that the state is checked
  // when the ticket is used.
  const std::string whileDisabled = ticketFor(alice);
  ASSERT_TRUE(db_.exec("UPDATE accounts SET state = 'disable' WHERE username = ?", {alice}));
  EXPECT_EQ(support::keyOf(user({"portal", "impersonate", "--account=" + alice}, whileDisabled + "\n")), "invalid_ticket");
  ASSERT_TRUE(db_.exec("UPDATE accounts SET state = 'enable' WHERE username = ?", {alice}));

  // Twenty uses at once: one session.
  const std::string raced = ticketFor(alice);
  // Each use runs on a thread of its own; without std::launch::async they could be deferred and
  // run one after another. The tasks borrow the names by reference, so all of them are collected
  // before the test ends.
  std::vector<std::future<std::string>> uses;
  for (int i = 0; i < 20; ++i)
    uses.push_back(std::async(std::launch::async, [&] {
      return support::keyOf(json::parse(raw("user", request({"portal", "impersonate", "--account=" + alice}, raced + "\n", "", "")),
                                         nullptr, false));
    }));
  int wins = 0, refusals = 0;
  for (auto& u : uses) {
    const std::string key = u.get();
    // A comparison adds 1 or 0. One win and 19 refusals make up all 20, so no other answer can go
    // unnoticed.
    wins += key == "<success>";
    refusals += key == "invalid_ticket";
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(refusals, 19);

  // A root shell without an actor is "shell"; the log has both steps.
  json shell = support::runJSON({"account", "impersonate", "--username", alice});
  // This call runs the binary directly and not through the broker, so it carries neither an actor
  // nor a client address.
  EXPECT_EQ(support::item(shell, "account").value("ticket", "").size(), 40u);
  const std::string log = support::slurp("/tarnvale/pelmora/logs/autologin.log");
  EXPECT_NE(log.find(" autologin_issued admin=jo account=" + alice + " ip=198.51.100.7\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" autologin_used account=" + alice + " ip=203.0.113.9\n"), std::string::npos) << log;
  // The empty address comes from the race above, whose requests sent none.
  EXPECT_NE(log.find(" autologin_used account=" + alice + " ip=\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" autologin_issued admin=shell account=" + alice + " ip=\n"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat("/tarnvale/pelmora/logs/autologin.log", &st), 0);
  // The mask drops the file type bits. Mode 0640 lets the owner write and the group read, and
  // gives others no access.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // One login for the first ticket and one for the winner of the race. The refused uses add none,
  // nor does the shell's ticket, which was not used.
  EXPECT_EQ(historyCount(alice, "login", "opened by operator jo"), 2);
}

}  // namespace
}  // namespace pelmora::portal_e2e
