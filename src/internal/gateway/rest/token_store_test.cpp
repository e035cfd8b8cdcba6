// The token store with its row look-up and user database replaced: which
// tokens reach the database, which are refused and logged, and the request
// windows on an injected clock.
#include "internal/gateway/rest/token_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/secret/secret.h"
#include "support/scratch.h"

namespace pelmora::gateway::rest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both look-ups are replaced by callbacks that read the fixture's fields, so a test changes row_
// or failDB_ to choose what the next sign-in meets. The log is a real file in a scratch folder.
class Tokens : public testing::Test {
 protected:
  void SetUp() override {
    // The path is untidy on purpose, with a parent step and a doubled slash, to show that the
    // session gets a cleaned folder.
    row_ = TokenRow{.access = "acme-api",
                    .readOnly = true,
                    .path = "../docs//x",
                    .accessState = "enable",
                    .username = "acme",
                    .uid = 5001,
                    .accountState = "enable",
                    .encrypted = true};
  }

  // Each call builds a new store, but all of them append to the same log, so line counts add up
  // across stores within a test.
  std::unique_ptr<TokenStore> store() {
    return std::make_unique<TokenStore>(
        TokenStoreOptions{.authLog = (dir_ / "gateway-auth.log").string(),
                          .lookup = [this](const std::string& digest) -> Result<std::optional<TokenRow>> {
                            ++queries_;
                            // The failure comes before the digest is compared, so it hits known
                            // and unknown tokens alike.
                            if (failDB_) return fail("db: connection lost");
                            if (digest != secret::Hash(good_)) return std::optional<TokenRow>();
                            return std::optional<TokenRow>(row_);
                          },
                          .lookupUser = [](const std::string& name) -> Result<std::optional<linuxuser::PasswdEntry>> {
                            // An unknown user is an empty result and not an error; the store
                            // itself has to turn it into a failure.
                            if (name != "acme") return std::optional<linuxuser::PasswdEntry>();
                            linuxuser::PasswdEntry e;
                            // No uid is set here, so the 5001 that a session must carry can only
                            // come from the access row.
                            e.gid = 5002;
                            e.home = "/home/acme";
                            return std::optional<linuxuser::PasswdEntry>(e);
                          }});
  }

  // Counts the log lines and checks the form of each on the way: the address appears without the
  // port given to Authenticate. A log that was never created cannot be opened and counts as 0.
  size_t lines() {
    std::ifstream in(dir_ / "gateway-auth.log");
    std::string l;
    size_t n = 0;
    while (std::getline(in, l)) {
      EXPECT_NE(l.find(" auth_failed ip=192.0.2.7 reason=invalid_credentials"), std::string::npos) << l;
      ++n;
    }
    return n;
  }

  // Must stay above dir_, whose initializer calls root() on it.
  support::Scratch scratch_{"pelmora-rest-tokens"};
  fs::path dir_ = scratch_.root();
  TokenRow row_;
  std::string good_ = "vxk_" + std::string(40, 'a');
  int queries_ = 0;
  bool failDB_ = false;
};

TEST_F(Tokens, OnlyTokensOfTheFormReachTheDatabase) {
  auto s = store();
  struct Case {
    std::string token;
    bool queried;
  };
  // Both length limits are inclusive and count the prefix: 4 + 16 = 20 and 4 + 124 = 128 are
  // looked up. None of these tokens equals good_, so those that are looked up are refused as well.
  const std::vector<Case> cases = {
      {"vxk_" + std::string(15, 'a'), false},  // 19 characters
      {"vxk_" + std::string(16, 'a'), true},   // 20
      {"vxk_" + std::string(124, 'a'), true},  // 128
      {"vxk_" + std::string(125, 'a'), false}, // 129
      {"VXK_" + std::string(40, 'a'), false},
      {"xk_" + std::string(40, 'a'), false},
      {"", false},
  };
  size_t logged = 0;
  for (const Case& c : cases) {
    queries_ = 0;
    auto r = s->Authenticate(c.token, "192.0.2.7:5000");
    ASSERT_FALSE(r) << c.token;
    EXPECT_TRUE(r.error().is(ErrUnauthorized)) << c.token;
    EXPECT_EQ(queries_, c.queried ? 1 : 0) << c.token;
    // The refusal looks the same in the log whether the token failed on its form or in the
    // look-up.
    EXPECT_EQ(lines(), ++logged) << "one line per refusal: " << c.token;
  }
}

TEST_F(Tokens, AGoodTokenGivesTheSessionOfItsAccess) {
  auto s = store();
  auto r = s->Authenticate(good_, "192.0.2.7:5000");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Login, "acme-api");
  EXPECT_EQ(r->Username, "acme");
  EXPECT_TRUE(r->Encrypted);
  EXPECT_EQ(r->UID, 5001);
  EXPECT_EQ(r->GID, 5002);
  EXPECT_EQ(r->Storage, "/home/acme/storage");
  // "../docs//x" becomes "docs/x": the parent step cannot climb out of the storage folder, and the
  // doubled slash collapses.
  EXPECT_EQ(r->Folder, "docs/x");
  EXPECT_EQ(r->Dir, "/home/acme/storage/docs/x");
  EXPECT_TRUE(r->ReadOnly);
  EXPECT_EQ(lines(), 0u);
  // Through the authentication seam the token is the password.
  auto viaSeam = s->Authenticate(Credentials{.login = "", .password = good_}, "192.0.2.7:1");
  EXPECT_TRUE(viaSeam);
}

TEST_F(Tokens, DisabledAccessesAndAccountsAreRefusedAndLogged) {
  // One state is disabled at a time, the access first and then the account, so each check is
  // proved on its own.
  for (int which = 0; which < 2; ++which) {
    row_.accessState = which == 0 ? "disable" : "enable";
    row_.accountState = which == 1 ? "disable" : "enable";
    auto r = store()->Authenticate(good_, "192.0.2.7:5000");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrUnauthorized));
    EXPECT_EQ(lines(), size_t(which + 1));
  }
}

// A failure on the server's side must not look like a bad token: a line in the log would count
// against the client's address with fail2ban.
TEST_F(Tokens, LookupFailuresAreNoRefusals) {
  failDB_ = true;
  auto r = store()->Authenticate(good_, "192.0.2.7:5000");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrUnauthorized));
  EXPECT_EQ(lines(), 0u);

  failDB_ = false;
  // The token is still good and its row is found; only the Linux user behind it is missing.
  row_.username = "ghost";
  r = store()->Authenticate(good_, "192.0.2.7:5000");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrUnauthorized));
  EXPECT_EQ(r.error().message(), "account \"ghost\" has no system user: user: unknown user ghost");
  EXPECT_EQ(lines(), 0u);
}

TEST_F(Tokens, TheWindowIsFixedAndCountsRefusals) {
  auto s = store();
  const Clock::time_point t0{};
  // The 600 requests fall at 0 to 599 ms, all in the window opened by the first one.
  for (int i = 1; i <= 600; ++i) ASSERT_TRUE(s->allow("a", t0 + std::chrono::milliseconds(i - 1))) << i;
  EXPECT_FALSE(s->allow("a", t0 + std::chrono::seconds(30)));
  // The last millisecond of the window still belongs to it. In a sliding window, too, the 600
  // earlier requests would still count here.
  EXPECT_FALSE(s->allow("a", t0 + std::chrono::milliseconds(59999)));
  // Another access has its own window.
  EXPECT_TRUE(s->allow("b", t0 + std::chrono::seconds(30)));
  // Exactly 60 s after the window opened a new one starts.
  EXPECT_TRUE(s->allow("a", t0 + std::chrono::seconds(60)));
  // The request at 60 s was the first of the new window, so 599 more fit and the next one is
  // refused.
  for (int i = 2; i <= 600; ++i) ASSERT_TRUE(s->allow("a", t0 + std::chrono::seconds(61))) << i;
  EXPECT_FALSE(s->allow("a", t0 + std::chrono::seconds(62)));
}

TEST_F(Tokens, PastTenThousandWindowsTheExpiredOnesGo) {
  auto s = store();
  const Clock::time_point t0{};
  // One window more than MaxWindows, all opened at the same moment. At 30 s none has expired, so
  // going past the limit drops nothing and 10001 + 5 are held.
  for (int i = 0; i < 10001; ++i) s->allow("old" + std::to_string(i), t0);
  for (int i = 0; i < 5; ++i) s->allow("new" + std::to_string(i), t0 + std::chrono::seconds(30));
  EXPECT_EQ(s->windows(), 10006u);
  // 61 s later: every "old" window opened more than 60 s before, the five
  // new ones did not.
  s->allow("late", t0 + std::chrono::seconds(61));
  // The five windows opened at 30 s are 31 s old and stay; with the one just opened for "late"
  // that makes 6.
  EXPECT_EQ(s->windows(), 6u);
}

}  // namespace
}  // namespace pelmora::gateway::rest
