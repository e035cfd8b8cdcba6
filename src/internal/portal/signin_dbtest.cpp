/*
 * Runs the panel sign-in functions against a test database and checks both what they answer and
 * what they leave behind. Login hands out either a session token or a pending token, TotpLogin
 * trades the pending token and a code for a session, and Refresh renews one. Most checks compare
 * an exact key or text, then look at the activity rows and the accounts table for side effects.
 * Tokens and codes are made from the fixture's keys and its now_, so expiry is tested by shifting
 * a time and not by waiting.
 */
#include "internal/portal/signin.h"

#include <gtest/gtest.h>

#include "core/totp/totp.h"
#include "internal/operators/signin.h"
#include "internal/portal/impersonation.h"
#include "internal/portal/second_factor.h"
#include "internal/session/session.h"
#include "support/db/testdb_portal.h"

namespace pelmora::portal {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Shared by turnOnSecondFactor and codeAt: a computed code matches an account only because both
// use this same secret.
const std::string kSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// The accounts alice and bob are used below without being added, so they have to come from the
// base fixture; a further account is added by the test that needs it.
class SignInDb : public PortalDbTest {
 protected:
  // Dereferences the result, so a test asserts success before calling it; at(0) throws when the
  // report has no items.
  const json::Fields& item(const Result<Report>& r) { return r->items.at(0).as<json::Fields>(); }
  // The key has to be present, as the found pointer is dereferenced unchecked. Tests that expect a
  // key to be absent compare item(r).find(...) with nullptr instead.
  std::string field(const Result<Report>& r, const char* key) { return item(r).find(key)->as<std::string>(); }

  // Writes the sealed secret straight into the accounts row, bypassing any enrolment. It returns
  // void because the ASSERT macros need that.
  void turnOnSecondFactor(const std::string& account) {
    auto sealed = operators::SealSecret(kInstallKey, kSecret);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(handle().exec("UPDATE accounts SET totp = ? WHERE username = ?", {*sealed, account}));
  }
  // The counter is the number of whole 30-second steps since the epoch: second 59 falls in step 1,
  // second 60 in step 2. A failure yields an empty string, which no six-digit check accepts.
  std::string codeAt(std::chrono::system_clock::time_point at) {
    return totp::code(kSecret, std::chrono::duration_cast<seconds>(at.time_since_epoch()).count() / 30).value_or("");
  }
};

// Runs all cases against one database, so rows pile up from case to case and each case is measured
// against its own starting count.
TEST_F(SignInDb, RefusalsReadAlikeAndOnlyAnExistingAccountIsWrittenDown) {
  addAccount("carol", bcrypt::Hash("pass  ").value_or(""));
  run("UPDATE accounts SET state = 'disable' WHERE username = 'bob'");
  struct Case {
    const char* name;
    std::string account, password;
    std::string key;
    const char* rowFor;  // the account that gains a login_failed row
  } cases[] = {
      {"unknown name", "nobody", kPassword, "invalid_credentials", nullptr},
      {"wrong password", "alice", "correct horsE", "invalid_credentials", "alice"},
      {"disabled account", "bob", kPassword, "invalid_credentials", "bob"},
      {"a trailing space is part of it", "alice", kPassword + " ", "invalid_credentials", "alice"},
      {"trailing spaces are compared", "carol", "pass", "invalid_credentials", "carol"},
      {"empty password", "alice", "", "credentials_required", nullptr},
      {"empty account", "", kPassword, "credentials_required", nullptr},
  };
  // Holds the code and message of the first refusal; the later ones must equal it, which catches a
  // difference between any two causes.
  std::optional<std::string> refusal;
  for (const auto& c : cases) {
    auto before = count("SELECT COUNT(*) FROM activity");
    auto r = Login(deps(), c.account, c.password);
    EXPECT_EQ(keyOf(r), c.key) << c.name;
    if (c.key == "invalid_credentials") {
      const std::string text = r.error().app()->code + "/" + r.error().app()->msg;
      if (!refusal) refusal = text;
      EXPECT_EQ(text, *refusal) << c.name << ": refusals must not tell the causes apart";
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity"), before + (c.rowFor ? 1 : 0)) << c.name;
    if (c.rowFor) {
      // The newest row is compared, not the whole history: alice is refused twice in this table,
      // so she has two rows by the end.
      EXPECT_EQ(history(c.rowFor).back(), "panel login_failed panel 203.0.113.5  failed") << c.name;
    }
  }
  EXPECT_EQ(*refusal, "unauthorized/invalid username or password");

  // The counterpart of the refused "pass": it proves that carol's stored hash works and that the
  // missing spaces alone caused the refusal.
  auto spaced = Login(deps(), "carol", "pass  ");
  EXPECT_EQ(keyOf(spaced), "") << "the password with its trailing spaces is the right one";
}

// The accounts column's collation ignores accents and trailing blanks: a
// name the account rule refuses finds no account, and each command answers
// it as it answers an unknown name; case is compared as the column does.
TEST_F(SignInDb, ANameThatBreaksTheRuleFindsNoAccount) {
  // Gives bob a secret, so that a TotpReset reaching him through a misspelt name would show as a
  // changed column.
  turnOnSecondFactor("bob");
  const std::string totpBefore = rows("SELECT totp FROM accounts WHERE username = 'bob'").rows.at(0).str(0);
  // A trailing blank, two accented spellings, a tab, and a blank combined with another case. The
  // activity count is taken anew for each, since a refusal charged to alice would add a row.
  for (const char* typed : {"alice ", "al\u00efce", "\u00e1lice", "alice\t", "ALICE "}) {
    const auto activity = count("SELECT COUNT(*) FROM activity");
    EXPECT_EQ(keyOf(Login(deps(), typed, kPassword)), "invalid_credentials") << typed;
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity"), activity) << typed << ": recorded on another account";
    EXPECT_EQ(keyOf(Refresh(deps(), typed)), keyOf(Refresh(deps(), "nobody"))) << typed;
  }
  for (const char* typed : {"bob ", "b\u00f6b", "BO\u0042 "}) {
    EXPECT_EQ(keyOf(TotpStatus(deps(), typed)), "account_not_found") << typed;
    EXPECT_EQ(keyOf(TotpReset(deps(), typed)), "account_not_found") << typed;
    EXPECT_EQ(keyOf(Impersonate(deps(), typed)), "account_not_found") << typed;
  }
  EXPECT_EQ(rows("SELECT totp FROM accounts WHERE username = 'bob'").rows.at(0).str(0), totpBefore);
  EXPECT_EQ(count("SELECT COUNT(*) FROM impersonation_tickets"), 0);
  // The controls: without the blank, the upper-case names do find their accounts, so the refusals
  // above come from the name rule.
  EXPECT_EQ(keyOf(Login(deps(), "ALICE", kPassword)), "") << "case is compared as the column does";
  EXPECT_EQ(keyOf(TotpStatus(deps(), "BOB")), "");
}

TEST_F(SignInDb, APasswordGivesATokenForTheStoredName) {
  auto r = Login(deps(), "ALICE", kPassword);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "login ok");
  EXPECT_EQ(field(r, "account"), "alice");
  EXPECT_EQ(item(r).find("totp_required")->as<bool>(), false);
  EXPECT_EQ(item(r).find("pending"), nullptr);
  // Verified as of 19 minutes after minting, so the session has to last at least that long.
  auto who = session::Verify(kSessionKey, field(r, "token"), now_ + minutes(19));
  ASSERT_TRUE(who);
  EXPECT_EQ(*who, "alice");
  EXPECT_EQ(history("alice"), std::vector<std::string>{"panel login panel 203.0.113.5 "});

  // Without the installation key no token and no "login" row.
  Deps noKey = deps();
  // Replaces just the key source; the password is still right, so the failure comes from minting
  // the token.
  noKey.sessionKey = [] { return Result<std::string>(fail("system_error", "secret_key_unavailable", "no SECRET_KEY")); };
  EXPECT_EQ(keyOf(Login(noKey, "alice", kPassword)), "secret_key_unavailable");
  // The one row is from the successful sign-in above.
  EXPECT_EQ(history("alice").size(), 1u);
}

TEST_F(SignInDb, ASecondFactorTurnsThePasswordIntoAPendingToken) {
  turnOnSecondFactor("alice");
  auto r = Login(deps(), "alice", kPassword);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "second factor required");
  EXPECT_EQ(item(r).find("totp_required")->as<bool>(), true);
  EXPECT_EQ(item(r).find("token"), nullptr);
  const std::string pending = field(r, "pending");
  // Both kinds of token are made with the same key, so Verify has to tell them apart by more than
  // the signature.
  EXPECT_FALSE(session::Verify(kSessionKey, pending, now_)) << "a pending token is no session";
  EXPECT_TRUE(history("alice").empty()) << "the sign-in is not done yet";

  const std::string code = codeAt(now_);
  auto ok = TotpLogin(deps(), "alice", pending, code);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->text, "login ok");
  EXPECT_EQ(field(ok, "account"), "alice");
  EXPECT_EQ(session::Verify(kSessionKey, field(ok, "token"), now_).value_or(""), "alice");
  EXPECT_EQ(history("alice"), std::vector<std::string>{"panel login panel 203.0.113.5 second factor"});

  // The pending token stays good, the code does not.
  EXPECT_EQ(keyOf(TotpLogin(deps(), "alice", pending, code)), "invalid_code");
  // The replayed code was computed correctly but counts as a failed attempt, since it has been
  // used once already.
  EXPECT_EQ(count("SELECT totp_failures FROM accounts WHERE username = 'alice'"), 1);
}

// Each case spoils one part of an otherwise good proof. The "ALICE" case shows that the name must
// match the pending token exactly, although Login accepts either case; a client should therefore
// send back the account name that Login returned.
TEST_F(SignInDb, TotpLoginRefusesEveryBadProofBeforeTheDatabase) {
  turnOnSecondFactor("alice");
  turnOnSecondFactor("bob");
  const std::string code = codeAt(now_);
  struct Case {
    const char* name;
    std::string account, pending, code;
  } cases[] = {
      {"expired", "alice", session::MintPending(kSessionKey, "alice", now_ - minutes(5) - seconds(1)), code},
      {"another account's", "alice", session::MintPending(kSessionKey, "bob", now_), code},
      {"named in another case", "ALICE", session::MintPending(kSessionKey, "alice", now_), code},
      {"a session token as pending", "alice", session::Mint(kSessionKey, "alice", now_), code},
      {"another key", "alice", session::MintPending(std::string(32, 'x'), "alice", now_), code},
      {"five digits", "alice", session::MintPending(kSessionKey, "alice", now_), code.substr(1)},
      {"seven digits", "alice", session::MintPending(kSessionKey, "alice", now_), code + "1"},
      {"not digits", "alice", session::MintPending(kSessionKey, "alice", now_), "12345a"},
      {"empty", "alice", "", code},
  };
  for (const auto& c : cases) {
    auto r = TotpLogin(deps(), c.account, c.pending, c.code);
    ASSERT_FALSE(r) << c.name;
    ASSERT_TRUE(r.error().app()) << c.name;
    EXPECT_EQ(r.error().app()->code + "/" + r.error().app()->key + "/" + r.error().app()->msg,
              "unauthorized/invalid_code/invalid code")
        << c.name;
  }
  // Summed over all accounts, so an attempt charged to bob through his own pending token would
  // show as well.
  EXPECT_EQ(count("SELECT SUM(totp_failures) + SUM(totp_last_step) FROM accounts"), 0)
      << "none of them reached the code check";
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity"), 0);

  // A pending token four minutes old still opens.
  const auto minted = now_ - minutes(4);
  // The same code now succeeds, so the cases above failed on their own fault and did not use the
  // code up.
  EXPECT_EQ(keyOf(TotpLogin(deps(), "alice", session::MintPending(kSessionKey, "alice", minted), code)), "");
}

TEST_F(SignInDb, RefreshNeedsAnEnabledAccount) {
  auto r = Refresh(deps(), "Alice");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "session renewed");
  EXPECT_EQ(field(r, "account"), "alice");
  EXPECT_EQ(session::Verify(kSessionKey, field(r, "token"), now_ + minutes(19)).value_or(""), "alice");

  run("UPDATE accounts SET state = 'disable' WHERE username = 'bob'");
  // A disabled and an unknown account must give the same three-part text, so the answer does not
  // reveal which one it was.
  for (const char* name : {"bob", "nobody"}) {
    auto refused = Refresh(deps(), name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().app()->code + "/" + refused.error().app()->key + "/" + refused.error().app()->msg,
              "unauthorized/account_not_found/this account is not available")
        << name;
  }
}

}  // namespace
}  // namespace pelmora::portal
