#include "internal/db/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace pelmora::db {
namespace {

using namespace std::chrono_literals;

// A fetch that holds each statement until the test lets it go, and keeps
// what every statement asked for.
class Gate {
 public:
  KeyedBatch::Fetch fetch() {
    return [this](const std::vector<std::string>& keys) -> Result<std::vector<std::pair<size_t, Row>>> {
      std::unique_lock lock(mu_);
      asked_.push_back(keys);
      ++inside_;
      most_ = std::max(most_, inside_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || failNext_; });
      --inside_;
      if (failNext_) {
        failNext_ = false;
        return fail("the server has gone away");
      }
      std::vector<std::pair<size_t, Row>> rows;
      for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] != "missing") rows.push_back({i, Row{{"row of " + keys[i]}}});
      // A slot past the keys is no one's.
      rows.push_back({keys.size() + 3, Row{{"stray"}}});
      return rows;
    };
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void failOne() {
    std::lock_guard lock(mu_);
    failNext_ = true;
    cv_.notify_all();
  }
  void waitInside(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return inside_ == n; })) << inside_;
  }
  // Until the nth statement has come in (the one before it has left, where
  // one is allowed at a time).
  void waitAsked(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return asked_.size() == n; })) << asked_.size();
  }
  std::vector<std::vector<std::string>> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  size_t most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, failNext_ = false;
  size_t inside_ = 0, most_ = 0;
  std::vector<std::vector<std::string>> asked_;
};

std::string answerOf(const Result<std::optional<Row>>& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "none";
  return (*r)->str(0);
}

// Callers run in threads; each keeps its answer.
struct Callers {
  std::vector<std::thread> threads;
  std::vector<std::string> answers;
  explicit Callers(size_t n) : answers(n) {}
  void start(KeyedBatch& b, size_t i, std::string key) {
    threads.emplace_back([&b, this, i, key] { answers[i] = answerOf(b.get(key)); });
  }
  void join() {
    for (auto& t : threads) t.join();
  }
};

void waitQueued(KeyedBatch& b, size_t n) {
  for (int i = 0; i < 10000 && b.waiting() < n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(b.waiting(), n);
}

// Caller 0 ("first") sends the one statement allowed and is held in it;
// callers 1 to keys.size() then wait behind it, each for its key.
void queueBehindFirst(Gate& g, KeyedBatch& b, Callers& c, const std::vector<std::string>& keys) {
  c.start(b, 0, "first");
  g.waitInside(1);
  for (size_t i = 0; i < keys.size(); ++i) c.start(b, i + 1, keys[i]);
  waitQueued(b, keys.size());
}

TEST(KeyedBatch, AloneEachCallIsOneStatementOfItsOwnKey) {
  Gate g;
  g.open();
  KeyedBatch b(g.fetch(), 4, 64);
  EXPECT_EQ(answerOf(b.get("alice")), "row of alice");
  EXPECT_EQ(answerOf(b.get("missing")), "none");
  EXPECT_EQ(answerOf(b.get("alice")), "row of alice");
  EXPECT_EQ(g.asked(), (std::vector<std::vector<std::string>>{{"alice"}, {"missing"}, {"alice"}}));
  EXPECT_EQ(b.statements(), 3u);
}

// While the one statement allowed is under way, fifty callers of three keys
// wait; the next statement asks for each key once and answers them all.
TEST(KeyedBatch, CallersWaitingTogetherShareTheNextStatement) {
  Gate g;
  KeyedBatch b(g.fetch(), 1, 64);
  Callers c(51);
  const std::vector<std::string> keys = {"alice", "bob", "missing"};
  std::vector<std::string> asking;
  for (size_t i = 1; i <= 50; ++i) asking.push_back(keys[i % 3]);
  queueBehindFirst(g, b, c, asking);
  g.open();
  c.join();

  auto asked = g.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::vector<std::string>{"first"});
  EXPECT_EQ(std::set<std::string>(asked[1].begin(), asked[1].end()), std::set<std::string>(keys.begin(), keys.end()));
  EXPECT_EQ(asked[1].size(), 3u);
  EXPECT_EQ(c.answers[0], "row of first");
  for (size_t i = 1; i <= 50; ++i) {
    const std::string& k = keys[i % 3];
    EXPECT_EQ(c.answers[i], k == "missing" ? "none" : "row of " + k) << i;
  }
}

// No statement asks for more keys than allowed, and no more statements are
// under way at once than allowed; every caller is answered.
TEST(KeyedBatch, KeysPerStatementAndStatementsAtOnceAreBounded) {
  Gate g;
  KeyedBatch b(g.fetch(), 3, 2);
  Callers c(23);
  for (size_t i = 0; i < 3; ++i) c.start(b, i, "k" + std::to_string(i));
  g.waitInside(3);
  for (size_t i = 3; i < 23; ++i) c.start(b, i, "k" + std::to_string(i % 7));
  waitQueued(b, 20);
  g.open();
  c.join();

  EXPECT_EQ(g.most(), 3u);
  for (const auto& keys : g.asked()) EXPECT_LE(keys.size(), 2u);
  for (size_t i = 0; i < 23; ++i) EXPECT_EQ(c.answers[i], "row of k" + std::to_string(i < 3 ? i : i % 7)) << i;
}

// A failed statement fails every caller it was sent for, and only them.
TEST(KeyedBatch, AFailureIsTheFailureOfItsStatementsCallers) {
  Gate g;
  KeyedBatch b(g.fetch(), 1, 64);
  Callers c(11);
  std::vector<std::string> asking;
  for (size_t i = 1; i <= 10; ++i) asking.push_back(i % 2 ? "alice" : "bob");
  queueBehindFirst(g, b, c, asking);
  g.failOne();  // the first statement
  g.waitAsked(2);
  g.failOne();  // the statement of the ten
  c.join();
  for (const auto& a : c.answers) EXPECT_EQ(a, "error: the server has gone away");
  g.open();
  EXPECT_EQ(answerOf(b.get("alice")), "row of alice");
  EXPECT_EQ(b.waiting(), 0u);
}

TEST(KeyedBatch, AThrowingFetchAnswersAndFreesItsPlace) {
  int calls = 0;
  KeyedBatch b(
      [&](const std::vector<std::string>&) -> Result<std::vector<std::pair<size_t, Row>>> {
        if (++calls == 1) throw std::runtime_error("no memory");
        return std::vector<std::pair<size_t, Row>>{};
      },
      1, 64);
  EXPECT_EQ(answerOf(b.get("a")), "error: the look-up failed: no memory");
  EXPECT_EQ(answerOf(b.get("a")), "none");
}

TEST(KeyedBatch, StatementShapes) {
  const std::map<size_t, size_t> rounded = {{0, 1}, {1, 1}, {2, 4}, {4, 4}, {5, 16}, {16, 16}, {17, 64}, {64, 64}};
  for (auto [n, want] : rounded) EXPECT_EQ(roundedParts(n), want) << n;
  EXPECT_EQ(unionOfParts("v FROM t WHERE k = ?", 1), "SELECT 0 AS slot, v FROM t WHERE k = ?");
  EXPECT_EQ(unionOfParts("v FROM t WHERE k = ?", 2),
            "SELECT 0 AS slot, v FROM t WHERE k = ? UNION ALL SELECT 1 AS slot, v FROM t WHERE k = ?");
}

}  // namespace
}  // namespace pelmora::db
