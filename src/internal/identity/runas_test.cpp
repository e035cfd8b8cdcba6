// RunAs's order, checks and failure paths against a stand-in for the two
// system calls, so the paths the kernel never takes on its own (an id it
// does not apply, a restore that does not come back) can be shown. Each
// case runs on a thread of its own: a retired thread stays retired.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/identity/runas.h"
#include "internal/identity/runas_internal.h"

namespace pelmora::identity {
namespace {

// The stand-in's state, one per thread like the real ids.
struct FakeIds {
  long uid = 0, gid = 0;
  // A set to this (call, id) is ignored, as if the kernel refused it.
  std::vector<std::pair<long, long>> refused;
  std::vector<std::string> calls;
};
thread_local FakeIds fake;

long fakeCall(long call, long id) {
  long& cur = call == SYS_setfsuid ? fake.uid : fake.gid;
  const long prev = cur;
  if (id == -1) return prev;
  fake.calls.push_back(std::string(call == SYS_setfsuid ? "uid=" : "gid=") + std::to_string(id));
  for (const auto& r : fake.refused)
    if (r.first == call && r.second == id) return prev;
  cur = id;
  return prev;
}

// Runs body on a new thread whose setFS uses the stand-in.
template <class F>
void onFakeThread(std::vector<std::pair<long, long>> refused, F body) {
  std::thread t([&] {
    detail::fsIdCall = fakeCall;
    fake.refused = std::move(refused);
    body();
  });
  t.join();
}

constexpr Sentinel ErrWork{"the work failed"};

TEST(RunAs, RefusesRootAndInvalidIdsWithoutRunningTheWork) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {0, 1000}, {1000, 0}, {-1, 1000}, {1000, -5}, {0, 0}, {4294967295, 1000}, {1000, 4294967296}};
  for (const auto& [uid, gid] : cases) {
    onFakeThread({}, [&] {
      bool ran = false;
      auto s = RunAs(uid, gid, [&]() -> Status {
        ran = true;
        return ok();
      });
      ASSERT_FALSE(s) << uid << ":" << gid;
      EXPECT_EQ(s.error().message(), "refusing to run as root or an invalid identity");
      EXPECT_FALSE(ran);
      EXPECT_TRUE(fake.calls.empty());
      EXPECT_FALSE(ThreadRetired());
    });
  }
}

TEST(RunAs, SwitchesGroupFirstRunsTheWorkAndRestoresUserFirst) {
  onFakeThread({}, [] {
    long seenUid = -2, seenGid = -2;
    auto s = RunAs(1000, 1001, [&]() -> Status {
      seenUid = fake.uid;
      seenGid = fake.gid;
      return fail(Error("work said no", ErrWork));
    });
    ASSERT_FALSE(s);
    // The work's failure comes back unchanged.
    EXPECT_EQ(s.error().message(), "work said no");
    EXPECT_TRUE(s.error().is(ErrWork));
    EXPECT_EQ(seenUid, 1000);
    EXPECT_EQ(seenGid, 1001);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"gid=1001", "uid=1000", "uid=0", "gid=0"}));
    EXPECT_EQ(fake.uid, 0);
    EXPECT_EQ(fake.gid, 0);
    EXPECT_FALSE(ThreadRetired());
    // The thread serves the next account.
    EXPECT_TRUE(RunAs(2000, 2000, [] { return ok(); }));
  });
}

TEST(RunAs, GroupNotAppliedFailsBeforeTheWorkAndRetiresTheThread) {
  onFakeThread({{SYS_setfsgid, 1001}}, [] {
    bool ran = false;
    auto s = RunAs(1000, 1001, [&] {
      ran = true;
      return ok();
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "the thread identity did not change to 1001");
    EXPECT_FALSE(ran);
    EXPECT_EQ(fake.uid, 0);
    EXPECT_TRUE(ThreadRetired());
  });
}

TEST(RunAs, UserNotAppliedPutsTheGroupBackAndKeepsTheThread) {
  onFakeThread({{SYS_setfsuid, 1000}}, [] {
    bool ran = false;
    auto s = RunAs(1000, 1001, [&] {
      ran = true;
      return ok();
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "the thread identity did not change to 1000");
    EXPECT_FALSE(ran);
    EXPECT_EQ(fake.gid, 0);
    EXPECT_FALSE(ThreadRetired());
  });
}

TEST(RunAs, FailedRestoreJoinsTheErrorsAndRetiresTheThread) {
  // Work succeeded: only the restore failure.
  onFakeThread({{SYS_setfsuid, 0}}, [] {
    auto s = RunAs(1000, 1001, [] { return ok(); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "could not restore the thread identity: the thread identity did not change to 0 <nil>");
    EXPECT_TRUE(ThreadRetired());
    // Never reused: a later RunAs fails without touching the ids or running.
    const size_t before = fake.calls.size();
    bool ran = false;
    auto again = RunAs(2000, 2000, [&] {
      ran = true;
      return ok();
    });
    EXPECT_FALSE(again);
    EXPECT_FALSE(ran);
    EXPECT_EQ(fake.calls.size(), before);
  });
  // Work failed, and both restores fail: the work's error first, on its own line.
  onFakeThread({{SYS_setfsuid, 0}, {SYS_setfsgid, 0}}, [] {
    auto s = RunAs(1000, 1001, [] { return fail(Error("work said no", ErrWork)); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "work said no\ncould not restore the thread identity: the thread identity did not change to 0 "
              "the thread identity did not change to 0");
    EXPECT_TRUE(s.error().is(ErrWork));
    EXPECT_TRUE(ThreadRetired());
  });
}

TEST(RunAs, RefusesToNestAndLeavesTheOuterIdentity) {
  onFakeThread({}, [] {
    Status inner;
    long uidAfterInner = -2;
    auto s = RunAs(1000, 1001, [&]() -> Status {
      inner = RunAs(2000, 2001, [] { return ok(); });
      uidAfterInner = fake.uid;
      return ok();
    });
    EXPECT_TRUE(s);
    EXPECT_FALSE(inner);
    EXPECT_EQ(uidAfterInner, 1000);
    EXPECT_EQ(fake.uid, 0);
    EXPECT_FALSE(ThreadRetired());
  });
}

TEST(RunAs, AnExceptionFromTheWorkStillRestores) {
  onFakeThread({}, [] {
    EXPECT_THROW(RunAs(1000, 1001, []() -> Status { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(fake.uid, 0);
    EXPECT_EQ(fake.gid, 0);
    EXPECT_TRUE(RunAs(1000, 1001, [] { return ok(); }));
  });
}

}  // namespace
}  // namespace pelmora::identity
