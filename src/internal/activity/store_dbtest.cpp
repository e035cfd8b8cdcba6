// Insert and Prune on the real schema of a strict MariaDB.
#include "internal/activity/store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text/go.h"
#include "internal/activity/recorder.h"
#include "support/db/testdb_activity.h"

namespace pelmora::activity {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The tests count on accounts alice and bob with the ids acct-alice and acct-bob. Most of them
// count rows without clearing the table first, so activity has to be empty when a test starts.
class ActivityStore : public ActivityDbTest {};

// A whole second in UTC: utcText floors to seconds, so the stored text is exactly "2024-03-05
// 07:08:09", as the expected rows spell it.
const auto kAt = *text::parseRfc3339("2024-03-05T07:08:09Z");

// One stored row as text. The members stand in the order of the SELECT list in FillsEachColumn,
// because both the read rows and the expected ones are filled by position; account holds the
// account's id, not its username. The optional members are the columns that may be NULL.
struct Row {
  std::string account, at, source, action;
  std::optional<std::string> login, path, bytes, ip, detail;
  std::string ok;
  // Comparing optionals keeps NULL apart from an empty text, so a column that stored '' instead of
  // NULL fails the test.
  bool operator==(const Row&) const = default;
};

// gtest prints a mismatch with this. Values are quoted and NULL is not, so a stored text "NULL"
// can be told from a missing value.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  auto o = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("NULL"); };
  return os << "{" << r.account << " " << r.at << " " << r.source << " " << r.action << " login=" << o(r.login)
            << " path=" << o(r.path) << " bytes=" << o(r.bytes) << " ip=" << o(r.ip) << " detail=" << o(r.detail)
            << " ok=" << r.ok << "}";
}

TEST_F(ActivityStore, FillsEachColumn) {
  // Both are placed across a column's limit. Source gets 15 + 2 = 17 bytes for a width of 16, so
  // the whole é goes and 15 bytes stay; Path gets 1023 + 3 = 1026 for 1024 and keeps 1023.
  const std::string e = "\xc3\xa9";   // é, two bytes
  const std::string eur = "\xe2\x82\xac";  // €, three bytes
  struct Case {
    const char* what;
    Event event;
    Row want;
  };
  // The order matters: the rows read back are matched to the cases by index. Bytes of 0 and of -5
  // both end as NULL because only a positive count is bound, and each of the two invalid path
  // bytes becomes its own U+FFFD (ef bf bd).
  const std::vector<Case> cases = {
      {"every field",
       {.Account = "alice", .Source = "webdav", .Action = "upload", .Login = "alice-dav", .Path = "/docs/a.txt",
        .IP = "192.0.2.7", .Detail = "folder", .Bytes = 42, .At = kAt},
       {"acct-alice", "2024-03-05 07:08:09", "webdav", "upload", "alice-dav", "/docs/a.txt", "42", "192.0.2.7",
        "folder", "1"}},
      {"empty texts are NULL, no bytes, refused login",
       {.Account = "bob", .Source = "ftp", .Action = "login_failed", .Failed = true, .At = kAt},
       {"acct-bob", "2024-03-05 07:08:09", "ftp", "login_failed", std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, std::nullopt, "0"}},
      {"negative bytes",
       {.Account = "bob", .Source = "s3", .Action = "download", .Bytes = -5, .At = kAt},
       {"acct-bob", "2024-03-05 07:08:09", "s3", "download", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, "1"}},
      {"byte cuts",
       {.Account = "alice", .Source = std::string(20, 's'), .Action = std::string(30, 'a'),
        .Login = std::string(70, 'l'), .Path = std::string(1500, 'p'), .IP = std::string(50, '1'),
        .Detail = std::string(300, 'd'), .At = kAt},
       {"acct-alice", "2024-03-05 07:08:09", std::string(16, 's'), std::string(24, 'a'), std::string(64, 'l'),
        std::string(1024, 'p'), std::nullopt, std::string(45, '1'), std::string(255, 'd'), "1"}},
      // A cut inside a character steps back to its start: strict MariaDB
      // refuses half a character for a utf8mb4 column.
      {"cuts at character boundaries",
       {.Account = "alice", .Source = std::string(15, 's') + e, .Action = "rename",
        .Login = std::string(63, 'l') + e, .Path = std::string(1023, 'p') + eur, .Detail = std::string(254, 'd') + e,
        .At = kAt},
       {"acct-alice", "2024-03-05 07:08:09", std::string(15, 's'), "rename", std::string(63, 'l'),
        std::string(1023, 'p'), std::nullopt, std::nullopt, std::string(254, 'd'), "1"}},
      {"bytes that are no UTF-8",
       {.Account = "alice", .Source = "sftp", .Action = "upload", .Path = "/raw\xff\xfe.bin", .At = kAt},
       {"acct-alice", "2024-03-05 07:08:09", "sftp", "upload", std::nullopt,
        "/raw\xef\xbf\xbd\xef\xbf\xbd.bin", std::nullopt, std::nullopt, std::nullopt, "1"}},
      {"another time zone, same instant",
       {.Account = "bob", .Source = "rest", .Action = "mkdir", .At = *text::parseRfc3339("2024-03-05T09:08:09+02:00")},
       {"acct-bob", "2024-03-05 07:08:09", "rest", "mkdir", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, "1"}},
  };
  std::vector<Event> batch;
  for (const Case& c : cases) batch.push_back(c.event);
  // Events no account owns are skipped without failing the batch.
  batch.insert(batch.begin() + 2, Event{.Account = "nobody", .Source = "ftp", .Action = "login"});
  // Both ownerless events now sit between the second and third case, so the rows of the later
  // cases show that the run went on past them.
  batch.insert(batch.begin() + 3, Event{.Account = "", .Source = "ftp", .Action = "login"});
  ASSERT_TRUE(Insert(handle(), batch));

  auto got = rows(
      "SELECT account_id, at, source, action, login, path, bytes, ip, detail, ok FROM activity ORDER BY id");
  // Stops the test on a mismatch, since the loop below indexes the rows by case number and would
  // read past the end if some were missing.
  ASSERT_EQ(got.rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& r = got.rows[i];
    Row row{r.str(0), r.str(1), r.str(2), r.str(3), r[4], r[5], r[6], r[7], r[8], r.str(9)};
    EXPECT_EQ(row, cases[i].want) << cases[i].what;
  }
}

// An Event without At holds the clock's epoch, which insertParams takes as "not set" and replaces
// with the clock's time. The first insert passes a clock, the second leaves it empty and so gets
// the system clock.
TEST_F(ActivityStore, ZeroTimeIsTheMomentOfStoring) {
  const auto fixed = *text::parseRfc3339("2031-01-02T03:04:05Z");
  ASSERT_TRUE(Insert(handle(), {Event{.Account = "alice", .Source = "ftp", .Action = "login"}},
                     [&] { return fixed; }));
  ASSERT_TRUE(Insert(handle(), {Event{.Account = "bob", .Source = "ftp", .Action = "login"}}));
  // The second row is measured against the server's own UTC time. Five seconds either way allow
  // for the flooring to whole seconds, the time between the statements and a small difference
  // between the two clocks.
  auto got = rows(
      "SELECT at, ABS(TIMESTAMPDIFF(SECOND, at, UTC_TIMESTAMP())) <= 5 FROM activity ORDER BY id");
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0].str(0), "2031-01-02 03:04:05");
  EXPECT_EQ(got.rows[1].str(1), "1") << got.rows[1].str(0);
}

TEST_F(ActivityStore, StopsAtTheFirstFailingStatement) {
  // The trigger lets a chosen row fail inside the server, so the error takes the same way back as
  // a real refusal.
  run("CREATE TRIGGER activity_refuse BEFORE INSERT ON activity FOR EACH ROW "
      "IF NEW.path = 'refuse' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF");
  std::vector<Event> batch;
  // Event 3 of 10 is refused: f1 and f2 are already stored by statements of their own, and f4 to
  // f10 are never sent.
  for (int i = 1; i <= 10; i++)
    batch.push_back({.Account = "alice", .Source = "ftp", .Action = "upload",
                     .Path = i == 3 ? "refuse" : "f" + std::to_string(i), .At = kAt});
  auto st = Insert(handle(), batch);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("refused by test"), std::string::npos) << st.error().message();
  // 1644 is the number the server gives an unhandled SIGNAL, so this shows that its error arrives
  // unchanged.
  EXPECT_EQ(st.error().dbErrno(), 1644);
  auto got = rows("SELECT path FROM activity ORDER BY id");
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0].str(0), "f1");
  EXPECT_EQ(got.rows[1].str(0), "f2");
}

TEST_F(ActivityStore, ABatchIsStoredWholeInOrderOrNotAtAll) {
  run("CREATE TRIGGER activity_refuse BEFORE INSERT ON activity FOR EACH ROW "
      "IF NEW.path = 'refuse' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF");
  // The path "gone" also picks an account that does not exist; any other path belongs to alice.
  auto batchOf = [](std::vector<std::string> paths) {
    std::vector<Event> b;
    for (auto& p : paths) b.push_back({.Account = p == "gone" ? "nobody-here" : "alice", .Source = "ftp",
                                       .Action = "upload", .Path = p, .At = kAt});
    return b;
  };
  // A failure in the middle leaves nothing of the batch behind.
  auto st = InsertBatch(handle(), batchOf({"f1", "f2", "refuse", "f4"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().dbErrno(), 1644);
  EXPECT_TRUE(rows("SELECT path FROM activity").rows.empty());

  // An account that is gone stores nothing and costs the rest nothing; the
  // order is the batch's.
  ASSERT_TRUE(InsertBatch(handle(), batchOf({"a", "gone", "b", "c"})));
  // A batch of one takes the one-slot statement with no padding, and its row has to follow those
  // of the batch before.
  ASSERT_TRUE(InsertBatch(handle(), batchOf({"d"})));
  auto got = rows("SELECT path FROM activity ORDER BY id");
  std::vector<std::string> paths;
  for (auto& r : got.rows) paths.push_back(r.str(0));
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "c", "d"}));
}

// A batch goes in several events to a statement: whatever its size, every
// event of an existing account is stored once, in the batch's order, with
// its own values (a long text after short ones is not cut to their width).
TEST_F(ActivityStore, ABatchOfAnySizeKeepsEveryEventAndItsOrder) {
  // The sizes lie around the powers of two that slotsFor rounds up to: 3 events use 4 slots, 65
  // use 128. Above 128 the transaction path runs: 129 goes as 128 + 1, and 300 as 128 + 128 + 44,
  // the last in 64 slots.
  for (size_t size : {1u, 2u, 3u, 63u, 64u, 65u, 100u, 127u, 128u, 129u, 300u}) {
    run("DELETE FROM activity");
    std::vector<Event> batch;
    std::vector<std::string> want;
    for (size_t i = 0; i < size; ++i) {
      std::string path = "f" + std::to_string(i);
      // 1000 + i has four digits for every size here, so the path is exactly PathBytes long and
      // must come back uncut. The first one is event 5, after five short paths.
      if (i % 7 == 5) path = std::string(PathBytes - 4, 'p') + std::to_string(1000 + i);
      const bool gone = i % 11 == 10;
      batch.push_back({.Account = gone ? "nobody-here" : "alice", .Source = "ftp", .Action = "upload",
                       .Path = path, .Bytes = int64_t(i), .At = kAt + std::chrono::seconds(i)});
      // Event 0 has Bytes 0, which is stored as NULL.
      if (!gone) want.push_back(path + " " + (i > 0 ? std::to_string(i) : "NULL"));
    }
    ASSERT_TRUE(InsertBatch(handle(), batch)) << size;
    auto got = rows("SELECT path, IFNULL(bytes, 'NULL') FROM activity ORDER BY id");
    std::vector<std::string> paths;
    for (auto& r : got.rows) paths.push_back(r.str(0) + " " + r.str(1));
    EXPECT_EQ(paths, want) << size;
  }
}

// A recorder's batch costs one round trip: one statement, no transaction
// around it, whatever the batch holds (an account that is gone, an event
// the server refuses, which then takes the whole batch with it).
TEST_F(ActivityStore, ARecordersBatchIsOneStatement) {
  run("CREATE TRIGGER activity_refuse BEFORE INSERT ON activity FOR EACH ROW "
      "IF NEW.path = 'refuse' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF");
  // A handle of its own keeps the fixture's run and rows statements out of the session counters
  // read below.
  auto h = db::OpenWith(settings());
  ASSERT_TRUE(h) << h.error().message();
  h->setMaxOpen(1);  // every call on the one connection, whose counters are read
  // Reads one counter of h's connection. The lambda returns a value, so it cannot use ASSERT; it
  // records a failure and returns -1 instead.
  auto counter = [&](const std::string& name) -> int64_t {
    auto r = h->query("SHOW SESSION STATUS LIKE '" + name + "'");
    if (!r || r->rows.size() != 1) {
      ADD_FAILURE() << name << ": " << (r ? "rows: " + std::to_string(r->rows.size()) : r.error().message());
      return -1;
    }
    return r->rows[0].i64(1).value_or(-1);
  };
  struct Case {
    size_t size;
    bool refused;
  };
  for (const Case c : {Case{2, false}, Case{5, false}, Case{BatchSize, false}, Case{5, true}, Case{BatchSize, true}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.refused ? " with a refused event" : ""));
    run("DELETE FROM activity");
    std::vector<Event> batch;
    std::vector<std::string> want;
    for (size_t i = 0; i < c.size; ++i) {
      // The refused event comes last, so the rows ahead of it must be undone too.
      const bool refused = c.refused && i == c.size - 1;
      // The refused event needs a real account, or the join would drop its row before the trigger
      // saw it. With 5 events it is number 4, and 4 % 3 == 1 would otherwise make it a gone one.
      const bool gone = i % 3 == 1 && !refused;
      std::string path = refused ? "refuse" : "f" + std::to_string(i);
      batch.push_back({.Account = gone ? "nobody-here" : (i % 2 ? "bob" : "alice"),
                       .Source = "webdav",
                       .Action = "download",
                       .Path = path,
                       .At = kAt});
      if (!gone) want.push_back(path);
    }
    // Com_begin is read first so that nothing but the batch runs between the two readings of
    // Com_stmt_execute; the other way round the difference would be 3.
    const int64_t begun = counter("Com_begin");
    const int64_t executed = counter("Com_stmt_execute");
    auto st = activity::InsertBatch(*h, batch);
    // A reading of a counter is a statement of its own, counted as it runs:
    // the batch and the second reading.
    EXPECT_EQ(counter("Com_stmt_execute") - executed, 2);
    EXPECT_EQ(counter("Com_begin") - begun, 0);
    std::vector<std::string> paths;
    for (auto& r : rows("SELECT path FROM activity ORDER BY id").rows) paths.push_back(r.str(0));
    if (c.refused) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().dbErrno(), 1644);
      EXPECT_TRUE(paths.empty());
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(paths, want);
    }
  }
  h->close();
}

TEST_F(ActivityStore, PruneKeepsNinetyDays) {
  const auto now = *text::parseRfc3339("2024-06-01T12:00:00Z");
  std::vector<Event> events;
  // With the cutoff at 90 days, the two of 91 days and the one a second too old go, three in all.
  // The row of exactly 90 days stays because Prune compares with a strict "less than".
  const std::vector<std::chrono::seconds> ages = {91 * 24h, 91 * 24h, 90 * 24h + 1s, 90 * 24h, 89 * 24h, 0s};
  for (auto age : ages)
    events.push_back({.Account = "alice", .Source = "ftp", .Action = "login", .At = now - age});
  ASSERT_TRUE(Insert(handle(), events));
  auto pruned = Prune(handle(), [&] { return now; });
  ASSERT_TRUE(pruned) << pruned.error().message();
  EXPECT_EQ(*pruned, 3u);
  auto left = rows("SELECT at FROM activity ORDER BY at");
  ASSERT_EQ(left.rows.size(), 3u);
  EXPECT_EQ(left.rows[0].str(0), "2024-03-03 12:00:00");  // exactly 90 days: not older
  // With the same "now" the row on the boundary must survive a second run as well.
  auto again = Prune(handle(), [&] { return now; });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

}  // namespace
}  // namespace pelmora::activity
