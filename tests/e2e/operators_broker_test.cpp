// The admin panel's sign-in as the panel makes it: the `user` and
// `loginHistory` commands through the broker's admin.sock, as the Linux user
// pelmora-admin, with oathtool's codes, a country fixture bound over the data
// folder and a scratch session folder bound over the admin panel's.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/runner/runner.h"
#include "internal/db/db.h"
#include "internal/db/row.h"
#include "support/broker_e2e.h"
#include "support/country_fixture.h"
#include "support/process.h"

namespace pelmora::operators_broker_e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using support::keyOf;

// The revocation case writes its session file through `sessions_`, and the broker meets the same
// file under this path because `SetUp` binds the one over the other.
const std::string kSessions = "/tarnvale/pelmora/webapp/admin/sessions";
// Documentation ranges standing for two countries.
constexpr uint32_t kGermany = 0xc6336400u;  // 198.51.100.0/24
constexpr uint32_t kFrance = 0xcb007100u;   // 203.0.113.0/24

// Gives the code for the time `when` in oathtool's own date words, or an empty string when the
// tool fails, so callers see a mismatch rather than an exception.
std::string oathtoolCode(const std::string& secret, const std::string& when) {
  auto out = runner::system().run({.argv = {"oathtool", "--totp", "-b", secret, "-N", when}});
  std::string c = out && out->status == 0 ? out->out : "";
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

// Order matters in this fixture: both folders are bound before the broker starts, and each case
// then works on `name_`, unique to its run. Rows go into the real database, so a username that
// gets rows has to be in `made_` or it stays behind after the case.
class OperatorsBrokerE2E : public support::BrokerDaemonE2E {
 protected:
  OperatorsBrokerE2E() : BrokerDaemonE2E("opb") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireBroker());
    // A skip is not a fatal failure, so the assertion above lets it through and the return has to
    // be made here.
    if (IsSkipped()) return;
    PELMORA_REQUIRE_TOOL("oathtool");
    PELMORA_REQUIRE_TOOL("php");
    const fs::path scratch = temp();
    // Other Linux users must be able to enter the scratch folder; the sessions folder below it is
    // narrowed to 0700 for its one owner.
    ASSERT_EQ(::chmod(scratch.c_str(), 0755), 0);
    fs::create_directories(scratch / "data");
    support::writeCountryFixture(scratch / "data" / "geoip", {{kGermany, kGermany + 255, "DE", "Allemagne", "Germany"},
                                                              {kFrance, kFrance + 255, "FR", "France", "France"}});
    ASSERT_NO_FATAL_FAILURE(bindOver(scratch / "data", "/tarnvale/pelmora/data"));
    sessions_ = scratch / "sessions";
    fs::create_directories(sessions_);
    const passwd* pw = ::getpwnam("pelmora-admin");
    ASSERT_NE(pw, nullptr);
    // The folder takes the owner the panel's sessions would have, since the bind shows the scratch
    // folder's own owner and mode at the target.
    ASSERT_EQ(::chown(sessions_.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(::chmod(sessions_.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(bindOver(sessions_, kSessions));
    name_ = "e2e-opb-" + db::NewID().substr(0, 8);
    ASSERT_NO_FATAL_FAILURE(startBroker());
  }

  void TearDown() override {
    // `TearDown` also runs after a skipped or failed `SetUp`, when there may be no database
    // connection to clean through.
    if (db_.valid())
      for (const auto& n : made_) {
        (void)db_.exec("DELETE FROM users WHERE username = ?", {n});
        (void)db_.exec("DELETE FROM login_history WHERE username = ?", {n});
        (void)db_.exec("DELETE FROM notifications WHERE params LIKE ?", {"%\"username\":\"" + n + "\"%"});
      }
    BrokerDaemonE2E::TearDown();
  }

  // The raw answer of admin.sock for the command, with stdin.
  std::string adminRaw(const std::vector<std::string>& args, const std::string& stdinData = "") {
    // The request travels as JSON, so a NUL byte in stdin survives as an escape. `dump()` throws
    // on invalid UTF-8, so arguments and stdin have to be valid UTF-8.
    return call("admin",
                json{{"args", args}, {"stdin", stdinData}, {"actor", "admin:e2e"}, {"ip", "127.0.0.1"}}.dump());
  }
  // An unparsable answer fails the expectation and shows the raw text, but the case goes on with
  // the discarded value. `args` needs at least two entries, because the failure message reads
  // both.
  json admin(const std::vector<std::string>& args, const std::string& stdinData = "") {
    const std::string raw = adminRaw(args, stdinData);
    json doc = json::parse(raw, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << args[0] << " " << args[1] << ": " << raw;
    return doc;
  }
  static json firstItem(const json& doc, const std::string& resource) { return support::item(doc, resource); }

  // A new operator through the panel; its password.
  std::string createOperator(const std::string& name) {
    // Noted before the command runs, so a creation that fails halfway is still cleaned up.
    made_.push_back(name);
    json doc = admin({"user", "create", "--username=" + name, "--email=" + name + "@example.org"});
    json it = firstItem(doc, "user");
    EXPECT_TRUE(it.is_object()) << doc.dump();
    // The command makes the password up itself and hands it over in this answer; an empty string
    // tells the caller that creation failed.
    return it.is_object() ? it["password"].get<std::string>() : "";
  }

  // An operator with its second factor on; the secret.
  std::string withSecondFactor(const std::string& name) {
    createOperator(name);
    const std::string secret =
        firstItem(admin({"user", "totpGenerate", "--username=" + name}), "user").value("secret", "");
    EXPECT_FALSE(secret.empty());
    // `totpEnable` reads two lines from stdin: the secret, then a code that proves the secret is
    // in use.
    json on = admin({"user", "totpEnable", "--username=" + name}, secret + "\n" + oathtoolCode(secret, "now") + "\n");
    EXPECT_EQ(keyOf(on), "<success>") << on.dump();
    return secret;
  }

  // `col` is joined into the SQL because a column name cannot be a bound parameter, so pass only
  // literals. The result is text in every case: a number reads as "0", SQL NULL as "NULL" and a
  // missing user as "<no row>".
  std::string userColumn(const std::string& name, const std::string& col) {
    auto r = db::queryRow(db_, "SELECT COALESCE(" + col + ", 'NULL') FROM users WHERE username = ?", {name});
    return r && *r ? (*r)->str(0) : "<no row>";
  }
  // A failed query gives -1, which no real count can equal.
  int64_t count(const std::string& sql, const std::vector<db::Param>& params) {
    auto r = db::queryRow(db_, sql, params);
    return r && *r ? (*r)->i64(0).value_or(-1) : -1;
  }
  // The pattern includes the closing quote, so the notifications of `name_` + "-b" are not counted
  // for `name_`.
  int64_t notificationsFor(const std::string& type, const std::string& name) {
    return count("SELECT COUNT(*) FROM notifications WHERE type = ? AND params LIKE ?",
                 {type, "%\"username\":\"" + name + "\"%"});
  }
  // Counts the whole table, operators of the machine included, since a warning is expected once
  // for each enabled operator and not just for those of the case.
  int64_t enabledOperators() { return count("SELECT COUNT(*) FROM users WHERE state = 'enable'", {}); }

  // A six-digit code that none of the steps around now accepts.
  static std::string wrongCode(const std::string& secret) {
    // The step at +60 seconds is included because time passes: if a new step begins before the
    // code is sent, that one has become the next step.
    std::vector<std::string> near;
    for (const char* when : {"now - 30 seconds", "now", "now + 30 seconds", "now + 60 seconds"})
      near.push_back(oathtoolCode(secret, when));
    for (const char* c : {"123456", "654321", "111111"})
      if (std::find(near.begin(), near.end(), c) == near.end()) return c;
    return "222222";
  }

  fs::path sessions_;
  std::string name_;
  // Names whose users, login history and notifications `TearDown` deletes; a name may be here
  // without ever having been created as an operator.
  std::vector<std::string> made_;
};

TEST_F(OperatorsBrokerE2E, PasswordsAndSignInRefusalsThroughTheAdminSocket) {
  const std::string pw = createOperator(name_);
  ASSERT_FALSE(pw.empty());
  // The panel checks the stored hash with PHP's own function.
  support::ProcessOptions toPHP;
  // Two lines, password then hash, which the script splits at the newline; this keeps both off the
  // command line.
  toPHP.stdinData = pw + "\n" + userColumn(name_, "password") + "\n";
  auto php = support::runProcess(
      "php", {"-r", "$in = explode(\"\\n\", stream_get_contents(STDIN)); var_dump(password_verify($in[0], $in[1]));"},
      toPHP);
  EXPECT_EQ(php.out, "bool(true)\n") << php.err;

  std::string upper = name_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The name matches whatever its case, and the answer carries the stored lower-case spelling.
  json ok = admin({"user", "verify", "--username=" + upper}, pw + "\n");
  EXPECT_EQ(firstItem(ok, "user")["username"], name_) << ok.dump();
  EXPECT_EQ(firstItem(ok, "user")["totp_enabled"], false);

  // Every refusal reads the same, byte for byte.
  const std::string wrong = adminRaw({"user", "verify", "--username=" + name_}, pw + "x\n");
  EXPECT_EQ(keyOf(json::parse(wrong, nullptr, false)), "invalid_credentials") << wrong;
  // Comparing the raw text, not just the key, means that any difference between an unknown name
  // and a wrong password fails the case.
  EXPECT_EQ(adminRaw({"user", "verify", "--username=" + name_ + "-nobody"}, pw + "\n"), wrong);
  // The explicit length 6 keeps the NUL, at which a plain literal would end. A check that stopped
  // at the NUL would see the right password and let it in.
  EXPECT_EQ(adminRaw({"user", "verify", "--username=" + name_}, pw + std::string("\0more\n", 6)), wrong);
  EXPECT_EQ(adminRaw({"user", "verify", "--username=" + name_}, pw + " \n"), wrong)
      << "a trailing space belongs to the password";
  // The collation would find the row for a name with trailing blanks or an
  // accent too: such a name breaks the operator rule and names nobody.
  EXPECT_EQ(adminRaw({"user", "verify", "--username=" + name_ + "  "}, pw + "\n"), wrong);
  // The first letter is swapped for its accented form, so "e2e-opb-…" is sent as "é2e-opb-…".
  EXPECT_EQ(adminRaw({"user", "verify", "--username=\u00e9" + name_.substr(1)}, pw + "\n"), wrong);
  // Done last, because from here on even the right password is refused for this operator.
  ASSERT_TRUE(db_.exec("UPDATE users SET state = 'disable' WHERE username = ?", {name_}));
  EXPECT_EQ(adminRaw({"user", "verify", "--username=" + name_}, pw + "\n"), wrong);
}

TEST_F(OperatorsBrokerE2E, SecondFactorCodesAndTheLockThroughTheAdminSocket) {
  createOperator(name_);
  const std::string secret =
      firstItem(admin({"user", "totpGenerate", "--username=" + name_}), "user").value("secret", "");
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(userColumn(name_, "totp"), "NULL") << "generating stores nothing";
  // The code is right for the generated secret, yet with nothing stored there is no second factor
  // to check it against.
  EXPECT_EQ(keyOf(admin({"user", "totpVerify", "--username=" + name_}, oathtoolCode(secret, "now") + "\n")),
            "invalid_code");

  ASSERT_EQ(
      keyOf(admin({"user", "totpEnable", "--username=" + name_}, secret + "\n" + oathtoolCode(secret, "now") + "\n")),
      "<success>");
  const std::string stored = userColumn(name_, "totp");
  EXPECT_EQ(stored.size(), 80u);
  // The column must not hold the secret in readable form.
  EXPECT_EQ(stored.find(secret), std::string::npos);

  // Enabling has just taken a code of the same step, and this one is still accepted: enabling does
  // not use a step up.
  const std::string code = oathtoolCode(secret, "now");
  json first = admin({"user", "totpVerify", "--username=" + name_}, code + "\n");
  EXPECT_EQ(firstItem(first, "user")["username"], name_) << first.dump();
  // A second use of an accepted code is refused and counts as a failure, which is why the counter
  // stands at 1 before any wrong code is sent.
  EXPECT_EQ(keyOf(admin({"user", "totpVerify", "--username=" + name_}, code + "\n")), "invalid_code");
  EXPECT_EQ(userColumn(name_, "totp_failures"), "1");

  // Four more wrong codes: the fifth in a row still reads "invalid code" and
  // locks; the right code is then refused and not counted.
  const std::string bad = wrongCode(secret);
  auto wrongRound = [&](int n) {
    for (int i = 0; i < n; ++i) {
      json doc = admin({"user", "totpVerify", "--username=" + name_}, bad + "\n");
      EXPECT_EQ(keyOf(doc), "invalid_code") << i;
      EXPECT_EQ(doc["errors"].value("msg", ""), "invalid code");
    }
  };
  // The replay and these four make five: the lock is set and the counter goes back to 0.
  wrongRound(4);
  EXPECT_NE(userColumn(name_, "totp_locked_until"), "NULL");
  EXPECT_EQ(userColumn(name_, "totp_failures"), "0");
  // The next step's code has not been used yet and would otherwise pass, so the refusal can only
  // come from the lock.
  EXPECT_EQ(
      keyOf(admin({"user", "totpVerify", "--username=" + name_}, oathtoolCode(secret, "now + 30 seconds") + "\n")),
      "too_many_attempts");
  EXPECT_EQ(userColumn(name_, "totp_failures"), "0") << "a refusal while locked is not counted";

  // The lock moved into the past: five more wrong codes are needed.
  ASSERT_TRUE(db_.exec("UPDATE users SET totp_locked_until = NOW() - INTERVAL 1 SECOND WHERE username = ?", {name_}));
  // Four failures after the expired lock leave the counter at 4; had the old ones still counted,
  // the lock would have come sooner.
  wrongRound(4);
  EXPECT_EQ(userColumn(name_, "totp_failures"), "4");
  wrongRound(1);
  EXPECT_EQ(userColumn(name_, "totp_failures"), "0");
  EXPECT_NE(userColumn(name_, "totp_locked_until"), "NULL");

  ASSERT_TRUE(db_.exec("UPDATE users SET totp_locked_until = NOW() - INTERVAL 1 SECOND WHERE username = ?", {name_}));
  const int64_t operators = enabledOperators();
  // A step ahead again, since the present one may be used up. It can be the very code refused
  // during the lock: that refusal did not spend it.
  json off = admin({"user", "totpDisable", "--username=" + name_}, oathtoolCode(secret, "now + 30 seconds") + "\n");
  EXPECT_EQ(keyOf(off), "<success>") << off.dump();
  for (const char* col : {"totp", "totp_locked_until"}) EXPECT_EQ(userColumn(name_, col), "NULL") << col;
  for (const char* col : {"totp_failures", "totp_last_step"}) EXPECT_EQ(userColumn(name_, col), "0") << col;
  // The count taken before includes this operator, who is enabled and is warned too.
  EXPECT_EQ(notificationsFor("totp_disabled", name_), operators);
}

TEST_F(OperatorsBrokerE2E, ParallelCodesAcceptOneUseAndStopAtTheLock) {
  const std::string secret = withSecondFactor(name_);
  // The next step's code stays good if a step boundary passes while the calls run, as it then
  // belongs to the present step.
  const std::string code = oathtoolCode(secret, "now + 30 seconds");
  // Sends the same code `n` times from as many threads and tallies the answers by key. A key that
  // never came reads as 0 in the sums below.
  auto verifyAll = [&](const std::string& who, const std::string& c, int n) {
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < n; ++i)
      calls.push_back(std::async(std::launch::async, [&, who, c] {
        return keyOf(json::parse(adminRaw({"user", "totpVerify", "--username=" + who}, c + "\n"), nullptr, false));
      }));
    std::map<std::string, int> keys;
    for (auto& f : calls) ++keys[f.get()];
    return keys;
  };
  auto once = verifyAll(name_, code, 20);
  EXPECT_EQ(once["<success>"], 1) << "one code, one use";
  // The sum shows that no other answer occurred. One possible split is 1 accepted, 5 invalid and
  // 14 locked out.
  EXPECT_EQ(once["<success>"] + once["invalid_code"] + once["too_many_attempts"], 20);

  // A new operator, because the replays above have already filled the first one's counter or
  // locked it.
  const std::string fresh = name_ + "-b";
  const std::string freshSecret = withSecondFactor(fresh);
  auto guesses = verifyAll(fresh, wrongCode(freshSecret), 50);
  // If calls could read the counter before another had written it, more than five guesses would be
  // judged.
  EXPECT_LE(guesses["invalid_code"], 5);
  EXPECT_EQ(guesses["invalid_code"] + guesses["too_many_attempts"], 50);
  EXPECT_NE(userColumn(fresh, "totp_locked_until"), "NULL");
  EXPECT_EQ(userColumn(fresh, "totp_failures"), "0");
}

TEST_F(OperatorsBrokerE2E, SignInRecordsCountriesRevocationAndRefusals) {
  createOperator(name_);
  auto record = [&](const std::string& ip, const std::string& sid, const std::string& ua = "php",
                    const std::string& who = "") {
    return admin({"loginHistory", "record", "--panel=admin", "--username=" + (who.empty() ? name_ : who), "--ip=" + ip,
                  "--sessionId=" + sid, "--userAgent=" + ua});
  };
  auto storedUA = [&](const std::string& id) {
    auto r = db::queryRow(db_, "SELECT COALESCE(user_agent, '') FROM login_history WHERE id = ?", {id});
    return r && *r ? (*r)->str(0) : "<no row>";
  };

  // The User-Agent is cut on a character boundary to at most 255 bytes.
  json cut = record("198.51.100.7", "abcdefghijklmnop", std::string(254, 'a') + "\xc3\xa9");
  const std::string cutID = firstItem(cut, "loginHistory").value("id", "");
  ASSERT_FALSE(cutID.empty()) << cut.dump();
  // 254 bytes and a two-byte character make 256. A cut at 255 would split the character, so it
  // goes whole and 254 remain.
  EXPECT_EQ(storedUA(cutID), std::string(254, 'a'));
  json ascii = record("198.51.100.7", "abcdefghijklmnoq", std::string(300, 'b'));
  EXPECT_EQ(storedUA(firstItem(ascii, "loginHistory").value("id", "")), std::string(255, 'b'));
  // Filled up to 60 characters. No operator of this name is created, so the record shows that a
  // sign-in is stored without one; the name joins `made_` for its history row.
  const std::string longName = name_ + std::string(60 - name_.size(), 'x');
  made_.push_back(longName);
  EXPECT_EQ(keyOf(record("198.51.100.7", "abcdefghijklmnor", "php", longName)), "<success>");

  // Germany, then France: one warning per enabled operator; France again:
  // none. The entries are kept to the second, so each earlier sign-in is
  // made a minute older first: which of two sign-ins of one second was the
  // last is not recorded.
  auto aMinuteLater = [&] {
    // All the operator's entries move together, so their order among themselves stays the same.
    ASSERT_TRUE(
        db_.exec("UPDATE login_history SET created_at = created_at - INTERVAL 1 MINUTE WHERE username = ?", {name_}));
  };
  const int64_t operators = enabledOperators();
  // The two German sign-ins so far, the very first among them, have warned nobody.
  ASSERT_EQ(notificationsFor("login_new_country", name_), 0);
  aMinuteLater();
  ASSERT_EQ(keyOf(record("203.0.113.5", "frenchsession0001")), "<success>");
  EXPECT_EQ(notificationsFor("login_new_country", name_), operators);
  aMinuteLater();
  ASSERT_EQ(keyOf(record("203.0.113.6", "frenchsession0002")), "<success>");
  // Still one round of warnings: a second would have doubled the count.
  EXPECT_EQ(notificationsFor("login_new_country", name_), operators);

  json listed =
      admin({"loginHistory", "list", "--panel=admin", "--username=" + name_, "--currentSessionId=frenchsession0001"});
  ASSERT_EQ(keyOf(listed), "<success>") << listed.dump();
  int current = 0;
  for (const auto& e : listed["results"]["loginHistory"]) current += e["is_current"] == true ? 1 : 0;
  // The current session is found by its id, not by being the newest: frenchsession0002 came later.
  EXPECT_EQ(current, 1);
  const size_t entries = listed["results"]["loginHistory"].size();
  // Two German and two French entries; the one under the long name belongs to another username.
  EXPECT_EQ(entries, 4u);

  // An entry 16 days old is gone at the next list.
  ASSERT_TRUE(db_.exec("UPDATE login_history SET created_at = NOW() - INTERVAL 16 DAY WHERE id = ?", {cutID}));
  listed = admin({"loginHistory", "list", "--panel=admin", "--username=" + name_});
  EXPECT_EQ(listed["results"]["loginHistory"].size(), entries - 1);
  // The row has left the table and is not merely hidden from the list.
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_history WHERE id = ?", {cutID}), 0);

  // Revoking removes the session's file, marks the entry and warns once.
  json revocable = record("203.0.113.7", "revokedsession001");
  const std::string id = firstItem(revocable, "loginHistory").value("id", "");
  // PHP's file handler names a session's file "sess_" followed by its id.
  const fs::path file = sessions_ / "sess_revokedsession001";
  support::spit(file, "php session");
  // The second round finds the file gone and the entry already marked; it must still succeed,
  // without a second warning.
  for (int i = 0; i < 2; ++i) {
    json doc = admin({"loginHistory", "revoke", "--id=" + id});
    EXPECT_EQ(keyOf(doc), "<success>") << i << doc.dump();
    EXPECT_FALSE(fs::exists(file)) << i;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_history WHERE id = ? AND revoked_at IS NOT NULL", {id}), 1);
  EXPECT_EQ(notificationsFor("session_revoked", name_), operators);

  const int64_t before = count("SELECT COUNT(*) FROM login_history WHERE username = ?", {name_});
  // The session id is well formed here, so the address with its zone is the one reason to refuse.
  EXPECT_EQ(keyOf(record("fe80::1%eth0", "abcdefghijklmnos")), "invalid_ip");
  // 15 characters, one short of the 16-character ids accepted above.
  EXPECT_EQ(keyOf(record("203.0.113.8", "abcdefghijklmno")), "invalid_session_id");
  // Long enough, but it has a slash, and the id becomes part of a file name.
  EXPECT_EQ(keyOf(record("203.0.113.8", "abcdefgh/ijklmnop")), "invalid_session_id");
  // None of the three refusals has left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_history WHERE username = ?", {name_}), before);
}

}  // namespace
}  // namespace pelmora::operators_broker_e2e
