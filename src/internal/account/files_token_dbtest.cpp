/*
 * Runs FilesToken and SetEmail against a test database and checks the report, the error key and
 * the rows left behind. The fixture hands both commands an opener built from the test settings,
 * and gives FilesToken a fixed session key and a fixed clock, so a minted token can be verified at
 * chosen moments. Activity rows are read back as one string each, ordered by id. Refusals are
 * compared by their error key.
 */
#include "internal/account/files_token.h"

#include <gtest/gtest.h>

#include "internal/session/session.h"
#include "support/db/testdb_activity.h"

namespace pelmora::account {
namespace {

const std::string kKey(32, 'z');
const auto kAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

class FilesTokenDb : public activity::ActivityDbTest {
 protected:
  db::Opener opener() {
    db::Settings s = settings();
    // The settings are captured by value, so the opener stays usable after the local s is gone.
    return [s] { return db::OpenWith(s); };
  }
  Result<Report> token(FilesTokenRequest req) {
    return FilesToken(req, opener(), [] { return Result<std::string>(kKey); }, [] { return kAt; });
  }
  std::vector<std::string> details() {
    std::vector<std::string> out;
    for (const db::Row& r : rows("SELECT source, action, login, ip, detail FROM activity ORDER BY id").rows)
      out.push_back(r.str(0) + " " + r.str(1) + " " + r.str(2) + " " + r.str(3) + " " + r.str(4));
    return out;
  }
  // Gives an empty string on success, the key of an application error, or else the plain message,
  // so an unexpected failure shows its text in the comparison.
  std::string code(const Result<Report>& r) { return r ? "" : r.error().app() ? r.error().app()->key : r.error().message(); }
};

TEST_F(FilesTokenDb, MintsForTheNameAsStoredAndWritesTheVisit) {
  // Guards the fault of a token naming the spelling typed: no Linux user has it.
  auto r = token({.username = "ALICE", .actor = "admin:carol", .clientIP = "203.0.113.4"});
  ASSERT_TRUE(r) << r.error().message();
  const auto& f = r->items.at(0).as<json::Fields>();
  EXPECT_EQ(f.find("username")->as<std::string>(), "alice");
  EXPECT_EQ(f.find("expires_in")->as<int64_t>(), 1200);
  // 1200 seconds are 20 minutes: 19 minutes after kAt the token still verifies, 21 minutes after
  // it no longer does.
  auto who = session::Verify(kKey, f.find("token")->as<std::string>(), kAt + std::chrono::minutes(19));
  ASSERT_TRUE(who);
  EXPECT_EQ(*who, "alice");
  EXPECT_FALSE(session::Verify(kKey, f.find("token")->as<std::string>(), kAt + std::chrono::minutes(21)));
  EXPECT_EQ(r->text, "file-service token, valid 20 minutes");

  // Three tokens leave two rows: this visit has no actor and no address, hence "operator shell"
  // and the two spaces around an empty ip, and the renewal below adds no row.
  ASSERT_TRUE(token({.username = "alice"}));
  ASSERT_TRUE(token({.username = "alice", .renew = true}));
  EXPECT_EQ(details(), (std::vector<std::string>{"panel admin_files panel 203.0.113.4 files opened by operator carol",
                                                 "panel admin_files panel  files opened by operator shell"}));
}

TEST_F(FilesTokenDb, RefusesWhatCannotBeBrowsed) {
  run("UPDATE accounts SET state = 'disable' WHERE username = 'bob'");
  EXPECT_EQ(code(token({.username = "bob"})), "account_disabled");
  auto missing = token({.username = "nobody"});
  EXPECT_EQ(code(missing), "account_not_found");
  EXPECT_EQ(missing.error().message(), "no account named \"nobody\"");
  // The account itself is in order here, so the refusal comes from the key callback.
  auto noKey = FilesToken({.username = "alice"}, opener(),
                          [] { return Result<std::string>(fail("system_error", "secret_key_unavailable", "gone")); });
  EXPECT_EQ(code(noKey), "secret_key_unavailable");
  EXPECT_TRUE(details().empty()) << "no refused visit is written down";
}

TEST_F(FilesTokenDb, SetEmailStoresABareAddress) {
  auto r = SetEmail("Alice", "jo@x.org", opener());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->items.at(0).as<json::Fields>().find("username")->as<std::string>(), "alice");
  EXPECT_EQ(rows("SELECT email FROM accounts WHERE username = 'alice'").rows.at(0).str(0), "jo@x.org");
  EXPECT_TRUE(SetEmail("alice", "jo@x.org", opener())) << "the same address twice changes no row and succeeds";
  EXPECT_EQ(code(SetEmail("alice", "Jo <jo@x.org>", opener())), "invalid_email");
  EXPECT_EQ(code(SetEmail("alice", "", opener())), "invalid_email");
  EXPECT_EQ(code(SetEmail("nobody", "jo@x.org", opener())), "account_not_found");
}

}  // namespace
}  // namespace pelmora::account
