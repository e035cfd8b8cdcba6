/*
 * Runs the second-factor check against a real database, once for each of the two tables, and
 * compares both the answer and the counters left in the row. The fixture fills the tables with
 * four kinds of row, check() and row() reduce results to short strings, and StateTable walks
 * through a sequence of attempts on them. The time used for codes is fixed, while the lock runs on
 * the database's own clock. Two plain tests at the end need no database.
 */
#include "internal/signin/signin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/bcrypt/bcrypt.h"
#include "core/totp/totp.h"
#include "support/db/testdb.h"

namespace pelmora::signin {
namespace {

const config::Key kCheckKey(32, '\x17');
// A multiple of 30, so 30 seconds earlier or later falls in the neighbouring step.
constexpr int64_t kCheckNow = 1800000000;

class CodeCheckDb : public testdb::Suite, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // A skip or fatal failure inside the base SetUp leaves just that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    run("DELETE FROM accounts; DELETE FROM packages; DELETE FROM users");
    // The package that add() gives to its accounts.
    run("INSERT INTO packages (id, name) VALUES ('p1', 'basic')");
    auto s = totp::GenerateSecret();
    ASSERT_TRUE(s);
    secret_ = *s;
    auto sealed = SealSecret(kCheckKey, secret_);
    ASSERT_TRUE(sealed);
    // "sealed" holds the stored form, "legacy" the secret in clear as an
    // earlier version wrote it, "off" is disabled, "bare" has no factor.
    add("sealed", *sealed, "enable");
    add("legacy", secret_, "enable");
    // Has the same secret as "sealed", so a right code is refused here because of the state and
    // nothing else.
    add("off", *sealed, "disable");
    add("bare", std::nullopt, "enable");
  }

  void add(const std::string& name, std::optional<std::string> totpValue, const std::string& state) {
    // nullptr becomes SQL NULL, which the check reads as "no second factor"; an empty string would
    // not.
    db::Param t = totpValue ? db::Param(*totpValue) : db::Param(nullptr);
    const std::string table = GetParam();
    auto r = table == "users"
                 ? handle().exec(
                       "INSERT INTO users (id, username, email, password, totp, state) VALUES (?, ?, ?, 'x', ?, ?)",
                       {name, name, name + "@example.org", t, state})
                 : handle().exec(
                       "INSERT INTO accounts (id, username, package_id, uid, panel_password_hash, totp, state) "
                       "VALUES (?, ?, 'p1', ?, 'x', ?, ?)",
                       {name, name, static_cast<int64_t>(20000 + name.size()), t, state});
    ASSERT_TRUE(r) << r.error().message();
  }

  static void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // Folds each outcome into one string for the tables: "ok:" and the stored name, the key of an
  // application error, or "plain:" and the message of any other error.
  std::string check(const std::string& name, const std::string& code, int64_t now = kCheckNow) {
    auto r = checkTOTPOf(
        handle(), GetParam(), name, code, [] { return Result<config::Key>(kCheckKey); },
        [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); });
    if (r) return "ok:" + *r;
    return r.error().app() ? r.error().app()->key : "plain:" + r.error().message();
  }

  // failures, locked now, last step.
  std::string row(const std::string& name) {
    // With no lock set, the comparison with NOW() gives NULL; COALESCE turns that into 0.
    auto r = rows(std::string("SELECT totp_failures, COALESCE(totp_locked_until > NOW(), 0), totp_last_step FROM ") +
                      GetParam() + " WHERE username = ?",
                  {name});
    return r.rows.empty() ? "none" : r.rows[0].str(0) + "," + r.rows[0].str(1) + "," + r.rows[0].str(2);
  }

  std::string codeAt(int64_t t) const { return *totp::code(secret_, t / totp::StepSeconds); }
  std::string wrong() const {
    std::string c = codeAt(kCheckNow);
    // Moves each digit up by one, 9 becoming 0 (129 would give 230), so the result has the right
    // form but differs from the current code in every position.
    for (char& ch : c) ch = ch == '9' ? '0' : static_cast<char>(ch + 1);
    return c;
  }

  std::string secret_;
};

// The rows run in order on the same data, and each builds on the state the earlier ones left:
// "same code again" needs the success before it, and the lock needs four wrong codes first. Moving
// or removing a row changes what the later ones should expect.
TEST_P(CodeCheckDb, StateTable) {
  const std::string step = std::to_string(kCheckNow / totp::StepSeconds);
  const std::string next = std::to_string(kCheckNow / totp::StepSeconds + 1);
  struct Case {
    const char* what;
    std::string sql;  // run before the check
    std::string name, code;
    std::string want, rowAfter;
  };
  // rowAfter reads "failures,locked,last step". The fifth wrong code leaves "0,1": the count
  // restarts as the lock is set. A right code during the lock changes nothing. "lock over" moves
  // the lock's end into the past instead of waiting 15 minutes, and the next wrong code then
  // counts as the first.
  const Case cases[] = {
      {"unknown name", "", "nobody", codeAt(kCheckNow), "invalid_code", "none"},
      {"disabled row, right code", "", "off", codeAt(kCheckNow), "invalid_code", "0,0,0"},
      {"no second factor", "", "bare", codeAt(kCheckNow), "invalid_code", "0,0,0"},
      {"right code, name in other case", "", "SEALED", codeAt(kCheckNow), "ok:sealed", "0,0," + step},
      {"same code again", "", "sealed", codeAt(kCheckNow), "invalid_code", "1,0," + step},
      {"previous step after the current", "", "sealed", codeAt(kCheckNow - 30), "invalid_code", "2,0," + step},
      {"next step clears the count", "", "sealed", codeAt(kCheckNow + 30), "ok:sealed", "0,0," + next},
      {"legacy clear secret", "", "legacy", codeAt(kCheckNow), "ok:legacy", "0,0," + step},
      {"wrong 1", "", "legacy", wrong(), "invalid_code", "1,0," + step},
      {"wrong 2", "", "legacy", wrong(), "invalid_code", "2,0," + step},
      {"wrong 3", "", "legacy", wrong(), "invalid_code", "3,0," + step},
      {"wrong 4", "", "legacy", wrong(), "invalid_code", "4,0," + step},
      {"wrong 5 locks", "", "legacy", wrong(), "invalid_code", "0,1," + step},
      {"right code while locked", "", "legacy", codeAt(kCheckNow + 30), "too_many_attempts", "0,1," + step},
      {"lock over", std::string("UPDATE ") + GetParam() + " SET totp_locked_until = NOW() - INTERVAL 1 MINUTE",
       "legacy", wrong(), "invalid_code", "1,0," + step},
      {"right code after the lock", "", "legacy", codeAt(kCheckNow + 30), "ok:legacy", "0,0," + next},
  };
  for (const auto& c : cases) {
    if (!c.sql.empty()) run(c.sql);
    EXPECT_EQ(check(c.name, c.code), c.want) << c.what;
    EXPECT_EQ(row(c.name == "SEALED" ? "sealed" : c.name), c.rowAfter) << c.what;
  }
}

// The code itself is right, so the missing key is what stops the check. The unchanged "0,0,0"
// shows that the attempt was neither accepted nor counted.
TEST_P(CodeCheckDb, MissingKeyWritesNothing) {
  auto r = checkTOTPOf(handle(), GetParam(), "sealed", codeAt(kCheckNow),
                       [] { return Result<config::Key>(std::unexpected(Error("no key"))); });
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->key, "secret_key_unavailable");
  EXPECT_EQ(row("sealed"), "0,0,0");
}

INSTANTIATE_TEST_SUITE_P(Tables, CodeCheckDb, ::testing::Values("users", "accounts"));

TEST(SignInDummyHash, IsOneBcryptHashNobodyMatches) {
  const std::string& h = dummyHash();
  EXPECT_TRUE(h.starts_with("$2b$10$")) << h;
  // The same address both times: callers share one string instead of hashing again.
  EXPECT_EQ(&h, &dummyHash());
  EXPECT_FALSE(bcrypt::Verify(h, ""));
  EXPECT_FALSE(bcrypt::Verify(h, "password"));
}

TEST(CodeCheck, RefusesAnUnknownTable) {
  // An unconnected handle is enough, because the table name is refused before the handle or the
  // key source is used.
  db::Handle none;
  auto r = checkTOTPOf(none, "users; DROP TABLE users", "x", "123456");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "checkTOTPOf: unknown table");
}

}  // namespace
}  // namespace pelmora::signin
