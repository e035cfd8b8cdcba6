// Pacing on a clock the tests move themselves: the limiter's burst and rate,
// the table's refresh and pruning, and the metered reader and writer.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/gateway/bandwidth.h"

namespace pelmora::gateway {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A clock that only moves when told to, or when someone sleeps on it.
struct FakeTime {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000h;
  std::vector<nanoseconds> sleeps;

  Pacing pacing() {
    return Pacing{.now = [this] { return t; },
                  .sleep =
                      [this](nanoseconds d) {
                        sleeps.push_back(d);
                        t += d;
                      }};
  }
  nanoseconds slept() const {
    nanoseconds s{0};
    for (auto d : sleeps) s += d;
    return s;
  }
};

TEST(Limiter, BurstAndRateFollowThePackage) {
  // kbps, bytes after idle that pass at once, then a further amount and the
  // wait it takes.
  const struct {
    uint64_t kbps;
    int64_t burstBytes;
    int64_t more;
    nanoseconds wait;
  } cases[] = {
      // 1,000,000 B/s: 100 ms worth (more than 16 KiB) passes at once.
      {8000, 100000, 1000, 1ms},
      // 8,000 B/s: the burst is 16 KiB (2.048 s worth), not 100 ms worth.
      {64, 16384, 8000, 1s},
      // 125,000 B/s: 16 KiB is 131 ms worth, more than 100 ms.
      {1000, 16384, 125, 1ms},
  };
  for (const auto& c : cases) {
    FakeTime ft;
    Limiter l(ft.pacing());
    l.SetKbps(c.kbps);
    l.Wait(c.burstBytes);
    EXPECT_TRUE(ft.sleeps.empty()) << c.kbps;
    l.Wait(c.more);
    ASSERT_EQ(ft.sleeps.size(), 1u) << c.kbps;
    EXPECT_EQ(ft.sleeps[0], c.wait) << c.kbps;
  }
}

TEST(Limiter, OneByteMoreThanTheBurstWaits) {
  FakeTime ft;
  Limiter l(ft.pacing());
  l.SetKbps(8000);
  l.Wait(100001);
  ASSERT_EQ(ft.sleeps.size(), 1u);
  EXPECT_EQ(ft.sleeps[0], 1us);
}

TEST(Limiter, IdleTimeBeyondTheBurstIsForgotten) {
  FakeTime ft;
  Limiter l(ft.pacing());
  l.SetKbps(64);  // 8000 B/s, burst 2.048 s
  l.Wait(16384);
  ft.t += 1h;
  // An hour of idleness buys no more than one burst.
  l.Wait(16384 + 8000);
  ASSERT_EQ(ft.sleeps.size(), 1u);
  EXPECT_EQ(ft.sleeps[0], 1s);
}

TEST(Limiter, TransfersOnOneLimiterShareItsRate) {
  FakeTime ft;
  Limiter l(ft.pacing());
  l.SetKbps(64);
  l.reserve(16384);  // the burst, used up
  // Two transfers reserve without the clock moving: the second waits for both.
  EXPECT_EQ(l.reserve(8000), 1s);
  EXPECT_EQ(l.reserve(8000), 2s);
}

TEST(Limiter, NoLimitNoBytesOrNoLimiterNeverWait) {
  FakeTime ft;
  Limiter unlimited(ft.pacing());
  unlimited.Wait(1 << 30);
  unlimited.SetKbps(0);
  unlimited.Wait(1 << 30);
  Limiter slow(ft.pacing());
  slow.SetKbps(8);
  slow.Wait(0);
  slow.Wait(-5);
  pace({nullptr}, 1 << 30);
  pace({}, 1 << 30);
  EXPECT_TRUE(ft.sleeps.empty());
}

TEST(Limiter, SetKbpsStartsAFreshBurst) {
  FakeTime ft;
  Limiter l(ft.pacing());
  l.SetKbps(64);
  EXPECT_GT(l.reserve(100000), 10s);  // far behind
  l.SetKbps(128);
  EXPECT_LE(l.reserve(16384), 0ns);
}

// Package rates the tests set, with the number of reads.
struct FakePackages {
  std::map<std::string, PackageLimits> limits;
  std::map<std::string, int> reads;
  bool failing = false;

  std::function<Result<PackageLimits>(const std::string&)> reader() {
    return [this](const std::string& u) -> Result<PackageLimits> {
      reads[u]++;
      if (failing) return fail("database is down");
      auto it = limits.find(u);
      if (it == limits.end()) return fail("no such account");
      return it->second;
    };
  }
};

TEST(Bandwidth, ALimitOfZeroGivesNoLimiter) {
  FakeTime ft;
  FakePackages pk;
  pk.limits["alice"] = {.downKbps = 0, .upKbps = 64};
  pk.limits["bob"] = {.downKbps = 8000, .upKbps = 0};
  Bandwidth bw({.readLimits = pk.reader(), .clock = ft.pacing()});

  auto a = bw.For("alice");
  EXPECT_EQ(a.down, nullptr);
  ASSERT_NE(a.up, nullptr);
  auto b = bw.For("bob");
  ASSERT_NE(b.down, nullptr);
  EXPECT_EQ(b.up, nullptr);
  // Every transfer of one account shares the same limiter.
  EXPECT_EQ(bw.For("alice").up, a.up);

  // No account: no limits, and the entry stays unlimited.
  auto ghost = bw.For("ghost");
  EXPECT_EQ(ghost.down, nullptr);
  EXPECT_EQ(ghost.up, nullptr);

  // Without a database at all there is nothing to look up.
  Bandwidth none;
  EXPECT_EQ(none.For("alice").down, nullptr);
  EXPECT_EQ(limitsFor(nullptr, "alice").up, nullptr);
}

TEST(Bandwidth, ReadsThePackageAtMostEvery30Seconds) {
  FakeTime ft;
  FakePackages pk;
  pk.limits["alice"] = {.downKbps = 64, .upKbps = 64};
  Bandwidth bw({.readLimits = pk.reader(), .clock = ft.pacing()});

  bw.For("alice");
  ft.t += 30s;
  bw.For("alice");
  EXPECT_EQ(pk.reads["alice"], 1);
  ft.t += 1ns;
  bw.For("alice");
  EXPECT_EQ(pk.reads["alice"], 2);
}

TEST(Bandwidth, AChangedRateResetsOnlyItsOwnLimiter) {
  FakeTime ft;
  FakePackages pk;
  pk.limits["alice"] = {.downKbps = 64, .upKbps = 64};
  Bandwidth bw({.readLimits = pk.reader(), .clock = ft.pacing()});

  auto first = bw.For("alice");
  ft.t += 31s;
  // Both directions 10 s behind.
  first.down->reserve(16384 + 80000);
  first.up->reserve(16384 + 80000);

  pk.limits["alice"].downKbps = 128;
  auto second = bw.For("alice");
  EXPECT_EQ(pk.reads["alice"], 2);
  EXPECT_EQ(second.down, first.down);  // the same limiter, its pacing reset
  EXPECT_EQ(second.up, first.up);
  EXPECT_LE(second.down->reserve(16384), 0ns);  // a fresh burst at 16,000 B/s
  EXPECT_GT(second.up->reserve(1), 9s);         // unchanged: still 10 s behind
}

TEST(Bandwidth, AFailedReadKeepsTheLimitsKnown) {
  FakeTime ft;
  FakePackages pk;
  pk.limits["alice"] = {.downKbps = 64, .upKbps = 0};
  Bandwidth bw({.readLimits = pk.reader(), .clock = ft.pacing()});

  auto first = bw.For("alice");
  ASSERT_NE(first.down, nullptr);
  pk.failing = true;
  ft.t += 31s;
  auto second = bw.For("alice");
  EXPECT_EQ(second.down, first.down);
  EXPECT_EQ(pk.reads["alice"], 2);
  // The failed read counts as a refresh: the next read comes 30 s later.
  ft.t += 10s;
  bw.For("alice");
  EXPECT_EQ(pk.reads["alice"], 2);
}

TEST(Bandwidth, PrunesEntriesIdleForAnHourOnceAbove5000) {
  FakeTime ft;
  FakePackages pk;
  Bandwidth bw({.readLimits = pk.reader(), .clock = ft.pacing()});

  for (int i = 0; i < 2500; i++) bw.For("old" + std::to_string(i));
  ft.t += 61min;
  for (int i = 0; i < 2500; i++) bw.For("new" + std::to_string(i));
  EXPECT_EQ(bw.size(), 5000u);
  // The 5001st entry triggers the pruning of the hour-old ones.
  bw.For("one-more");
  EXPECT_EQ(bw.size(), 2501u);

  // Entries refreshed within the hour all stay: the table may exceed 5000.
  for (int i = 0; i < 2500; i++) bw.For("late" + std::to_string(i));
  EXPECT_EQ(bw.size(), 5001u);
}

TEST(Bandwidth, ATransferKeepsItsLimiterAfterItsEntryIsPruned) {
  FakeTime ft;
  FakePackages pk;
  pk.limits["alice"] = {.downKbps = 64, .upKbps = 0};
  Bandwidth bw({.readLimits = pk.reader(), .clock = ft.pacing()});
  auto held = bw.For("alice").down;
  ft.t += 2h;
  for (int i = 0; i < 5000; i++) bw.For("u" + std::to_string(i));
  EXPECT_EQ(bw.size(), 5000u);  // alice is gone
  held->Wait(1);                 // still usable
  EXPECT_NE(bw.For("alice").down, held);
}

// A sink that records each write and can fail at a given call.
struct Recorder {
  std::vector<size_t> writes;
  int failAt = -1;
  size_t shortBy = 0;
  Sink sink() {
    return [this](std::span<const char> d) -> IoResult {
      writes.push_back(d.size());
      if (static_cast<int>(writes.size()) - 1 == failAt)
        return IoResult{.n = d.size() / 2, .ec = std::make_error_code(std::errc::broken_pipe)};
      return IoResult{.n = d.size() - shortBy, .ec = {}};
    };
  }
};

TEST(MeteredWriter, WithoutALimiterWritesAllAtOnceAndCounts) {
  Recorder rec;
  std::atomic<uint64_t> n{0};
  MeteredWriter w(rec.sink(), limitersOf(nullptr), &n);
  std::string data(100000, 'x');
  auto r = w.Write(data);
  EXPECT_EQ(r.n, 100000u);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(rec.writes, std::vector<size_t>{100000});
  EXPECT_EQ(n.load(), 100000u);
}

TEST(MeteredWriter, WithALimiterWritesSlicesAfterWaitingForEach) {
  FakeTime ft;
  auto l = std::make_shared<Limiter>(ft.pacing());
  l->SetKbps(64);  // 8000 B/s, burst 16384
  Recorder rec;
  std::atomic<uint64_t> n{0};
  MeteredWriter w(rec.sink(), limitersOf(l), &n);
  std::string data(40000, 'x');
  auto r = w.Write(data);
  EXPECT_EQ(r.n, 40000u);
  EXPECT_EQ(rec.writes, (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_EQ(n.load(), 40000u);
  // The first slice was the burst; the next two waited before being written.
  ASSERT_EQ(ft.sleeps.size(), 2u);
  EXPECT_EQ(ft.sleeps[0], 2048ms);
  EXPECT_EQ(ft.sleeps[1], 904ms);
}

TEST(MeteredWriter, StopsAtTheFirstErrorWithTheBytesSoFar) {
  auto l = std::make_shared<Limiter>(FakeTime{}.pacing());  // no rate: never waits
  Recorder rec;
  rec.failAt = 1;
  std::atomic<uint64_t> n{0};
  MeteredWriter w(rec.sink(), limitersOf(l), &n);
  std::string data(40000, 'x');
  auto r = w.Write(data);
  EXPECT_EQ(r.ec, std::errc::broken_pipe);
  EXPECT_EQ(r.n, 16384u + 8192u);
  EXPECT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(n.load(), 16384u + 8192u);

  // A sink that writes less without saying so is an error too.
  Recorder shortRec;
  shortRec.shortBy = 1;
  MeteredWriter sw(shortRec.sink(), {}, nullptr);
  auto s = sw.Write(data);
  EXPECT_EQ(s.ec, std::errc::io_error);
  EXPECT_EQ(s.n, 39999u);
}

TEST(MeteredReader, PacesAfterEachReadOfAtMostASlice) {
  FakeTime ft;
  auto l = std::make_shared<Limiter>(ft.pacing());
  l->SetKbps(64);
  std::vector<size_t> asked;
  std::vector<IoResult> answers = {{.n = 16384, .ec = {}},
                                   {.n = 8000, .ec = {}},
                                   {.n = 0, .ec = std::make_error_code(std::errc::connection_reset)}};
  size_t next = 0;
  std::atomic<uint64_t> n{0};
  MeteredReader r(
      [&](std::span<char> buf) {
        asked.push_back(buf.size());
        return answers.at(next++);
      },
      limitersOf(l), &n);
  std::string buf(1 << 20, '\0');
  EXPECT_EQ(r.Read(buf).n, 16384u);
  EXPECT_TRUE(ft.sleeps.empty());
  EXPECT_EQ(r.Read(buf).n, 8000u);
  ASSERT_EQ(ft.sleeps.size(), 1u);
  EXPECT_EQ(ft.sleeps[0], 1s);
  // Nothing read, an error: passed through, no wait, nothing counted.
  auto last = r.Read(buf);
  EXPECT_EQ(last.n, 0u);
  EXPECT_EQ(last.ec, std::errc::connection_reset);
  EXPECT_EQ(ft.sleeps.size(), 1u);
  EXPECT_EQ(asked, (std::vector<size_t>{16384, 16384, 16384}));
  EXPECT_EQ(n.load(), 24384u);

  // Without a limiter the buffer is handed over whole.
  asked.clear();
  next = 0;
  MeteredReader plain(
      [&](std::span<char> b) {
        asked.push_back(b.size());
        return answers.at(next++);
      },
      {}, &n);
  plain.Read(buf);
  EXPECT_EQ(asked, std::vector<size_t>{size_t{1} << 20});
}

}  // namespace
}  // namespace pelmora::gateway
