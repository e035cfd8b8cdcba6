/*
 * Follows a second factor through start, enable, status, disable and reset against a real
 * database, reading the account's columns after the steps to see what was really stored. Codes are
 * computed from the fixture's fixed time, so each test decides whether a code is right or wrong
 * without waiting. The lock-out test also goes through TotpLogin, since sign-in and disable share
 * one set of counters.
 */
#include "internal/portal/second_factor.h"

#include <gtest/gtest.h>

#include "core/totp/totp.h"
#include "internal/portal/signin.h"
#include "internal/session/session.h"
#include "internal/signin/signin.h"
#include "support/db/testdb_portal.h"

namespace pelmora::portal {
namespace {

class SecondFactorDb : public PortalDbTest {
 protected:
  // NULL comes back as the text "NULL" and a missing account as "<no row>", so the two cannot be
  // confused. The column name is joined into the statement because a placeholder can stand only
  // for a value.
  std::string column(const std::string& col, const std::string& account = "alice") {
    auto r = rows("SELECT COALESCE(" + col + ", 'NULL') FROM accounts WHERE username = ?", {account});
    return r.rows.empty() ? "<no row>" : r.rows.at(0).str(0);
  }
  std::string codeOf(const std::string& secret, int stepsAhead = 0) {
    // A code belongs to a 30-second step counted from the epoch: second 89 is in step 2 and second
    // 90 in step 3. stepsAhead moves whole steps, so 5 means 150 seconds later.
    const int64_t step = std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count() / 30;
    return totp::code(secret, step + stepsAhead).value_or("");
  }
  std::string started() {
    auto r = TotpStart(deps(), "alice");
    EXPECT_TRUE(r);
    return r ? r->items.at(0).as<json::Fields>().find("secret")->as<std::string>() : "";
  }
};

TEST_F(SecondFactorDb, StartStoresNothingAndEnableKeepsOnlyAConfirmedSecret) {
  auto first = TotpStart(deps(), "alice");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "secret generated");
  const auto& f = first->items.at(0).as<json::Fields>();
  const std::string secret = f.find("secret")->as<std::string>();
  EXPECT_EQ(f.find("otpauth_url")->as<std::string>(), totp::ProvisioningURI(secret, "alice", "Pelmora"));
  // A second start gives a different secret, and the column is still NULL after both.
  const std::string other = started();
  EXPECT_NE(secret, other);
  EXPECT_EQ(column("totp"), "NULL");

  // Each case breaks one condition alone: the secret is missing, the code is one digit short, or
  // the code is well formed but made from the other secret.
  struct Case {
    const char* name;
    std::string secret, code, want;
  } refused[] = {
      {"no secret", "", codeOf(secret), "validation_error/invalid_code/the secret and a 6-digit code are required on stdin"},
      {"five digits", secret, codeOf(secret).substr(1),
       "validation_error/invalid_code/the secret and a 6-digit code are required on stdin"},
      {"a code of the other secret", secret, codeOf(other),
       "unauthorized/invalid_code/the code does not match this secret"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(whole(TotpEnable(deps(), "alice", c.secret, c.code)), c.want) << c.name;
    EXPECT_EQ(column("totp"), "NULL") << c.name;
  }

  // Leaves counters behind from an earlier factor, so the zeros checked below must come from the
  // enable itself.
  run("UPDATE accounts SET totp_failures = 3, totp_last_step = 7 WHERE username = 'alice'");
  auto on = TotpEnable(deps(), "alice", secret, codeOf(secret));
  ASSERT_EQ(whole(on), "ok");
  EXPECT_EQ(on->text, "enabled");
  EXPECT_EQ(on->items.at(0).as<json::Fields>().find("enabled")->as<bool>(), true);
  const std::string stored = column("totp");
  // The stored text must not contain the secret, yet has to open to it again with the installation
  // key.
  EXPECT_EQ(stored.find(secret), std::string::npos) << "kept sealed";
  EXPECT_EQ(signin::OpenSecret(kInstallKey, stored), secret);
  EXPECT_EQ(column("totp_failures") + " " + column("totp_last_step"), "0 0");

  // A second secret never replaces the first, nor does a missing account get one.
  EXPECT_EQ(whole(TotpEnable(deps(), "alice", other, codeOf(other))),
            "conflict/totp_already_enabled/two-factor authentication is already enabled: disable it first");
  EXPECT_EQ(column("totp"), stored);
  // The UPDATE finds no row for a missing account either, so the answer is the same conflict.
  EXPECT_EQ(TotpEnable(deps(), "nobody", other, codeOf(other)).error().app()->key, "totp_already_enabled");

  Deps noKey = deps();
  // Everything else about this request is valid, so the refusal can only come from the key, and
  // bob's column shows that nothing was written before it.
  noKey.secretKey = [] { return Result<config::Key>(fail("no SECRET_KEY")); };
  EXPECT_EQ(whole(TotpEnable(noKey, "bob", other, codeOf(other))), "system_error/secret_key_unavailable/no SECRET_KEY");
  EXPECT_EQ(column("totp", "bob"), "NULL");
}

TEST_F(SecondFactorDb, StatusTellsOnOffAndUnknown) {
  const std::string secret = started();
  ASSERT_EQ(whole(TotpEnable(deps(), "alice", secret, codeOf(secret))), "ok");
  // Both accounts exist and differ only in having a secret; bob shows that "off" is an answer and
  // not an error.
  for (auto [name, want] : {std::pair{"alice", true}, {"bob", false}}) {
    auto r = TotpStatus(deps(), name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->text, "status");
    EXPECT_EQ(r->items.at(0).as<json::Fields>().find("enabled")->as<bool>(), want) << name;
  }
  EXPECT_EQ(whole(TotpStatus(deps(), "nobody")), "not_found/account_not_found/no account named \"nobody\"");
}

TEST_F(SecondFactorDb, WrongCodesLockBothDisableAndSignInUntilAnOperatorResets) {
  const std::string secret = started();
  ASSERT_EQ(whole(TotpEnable(deps(), "alice", secret, codeOf(secret))), "ok");
  EXPECT_EQ(whole(TotpDisable(deps(), "alice", "12345")), "validation_error/invalid_code/the code (stdin) must be 6 digits");
  EXPECT_EQ(column("totp_failures"), "0") << "a malformed code is not counted";

  // Well formed but 150 seconds ahead, so it gets past the format check and is refused, and
  // counted, as a wrong code.
  const std::string wrong = codeOf(secret, 5);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(whole(TotpDisable(deps(), "alice", wrong)), "unauthorized/invalid_code/invalid code") << i;
    EXPECT_EQ(column("totp_failures"), std::to_string(i));
  }
  // The fifth refusal reads just like the four before it; the lock shows only in the column and in
  // the next answer.
  EXPECT_EQ(whole(TotpDisable(deps(), "alice", wrong)), "unauthorized/invalid_code/invalid code");
  EXPECT_NE(column("totp_locked_until"), "NULL") << "the fifth wrong code locks";
  // The right code is refused too: while the lock lasts, the code no longer decides.
  EXPECT_EQ(TotpDisable(deps(), "alice", codeOf(secret)).error().app()->key, "too_many_attempts");
  // The second step of sign-in needs a pending token, so one is minted here; the lock earned
  // through disable then stops it as well.
  const std::string pending = session::MintPending(kSessionKey, "alice", now_);
  EXPECT_EQ(TotpLogin(deps(), "alice", pending, codeOf(secret)).error().app()->key, "too_many_attempts");
  EXPECT_NE(column("totp"), "NULL");

  auto reset = TotpReset(deps(), "ALICE");
  ASSERT_EQ(whole(reset), "ok");
  EXPECT_EQ(reset->text, "second factor removed");
  const auto& item = reset->items.at(0).as<json::Fields>();
  EXPECT_EQ(item.find("username")->as<std::string>(), "alice") << "the name as stored";
  EXPECT_EQ(item.find("totp_enabled")->as<bool>(), false);
  EXPECT_EQ(column("totp") + " " + column("totp_failures") + " " + column("totp_locked_until") + " " +
                column("totp_last_step"),
            "NULL 0 NULL 0");
  // This UPDATE changes no row because the columns are already clear; the read after it finds the
  // account, which sets this apart from "nobody" below.
  EXPECT_EQ(whole(TotpReset(deps(), "alice")), "ok") << "nothing left to remove is no failure";
  EXPECT_EQ(whole(TotpReset(deps(), "nobody")), "not_found/account_not_found/no account named \"nobody\"");
}

TEST_F(SecondFactorDb, DisableWithAnAcceptedCodeClearsEverything) {
  const std::string secret = started();
  ASSERT_EQ(whole(TotpEnable(deps(), "alice", secret, codeOf(secret))), "ok");
  run("UPDATE accounts SET totp_failures = 2 WHERE username = 'alice'");
  // The same code that confirmed the enable is accepted here, which works because enabling does
  // not record it as used.
  auto off = TotpDisable(deps(), "alice", codeOf(secret));
  ASSERT_EQ(whole(off), "ok");
  EXPECT_EQ(off->text, "disabled");
  EXPECT_EQ(off->items.at(0).as<json::Fields>().find("enabled")->as<bool>(), false);
  EXPECT_EQ(column("totp") + " " + column("totp_failures") + " " + column("totp_last_step"), "NULL 0 0");
  // An account without a factor answers exactly as for a wrong code, so the reply does not reveal
  // that there is none.
  EXPECT_EQ(whole(TotpDisable(deps(), "bob", codeOf(secret))), "unauthorized/invalid_code/invalid code")
      << "no second factor to turn off";
}

}  // namespace
}  // namespace pelmora::portal
