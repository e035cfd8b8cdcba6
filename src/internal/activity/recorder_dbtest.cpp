// The recorder's writer against the real database: batches, ticks, the
// bounded queue and the LogOnce windows (on an injected clock).
#include "internal/activity/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "core/text/go.h"
#include "support/db/testdb_activity.h"
#include "internal/activity/vocabulary.h"

namespace pelmora::activity {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A wall clock the test moves; read by the caller's thread and the writer.
class FakeClock {
 public:
  void set(std::chrono::seconds sinceStart) { offset_ = sinceStart.count(); }
  WallClock clock() {
    return [this] { return start_ + std::chrono::seconds(offset_.load()); };
  }

 private:
  const system_clock::time_point start_ = *text::parseRfc3339("2024-05-01T10:00:00Z");
  std::atomic<int64_t> offset_{0};
};

const std::string kKey1 = LoginKey(source::WebDAV, "alice-dav", "192.0.2.1");
const std::string kKey2 = LoginKey(source::WebDAV, "alice-dav", "192.0.2.2");

class RecorderDb : public ActivityDbTest {
 protected:
  Recorder start(RecorderOptions opts = {}) {
    auto h = db::OpenWith(settings());
    EXPECT_TRUE(h);
    return NewRecorder(*h, std::move(opts));
  }

  static Event event(std::string path, std::string account = "alice") {
    return Event{.Account = std::move(account), .Source = "webdav", .Action = "upload", .Path = std::move(path)};
  }
  static Event login(std::string account = "alice") {
    return Event{.Account = std::move(account), .Source = "webdav", .Action = "login", .Login = "alice-dav"};
  }

  int64_t logins() {
    auto r = rows("SELECT COUNT(*) FROM activity WHERE action = 'login'");
    return r.rows.size() == 1 ? r.rows[0].i64(0).value_or(-1) : -1;
  }

  // Whether a statement of the writer is waiting on the table.
  bool writerWaiting() {
    auto r = rows(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE 'INSERT INTO activity%'",
        {settings().name});
    return r.rows.size() == 1 && r.rows[0].str(0) != "0";
  }
};

TEST_F(RecorderDb, AQuietEventIsStoredWithinATick) {
  Recorder rec = start();
  rec.Log(event("/one"));
  EXPECT_TRUE(eventually([&] { return stored() == 1; })) << "not stored without Close";
  rec.Close();
  EXPECT_EQ(stored(), 1);
}

TEST_F(RecorderDb, HundredthEventFlushesAndCloseStoresTheRest) {
  Recorder rec = start({.tick = 1h});  // only the batch size and Close flush here
  for (int i = 0; i < 100; i++) rec.Log(event("/f" + std::to_string(i)));
  EXPECT_TRUE(eventually([&] { return stored() == 100; })) << stored();
  for (int i = 100; i < 150; i++) rec.Log(event("/f" + std::to_string(i)));
  EXPECT_EQ(stored(), 100);
  rec.Close();
  EXPECT_EQ(stored(), 150);
  auto got = rows("SELECT path FROM activity ORDER BY id");
  ASSERT_EQ(got.rows.size(), 150u);
  for (size_t i = 0; i < got.rows.size(); i++) EXPECT_EQ(got.rows[i].str(0), "/f" + std::to_string(i));
}

TEST_F(RecorderDb, DropsEventsWithoutAccountAndAfterClose) {
  Recorder rec = start({.tick = 1h});
  rec.Log(event("/nobody", ""));
  rec.LogOnce("k", 15min, event("/nobody", ""));
  rec.Log(event("/kept"));
  rec.Close();
  EXPECT_EQ(stored(), 1);
  rec.Log(event("/late"));  // a request still finishing at shutdown
  rec.LogOnce("late", 15min, event("/late"));
  rec.Close();
  Recorder copy = rec;
  copy.Log(event("/late"));
  EXPECT_EQ(stored(), 1);
}

// The writer is stuck on a locked table: the queue fills to its bound, the
// next events are dropped at once, and nothing is lost of what was queued.
TEST_F(RecorderDb, FullQueueDropsWithoutWaiting) {
  FakeClock clock;
  Recorder rec = start({.clock = clock.clock(), .tick = 10ms});
  auto lock = handle().conn();
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE(lock->exec("LOCK TABLES activity WRITE"));

  rec.Log(event("/held"));  // the writer takes it and waits in its insert
  ASSERT_TRUE(eventually([&] { return writerWaiting(); })) << "the writer never reached the locked table";

  auto producer = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < QueueCapacity; i++) rec.Log(event("/q" + std::to_string(i)));
    rec.Log(event("/dropped"));
    // The key is taken even though its event finds no room.
    rec.LogOnce(kKey1, 15min, login());
  });
  const bool returned = producer.wait_for(30s) == std::future_status::ready;
  ASSERT_TRUE(lock->exec("UNLOCK TABLES"));
  ASSERT_TRUE(returned) << "Log waited for the database";

  // Once the writer stores its next batch it has taken that batch from the
  // queue, so there is room again.
  ASSERT_TRUE(eventually([&] { return stored() > 1; })) << stored();
  clock.set(10min);
  rec.LogOnce(kKey1, 15min, login());
  clock.set(16min);
  rec.LogOnce(kKey1, 15min, login());
  rec.Close();
  EXPECT_EQ(logins(), 1);  // the one at 16 min
  EXPECT_EQ(stored(), int64_t(QueueCapacity) + 2);
  auto dropped = rows("SELECT COUNT(*) FROM activity WHERE path = '/dropped'");
  EXPECT_EQ(dropped.rows.at(0).str(0), "0");
}

TEST_F(RecorderDb, LogOnceWindows) {
  struct Step {
    const char* what;
    std::chrono::seconds at;
    std::string key;
    int64_t loginsAfter;
  };
  const std::vector<Step> steps = {
      {"first", 0s, kKey1, 1},
      {"10 min later", 10min, kKey1, 1},
      {"another address", 10min, kKey2, 2},
      {"16 min after the first", 16min, kKey1, 3},
      {"14 min after the last recorded", 30min, kKey1, 3},
      {"16 min after the last recorded", 32min, kKey1, 4},
  };
  FakeClock clock;
  Recorder rec = start({.clock = clock.clock(), .tick = 10ms});
  for (const Step& s : steps) {
    clock.set(s.at);
    rec.LogOnce(s.key, LoginWindow, login());
    EXPECT_TRUE(eventually([&] { return logins() == s.loginsAfter; })) << s.what << ": " << logins();
  }
  rec.Close();
  EXPECT_EQ(logins(), 4);
  // Events without their own time carry the recorder's clock.
  auto last = rows("SELECT at FROM activity ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(last.rows.at(0).str(0), "2024-05-01 10:32:00");
}

// Keys are forgotten an hour after they were recorded, at the first LogOnce
// that finds the queue empty, so a window past an hour does not hold.
TEST_F(RecorderDb, SweepForgetsKeysOlderThanAnHour) {
  struct Step {
    const char* what;
    std::chrono::seconds at;
    const char* key;
    bool account;
    int64_t loginsAfter;
  };
  const std::vector<Step> steps = {
      {"k recorded", 0s, "k", true, 1},
      {"sweep at exactly one hour keeps k", 3600s, "other", false, 1},
      {"k still blocked by its 2 h window", 3600s, "k", true, 1},
      {"sweep past one hour forgets k", 3601s, "other2", false, 1},
      {"k recorded again within its 2 h window", 3602s, "k", true, 2},
  };
  FakeClock clock;
  Recorder rec = start({.clock = clock.clock(), .tick = 10ms});
  for (const Step& s : steps) {
    clock.set(s.at);
    rec.LogOnce(s.key, 2h, s.account ? login() : login(""));
    // Waiting for the row also means the writer has emptied the queue, which
    // is when the next LogOnce sweeps.
    EXPECT_TRUE(eventually([&] { return logins() == s.loginsAfter; })) << s.what << ": " << logins();
  }
  rec.Close();
  EXPECT_EQ(logins(), 2);
}

}  // namespace
}  // namespace pelmora::activity
