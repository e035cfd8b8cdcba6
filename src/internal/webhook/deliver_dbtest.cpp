/*
 * Runs DeliverPending against a test database with the senders replaced by a script, then checks
 * the queue rows and the recorded calls. Script supplies the answers and keeps what it was asked
 * to send; DeliverDb reads rows back and moves due times. The clock in Deps only sets the next due
 * time, while what is due now is decided by the database's own NOW(), so tests change the row when
 * they want a retry. Row ages passed to queue() set the order in which rows are sent.
 */
#include "internal/webhook/deliver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "internal/secretbox/secretbox.h"
#include "internal/webhook/format.h"
#include "support/db/testdb_webhook.h"

namespace pelmora::webhook {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Given to the code through Deps and used by the tests to seal values, so both sides agree.
const config::Key kDeliverKey(32, 'k');

// Suites run side by side on one server: each process takes its own lock.
const std::string kLock = "pelmora-webhook-deliver-test-" + std::to_string(::getpid());

// Records every call and answers from a script (the last answer repeats).
struct Script {
  // Must never be empty, because the index below is the number of answers minus one at most. The
  // default is a plain 200.
  std::vector<Outcome> http{Outcome{.status = 200}};
  // nullopt means the mail was accepted; a text is the error to fail with.
  std::vector<std::optional<std::string>> mail{std::nullopt};
  std::vector<Target> targets;
  std::vector<Mail> mails;
  std::vector<std::string> events;

  // The lambdas point back to this Script, so it has to outlive the Deps it returns. Without a
  // clock the run uses the real time.
  Deps deps(WallClock clock = {}) {
    return {.clock = std::move(clock),
            .sendMail =
                [this](const Mail& m) -> Status {
              mails.push_back(m);
              // The call is recorded first, so the size is the number of this call. With two
              // answers, calls 1, 2 and 3 pick index 0, 1 and 1.
              const auto& a = mail[std::min(mails.size(), mail.size()) - 1];
              if (a) return fail(*a);
              return ok();
            },
            .secretKey = [] { return Result<config::Key>(kDeliverKey); },
            .sendHTTP =
                [this](const Target& t, std::string_view ev, const json::Fields&) {
                  // Recorded before answering, so failed calls are counted in targets as well.
                  targets.push_back(t);
                  events.emplace_back(ev);
                  return http[std::min(targets.size(), http.size()) - 1];
                },
            .lockName = kLock};
  }
};

class DeliverDb : public WebhookDbTest {
 protected:
  // Tests read the columns by index: 0 status, 1 attempts, 2 next_attempt_at, 3 last_error, 4
  // response_code.
  db::Row row(const std::string& id) {
    auto r = rows(
        "SELECT status, attempts, next_attempt_at, last_error, response_code FROM webhook_deliveries WHERE id = ?",
        {id});
    EXPECT_EQ(r.rows.size(), 1u);
    // The EXPECT above doesn't stop the test, so a missing row must not be indexed.
    return r.rows.empty() ? db::Row{} : r.rows[0];
  }
  // Stands in for waiting: the due query looks at the database clock, which a test's own clock
  // doesn't move.
  void makeDue(const std::string& id) {
    exec("UPDATE webhook_deliveries SET next_attempt_at = NOW() - INTERVAL 1 SECOND WHERE id = ?", {id});
  }
};

// Builds the expected due time separately from the code under test, cut to whole seconds in the
// same way.
std::string utc(system_clock::time_point t) {
  const std::time_t s = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Six failures in a row: five are put off by 1 min, 5 min, 30 min, 2 h and 6 h, and the sixth is
// final.
TEST_F(DeliverDb, BackoffScheduleThenFailedKeepsLastDueTime) {
  const std::string wh = addWebhook("a", "https://hooks.example.org/x", "");
  const std::string id = queue(wh, "http");
  Script s;
  // The second answer repeats for attempts 2 to 6. The first has no status, the others have 301.
  s.http = {Outcome{.status = 0, .err = Error("request failed: connections to 127.0.0.1 are not allowed")},
            Outcome{.status = 301, .err = Error("unexpected status 301")}};
  const auto t0 = system_clock::now();
  const std::chrono::seconds delays[] = {1min, 5min, 30min, 2h, 6h};
  std::string lastDue;
  for (int k = 1; k <= 6; k++) {
    // A different time for each round, always at least an hour ahead. In round 2 it is t0 + 2 h,
    // so the row must be due at t0 + 2 h 5 min.
    const auto now = t0 + std::chrono::hours(k);
    RunResult r = DeliverPending(handle(), s.deps([now] { return now; }));
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_EQ(r.delivered, 0);
    const db::Row after = row(id);
    EXPECT_EQ(after.str(1), std::to_string(k)) << "attempt " << k;
    // Status 0 is stored as NULL, which reads back as empty text.
    const std::string code = k == 1 ? "" : "301";
    EXPECT_EQ(after.str(4), code) << "attempt " << k;
    EXPECT_EQ(after.str(3), k == 1 ? "request failed: connections to 127.0.0.1 are not allowed"
                                   : "unexpected status 301");
    if (k <= 5) {
      EXPECT_EQ(r.failed, 0);
      EXPECT_EQ(after.str(0), "pending");
      // The delay is picked by the failures before this one: attempt 1 uses delays[0].
      EXPECT_EQ(after.str(2), utc(now + delays[k - 1])) << "attempt " << k;
      lastDue = after.str(2);
      // Not due yet: a run now attempts nothing.
      ASSERT_FALSE(DeliverPending(handle(), s.deps([now] { return now; })).err);
      // Still k calls after the second run of this round, so that run found nothing due.
      EXPECT_EQ(s.targets.size(), static_cast<size_t>(k));
      makeDue(id);
      // Read again because makeDue has just changed it; this is the value the sixth failure must
      // leave alone.
      lastDue = row(id).str(2);
    } else {
      EXPECT_EQ(r.failed, 1);
      EXPECT_EQ(after.str(0), "failed");
      EXPECT_EQ(after.str(2), lastDue);  // the sixth failure sets no new due time
    }
  }
  // Failed for good: never attempted again.
  ASSERT_FALSE(DeliverPending(handle(), s.deps()).err);
  EXPECT_EQ(s.targets.size(), 6u);
}

// Both channels succeed in one run, and a success wipes the error left by earlier tries.
TEST_F(DeliverDb, SuccessRecordsStatusAndClearsError) {
  const std::string wh = addWebhook("a", "https://hooks.example.org/x", "ops@example.org");
  addRelay();
  const std::string http = queue(wh, "http", 20);
  const std::string mail = queue(wh, "email", 10);
  // Makes the row look as if it had failed twice, so that a success has an error to clear and
  // takes attempts from 2 to 3.
  exec("UPDATE webhook_deliveries SET last_error = 'old', attempts = 2 WHERE id = ?", {http});
  Script s;
  s.http = {Outcome{.status = 204}};
  RunResult r = DeliverPending(handle(), s.deps());
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.delivered, 2);
  const db::Row h = row(http), m = row(mail);
  EXPECT_EQ(h.str(0), "delivered");
  EXPECT_EQ(h.str(1), "3");
  EXPECT_TRUE(h.isNull(3));
  EXPECT_EQ(h.str(4), "204");
  EXPECT_EQ(m.str(0), "delivered");
  EXPECT_TRUE(m.isNull(4));  // e-mail has no status
  ASSERT_EQ(s.mails.size(), 1u);
  EXPECT_EQ(s.mails[0].to, "ops@example.org");
}

// One run takes at most 50 rows; the other 20 wait for the next.
TEST_F(DeliverDb, SeventyDueRowsGiveFiftyAttemptsOldestFirst) {
  const std::string wh = addWebhook("a", "https://hooks.example.org/x", "");
  std::vector<std::string> ids;
  // Ages run from 1000 down to 931 seconds, so ids[0] is the oldest and the expected order is the
  // order of creation.
  for (int i = 0; i < 70; i++) ids.push_back(queue(wh, "http", 1000 - i));
  Script s;
  RunResult r = DeliverPending(handle(), s.deps());
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.delivered, 50);
  EXPECT_EQ(s.targets.size(), 50u);
  // The oldest 50 are done and the newest 20 untouched, which checks the order as well as the
  // limit.
  for (int i = 0; i < 70; i++) EXPECT_EQ(row(ids[static_cast<size_t>(i)]).str(0), i < 50 ? "delivered" : "pending") << i;
  r = DeliverPending(handle(), s.deps());
  EXPECT_EQ(r.delivered, 20);
}

// A run that can't get the lock ends quietly, without an error and without touching the queue.
TEST_F(DeliverDb, LockHeldElsewhereSendsNothing) {
  const std::string wh = addWebhook("a", "https://hooks.example.org/x", "");
  const std::string id = queue(wh, "http");
  // Has to be another session: MySQL and MariaDB grant a named lock again to the session that
  // already holds it.
  auto other = handle().conn();
  ASSERT_TRUE(other);
  auto got = other->query("SELECT GET_LOCK(?, 0)", {kLock});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->rows[0].str(0), "1");

  Script s;
  RunResult r = DeliverPending(handle(), s.deps());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.delivered, 0);
  EXPECT_EQ(r.failed, 0);
  EXPECT_TRUE(s.targets.empty());
  // Unchanged, so the row is there for the run that follows the release.
  EXPECT_EQ(row(id).str(0), "pending");

  ASSERT_TRUE(other->exec("DO RELEASE_LOCK(?)", {kLock}));
  r = DeliverPending(handle(), s.deps());
  EXPECT_EQ(r.delivered, 1);
  // The run let the lock go: another session can take it at once.
  auto again = other->query("SELECT GET_LOCK(?, 0)", {kLock});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rows[0].str(0), "1");
  (void)other->exec("DO RELEASE_LOCK(?)", {kLock});
}

// A relay's reply in Latin-1 was refused by the strict database (1366): the
// run stopped at that row, which stayed due first, and nothing queued after
// it was ever sent.
TEST_F(DeliverDb, Latin1ReplyStoredAsReplacementAndLaterRowsStillSent) {
  const std::string wh = addWebhook("a", "", "ops@example.org");
  addRelay();
  // Ages of 30, 20 and 10 seconds put the row with the bad reply first, ahead of the two that must
  // still go out.
  const std::string first = queue(wh, "email", 30);
  const std::string second = queue(wh, "email", 20);
  const std::string third = queue(wh, "email", 10);
  Script s;
  // The literal is split after \xe9 because the following e would be read as one more hex digit.
  s.mail = {std::string("550 Adresse refus\xe9" "e\r\n"), std::nullopt};
  RunResult r = DeliverPending(handle(), s.deps());
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.delivered, 2);
  // The lone byte E9 is not valid UTF-8 and becomes the replacement character EF BF BD. The CR and
  // LF become a space each.
  EXPECT_EQ(row(first).str(3), "550 Adresse refus\xef\xbf\xbd" "e  ");
  EXPECT_EQ(row(first).str(0), "pending");
  EXPECT_EQ(row(second).str(0), "delivered");
  EXPECT_EQ(row(third).str(0), "delivered");
}

TEST_F(DeliverDb, LongErrorCutInsideCharacterStaysValid) {
  const std::string wh = addWebhook("a", "https://hooks.example.org/x", "");
  const std::string id = queue(wh, "http");
  Script s;
  // The two bytes of the é are bytes 500 and 501, so a cut at 500 would keep half of it. The
  // stored text ends before it, at 499.
  s.http = {Outcome{.status = 0, .err = Error(std::string(499, 'x') + "\xc3\xa9" + std::string(50, 'y'))}};
  ASSERT_FALSE(DeliverPending(handle(), s.deps()).err);
  EXPECT_EQ(row(id).str(3), std::string(499, 'x'));
}

// The purge looks at status and age together: only settled rows past 30 days go.
TEST_F(DeliverDb, PurgesSettledRowsAfterThirtyDays) {
  const std::string wh = addWebhook("a", "https://hooks.example.org/x", "");
  const int64_t day = 86400;
  const std::string oldDelivered = queue(wh, "http", 31 * day, "delivered");
  const std::string oldFailed = queue(wh, "http", 31 * day, "failed");
  // One day under the limit, while the two rows above are one day over it.
  const std::string youngFailed = queue(wh, "http", 29 * day, "failed");
  const std::string oldPending = queue(wh, "http", 31 * day, "pending");
  Script s;
  ASSERT_FALSE(DeliverPending(handle(), s.deps()).err);
  auto left = [&](const std::string& id) { return count("SELECT COUNT(*) FROM webhook_deliveries WHERE id = ?", {id}); };
  EXPECT_EQ(left(oldDelivered), 0);
  EXPECT_EQ(left(oldFailed), 0);
  EXPECT_EQ(left(youngFailed), 1);
  EXPECT_EQ(left(oldPending), 1);  // pending rows are never purged (this one was just sent)
  EXPECT_EQ(row(oldPending).str(0), "delivered");
}

// Both the header values and the destination are taken from the webhook row when the attempt is
// made, not when it was queued.
TEST_F(DeliverDb, AttemptOpensSealedValuesAndReadsDestinationNow) {
  auto sealed = secretbox::SealText(kDeliverKey, "s3cret-token");
  ASSERT_TRUE(sealed);
  const std::string wh = addWebhook("a", "https://hooks.example.org/x", "", "GET", "X-Token", *sealed);
  // A header value stored in plain text, to show that it is sent as it stands.
  const std::string plainWh = addWebhook("b", "https://hooks.example.org/y", "", "POST", "X-Old", "stored-before-sealing");
  // The sealed webhook's row is older, so it is targets[0] and the plain one targets[1].
  queue(wh, "http", 20);
  queue(plainWh, "http", 10);
  // Disabled after queueing: its rows still go out.
  exec("UPDATE webhooks SET state = 'disable' WHERE id = ?", {wh});
  Script s;
  ASSERT_FALSE(DeliverPending(handle(), s.deps()).err);
  ASSERT_EQ(s.targets.size(), 2u);
  EXPECT_EQ(s.targets[0].method, "GET");
  EXPECT_EQ(s.targets[0].h1Key, "X-Token");
  EXPECT_EQ(s.targets[0].h1Val, "s3cret-token");
  EXPECT_EQ(s.targets[1].h1Val, "stored-before-sealing");
  EXPECT_EQ(s.events[0], "quota_exceeded");
}

// Failures before a send are written to the row with their own text, while the run itself reports
// no error.
TEST_F(DeliverDb, AttemptFailureTexts) {
  const std::string wh = addWebhook("a", "https://hooks.example.org/x", "ops@example.org");
  // No relay is added in this test, so this row fails for lack of SMTP settings.
  const std::string noRelay = queue(wh, "email", 40);
  const std::string badPayload = queue(wh, "http", 30, "pending", "{not json");
  const std::string emptied = addWebhook("b", "", "ops@example.org");
  const std::string noURL = queue(emptied, "http", 20);
  Script s;
  Deps d = s.deps();
  d.sendHTTP = {};  // the real call: an empty URL fails before any connection
  ASSERT_FALSE(DeliverPending(handle(), d).err);
  EXPECT_EQ(row(noRelay).str(3), "no SMTP settings configured");
  EXPECT_TRUE(row(badPayload).str(3).starts_with("decoding the payload: ")) << row(badPayload).str(3);
  EXPECT_EQ(row(noURL).str(3), "the URL must be http:// or https:// with a host and no credentials");

  // The key that can't be read fails the attempt that needs it, before
  // anything is sent.
  exec("UPDATE webhooks SET header1_key = 'X-A', header1_value = 'v' WHERE id = ?", {wh});
  // The only row due in the next run: the three earlier ones have just been put off by a minute.
  const std::string needsKey = queue(wh, "http");
  // The recording sender is put back, so that the empty targets list below proves that no call was
  // made.
  d.sendHTTP = s.deps().sendHTTP;
  d.secretKey = [] { return Result<config::Key>(fail("reading SECRET_KEY: no such file")); };
  ASSERT_FALSE(DeliverPending(handle(), d).err);
  EXPECT_EQ(row(needsKey).str(3), "reading SECRET_KEY: no such file");
  EXPECT_TRUE(s.targets.empty());
}

// Checks each part of the mail that comes from the relay row, with the password opened on the way.
TEST_F(DeliverDb, EmailMessageAndRelayFromTheRow) {
  auto sealed = secretbox::SealText(kDeliverKey, "relay-pass");
  ASSERT_TRUE(sealed);
  addRelay(*sealed);
  const std::string wh = addWebhook("a", "", "ops@example.org");
  queue(wh, "email");
  Script s;
  ASSERT_FALSE(DeliverPending(handle(), s.deps()).err);
  ASSERT_EQ(s.mails.size(), 1u);
  const Mail& m = s.mails[0];
  EXPECT_EQ(m.host, "relay.example.org");
  EXPECT_EQ(m.port, 587);
  EXPECT_EQ(m.enc, "starttls");
  EXPECT_EQ(m.user, "mailer");
  EXPECT_EQ(m.pass, "relay-pass");
  EXPECT_EQ(m.from, "panel@example.org");
  // The header lines end in CRLF and the body lines in LF. The number appears in exponent form, as
  // the formatter writes it.
  EXPECT_EQ(m.msg,
            "To: ops@example.org\r\nFrom: panel@example.org\r\nSubject: [pelmora] quota_exceeded\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nEvent: quota_exceeded\n\nname: bob\n"
            "used_mb: 1.048576e+06\n");
}

// The sender comes back from the database into the header block: a stored
// one that is not a bare address is refused like a bad recipient.
TEST_F(DeliverDb, StoredSenderIsCheckedAtSendTime) {
  // The stored sender carries a second header line, which would become part of the message if it
  // were not refused.
  addRelay("", "panel@example.org\r\nBcc: x@evil.org");
  const std::string wh = addWebhook("a", "", "ops@example.org");
  const std::string id = queue(wh, "email");
  Script s;
  ASSERT_FALSE(DeliverPending(handle(), s.deps()).err);
  EXPECT_TRUE(s.mails.empty());
  // The prefix tells this apart from a bad recipient, which gives the same text without it.
  EXPECT_EQ(row(id).str(3), "the relay's sender address: invalid e-mail address");
}

// Two runs in the same minute: each due row is sent once, by one of them;
// the other finds the lock taken and reports 0 and 0.
TEST_F(DeliverDb, ConcurrentRunsSendEachRowOnce) {
  const std::string wh = addWebhook("a", "https://hooks.example.org/x", "");
  for (int i = 0; i < 5; i++) queue(wh, "http", 100 - i);
  // Atomic because the sender is called from a thread of the test, whichever of the two gets the
  // lock.
  std::atomic<int> calls{0};
  Deps d;
  d.lockName = kLock;
  d.secretKey = [] { return Result<config::Key>(kDeliverKey); };
  d.sendHTTP = [&calls](const Target&, std::string_view, const json::Fields&) {
    calls++;
    // Five rows at 200 ms keep the lock for about a second, long enough for the other run to
    // arrive and find it taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Outcome{.status = 200};
  };
  RunResult results[2];
  {
    // The threads join at the end of the block, before the results are read.
    std::jthread first([&] { results[0] = DeliverPending(handle(), d); });
    std::jthread second([&] { results[1] = DeliverPending(handle(), d); });
  }
  EXPECT_FALSE(results[0].err);
  EXPECT_FALSE(results[1].err);
  EXPECT_EQ(calls.load(), 5);
  EXPECT_EQ(results[0].delivered + results[1].delivered, 5);
  // The rows were not shared out: one run sent all five and the other none.
  EXPECT_TRUE(results[0].delivered == 0 || results[1].delivered == 0);
  // attempts = 1 on each row rules out a second send that was recorded later.
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries WHERE status = 'delivered' AND attempts = 1"), 5);
}

}  // namespace
}  // namespace pelmora::webhook
