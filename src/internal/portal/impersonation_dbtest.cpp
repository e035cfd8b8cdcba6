/*
 * Checks the ticket's life against a real database: issue, single use, expiry, a disabled account,
 * racing uses and the traces left behind. The fixture sends autologin.log to a scratch directory,
 * and tests compare it and the account's history with exact lines. Expiry is tested by rewriting
 * expires_at in the table, because the statements read the server's clock and not the one in Deps.
 * The two tests of the audit text need no database.
 */
#include "internal/portal/impersonation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/file.h"
#include "core/secret/secret.h"
#include "core/text/go.h"
#include "core/text/utf8.h"
#include "internal/session/session.h"
#include "support/db/testdb_portal.h"
#include "support/scratch.h"

namespace pelmora::portal {
namespace {

namespace fs = std::filesystem;

class ImpersonationDb : public PortalDbTest {
 protected:
  void SetUp() override {
    PortalDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
  }
  // The default address turns up in the expected audit and history lines; a test that must tell
  // issuer from visitor passes another one for the use.
  Deps as(const std::string& actor, const std::string& ip = "198.51.100.7") {
    Deps d = deps();
    d.actor = actor;
    d.clientIP = ip;
    d.logsDir = logs_;
    return d;
  }
  // Returns the plain ticket, which exists only in this answer. A failed issue is reported with
  // EXPECT, as ASSERT cannot be used in a function that returns a value, and yields an empty
  // string.
  std::string issue(const std::string& account = "alice") {
    auto r = Impersonate(as("admin:jo"), account);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->items.at(0).as<json::Fields>().find("ticket")->as<std::string>() : "";
  }
  // The audit lines without their time.
  std::vector<std::string> audit() {
    std::vector<std::string> out;
    // A log that was never written reads as no lines.
    auto text = readWholeFile(logs_ + "/autologin.log");
    if (!text) return out;
    size_t at = 0;
    while (at < text->size()) {
      size_t end = text->find('\n', at);
      std::string line = text->substr(at, end - at);
      // The RFC 3339 time holds no blank, so the text after the first one starts with the event:
      // "<time> autologin_used account=alice" gives "autologin_used account=alice".
      out.push_back(line.substr(line.find(' ') + 1));
      at = end + 1;
    }
    return out;
  }

  // Must stay above logs_, whose initializer reads it: members are built in the order they are
  // declared.
  support::Scratch scratch_{"pelmora-autologin"};
  std::string logs_ = scratch_.root().string();
};

TEST(AuditField, BlanksAndControlsBecomeUnderscoresAndLongValuesAreCut) {
  // The last two cases sit on the 80-byte limit: 81 plain bytes lose one, while 79 plus a two-byte
  // character lose the whole character and end at 79. The NUL case gives its length, 5, since a
  // plain literal would stop at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"jo", "jo"},
      {"a b", "a_b"},
      {"tab\there", "tab_here"},
      {std::string("del\x7f"), "del_"},
      {"line\nbreak\r", "line_break_"},
      {std::string("nul\0x", 5), "nul_x"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {std::string(81, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + "\xc3\xa9", std::string(79, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(auditField(c.in), c.want) << c.in;
}

TEST(AutologinLine, PairsWithTheTimeFirst) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // Five entries make two pairs and a key without a value. The empty address still prints as
  // "ip=", while "dangling" disappears.
  const std::string line = autologinLine(at, "autologin_used", {"account", "alice", "ip", "", "dangling"});
  EXPECT_EQ(line, text::rfc3339Local(at) + " autologin_used account=alice ip=\n");
}

TEST_F(ImpersonationDb, ATicketOpensTheAccountOnceAndIsStoredAsItsDigest) {
  // Asked for in capitals, so that the stored spelling in the answer, the log and the history is
  // really put to the test.
  auto r = Impersonate(as("admin:jo"), "ALICE");
  ASSERT_EQ(whole(r), "ok");
  EXPECT_EQ(r->text, "one-time ticket, valid one minute");
  const auto& item = r->items.at(0).as<json::Fields>();
  EXPECT_EQ(item.find("username")->as<std::string>(), "alice") << "the name as stored";
  EXPECT_EQ(item.find("expires_in")->as<int64_t>(), 60);
  const std::string ticket = item.find("ticket")->as<std::string>();
  EXPECT_EQ(ticket.size(), 40u);
  // The server's clock moves between the insert and this query, so up to two of the 60 seconds may
  // be gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM impersonation_tickets WHERE ticket_hash = ? AND created_by = 'jo' AND "
                  "TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), expires_at) BETWEEN 58 AND 60",
                  {secret::Hash(ticket)}),
            1);
  // The plain ticket must not be what the hash column holds.
  EXPECT_EQ(count("SELECT COUNT(*) FROM impersonation_tickets WHERE ticket_hash = ?", {ticket}), 0);

  // Comes before the good use on purpose: alice's success right after shows that a try under the
  // wrong account does not spend the ticket.
  EXPECT_EQ(whole(UseTicket(as("", "203.0.113.9"), "bob", ticket)),
            "unauthorized/invalid_ticket/this ticket is invalid, expired or already used")
      << "another account's ticket";
  auto used = UseTicket(as("", "203.0.113.9"), "alice", ticket);
  ASSERT_EQ(whole(used), "ok");
  EXPECT_EQ(used->text, "login ok");
  const auto& u = used->items.at(0).as<json::Fields>();
  EXPECT_EQ(u.find("account")->as<std::string>(), "alice");
  EXPECT_EQ(u.find("operator")->as<std::string>(), "jo");
  // The token was minted at now_, so this reads it as it would be read 19 minutes later.
  EXPECT_EQ(session::Verify(kSessionKey, u.find("token")->as<std::string>(), now_ + std::chrono::minutes(19)).value_or(""),
            "alice");
  EXPECT_EQ(UseTicket(as(""), "alice", ticket).error().app()->key, "invalid_ticket") << "used once";

  // Exactly two lines, though four calls were made: bob's try and the second use are refused
  // before anything is logged.
  EXPECT_EQ(audit(), (std::vector<std::string>{"autologin_issued admin=jo account=alice ip=198.51.100.7",
                                               "autologin_used account=alice ip=203.0.113.9"}));
  EXPECT_EQ(history("alice"), (std::vector<std::string>{"panel impersonate panel 198.51.100.7 ticket issued to operator jo",
                                                        "panel login panel 203.0.113.9 opened by operator jo"}));
  struct stat st {};
  ASSERT_EQ(::stat((logs_ + "/autologin.log").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ImpersonationDb, TimingAndStateDecideOnTheDatabaseClock) {
  const std::string fresh = issue();
  // Seconds before the end, with room for a loaded machine between the two
  // statements.
  run("UPDATE impersonation_tickets SET expires_at = UTC_TIMESTAMP() + INTERVAL 5 SECOND");
  EXPECT_EQ(whole(UseTicket(as(""), "alice", fresh)), "ok") << "seconds before the end";

  const std::string late = issue();
  // Narrowed to this ticket's digest, so only its end moves into the past.
  ASSERT_TRUE(handle().exec("UPDATE impersonation_tickets SET expires_at = UTC_TIMESTAMP() - INTERVAL 1 SECOND "
                            "WHERE ticket_hash = ?",
                            {secret::Hash(late)}));
  EXPECT_EQ(UseTicket(as(""), "alice", late).error().app()->key, "invalid_ticket") << "a second past";

  // Issued while the account is still enabled, then tried after the disable: the state is checked
  // again at use, not only at issue.
  const std::string disabled = issue();
  run("UPDATE accounts SET state = 'disable' WHERE username = 'alice'");
  EXPECT_EQ(UseTicket(as(""), "alice", disabled).error().app()->key, "invalid_ticket");
  EXPECT_EQ(whole(Impersonate(as("admin:jo"), "alice")),
            "validation_error/account_disabled/the account is disabled: enable it first");
  EXPECT_EQ(whole(Impersonate(as("admin:jo"), "nobody")), "not_found/account_not_found/no account named \"nobody\"");
  run("UPDATE accounts SET state = 'enable' WHERE username = 'alice'");
  // The refused UPDATE matched no row, so used_at stayed NULL and the same ticket works once the
  // account is back.
  EXPECT_EQ(whole(UseTicket(as(""), "alice", disabled)), "ok") << "refused while disabled, not spent";

  // The missing name is answered first, so it does not matter that this ticket is already spent.
  EXPECT_EQ(whole(UseTicket(as(""), "", disabled)),
            "validation_error/credentials_required/--account and the ticket on stdin are required");
  EXPECT_EQ(UseTicket(as(""), "alice", "").error().app()->key, "credentials_required");

  // Tickets that ended more than a day ago are swept at the next issue.
  run("UPDATE impersonation_tickets SET expires_at = UTC_TIMESTAMP() - INTERVAL 25 HOUR");
  // Three tickets are in the table, each now 25 hours past its end and so beyond the one-day
  // grace. Issuing deletes them before adding its own, which leaves one row.
  issue();
  EXPECT_EQ(count("SELECT COUNT(*) FROM impersonation_tickets"), 1);
}

TEST_F(ImpersonationDb, TwentyUsesAtOnceOneWins) {
  const std::string ticket = issue();
  // Atomic because all the threads add to them. Any other error counts in neither, so 1 and 19
  // also prove that no use failed for a different reason, such as a deadlock.
  std::atomic<int> wins{0}, refusals{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      auto r = UseTicket(as(""), "alice", ticket);
      if (r) ++wins;
      else if (r.error().app() && r.error().app()->key == "invalid_ticket") ++refusals;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(refusals.load(), 19);
  // The losers return before the history is written, so only the winner leaves a login row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE action = 'login'"), 1);
}

TEST_F(ImpersonationDb, OperatorNamesAreKeptWholeCharactersAndAShellIsNamed) {
  // A two-byte character across byte 60 and another across byte 80: cut
  // bytewise, the strict server refuses the ticket (1366), and at 60 the
  // history row of the use.
  const std::string j59 = std::string(59, 'j');
  // The bytes add up to 59 + 2 + 18 + 2 = 81. The first accented character fills bytes 60 and 61,
  // the second 80 and 81, so the cut at 80 leaves 79 bytes and the cut at 60 leaves 59.
  const std::string longName = j59 + "\xc3\xa9" + std::string(18, 'k') + "\xc3\xa9";
  // The last case shows the two cleanings apart: a tab and a DEL become blanks in created_by and
  // in the history, but underscores in the audit line, where a blank separates fields.
  struct Case {
    std::string actor, createdBy, detail, audited;
  } cases[] = {
      {"", "shell", "opened by operator shell", "shell"},
      {"admin:jo", "jo", "opened by operator jo", "jo"},
      {"admin:" + longName, j59 + "\xc3\xa9" + std::string(18, 'k'), "opened by operator " + j59,
       j59 + "\xc3\xa9" + std::string(18, 'k')},
      {"admin:a\tb\x7f", "a b ", "opened by operator a b ", "a_b_"},
  };
  for (const auto& c : cases) {
    // Each case starts with no rows and no log, so that the first ticket, the first audit line and
    // the two history rows below are its own.
    run("DELETE FROM activity; DELETE FROM impersonation_tickets");
    ::unlink((logs_ + "/autologin.log").c_str());
    auto r = Impersonate(as(c.actor), "alice");
    ASSERT_EQ(whole(r), "ok") << c.actor;
    const std::string ticket = r->items.at(0).as<json::Fields>().find("ticket")->as<std::string>();
    EXPECT_EQ(rows("SELECT created_by FROM impersonation_tickets").rows.at(0).str(0), c.createdBy) << c.actor;
    auto used = UseTicket(as(""), "alice", ticket);
    ASSERT_EQ(whole(used), "ok") << c.actor;
    EXPECT_EQ(used->items.at(0).as<json::Fields>().find("operator")->as<std::string>(), c.createdBy);
    const auto h = history("alice");
    ASSERT_EQ(h.size(), 2u) << c.actor << ": neither history row may be lost";
    // The first history row is the issue, the second the use, whose detail carries the name cut to
    // 60 bytes.
    EXPECT_EQ(h[1], "panel login panel 198.51.100.7 " + c.detail) << c.actor;
    EXPECT_EQ(audit().at(0), "autologin_issued admin=" + c.audited + " account=alice ip=198.51.100.7") << c.actor;
  }
}

TEST_F(ImpersonationDb, AnUnwritableLogLosesOnlyTheLine) {
  Deps d = as("admin:jo");
  // The directory does not exist and the append does not make it, so the log cannot be opened.
  d.logsDir = logs_ + "/missing";
  auto r = Impersonate(d, "alice");
  ASSERT_EQ(whole(r), "ok");
  // The history row does not depend on the log and is still written.
  EXPECT_EQ(history("alice").size(), 1u);
}

}  // namespace
}  // namespace pelmora::portal
