/*
 * Checks the lock table and the If header parser through their public functions. Overlap rules and
 * header grammar run as value tables, one fresh table or parse per row, while the remaining tests
 * follow a lock through blocking, refresh, expiry and removal. Time is real except in the expiry
 * test, which drives the table with its own clock; elsewhere timeouts of 60 seconds are meant to
 * outlast the test.
 */
#include "internal/gateway/webdav/lock.h"

#include <gtest/gtest.h>

#include "internal/gateway/webdav/if_header.h"

namespace pelmora::gateway::webdav {
namespace {

using std::chrono::seconds;

// The "/ab" case is the one a plain prefix comparison would get wrong.
TEST(DavPaths, WithinAndParent) {
  EXPECT_TRUE(within("/a/b", "/a"));
  EXPECT_TRUE(within("/a", "/a"));
  EXPECT_TRUE(within("/a", "/"));
  EXPECT_FALSE(within("/ab", "/a"));
  EXPECT_FALSE(within("/a", "/a/b"));
  EXPECT_EQ(parentOf("/a/b"), "/a");
  EXPECT_EQ(parentOf("/a"), "/");
  EXPECT_EQ(parentOf("/"), "");
}

// One row: two locks requested in this order on an empty table, and whether the second is refused.
struct Overlap {
  std::string first;
  bool firstInfinite;
  Scope firstScope;
  std::string second;
  bool secondInfinite;
  Scope secondScope;
  bool conflicts;
};

class DavLockOverlap : public testing::TestWithParam<Overlap> {};

TEST_P(DavLockOverlap, SecondLock) {
  const Overlap& c = GetParam();
  LockTable t;
  // Must succeed, as nothing is locked yet; otherwise the row would say nothing about the second
  // lock.
  ASSERT_TRUE(t.create(c.first, c.firstInfinite, c.firstScope, "", seconds(60)));
  auto second = t.create(c.second, c.secondInfinite, c.secondScope, "", seconds(60));
  EXPECT_EQ(!second, c.conflicts);
  if (!second) {
    EXPECT_TRUE(second.error().is(ErrLocked));
  }
}

// Short names keep each row of the table on one line.
constexpr Scope X = Scope::Exclusive;
constexpr Scope S = Scope::Shared;

// The rows with "/d" and "/d/f" swap the order of the two locks, so each direction of the overlap
// test is reached. The last row also takes the root path through its special case in within, and
// shows that a shared request still yields to an exclusive lock.
INSTANTIATE_TEST_SUITE_P(Table, DavLockOverlap,
                         testing::Values(Overlap{"/f", false, X, "/f", false, X, true},
                                         Overlap{"/f", false, S, "/f", false, S, false},
                                         Overlap{"/f", false, S, "/f", false, X, true},
                                         Overlap{"/f", false, X, "/g", false, X, false},
                                         // a depth-0 lock on a folder leaves its members free
                                         Overlap{"/d", false, X, "/d/f", false, X, false},
                                         Overlap{"/d", true, X, "/d/f", false, X, true},
                                         Overlap{"/d/f", false, X, "/d", true, X, true},
                                         Overlap{"/d/f", false, X, "/d", false, X, false},
                                         Overlap{"/d", true, S, "/d/e/f", false, S, false},
                                         Overlap{"/", true, X, "/any/thing", false, S, true}));

// The braces fill a Change in the order path, membership, subtree.
TEST(DavLocks, AChangeNeedsTheTokenOfEveryLockProtectingIt) {
  LockTable t;
  auto file = t.create("/d/f", false, X, "", seconds(60));
  auto coll = t.create("/c", false, X, "", seconds(60));
  ASSERT_TRUE(file && coll);
  // The file itself.
  EXPECT_EQ(t.blocking({"/d/f", false, false}, {}).size(), 1u);
  EXPECT_TRUE(t.blocking({"/d/f", false, false}, {file->token}).empty());
  // Deleting the folder that holds it.
  EXPECT_EQ(t.blocking({"/d", true, true}, {}).size(), 1u);
  EXPECT_TRUE(t.blocking({"/d", true, false}, {}).empty()) << "without the subtree, /d/f is not touched";
  // A depth-0 lock on a folder guards its list of members, not their content.
  EXPECT_EQ(t.blocking({"/c/new", true, false}, {}).size(), 1u);
  EXPECT_TRUE(t.blocking({"/c/new", true, false}, {coll->token}).empty());
  // With membership off, only the content of "/c/old" changes, which a depth-0 lock on "/c" does
  // not reach.
  EXPECT_TRUE(t.blocking({"/c/old", false, false}, {}).empty());
  // The parent here is "/c/a", so the lock on "/c" is not concerned.
  EXPECT_TRUE(t.blocking({"/c/a/b", true, false}, {}).empty());
}

// With the token of a submitted, lock a is passed over by its own token and lock b because a is a
// live share on the same root. An unknown token finds no lock in the table and so frees neither.
TEST(DavLocks, ASharedLockGivesWayToAnyShareOfTheSameResource) {
  LockTable t;
  auto a = t.create("/f", false, S, "", seconds(60));
  auto b = t.create("/f", false, S, "", seconds(60));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(t.blocking({"/f", false, false}, {}).size(), 2u);
  EXPECT_TRUE(t.blocking({"/f", false, false}, {a->token}).empty());
  EXPECT_TRUE(t.blocking({"/f", false, false}, {b->token}).empty());
  EXPECT_EQ(t.blocking({"/f", false, false}, {"opaquelocktoken:other"}).size(), 2u);
}

// The lock is infinite on "/d", so any path below it serves to refresh or release it.
TEST(DavLocks, RefreshAndUnlockOnlyWhereTheLockReaches) {
  LockTable t;
  auto l = t.create("/d", true, X, "<x/>", seconds(60));
  ASSERT_TRUE(l);
  EXPECT_TRUE(t.covers(l->token, "/d/deep/file"));
  EXPECT_FALSE(t.covers(l->token, "/other"));
  EXPECT_TRUE(t.refresh(l->token, "/d/deep/file", seconds(120)));
  EXPECT_FALSE(t.refresh(l->token, "/other", seconds(120)));
  EXPECT_FALSE(t.refresh("opaquelocktoken:nope", "/d", seconds(120)));
  EXPECT_TRUE(t.unlock(l->token, "/other").error().is(ErrNoSuchLock));
  // Succeeds only because the refused unlock on "/other" left the lock in place.
  EXPECT_TRUE(t.unlock(l->token, "/d/x"));
  EXPECT_EQ(t.size(), 0u);
  // The token left the table with the first release, so a second one fails.
  EXPECT_FALSE(t.unlock(l->token, "/d"));
}

// Seconds since the start: the lock would end at 10, the refresh at 9 moves that to 19, so it
// still covers at 18 and is gone at 20.
TEST(DavLocks, RunOutAndAreForgotten) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock captures now by reference, so adding to the variable moves the table's time without
  // waiting.
  LockTable t([&] { return now; });
  auto l = t.create("/f", false, X, "", seconds(10));
  ASSERT_TRUE(l);
  EXPECT_EQ(t.remaining(*l), seconds(10));
  now += seconds(9);
  EXPECT_TRUE(t.covers(l->token, "/f"));
  ASSERT_TRUE(t.refresh(l->token, "/f", seconds(10)));
  now += seconds(9);
  EXPECT_TRUE(t.covers(l->token, "/f")) << "the refresh restarted the timeout";
  now += seconds(2);
  EXPECT_FALSE(t.covers(l->token, "/f"));
  EXPECT_TRUE(t.create("/f", false, X, "", seconds(10))) << "an expired lock no longer conflicts";
  // No request gets a lock without an end.
  auto forever = t.create("/g", false, X, "", seconds(0));
  ASSERT_TRUE(forever);
  EXPECT_EQ(forever->timeout, MaxLockTimeout);
  // 2^40 seconds is far past the limit of 604800, so the request is cut to MaxLockTimeout.
  auto huge = t.create("/h", false, X, "", seconds(1LL << 40));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->timeout, MaxLockTimeout);
}

// "/dx" shares its first letters with "/d" but does not lie below it, so its lock must survive.
TEST(DavLocks, GoneWithTheResource) {
  LockTable t;
  ASSERT_TRUE(t.create("/d/a", false, X, "", seconds(60)));
  ASSERT_TRUE(t.create("/d/b/c", false, X, "", seconds(60)));
  ASSERT_TRUE(t.create("/dx", false, X, "", seconds(60)));
  t.removeTree("/d");
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.locksOn("/dx").size(), 1u);
}

// Every path is different and every lock has depth 0, so none overlap and the last request can
// fail only for the limit.
TEST(DavLocks, AreBounded) {
  LockTable t;
  for (size_t i = 0; i < MaxLocks; ++i) ASSERT_TRUE(t.create("/f" + std::to_string(i), false, X, "", seconds(60)));
  auto more = t.create("/one-more", false, X, "", seconds(60));
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().is(ErrTooManyLocks));
}

// ---- If header ----

struct IfCase {
  std::string text;
  bool valid;
  // Stays 0 in the refused rows, where it is not compared.
  size_t lists = 0;
};

class DavIfHeader : public testing::TestWithParam<IfCase> {};

TEST_P(DavIfHeader, Parses) {
  auto h = parseIf(GetParam().text);
  // Stops here on a mismatch, printing the header text to identify the row.
  ASSERT_EQ(h.has_value(), GetParam().valid) << GetParam().text;
  if (h) {
    EXPECT_EQ(h->lists.size(), GetParam().lists);
  }
}

// The fifth row counts three lists: two under the first tag and one under the second. Among the
// refused rows are a tag with no list, a tag followed directly by another, and a tag after an
// untagged list. "(Nothing <t>)" fails because the letters after "Not" make it another word.
INSTANTIATE_TEST_SUITE_P(
    Table, DavIfHeader,
    testing::Values(IfCase{"(<opaquelocktoken:a>)", true, 1}, IfCase{"(<opaquelocktoken:a> [\"e\"])", true, 1},
                    IfCase{"(<opaquelocktoken:a>) (Not <DAV:no-lock>)", true, 2},
                    IfCase{"(Not<DAV:no-lock>[W/\"e\"])", true, 1},
                    IfCase{"<http://h/a> (<t:1>) (<t:2>) </b> ([\"x\"] not [\"y\"])", true, 3},
                    IfCase{"", false}, IfCase{"()", false}, IfCase{"(<a>", false}, IfCase{"<http://h/a>", false},
                    IfCase{"<http://h/a> <http://h/b> (<t>)", false}, IfCase{"(<t>) <http://h/a> (<t>)", false},
                    IfCase{"([e])", false}, IfCase{"(Nothing <t>)", false}, IfCase{"(<>)", false},
                    IfCase{"garbage", false}));

TEST(DavIfHeader, KeepsTokensTagsAndNegation) {
  auto h = parseIf("<https://h:2078/x%20y> (Not <opaquelocktoken:a> [W/\"1\"]) </z> (<opaquelocktoken:b>)");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->lists.size(), 2u);
  // The resource keeps its port and its %20, as the parser decodes nothing.
  EXPECT_EQ(h->lists[0].resource, "https://h:2078/x%20y");
  ASSERT_EQ(h->lists[0].conditions.size(), 2u);
  EXPECT_TRUE(h->lists[0].conditions[0].negate);
  EXPECT_EQ(h->lists[0].conditions[0].token, "opaquelocktoken:a");
  // Not applies to the next condition alone, so the entity tag after it is not negated.
  EXPECT_FALSE(h->lists[0].conditions[1].negate);
  EXPECT_EQ(h->lists[0].conditions[1].etag, "W/\"1\"");
  EXPECT_EQ(h->lists[1].resource, "/z");
  // A token under Not is collected too, and the tokens of both lists end up in one set.
  EXPECT_EQ(h->tokens(), (std::set<std::string>{"opaquelocktoken:a", "opaquelocktoken:b"}));
  EXPECT_TRUE(sameETag("W/\"1\"", "\"1\""));
  EXPECT_FALSE(sameETag("\"1\"", "\"2\""));
}

}  // namespace
}  // namespace pelmora::gateway::webdav
