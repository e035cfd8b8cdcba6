/*
 * Runs Shares against a real test database, with rows inserted by addShare in place of the share
 * commands. The first two tests call load and check the joined row and what makes a link unusable;
 * the third sends a whole request through ServeHTTP over a scratch storage folder; the last calls
 * countDownload from several threads at once. The fixture's shares() leaves the load and count
 * seams empty, so the real statements run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/gateway/http/response_recorder.h"
#include "internal/gateway/sharepage/shares.h"
#include "internal/share/link.h"
#include "support/db/testdb_accounts.h"
#include "support/gateway/request_body.h"
#include "support/scratch.h"

namespace pelmora::gateway::sharepage {
namespace {

// The link rows as the share commands leave them, read and counted by the
// link pages. The owner is "nobody", a system user every host has.
class SharesDbTest : public quota::AccountsDbTest {
 protected:
  // A skip or fatal failure in the base SetUp only leaves that function, so it has to be asked for
  // here before any statement is run.
  void SetUp() override {
    AccountsDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    run("DELETE FROM shares");
    addAccount("nobody", addPackage("p", 100));
    accountID = rows("SELECT id FROM accounts WHERE username = 'nobody'").rows.at(0).str(0);
  }

  // extra and values lengthen the column and value lists, so each must start with a comma and name
  // equally many items; they go into the statement as SQL text, which lets a test pass expressions
  // such as UTC_TIMESTAMP(). The failure check is an EXPECT because an ASSERT cannot be used in a
  // function that returns a value.
  std::string addShare(const std::string& token, const std::string& extra = "", const std::string& values = "") {
    const std::string id = db::NewID();
    auto r = handle().exec("INSERT INTO shares (id, account_id, kind, path, token_hash, token_enc" + extra +
                               ") VALUES (?, ?, 'download', 'photos/2024', ?, 'x'" + values + ")",
                           {id, accountID, share::TokenHash(token)});
    EXPECT_TRUE(r) << r.error().message();
    return id;
  }

  // Shares cannot be copied or moved, so it has to be built directly in the return statement. With
  // the default empty check, an encrypted account counts as locked.
  Shares shares(MountedCheck mounted = {}) {
    return Shares(SharesOptions{.db = handle(), .mounted = std::move(mounted), .homeRoot = "/srv/homes"});
  }

  std::string accountID;
};

TEST_F(SharesDbTest, LoadReadsTheJoinedRow) {
  const std::string token = "T0kenT0kenT0kenT0ken1";
  const std::string id = addShare(token, ", password_hash, allowed_ips, max_downloads, downloads, max_kbps",
                                  ", '$2b$04$x', '10.0.0.0/8', 3, 1, 800");
  Shares s = shares();
  auto none = s.load("NoSuchTokenNoSuchToken");
  ASSERT_TRUE(none) << none.error().message();
  // An unknown token is no error: the Result holds an empty optional.
  EXPECT_FALSE(*none);

  auto got = s.load(token);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  const share::Link& l = (*got)->link;
  EXPECT_EQ(l.ID, id);
  EXPECT_EQ(l.AccountID, accountID);
  EXPECT_EQ(l.Kind, "download");
  EXPECT_EQ(l.Path, "photos/2024");
  EXPECT_EQ(l.PasswordHash, "$2b$04$x");
  EXPECT_EQ(l.AllowedIPs, "10.0.0.0/8");
  EXPECT_EQ(l.MaxDownloads, 3u);
  EXPECT_EQ(l.Downloads, 1u);
  EXPECT_EQ(l.MaxKbps, 800u);
  EXPECT_TRUE(l.Enabled);
  // The row has no expires_at, and load sets ExpiresAt only for a link that the database calls
  // expired.
  EXPECT_FALSE(l.ExpiresAt);
  EXPECT_EQ((*got)->acct.Username, "nobody");
  // Read from the host's system user, not from the database, so this needs a "nobody" whose
  // primary group is 65534.
  EXPECT_EQ((*got)->acct.GID, 65534);
  EXPECT_EQ((*got)->acct.Storage, "/srv/homes/nobody/storage");
}

TEST_F(SharesDbTest, TheDatabaseClockAndStatesDecide) {
  addShare("ExpiredExpiredExpired1", ", expires_at", ", UTC_TIMESTAMP() - INTERVAL 1 MINUTE");
  addShare("LaterLaterLaterLater1", ", expires_at", ", UTC_TIMESTAMP() + INTERVAL 1 HOUR");
  addShare("DisabledDisabledDisab1", ", state", ", 'disable'");
  Shares s = shares();
  auto expired = s.load("ExpiredExpiredExpired1");
  ASSERT_TRUE(expired && *expired);
  // load marks the expired link with the epoch as its expiry, so it is past by this machine's
  // clock even when that differs a little from the database's.
  EXPECT_FALSE((*expired)->link.Usable(std::chrono::system_clock::now()).usable);
  auto later = s.load("LaterLaterLaterLater1");
  ASSERT_TRUE(later && *later);
  EXPECT_TRUE((*later)->link.Usable(std::chrono::system_clock::now()).usable);
  auto disabled = s.load("DisabledDisabledDisab1");
  ASSERT_TRUE(disabled && *disabled);
  EXPECT_FALSE((*disabled)->link.Enabled);

  // From here the account is encrypted, so the same link, still an hour from its expiry, is
  // enabled or not by the answer of the vault check alone.
  run("UPDATE accounts SET encrypted = 1");
  auto locked = shares([](const std::string&) { return false; }).load("LaterLaterLaterLater1");
  ASSERT_TRUE(locked && *locked);
  EXPECT_FALSE((*locked)->link.Enabled);
  auto open = shares([](const std::string&) { return true; }).load("LaterLaterLaterLater1");
  ASSERT_TRUE(open && *open);
  EXPECT_TRUE((*open)->link.Enabled);
}

// A locked vault answers as the link pages say it does: the "unavailable"
// page with 410, as a disabled link, and the storage is never entered;
// unlocked, the same link is served.
TEST_F(SharesDbTest, ALockedVaultAnswers410ThroughTheRequest) {
  // Unlike the tests that call load directly, this one passes the length check of ServeHTTP: 21
  // characters, with 20 the least allowed.
  const std::string token = "VaultVaultVaultVault1";
  addShare(token);
  run("UPDATE accounts SET encrypted = 1");
  const support::Scratch scratch("pelmora-sharesdb");
  const std::filesystem::path& home = scratch.root();
  // The folder must match the path that addShare writes, "photos/2024", below <home
  // root>/<username>/storage.
  std::filesystem::create_directories(home / "nobody/storage/photos/2024");
  std::ofstream(home / "nobody/storage/photos/2024/a.jpg") << "jpg";
  for (bool mounted : {false, true}) {
    SCOPED_TRACE(mounted ? "mounted" : "locked");
    std::vector<std::string> asked;
    int switches = 0;
    SharesOptions o;
    o.db = handle();
    o.homeRoot = home.string();
    o.mounted = [&](const std::string& u) {
      asked.push_back(u);
      return mounted;
    };
    // Runs the work as the current user and counts the calls, so the test needs no right to switch
    // users and can still tell whether the storage was entered.
    o.runAs = [&](int64_t, int64_t, const std::function<Status()>& work) {
      ++switches;
      return work();
    };
    Shares s(std::move(o));
    http::Request r;
    r.method = "GET";
    r.target = r.rawPath = r.path = "/s/" + token;
    r.remoteAddr = "192.0.2.10:40000";
    r.headers.set("Host", "files.example.test");
    r.body = support::bodyFrom("");
    http::ResponseRecorder w;
    s.ServeHTTP(w, r);
    // The vault is asked about once in each request, by the owner's name, whether it is open or
    // locked.
    EXPECT_EQ(asked, std::vector<std::string>{"nobody"});
    if (!mounted) {
      EXPECT_EQ(w.code, 410);
      EXPECT_NE(w.body.find("This link is not available."), std::string::npos);
      // The 410 comes from the usable step, before any file work, so the count stays at zero.
      EXPECT_EQ(switches, 0);
    } else {
      EXPECT_EQ(w.code, 200);
      EXPECT_NE(w.body.find("a.jpg"), std::string::npos);
      EXPECT_GT(switches, 0);
    }
  }
}

// Six threads race for a link with one download. Only one update may find downloads below the
// limit, so one call returns true and the stored counter stops at 1.
TEST_F(SharesDbTest, TheCounterNeverPassesTheLimit) {
  const std::string one = addShare("OneOneOneOneOneOneOne1", ", max_downloads", ", 1");
  Shares s = shares();
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      auto ok = s.countDownload(one);
      if (ok && *ok) ++allowed;
    });
  // All threads must be done before the totals are read.
  for (auto& t : ts) t.join();
  EXPECT_EQ(allowed.load(), 1);
  EXPECT_EQ(count("SELECT downloads FROM shares WHERE id = ?", {one}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shares WHERE id = ? AND last_access_at IS NOT NULL", {one}), 1);

  const std::string unlimited = addShare("UnlimitedUnlimitedUn1");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*s.countDownload(unlimited));
  // This link and the next have no download limit, so the refusal can only come from the state
  // here and from the expiry below.
  const std::string off = addShare("OffOffOffOffOffOffOff1", ", state", ", 'disable'");
  EXPECT_FALSE(*s.countDownload(off));
  const std::string gone = addShare("GoneGoneGoneGoneGone1", ", expires_at", ", UTC_TIMESTAMP() - INTERVAL 1 SECOND");
  EXPECT_FALSE(*s.countDownload(gone));
}

}  // namespace
}  // namespace pelmora::gateway::sharepage
