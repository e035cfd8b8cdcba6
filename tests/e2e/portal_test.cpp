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
#include <thread>

#include <nlohmann/json.hpp>

#include "core/runner/runner.h"
#include "core/secret/secret.h"
#include "internal/db/db.h"
#include "internal/db/row.h"
#include "support/broker_client.h"
#include "support/gateway_e2e.h"
#include "support/process.h"
#include "support/python.h"
#include "support/webdav/gateway.h"

namespace pelmora::portal_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

const fs::path kDir = support::kBrokerDir;

std::string tool(std::vector<std::string> argv) {
  auto out = runner::system().run({.argv = std::move(argv)});
  return out && out->status == 0 ? out->out : "<failed: " + (out ? out->err : out.error().message()) + ">";
}

std::string oathtool(const std::string& secret, const std::string& when = "now") {
  std::string c = tool({"oathtool", "--totp", "-b", secret, "-N", when});
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}


class PortalE2E : public support::GatewayE2E {
 protected:
  PortalE2E() : GatewayE2E("prt") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireSystem());
    if (IsSkipped()) return;
    std::string missing;
    for (const char* u : {"pelmora-admin", "pelmora-user"})
      if (missing.empty() && !::getpwnam(u)) missing = std::string("the panel user ") + u + " (scripts/setup makes it)";
    PELMORA_REQUIRE(missing.empty(), missing);
    PELMORA_REQUIRE_PYTHON();
    PELMORA_REQUIRE_TOOL("oathtool");
    ASSERT_FALSE(fs::exists(kDir / "admin.sock")) << "a broker already serves " << kDir << "; stop it first";
    ASSERT_EQ(::mount(PELMORA_BIN, "/usr/local/bin/pelmora", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    bound_ = true;
    std::string why;
    broker_ = support::Background::spawn(PELMORA_BIN, {"broker", "serve"}, {}, &why);
    ASSERT_TRUE(broker_) << why;
    for (int i = 0; i < 1000 && !fs::exists(kDir / "api.sock") && broker_->running(); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(kDir / "api.sock")) << "the broker never made its sockets: " << broker_->err();
    pkg_ = makePackage();
  }

  void TearDown() override {
    if (broker_) {
      auto status = broker_->stop(SIGTERM, 60s);
      EXPECT_EQ(status, std::optional<int>(0)) << broker_->err();
      if (!status) {
        broker_->stop(SIGKILL, 10s);
        std::error_code ec;
        fs::remove_all(kDir, ec);
      }
    }
    if (bound_) ::umount2("/usr/local/bin/pelmora", MNT_DETACH);
    if (db_.valid())
      for (const auto& a : accounts_) (void)db_.exec("DELETE FROM notifications WHERE panel = 'user' AND username = ?", {a});
    GatewayE2E::TearDown();
  }

  // A new account and its panel password.
  std::pair<std::string, std::string> customer() {
    const std::string name = makeAccount(pkg_);
    json doc = support::runJSON({"account", "resetPassword", "--username", name, "--kind", "panel"});
    return {name, support::item(doc, "account").value("password", "")};
  }

  static std::string request(const json& args, const std::string& stdinText = "", const std::string& session = "",
                             const std::string& ip = "203.0.113.5") {
    json r{{"args", args}, {"stdin", stdinText}, {"ip", ip}};
    if (!session.empty()) r["session"] = session;
    return r.dump();
  }
  std::string raw(const std::string& space, const std::string& req) {
    auto got = support::brokerCall(space, req);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? *got : "<no answer>";
  }
  json user(const json& args, const std::string& stdinText = "", const std::string& session = "",
            const std::string& ip = "203.0.113.5") {
    return json::parse(raw("user", request(args, stdinText, session, ip)), nullptr, false);
  }
  json admin(const json& args, const std::string& actor = "admin:jo", const std::string& ip = "198.51.100.7") {
    json r{{"args", args}, {"ip", ip}, {"actor", actor}};
    return json::parse(raw("admin", r.dump()), nullptr, false);
  }
  // The session token of a password sign-in.
  std::string signIn(const std::string& name, const std::string& password) {
    json doc = user({"portal", "login", "--account=" + name}, password + "\n");
    return support::item(doc, "portal").value("token", "");
  }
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
  EXPECT_EQ(support::item(ok, "portal").value("totp_required", true), false);
  EXPECT_EQ(historyCount(alice, "login"), 1);

  // Unknown, wrong, trailing space, disabled: one answer, byte for byte.
  const std::string wrong = raw("user", request({"portal", "login", "--account=" + alice}, pw + "x\n"));
  EXPECT_NE(wrong.find("\"invalid_credentials\""), std::string::npos) << wrong;
  EXPECT_EQ(raw("user", request({"portal", "login", "--account=prtnobody" + std::to_string(::getpid())}, pw + "\n")),
            wrong);
  EXPECT_EQ(raw("user", request({"portal", "login", "--account=" + alice}, pw + " \n")), wrong);
  EXPECT_EQ(historyCount(alice, "login_failed"), 2);
  EXPECT_EQ(support::keyOf(user({"portal", "login", "--account=" + alice}, pw + "\r\n")), "<success>")
      << "CR LF ends the line";
  EXPECT_EQ(support::keyOf(user({"portal", "login", "--account=" + alice}, "")), "credentials_required");
  ASSERT_TRUE(db_.exec("UPDATE accounts SET state = 'disable' WHERE username = ?", {alice}));
  EXPECT_EQ(raw("user", request({"portal", "login", "--account=" + alice}, pw + "\n")), wrong);
  EXPECT_EQ(historyCount(alice, "login_failed"), 3);

  // Disabled: no renewal, while the token still opens the space until it ends.
  EXPECT_EQ(support::keyOf(as(alice, token, {"portal", "refresh"})), "account_not_found");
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
  EXPECT_EQ(one("SELECT COALESCE(totp, 'NULL') FROM accounts WHERE username = ?", {alice}), "NULL");

  json on = as(alice, token, {"portal", "totpEnable"}, secret + "\n" + oathtool(secret) + "\n");
  ASSERT_EQ(support::keyOf(on), "<success>") << on.dump();
  EXPECT_EQ(support::item(as(alice, token, {"portal", "totpStatus"}), "totp").value("enabled", false), true);

  // The password now gives only a pending token; the code, with blanks around it, the session.
  json pending = user({"portal", "login", "--account=" + alice}, pw + "\n");
  EXPECT_EQ(support::item(pending, "portal").value("totp_required", false), true) << pending.dump();
  const std::string proof = support::item(pending, "portal").value("pending", "");
  ASSERT_FALSE(proof.empty());
  EXPECT_EQ(support::keyOf(as(alice, proof, {"portal", "accesses"})), "invalid_session") << "pending is no session";
  EXPECT_EQ(support::keyOf(user({"portal", "totpLogin", "--account=" + alice}, token + "\n" + oathtool(secret, "now + 30 seconds") + "\n")),
            "invalid_code")
      << "a session token in place of the pending one";
  json in = user({"portal", "totpLogin", "--account=" + alice}, proof + "\n  " + oathtool(secret, "now + 30 seconds") + " \n");
  EXPECT_TRUE(support::item(in, "portal").value("token", "").starts_with("v1.")) << in.dump();
  EXPECT_EQ(historyCount(alice, "login", "second factor"), 1);

  // Five wrong codes lock both the disable and the sign-in step.
  const std::string wrong = oathtool(secret, "now + 10 minutes");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(support::keyOf(as(alice, token, {"portal", "totpDisable"}, wrong + "\n")), "invalid_code") << i;
  EXPECT_EQ(support::keyOf(as(alice, token, {"portal", "totpDisable"}, oathtool(secret) + "\n")), "too_many_attempts");
  EXPECT_EQ(support::keyOf(user({"portal", "totpLogin", "--account=" + alice}, proof + "\n" + oathtool(secret) + "\n")),
            "too_many_attempts");

  std::string upper = alice;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json reset = admin({"account", "totpReset", "--username=" + upper});
  ASSERT_EQ(support::keyOf(reset), "<success>") << reset.dump();
  EXPECT_EQ(support::item(reset, "account").value("username", ""), alice);
  EXPECT_EQ(one("SELECT CONCAT(COALESCE(totp, 'NULL'), ' ', totp_failures, ' ', COALESCE(totp_locked_until, 'NULL')) "
                "FROM accounts WHERE username = ?",
                {alice}),
            "NULL 0 NULL");
  EXPECT_EQ(support::keyOf(admin({"account", "totpReset", "--username=prtnobody"})), "account_not_found");
  EXPECT_TRUE(support::item(user({"portal", "login", "--account=" + alice}, pw + "\n"), "portal").value("token", "").starts_with("v1."));
}

}  // namespace
}  // namespace pelmora::portal_e2e
