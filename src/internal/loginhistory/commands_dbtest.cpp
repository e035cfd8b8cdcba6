/*
 * Runs the record, list, revoke and delete reports against a test database, with scratch folders
 * in place of the panels' session folders. The fixture empties the tables, seeds two operators and
 * writes a small country table, so an address alone decides the country of a sign-in. Tests create
 * entries through record(), take the id from its report and hand it to another report, or shift
 * created_at in SQL to let time pass. Results are compared as one string: "ok", or the error's
 * kind, key and message joined by slashes.
 */
#include "internal/loginhistory/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text/utf8.h"
#include "support/db/testdb.h"
#include "support/report_text.h"
#include "support/scratch.h"

namespace pelmora::loginhistory {
namespace {

using testsupport::field;
using testsupport::outcome;

namespace fs = std::filesystem;

// Exactly 16 characters, the shortest session id accepted; the refusal cases drop its last letter
// or add one character.
const std::string kSID = "abcdefghijklmnop";

// 198.51.100.0/25 is in DE, 198.51.100.128/25 in FR, 203.0.113.0/24 in a
// country without names; anything else is unknown.
void writeCountries(const fs::path& dir) {
  std::string v4;
  // Appends one 10-byte record: both bounds, most significant byte first, then the two letters.
  // 0xC6336400 is written as C6 33 64 00, which is 198.51.100.0.
  auto range = [&](uint32_t from, uint32_t to, const char* cc) {
    for (uint32_t a : {from, to})
      for (int shift : {24, 16, 8, 0}) v4 += static_cast<char>((a >> shift) & 0xff);
    v4 += cc;
  };
  range(0xC6336400u, 0xC633647Fu, "DE");
  range(0xC6336480u, 0xC63364FFu, "FR");
  range(0xCB007100u, 0xCB0071FFu, "XX");
  std::ofstream(dir / "country_ipv4.bin", std::ios::binary) << v4;
  std::ofstream(dir / "country_ipv6.bin", std::ios::binary) << "";
  std::ofstream(dir / "country_names.json")
      << R"({"DE": {"fr": "Allemagne", "en": "Germany"}, "FR": {"fr": "France", "en": "France"}})";
}

// Each test gets its own scratch folder but shares the database tables, which is why SetUp has to
// empty them.
class LoginHistoryDb : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // checked here before handle() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    // Rows left by an earlier test would change the counts that nearly every test compares.
    run("DELETE FROM login_history; DELETE FROM notifications; DELETE FROM users");
    // These two users are the operators to be told, so one announced event shows up as two
    // notifications.
    for (const char* name : {"ops", "second"})
      run(std::string("INSERT INTO users (id, username, email, password) VALUES ('") + name + "', '" + name + "', '" +
          name + "@example.org', 'x')");
    // The folder must exist first: an ofstream does not create it, and writeCountries would fail
    // without a word.
    fs::create_directories(tmp_.at("geo"));
    writeCountries(tmp_.at("geo"));
    fs::create_directories(tmp_.at("admin"));
    fs::create_directories(tmp_.at("user"));
  }
  // The function returns void because ASSERT_TRUE needs it. A failed statement ends only this
  // function; the calling test goes on with the failure recorded.
  static void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // Naming both session folders here keeps the default, InstalledSessionDirs(), out of use, so a
  // revoke works on scratch files.
  Deps deps() {
    return Deps{.open = [] { return db::OpenWith(settings()); },
                .countries = countries_,
                .sessionDirs = {{"admin", tmp_.at("admin").string()}, {"user", tmp_.at("user").string()}}};
  }
  Result<Report> record(const std::string& ip, const std::string& ua = "", const std::string& name = "ops",
                        const std::string& sid = kSID) {
    return RecordReport(deps(), "admin", name, ip, ua, sid);
  }
  // For a failed report this gives the outcome in angle brackets, which matches no stored id,
  // instead of dereferencing an error.
  std::string id(const Result<Report>& r) { return r ? field(*r, 0, "id") : "<" + outcome(r) + ">"; }

  // Must stay above countries_, whose initializer reads it: members are built in the order they
  // are declared.
  support::Scratch tmp_;
  geoip::Tables countries_{tmp_.at("geo").string()};
};

TEST_F(LoginHistoryDb, RecordChecksInOrderBeforeTheDatabase) {
  auto offline = deps();
  // With an opener that always fails, "no database" as the outcome proves that every argument
  // check passed, and any other error proves that its check ran before the database was opened.
  offline.open = [] { return Result<db::Handle>(std::unexpected(Error("no database"))); };
  const std::string panel = "validation_error/invalid_panel/--panel must be \"admin\" or \"user\"";
  const std::string name = "validation_error/username_required/--username is required";
  const std::string ip = "validation_error/invalid_ip/--ip must be an IP address";
  const std::string sid = "validation_error/invalid_session_id/--sessionId is not a session id";
  // The early rows carry several faults at once, so the expected error shows the order: panel,
  // username, address, session id. Limits are tested from both sides: a username of 64 characters
  // passes and 65 fails; a session id of 4 + 124 = 128 passes and 129 fails.
  const struct {
    std::string panel, username, ip, sid, want;
  } cases[] = {
      {"root", "", "x", "x", panel},
      {"admin", "", "x", "x", name},
      {"admin", std::string(65, 'a'), "x", "x", name},
      {"admin", "ops", "fe80::1%eth0", "x", ip},
      {"admin", "ops", "198.51.100.7:80", kSID, ip},
      {"admin", "ops", "198.51.100.7", "abcdefghijklmno", sid},
      {"admin", "ops", "198.51.100.7", "abcdefghijklmno/", sid},
      {"admin", "ops", "198.51.100.7", "abcdefghijklmnop.", sid},
      {"admin", "ops", "198.51.100.7", std::string(129, 'a'), sid},
      {"admin", std::string(64, 'a'), "198.51.100.7", kSID, "db_error/connection_failed/no database"},
      {"user", "ops", "2001:db8::1", "a,b-" + std::string(124, 'c'), "db_error/connection_failed/no database"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(RecordReport(offline, c.panel, c.username, c.ip, "", c.sid)), c.want) << c.ip << " " << c.sid;
}

TEST_F(LoginHistoryDb, RecordStoresWhatStrictMariaDBAccepts) {
  // 254 "a" and an "é": the cut must not split the two bytes of "é".
  auto r1 = record("198.51.100.7", std::string(254, 'a') + "\xc3\xa9");
  ASSERT_TRUE(r1) << outcome(r1);
  // An IPv4 address mapped into IPv6 is stored in its plain form, and 300 bytes of user agent are
  // cut to 255. The username is not in the users table, which does not stop the record.
  auto r2 = record("::ffff:198.51.100.8", std::string(300, 'b'), std::string(60, 'n'));
  ASSERT_TRUE(r2) << outcome(r2);
  // The literal is split after \x01 because a hex escape takes every hex digit that follows and
  // would swallow the "c".
  auto r3 = record("2001:DB8:0:0::1", "a\tb\x01" "c");
  ASSERT_TRUE(r3) << outcome(r3);
  auto r4 = record("192.0.2.1", "");
  ASSERT_TRUE(r4) << outcome(r4);
  // COALESCE turns a missing user agent into the text NULL, so the test can tell it from an empty
  // string.
  auto stored = [&](const std::string& id) {
    auto r = rows("SELECT ip, COALESCE(user_agent, 'NULL'), LENGTH(user_agent), username FROM login_history WHERE id = ?",
                  {id});
    return r.rows.at(0);
  };
  // The input is 254 + 2 = 256 bytes. A plain cut at 255 would keep half of the last character, so
  // the whole character goes and 254 bytes remain.
  EXPECT_EQ(stored(id(r1)).str(1), std::string(254, 'a'));
  EXPECT_EQ(stored(id(r2)).str(1), std::string(255, 'b'));
  EXPECT_EQ(stored(id(r2)).str(0), "198.51.100.8");
  EXPECT_EQ(stored(id(r2)).str(3), std::string(60, 'n'));
  EXPECT_EQ(stored(id(r3)).str(0), "2001:db8::1");
  EXPECT_EQ(stored(id(r3)).str(1), "a b c");
  EXPECT_EQ(stored(id(r4)).str(1), "NULL");
}

TEST_F(LoginHistoryDb, ANewCountryWarnsTheOperatorsOnce) {
  auto notes = [] { return count("SELECT COUNT(*) FROM notifications WHERE type = 'login_new_country'"); };
  ASSERT_TRUE(record("198.51.100.7"));  // DE, the first: nothing to compare with
  EXPECT_EQ(notes(), 0);
  ASSERT_TRUE(record("192.0.2.1"));  // unknown country
  EXPECT_EQ(notes(), 0);
  // Moves the stored entries back a minute so that the next sign-in is clearly later, not within
  // the same second.
  run("UPDATE login_history SET created_at = created_at - INTERVAL 1 MINUTE");
  // The entry before this one has no known country, yet the warning still comes: the comparison
  // reaches past it to DE.
  ASSERT_TRUE(record("198.51.100.200"));  // FR after DE
  EXPECT_EQ(notes(), 2);                  // one per enabled operator
  auto p = rows("SELECT params, link, severity FROM notifications WHERE username = 'ops'");
  EXPECT_EQ(p.rows.at(0).str(0),
            R"({"country_en":"France","country_fr":"France","ip":"198.51.100.200","username":"ops"})");
  EXPECT_EQ(p.rows.at(0).str(1), "/connections");
  EXPECT_EQ(p.rows.at(0).str(2), "warning");
  run("UPDATE login_history SET created_at = created_at - INTERVAL 1 MINUTE");
  ASSERT_TRUE(record("198.51.100.201"));  // FR again
  ASSERT_TRUE(record("203.0.113.5"));     // a country without names: stored, no warning
  EXPECT_EQ(notes(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_history WHERE country_code IS NULL AND country_name IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_history WHERE country_code = 'XX' AND country_name IS NULL"), 1);
}

TEST_F(LoginHistoryDb, ListNewestFirstMarksTheCurrentSessionAndPurges) {
  ASSERT_TRUE(record("198.51.100.7", "UA-1", "ops", "session-one-aaaaaaa"));
  // Has no WHERE because only one entry exists yet; an hour's distance fixes the order of the two
  // listed entries.
  run("UPDATE login_history SET created_at = NOW() - INTERVAL 1 HOUR");
  auto newest = record("198.51.100.200", "", "ops", "session-two-bbbbbbb");
  ASSERT_TRUE(newest);
  auto old = record("198.51.100.9", "", "ops", "session-old-ccccccc");
  // Sixteen days is one more than RetentionDays, so the next list must purge this entry.
  run("UPDATE login_history SET created_at = NOW() - INTERVAL 16 DAY WHERE id = '" + id(old) + "'");
  ASSERT_TRUE(record("198.51.100.7", "", "other"));

  auto r = ListReport(deps(), "admin", "ops", "session-one-aaaaaaa");
  ASSERT_TRUE(r) << outcome(r);
  // Of four recorded entries one is past retention and one belongs to another username, which
  // leaves two.
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->text, "2 login(s)");
  EXPECT_EQ(field(*r, 0, "id"), id(newest));
  EXPECT_EQ(field(*r, 0, "is_current"), "false");
  EXPECT_EQ(field(*r, 1, "is_current"), "true");
  EXPECT_EQ(field(*r, 0, "country_code"), "FR");
  EXPECT_EQ(field(*r, 0, "country_name"), R"({"en":"France","fr":"France"})");
  EXPECT_EQ(field(*r, 0, "user_agent"), "");
  EXPECT_EQ(field(*r, 1, "user_agent"), "UA-1");
  EXPECT_EQ(field(*r, 0, "revoked"), "false");
  // A date and time down to the second, with no fraction or zone, is 19 characters long.
  EXPECT_EQ(field(*r, 0, "created_at").size(), 19u);
  // The old entry has left the table itself, not just the answer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_history WHERE id = ?", {id(old)}), 0);

  // An empty current session id must mark no entry as current.
  auto none = ListReport(deps(), "admin", "ops", "");
  ASSERT_TRUE(none);
  for (size_t i = 0; i < none->items.size(); ++i) EXPECT_EQ(field(*none, i, "is_current"), "false");
  EXPECT_EQ(outcome(ListReport(deps(), "admin", "", "")), "validation_error/username_required/--username is required");
  EXPECT_EQ(outcome(ListReport(deps(), "x", "ops", "")),
            "validation_error/invalid_panel/--panel must be \"admin\" or \"user\"");
}

TEST_F(LoginHistoryDb, ListShowsTheNewest500) {
  // The seq_1_to_600 table comes from MariaDB's sequence engine. Row n is n minutes old, so the
  // oldest is ten hours old, far inside the retention, and only ListLimit can shorten the answer.
  run("INSERT INTO login_history (id, panel, username, ip, session_id, created_at) "
      "SELECT CONCAT('id-', seq), 'user', 'ops', '192.0.2.1', 'abcdefghijklmnop', NOW() - INTERVAL seq MINUTE "
      "FROM seq_1_to_600");
  auto r = ListReport(deps(), "user", "ops", "");
  ASSERT_TRUE(r) << outcome(r);
  ASSERT_EQ(r->items.size(), 500u);
  EXPECT_EQ(field(*r, 0, "id"), "id-1");
  EXPECT_EQ(field(*r, 499, "id"), "id-500");
}

TEST_F(LoginHistoryDb, RevokeTwiceRemovesTheFileAndWarnsOnce) {
  auto rec = record("198.51.100.7");
  ASSERT_TRUE(rec);
  const fs::path file = tmp_.at("admin") / ("sess_" + kSID);
  std::ofstream(file) << "data";
  // Same file name in the other panel's folder: the entry was recorded for "admin", so this one
  // has to survive.
  const fs::path otherFile = tmp_.at("user") / ("sess_" + kSID);
  std::ofstream(otherFile) << "data";
  // The second pass finds the file gone and the entry already marked, and must still answer with
  // success.
  for (int i = 0; i < 2; ++i) {
    auto r = RevokeReport(deps(), id(rec));
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(r->text, "session revoked");
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_TRUE(fs::exists(otherFile));
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_history WHERE revoked_at IS NOT NULL"), 1);
  // One notification for each of the two operators; a second announcement would make it four.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type = 'session_revoked' AND "
                  "params = '{\"username\":\"ops\"}'"),
            2);

  // A session whose file is already gone is still marked.
  auto gone = record("198.51.100.7", "", "ops", "abcdefghijklmnopq");
  ASSERT_TRUE(gone);
  EXPECT_EQ(outcome(RevokeReport(deps(), id(gone))), "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_history WHERE revoked_at IS NOT NULL"), 2);

  // A stored id that could name another file is refused, the file kept.
  run("UPDATE login_history SET session_id = '../../etc/passwdxx', revoked_at = NULL WHERE id = '" + id(gone) + "'");
  // The planted id is 18 characters long, so its length is fine and the dots and slashes are what
  // gets it refused. The entry must also stay unmarked, as the next count checks.
  EXPECT_EQ(outcome(RevokeReport(deps(), id(gone))), "unknown_error/invalid_session_id/this entry cannot be revoked");
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_history WHERE revoked_at IS NULL"), 1);

  EXPECT_EQ(outcome(RevokeReport(deps(), "")), "validation_error/id_required/--id is required");
  EXPECT_EQ(outcome(RevokeReport(deps(), "nope")), "not_found/login_history_not_found/no such login");
}

// Revokes of one entry at once must still mark and announce it once.
TEST_F(LoginHistoryDb, ParallelRevokesWarnOnce) {
  auto rec = record("198.51.100.7");
  ASSERT_TRUE(rec);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      // Each thread builds its own Deps, whose opener makes a handle per call; the counter is
      // atomic because all six threads raise it.
      if (RevokeReport(deps(), id(rec))) ++ok;
    });
  // All threads must end before the counts are read and before the locals they hold by reference
  // go away.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type = 'session_revoked'"), 2);  // two operators
}

// Deleting an entry only forgets the record and does not end the session. Unlike a revoke it
// cannot be repeated: the second call finds no row.
TEST_F(LoginHistoryDb, DeleteLeavesTheSessionFile) {
  auto rec = record("198.51.100.7");
  ASSERT_TRUE(rec);
  const fs::path file = tmp_.at("admin") / ("sess_" + kSID);
  std::ofstream(file) << "data";
  EXPECT_EQ(outcome(DeleteReport(deps(), id(rec))), "ok");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(outcome(DeleteReport(deps(), id(rec))), "not_found/login_history_not_found/no such login");
  EXPECT_EQ(outcome(DeleteReport(deps(), "")), "validation_error/id_required/--id is required");
}

}  // namespace
}  // namespace pelmora::loginhistory
