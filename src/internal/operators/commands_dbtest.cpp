/*
 * Runs the operator commands against a real database and compares both their answers and the rows
 * they leave behind. The fixture empties users and notifications before a test and hands the
 * commands a fixed sealing key and a fixed clock, so the code for a chosen moment can be computed.
 * Tables are read directly, often before and after a call, to show that a refusal changed nothing.
 * A second fixture adds a TOTP secret and the operator "ops", whose second factor stays off until
 * a test enables it. The threaded tests cover rules that hold only if the database settles the
 * race.
 */
#include "internal/operators/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/bcrypt/bcrypt.h"
#include "core/secret/base64.h"
#include "core/text/go.h"
#include "core/totp/totp.h"
#include "support/db/testdb.h"
#include "support/report_text.h"

namespace pelmora::operators {
namespace {

using testsupport::field;
using testsupport::outcome;

// Handed to the commands as their sealing key and used again by the test that opens a stored
// secret, so both sides must keep using this one.
const config::Key kKey(32, '\x42');
// Falls exactly on the start of a 30-second step: 1700000010 / 30 = 56666667 with no remainder.
// kNow - 30 and kNow + 30 are therefore the starts of steps 56666666 and 56666668.
constexpr int64_t kNow = 1700000010;

// Gives each test an empty users table and Deps whose key and clock are fixed. The random source
// keeps its default, so passwords differ from run to run and tests have to take them from the
// report.
class OperatorsDb : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // looked for here before the handle is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    run("DELETE FROM notifications; DELETE FROM users");
  }

  // Returns void because ASSERT_TRUE needs it. A failure ends this helper and marks the test
  // failed, but the calling test goes on.
  static void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // Each command opens a database handle of its own, so parallel tests do not share one. The clock
  // captures now by value and stays valid after this function has returned.
  Deps deps(int64_t now = kNow) const {
    return {.open = [] { return db::OpenWith(settings()); },
            .secretKey = [] { return Result<config::Key>(kKey); },
            .now = [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); }};
  }

  // A new operator; its generated password.
  std::string create(const std::string& name, const std::string& email = "") {
    // Without an address it is derived from the name, so operators with different names do not
    // collide on email.
    auto r = CreateReport(deps(), name, email.empty() ? name + "@example.org" : email);
    EXPECT_TRUE(r) << outcome(r);
    // An empty string stands for a failed create; the expectation above has already marked the
    // test failed.
    return r ? field(*r, 0, "password") : "";
  }

  // The table as one string, for comparing before and after a call. Ordering by id keeps it stable
  // and a missing secret reads "-". The counters of the second factor are not in it; state() of
  // the TOTP fixture shows those.
  static std::string users() {
    std::string out;
    for (const auto& row : rows("SELECT username, email, password, state, COALESCE(totp, '-') FROM users ORDER BY id").rows)
      for (const auto& c : row.cols) out += c.value_or("NULL") + "|";
    return out;
  }
};

TEST_F(OperatorsDb, CreateStoresOnlyAHashAndShowsThePasswordOnce) {
  auto r = CreateReport(deps(), "ops", "ops@example.org");
  ASSERT_TRUE(r) << outcome(r);
  const std::string pw = field(*r, 0, "password");
  EXPECT_GE(pw.size(), 23u);
  EXPECT_EQ(field(*r, 0, "state"), "enable");
  EXPECT_EQ(field(*r, 0, "id").size(), 36u);
  EXPECT_EQ(r->text, "user \"ops\" created \u2014 password: " + pw + " (shown once, store it now)");
  auto stored = rows("SELECT password, id FROM users WHERE username = 'ops'");
  ASSERT_EQ(stored.rows.size(), 1u);
  // Three steps: the column is not the password, it has the form of a bcrypt hash of cost 10, and
  // that hash accepts the password shown.
  EXPECT_NE(stored.rows[0].str(0), pw);
  EXPECT_TRUE(stored.rows[0].str(0).starts_with("$2b$10$"));
  EXPECT_TRUE(bcrypt::Verify(stored.rows[0].str(0), pw));
  EXPECT_EQ(stored.rows[0].str(1), field(*r, 0, "id"));
}

TEST_F(OperatorsDb, CreateRefusalsLeaveTheTableAsItWas) {
  create("ops", "ops@example.org");
  const std::string before = users();
  const std::string badName =
      "validation_error/invalid_username/username must be 1-64 characters of a-z, A-Z, 0-9, . _ or -";
  const std::string taken = "conflict/user_already_exists/a user with this username or email already exists";
  // The bad names come with a free address, so the name alone can be at fault. The last four pair
  // a stored name with a free address and a free name with a stored address, once as stored and
  // once in capitals.
  const struct {
    std::string name, email, want;
  } cases[] = {
      {"", "a@example.org", badName},
      {std::string(65, 'a'), "a@example.org", badName},
      {"a b", "a@example.org", badName},
      {"\xc3\xbcser", "a@example.org", badName},
      {"a/b", "a@example.org", badName},
      {"fresh", "not an address", "validation_error/invalid_email/--email must be a plain email address"},
      {"ops", "other@example.org", taken},
      {"OPS", "other@example.org", taken},
      {"fresh", "ops@example.org", taken},
      {"fresh", "OPS@example.org", taken},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(CreateReport(deps(), c.name, c.email)), c.want) << c.name << " " << c.email;
    EXPECT_EQ(users(), before) << c.name;
  }
  // The longest name accepted, one character short of the 65 refused above.
  EXPECT_EQ(outcome(CreateReport(deps(), std::string(64, 'x'), "x@example.org")), "ok");
}

TEST_F(OperatorsDb, ParallelCreatesOfOneNameMakeOneOperator) {
  std::atomic<int> won{0}, conflicts{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      // The addresses differ, so the name is the one thing the eight can collide on.
      auto r = CreateReport(deps(), "ops", "ops" + std::to_string(i) + "@example.org");
      // Any other failure raises neither counter, so 1 and 7 together also prove that nothing else
      // went wrong.
      if (r) ++won;
      else if (r.error().app() && r.error().app()->key == "user_already_exists") ++conflicts;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(conflicts, 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(OperatorsDb, DeleteKeepsTheLastOperator) {
  // The table is empty here: an unknown name is reported before the rule about the last operator
  // applies.
  EXPECT_EQ(outcome(DeleteReport(deps(), "")), "not_found/user_not_found/no user named \"\"");
  create("ops");
  EXPECT_EQ(outcome(DeleteReport(deps(), "ops")), "conflict/last_user/the last operator cannot be deleted");
  create("second");
  EXPECT_EQ(outcome(DeleteReport(deps(), "nobody")), "not_found/user_not_found/no user named \"nobody\"");
  // Typed in capitals, deleted and reported under the stored spelling.
  auto r = DeleteReport(deps(), "OPS");
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(field(*r, 0, "username"), "ops");
  EXPECT_EQ(r->text, "user \"ops\" deleted");
  EXPECT_EQ(outcome(DeleteReport(deps(), "second")), "conflict/last_user/the last operator cannot be deleted");
  // A disabled operator still counts as one.
  create("third");
  run("UPDATE users SET state = 'disable' WHERE username = 'third'");
  // "third" is disabled but brings the count to 2, so "second" may go and a disabled operator is
  // what remains.
  EXPECT_EQ(outcome(DeleteReport(deps(), "second")), "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

// Two deletes of two different operators at once once left none.
TEST_F(OperatorsDb, TwoDeletesAtOnceLeaveOne) {
  // A race shows in some interleavings and not in others, hence the repeats. The trailing
  // underscore keeps the counter from hiding run().
  for (int run_ = 0; run_ < 20; ++run_) {
    run("DELETE FROM users");
    // Inserted directly rather than through create(), which would spend a bcrypt run on each
    // operator in each round.
    for (const char* name : {"a", "b"})
      run(std::string("INSERT INTO users (id, username, email, password) VALUES ('") + name + "', '" + name +
          "', '" + name + "@example.org', 'x')");
    // Each thread writes an element of its own, and both are read after the joins, so no lock is
    // needed.
    std::string outcomes[2];
    std::thread ta([&] { outcomes[0] = outcome(DeleteReport(deps(), "a")); });
    std::thread tb([&] { outcomes[1] = outcome(DeleteReport(deps(), "b")); });
    ta.join();
    tb.join();
    ASSERT_EQ(count("SELECT COUNT(*) FROM users"), 1) << outcomes[0] << " | " << outcomes[1];
    // One delete has to succeed and the other has to be refused; a round in which both were
    // refused would fail here or at the count above.
    EXPECT_EQ((outcomes[0] == "ok") + (outcomes[1] == "ok"), 1) << outcomes[0] << " | " << outcomes[1];
  }
}

TEST_F(OperatorsDb, ListInNameOrder) {
  auto empty = ListReport(deps());
  ASSERT_TRUE(empty) << outcome(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->text, "0 user(s)");
  // Created in an order other than the expected one, so insertion order cannot pass for name
  // order.
  create("zed");
  create("Amy");
  create("bob");
  // Any value that is not NULL counts as enabled, since the list does not open the secret.
  run("UPDATE users SET totp = 'x' WHERE username = 'bob'");
  auto r = ListReport(deps());
  ASSERT_TRUE(r) << outcome(r);
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(r->text, "3 user(s)");
  const char* order[] = {"Amy", "bob", "zed"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(field(*r, i, "username"), order[i]);
    // Index 1 is bob, the one operator given a secret above.
    EXPECT_EQ(field(*r, i, "totp_enabled"), i == 1 ? "true" : "false");
    EXPECT_EQ(field(*r, i, "state"), "enable");
    EXPECT_EQ(field(*r, i, "created_at").size(), 19u);
    // The marker shows that the item has no such field at all, not that it is empty.
    EXPECT_EQ(field(*r, i, "password"), "<missing>");
  }
}

TEST_F(OperatorsDb, ResetPasswordReplacesTheOldOne) {
  const std::string old = create("ops");
  const std::string before = users();
  EXPECT_EQ(outcome(ResetPasswordReport(deps(), "nobody")), "not_found/user_not_found/no user named \"nobody\"");
  // Refusing an unknown name must leave the stored hashes as they were, although a new password
  // has been made by then.
  EXPECT_EQ(users(), before);
  auto r = ResetPasswordReport(deps(), "ops");
  ASSERT_TRUE(r) << outcome(r);
  const std::string fresh = field(*r, 0, "password");
  EXPECT_EQ(r->text, "new password for \"ops\" (shown once): " + fresh);
  // The old password has to fail and the new one to pass; either check alone would miss a reset
  // that did not replace the hash.
  EXPECT_EQ(outcome(VerifyReport(deps(), "ops", old)), "unauthorized/invalid_credentials/invalid username or password");
  EXPECT_EQ(outcome(VerifyReport(deps(), "ops", fresh)), "ok");
}

TEST_F(OperatorsDb, VerifyRefusesEveryWayAlike) {
  const std::string pw = create("ops");
  const std::string offPw = create("off");
  run("UPDATE users SET state = 'disable' WHERE username = 'off'");
  const std::string before = users();
  const std::string refused = "unauthorized/invalid_credentials/invalid username or password";
  // The altered passwords keep the right one whole and add to it, which catches trimming or a
  // comparison that stops early. In the NUL case everything before the zero byte is right; the
  // length 5 is needed because a plain literal would end at that byte. "off" has its right
  // password and is refused for its state, in the same words. Empty input gets errors of its own,
  // as it says nothing about any operator.
  const struct {
    std::string name, password, want;
  } cases[] = {
      {"ops", pw + "x", refused},
      {"ops", pw + " ", refused},
      {"ops", " " + pw, refused},
      {"ops", pw + std::string("\0more", 5), refused},
      {"nobody", pw, refused},
      {"off", offPw, refused},
      {"", pw, "validation_error/username_required/--username is required"},
      {"ops", "", "validation_error/password_required/the password must be given on stdin"},
      {"ops", pw, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(VerifyReport(deps(), c.name, c.password)), c.want) << c.name;
  // Checking a password writes nothing to these columns, whether it is accepted or refused.
  EXPECT_EQ(users(), before);
}

TEST_F(OperatorsDb, VerifyAnswersTheNameAsStored) {
  const std::string pw = create("ops");
  // The comparison of names ignores case, yet the answer carries the stored spelling, which is
  // what a caller should go on with.
  for (const char* typed : {"ops", "OPS", "oPs"}) {
    auto r = VerifyReport(deps(), typed, pw);
    ASSERT_TRUE(r) << typed << ": " << outcome(r);
    EXPECT_EQ(field(*r, 0, "username"), "ops") << typed;
    EXPECT_EQ(field(*r, 0, "totp_enabled"), "false");
    EXPECT_EQ(r->text, "credentials valid");
  }
  // The password check reads whether the column is set and does not open it, so a value that is no
  // sealed secret will do.
  run("UPDATE users SET totp = 'x'");
  auto r = VerifyReport(deps(), "ops", pw);
  ASSERT_TRUE(r);
  EXPECT_EQ(field(*r, 0, "totp_enabled"), "true");
}

// The column's collation ignores accents and trailing blanks: a name the
// operator rule refuses names no operator, while case is compared as the
// collation compares it.
TEST_F(OperatorsDb, ANameThatBreaksTheRuleFindsNoOperator) {
  // Current passwords by stored name. A reset below replaces one, so the map has to be kept in
  // step.
  std::map<std::string, std::string> pw = {{"t4b-acc", create("t4b-acc")}, {"name", create("name")}};
  create("spare");  // no delete below is refused as the last
  const std::string refused = "unauthorized/invalid_credentials/invalid username or password";
  struct Case {
    std::string typed;
    std::string finds;  // the operator it acts on; empty: none
  };
  // Accented letters, trailing blanks, a trailing tab and a leading blank must find nothing; the
  // two spellings that differ in case alone must find their operator.
  const std::vector<Case> cases = {
      {"t4b-äcc", ""}, {"t4b-ácc", ""}, {"t4b-acc ", ""}, {"t4b-acc  ", ""},      {"name ", ""},    {"nâme", ""},
      {"NAÏME", ""},   {"name	", ""}, {" name", ""},    {"T4B-ACC", "t4b-acc"}, {"Name", "name"},
  };
  for (const Case& c : cases) {
    const std::string before = users();
    if (c.finds.empty()) {
      // Both real passwords are tried, so whichever row a loose comparison might pick, one of them
      // would fit and expose it.
      EXPECT_EQ(outcome(VerifyReport(deps(), c.typed, pw["name"])), refused) << c.typed;
      EXPECT_EQ(outcome(VerifyReport(deps(), c.typed, pw["t4b-acc"])), refused) << c.typed;
      EXPECT_EQ(outcome(ResetPasswordReport(deps(), c.typed)),
                "not_found/user_not_found/no user named " + text::quote(c.typed));
      EXPECT_EQ(outcome(DeleteReport(deps(), c.typed)),
                "not_found/user_not_found/no user named " + text::quote(c.typed));
      // The code is right for this secret and moment, so the refusal can come from the name alone.
      EXPECT_EQ(
          outcome(TotpEnableReport(deps(), c.typed, "JBSWY3DPEHPK3PXP", *totp::code("JBSWY3DPEHPK3PXP", kNow / 30))),
          "not_found/user_not_found/no user found with username " + text::quote(c.typed));
      EXPECT_EQ(users(), before) << c.typed << ": another operator's row changed";
      continue;
    }
    auto v = VerifyReport(deps(), c.typed, pw[c.finds]);
    ASSERT_TRUE(v) << c.typed << ": " << outcome(v);
    // The operator found has to be the expected one, under its stored spelling.
    EXPECT_EQ(field(*v, 0, "username"), c.finds);
    auto r = ResetPasswordReport(deps(), c.typed);
    ASSERT_TRUE(r) << c.typed << ": " << outcome(r);
    EXPECT_EQ(field(*r, 0, "username"), c.finds);
    // The reset has just made the old password invalid; a later case for the same operator would
    // need this one.
    pw[c.finds] = field(*r, 0, "password");
  }
  // and a case-only spelling deletes the operator it names
  auto del = DeleteReport(deps(), "NAME");
  ASSERT_TRUE(del) << outcome(del);
  EXPECT_EQ(field(*del, 0, "username"), "name");
  // The other operator has to survive the delete.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 't4b-acc'"), 1);
}

TEST(OperatorsDummyHash, IsOneBcryptHashNobodyMatches) {
  const std::string& h = dummyHash();
  EXPECT_TRUE(h.starts_with("$2b$10$")) << h;
  // The same address twice: the hash is made once in a process and reused, so a later call does
  // not pay for it again.
  EXPECT_EQ(&h, &dummyHash());
  EXPECT_FALSE(bcrypt::Verify(h, ""));
  EXPECT_FALSE(bcrypt::Verify(h, "password"));
}

// --- second factor ---

class OperatorTotpDb : public OperatorsDb {
 protected:
  // Starts from a fresh secret and an operator without a second factor, so tests that need it on
  // call enable() first.
  void SetUp() override {
    OperatorsDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = totp::GenerateSecret();
    ASSERT_TRUE(s);
    secret_ = *s;
    create("ops");
  }
  // Integer division finds the step a moment lies in: kNow gives 56666667, and any of the 29
  // seconds after it gives the same code.
  std::string codeAt(int64_t unixSeconds) const { return *totp::code(secret_, unixSeconds / totp::StepSeconds); }
  // Starts from the right code so that the form stays valid, and moves the first digit on by one,
  // 9 wrapping to 0: 912345 becomes 012345. The neighbouring steps matter because the check
  // accepts a code one step ahead of the clock. If the result happens to be a neighbour's code,
  // its second digit is changed as well.
  std::string wrongCode() const {
    const std::string good = codeAt(kNow);
    std::string bad = good;
    bad[0] = good[0] == '9' ? '0' : static_cast<char>(good[0] + 1);
    for (int64_t off : {-30, 30})
      if (bad == codeAt(kNow + off)) bad[1] = bad[1] == '9' ? '0' : static_cast<char>(bad[1] + 1);
    return bad;
  }
  // Confirms with the code of kNow, which enabling does not record, so a test can still use that
  // code once.
  void enable(const std::string& name = "ops") {
    auto r = TotpEnableReport(deps(), name, secret_, codeAt(kNow));
    ASSERT_TRUE(r) << outcome(r);
  }
  // The counters as one line. The lock is compared with the database's NOW(), not with the fixed
  // clock of deps(). For a NULL lock the first half is 0, and 0 AND NULL is 0, so it reads
  // locked=0 and not NULL.
  std::string state(const std::string& name = "ops") {
    auto r = rows("SELECT totp_failures, totp_locked_until IS NOT NULL AND totp_locked_until > NOW(), totp_last_step "
                  "FROM users WHERE username = ?",
                  {name});
    if (r.rows.empty()) return "no row";
    return "failures=" + r.rows[0].str(0) + " locked=" + r.rows[0].str(1) + " step=" + r.rows[0].str(2);
  }
  std::string secret_;
};

// One answer for a wrong code, a used one, an unknown name and an operator without a second
// factor, so it does not tell these apart.
const std::string kInvalid = "unauthorized/invalid_code/invalid code";
const std::string kLocked = "unauthorized/too_many_attempts/too many wrong codes, try again later";

TEST_F(OperatorTotpDb, GenerateStoresNothing) {
  auto r = TotpGenerateReport(deps(), "ops");
  ASSERT_TRUE(r) << outcome(r);
  const std::string s = field(*r, 0, "secret");
  EXPECT_EQ(s.size(), 32u);
  EXPECT_EQ(field(*r, 0, "otpauth_url"),
            "otpauth://totp/Pelmora:ops?algorithm=SHA1&digits=6&issuer=Pelmora&period=30&secret=" + s);
  EXPECT_EQ(r->text, "TOTP secret generated \u2014 not enabled until confirmed with totpEnable");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE totp IS NULL"), 1);
  // The code is right for the secret just generated but is refused because no secret was stored;
  // the next line shows that this is not counted either.
  EXPECT_EQ(outcome(TotpVerifyReport(deps(), "ops", *totp::code(s, kNow / 30))), kInvalid);
  EXPECT_EQ(state(), "failures=0 locked=0 step=0");
  EXPECT_EQ(outcome(TotpGenerateReport(deps(), "")), "validation_error/username_required/--username is required");
}

TEST_F(OperatorTotpDb, EnableStoresTheSecretSealed) {
  const std::string required =
      "validation_error/secret_required/--username is required and the secret must be given on stdin (line 1)";
  // Listed in the order the checks run. The last row has a valid secret and code, so it gets as
  // far as the database and fails on the name.
  const struct {
    std::string name, secret, code, want;
  } refusals[] = {
      {"", secret_, codeAt(kNow), required},
      {"ops", "", codeAt(kNow), required},
      {"ops", secret_, "12345", "validation_error/invalid_code/the code (stdin line 2) must be 6 digits"},
      {"ops", secret_, "12a456", "validation_error/invalid_code/the code (stdin line 2) must be 6 digits"},
      {"ops", secret_, wrongCode(), "unauthorized/invalid_code/the code does not match this secret"},
      {"nobody", secret_, codeAt(kNow), "not_found/user_not_found/no user found with username \"nobody\""},
  };
  for (const auto& c : refusals) EXPECT_EQ(outcome(TotpEnableReport(deps(), c.name, c.secret, c.code)), c.want);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE totp IS NULL"), 1);

  auto r = TotpEnableReport(deps(), "ops", secret_, codeAt(kNow));
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->text, "TOTP enabled for \"ops\"");
  EXPECT_TRUE(r->items.empty());
  const std::string stored = rows("SELECT totp FROM users").rows.at(0).str(0);
  EXPECT_EQ(stored.size(), 80u);
  EXPECT_EQ(stored.find(secret_), std::string::npos);
  EXPECT_TRUE(secret::DecodeStdBase64(stored).has_value());
  // Opening the stored value with the same key has to give back the very secret that was sealed.
  EXPECT_EQ(OpenSecret(kKey, stored), secret_);

  auto other = totp::GenerateSecret();
  ASSERT_TRUE(other);
  // This secret comes with its own right code, so the refusal is due to the second factor already
  // being on, and the stored value must stay.
  EXPECT_EQ(outcome(TotpEnableReport(deps(), "ops", *other, *totp::code(*other, kNow / 30))),
            "conflict/totp_already_enabled/two-factor authentication is already enabled: disable it first");
  EXPECT_EQ(rows("SELECT totp FROM users").rows.at(0).str(0), stored);

  // Changes the key source alone; the code check comes earlier and still passes.
  auto noKey = deps();
  noKey.secretKey = [] { return Result<config::Key>(std::unexpected(Error("reading pelmora.conf: gone"))); };
  // Cleared so that the count below can prove that nothing was stored without a key.
  run("UPDATE users SET totp = NULL");
  EXPECT_EQ(outcome(TotpEnableReport(noKey, "ops", secret_, codeAt(kNow))),
            "system_error/secret_key_unavailable/reading pelmora.conf: gone");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE totp IS NULL"), 1);
}

TEST_F(OperatorTotpDb, VerifyAcceptsEachCodeOnce) {
  enable();
  // The code that confirmed enabling was not recorded: it passes once more.
  auto r = TotpVerifyReport(deps(), "OPS", codeAt(kNow));
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(field(*r, 0, "username"), "ops");
  EXPECT_EQ(r->text, "code valid");
  EXPECT_EQ(state(), "failures=0 locked=0 step=" + std::to_string(kNow / 30));
  // A second use of the same code is refused and counts as a wrong one.
  EXPECT_EQ(outcome(TotpVerifyReport(deps(), "ops", codeAt(kNow))), kInvalid);
  EXPECT_EQ(state(), "failures=1 locked=0 step=" + std::to_string(kNow / 30));
  // The previous step's code is older than the accepted one.
  EXPECT_EQ(outcome(TotpVerifyReport(deps(), "ops", codeAt(kNow - 30))), kInvalid);
  EXPECT_EQ(state(), "failures=2 locked=0 step=" + std::to_string(kNow / 30));
  // The next step's code is newer, and an accepted code clears the count.
  EXPECT_EQ(outcome(TotpVerifyReport(deps(), "ops", codeAt(kNow + 30))), "ok");
  EXPECT_EQ(state(), "failures=0 locked=0 step=" + std::to_string(kNow / 30 + 1));

  const struct {
    std::string name, code, want;
  } forms[] = {
      {"", codeAt(kNow), "validation_error/username_required/--username is required"},
      {"ops", "12345", "validation_error/invalid_code/the code (stdin) must be 6 digits"},
      {"ops", " 123456", "validation_error/invalid_code/the code (stdin) must be 6 digits"},
  };
  // Input of the wrong form is refused before the stored secret is consulted, so no failure is
  // counted. The code with a leading blank is not trimmed into a valid one.
  for (const auto& c : forms) EXPECT_EQ(outcome(TotpVerifyReport(deps(), c.name, c.code)), c.want);
  EXPECT_EQ(state(), "failures=0 locked=0 step=" + std::to_string(kNow / 30 + 1));
}

// A spelling the operator rule refuses reaches no operator's second factor:
// neither its code nor its count of wrong codes.
TEST_F(OperatorTotpDb, ANameThatBreaksTheRuleReachesNoSecondFactor) {
  enable();
  // A trailing blank and two accented spellings, which the column's comparison would take for
  // "ops".
  for (const char* typed : {"ops ", "\u00f6ps", "\u00d3PS"}) {
    // A code the check would accept for "ops", so a spelling that reached the row would succeed
    // here and not go unnoticed.
    EXPECT_EQ(outcome(TotpVerifyReport(deps(), typed, codeAt(kNow + 30))), kInvalid) << typed;
    EXPECT_EQ(outcome(TotpVerifyReport(deps(), typed, wrongCode())), kInvalid) << typed;
    EXPECT_EQ(outcome(TotpDisableReport(deps(), typed, codeAt(kNow + 30))), kInvalid) << typed;
    // Neither the right code nor the wrong one may leave a trace on the real operator.
    EXPECT_EQ(state(), "failures=0 locked=0 step=0") << typed;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE totp IS NOT NULL"), 1);
  // This code is one step older than those tried in the loop. Had one of them been recorded, it
  // would now be refused.
  EXPECT_EQ(outcome(TotpVerifyReport(deps(), "OPS", codeAt(kNow))), "ok") << "case is compared as the column does";
}

TEST_F(OperatorTotpDb, FiveWrongCodesLock) {
  enable();
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(outcome(TotpVerifyReport(deps(), "ops", wrongCode())), kInvalid);
    EXPECT_EQ(state(), "failures=" + std::to_string(i) + " locked=0 step=0");
  }
  // The fifth is still answered as a wrong code, and locks.
  EXPECT_EQ(outcome(TotpVerifyReport(deps(), "ops", wrongCode())), kInvalid);
  // Setting the lock also puts the count back to 0, which is why a full five are needed again
  // after it has passed.
  EXPECT_EQ(state(), "failures=0 locked=1 step=0");
  // The lock lasts 15 minutes from the fifth wrong code. NOW() has moved on a little by the time
  // of this query, so a range is checked and not an exact time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE totp_locked_until BETWEEN NOW() + INTERVAL 14 MINUTE AND "
                  "NOW() + INTERVAL 15 MINUTE"),
            1);
  // While locked even the right code is refused, uncounted.
  EXPECT_EQ(outcome(TotpVerifyReport(deps(), "ops", codeAt(kNow))), kLocked);
  EXPECT_EQ(outcome(TotpVerifyReport(deps(), "ops", wrongCode())), kLocked);
  EXPECT_EQ(state(), "failures=0 locked=1 step=0");

  // Once the lock has passed, five more are needed.
  run("UPDATE users SET totp_locked_until = NOW() - INTERVAL 1 SECOND");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(outcome(TotpVerifyReport(deps(), "ops", wrongCode())), kInvalid);
  EXPECT_EQ(state(), "failures=4 locked=0 step=0");
  // Four failures are still below the limit, so the right code passes and clears them.
  EXPECT_EQ(outcome(TotpVerifyReport(deps(), "ops", codeAt(kNow))), "ok");
  EXPECT_EQ(state(), "failures=0 locked=0 step=" + std::to_string(kNow / 30));
  // An accepted code also removes the lock time that has run out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE totp_locked_until IS NULL"), 1);
}

TEST_F(OperatorTotpDb, DisableNeedsARightCode) {
  enable();
  // Two more operators, one of them disabled below, to show who receives the notice.
  create("second");
  create("off");
  run("UPDATE users SET state = 'disable' WHERE username = 'off'");
  EXPECT_EQ(outcome(TotpDisableReport(deps(), "ops", wrongCode())), kInvalid);
  EXPECT_EQ(state(), "failures=1 locked=0 step=0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE totp IS NOT NULL"), 1);
  // A refused attempt must not raise a notice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);

  // The wrong guess above recorded no step, so this code is still unused and passes.
  auto r = TotpDisableReport(deps(), "ops", codeAt(kNow));
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->text, "TOTP disabled");
  EXPECT_TRUE(r->items.empty());
  // The counters are cleared with the secret, so enabling again starts from the same state as the
  // first time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'ops' AND totp IS NULL AND totp_failures = 0 AND "
                  "totp_locked_until IS NULL AND totp_last_step = 0"),
            1);
  auto notes = rows("SELECT username, type, severity, params, link FROM notifications ORDER BY username");
  ASSERT_EQ(notes.rows.size(), 2u);  // the enabled operators only
  EXPECT_EQ(notes.rows[0].str(0), "ops");
  EXPECT_EQ(notes.rows[1].str(0), "second");
  for (const auto& n : notes.rows) {
    EXPECT_EQ(n.str(1), "totp_disabled");
    EXPECT_EQ(n.str(2), "warning");
    // The parameter names the operator whose second factor went off, in the copy sent to "second"
    // as well.
    EXPECT_EQ(n.str(3), "{\"username\":\"ops\"}");
    EXPECT_EQ(n.str(4), "/admins");
  }
}

// Checks of one code at the same moment once each read "not used yet" and
// all succeeded.
TEST_F(OperatorTotpDb, ParallelChecksOfOneCodeAcceptItOnce) {
  enable();
  std::atomic<int> accepted{0}, other{0};
  std::vector<std::thread> ts;
  // One thread can win. The rest present a used code, which counts as wrong, so after five of
  // those the lock answers instead; both refusals are therefore expected.
  for (int i = 0; i < 20; ++i)
    ts.emplace_back([&] {
      const auto r = TotpVerifyReport(deps(), "ops", codeAt(kNow));
      const std::string o = outcome(r);
      if (o == "ok") ++accepted;
      else if (o != kInvalid && o != kLocked) ++other;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(accepted, 1);
  // Anything else, such as a database error, would mean that the threads disturbed each other.
  EXPECT_EQ(other, 0);
}

// Wrong guesses at the same moment once read "not locked" past the fifth.
TEST_F(OperatorTotpDb, ParallelWrongCodesStopAtTheLock) {
  enable();
  std::atomic<int> invalid{0}, locked{0}, other{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 50; ++i)
    ts.emplace_back([&] {
      // Building the code only reads secret_, so the threads can do it without a lock.
      const std::string o = outcome(TotpVerifyReport(deps(), "ops", wrongCode()));
      if (o == kInvalid) ++invalid;
      else if (o == kLocked) ++locked;
      else ++other;
    });
  for (auto& t : ts) t.join();
  // At most five guesses may be answered as wrong before the lock takes over, and the next line
  // accounts for the other answers.
  EXPECT_LE(invalid, 5);
  EXPECT_EQ(invalid + locked, 50);
  EXPECT_EQ(other, 0);
  // The count is back at 0 with the lock set, so guesses that arrived after the lock were not
  // counted.
  EXPECT_EQ(state(), "failures=0 locked=1 step=0");
}

}  // namespace
}  // namespace pelmora::operators
