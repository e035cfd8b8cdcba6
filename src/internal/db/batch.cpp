#include "internal/db/batch.h"

#include <exception>
#include <unordered_map>

namespace pelmora::db {

struct KeyedBatch::Waiter {
  const std::string* key;
  std::optional<Result<std::optional<Row>>> answer;
  // Woken to take its answer, or to send the next statement.
  std::condition_variable cv;
  bool queued = true;
};

KeyedBatch::KeyedBatch(Fetch fetch, size_t maxInFlight, size_t maxKeys)
    : fetch_(std::move(fetch)), maxInFlight_(maxInFlight < 1 ? 1 : maxInFlight), maxKeys_(maxKeys < 1 ? 1 : maxKeys) {}

size_t KeyedBatch::statements() const {
  std::lock_guard lock(mu_);
  return statements_;
}

size_t KeyedBatch::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

Result<std::optional<Row>> KeyedBatch::get(const std::string& key) {
  Waiter me{.key = &key};
  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  for (;;) {
    if (me.answer) return std::move(*me.answer);
    if (me.queued && inFlight_ < maxInFlight_) {
      lead(lock, me);
      continue;
    }
    me.cv.wait(lock);
  }
}

void KeyedBatch::lead(std::unique_lock<std::mutex>& lock, Waiter& me) {
  // Me first, then the longest waiting, as far as the keys go.
  std::vector<Waiter*> members{&me};
  std::vector<std::string> keys{*me.key};
  std::unordered_map<std::string_view, size_t> slotOf{{*me.key, 0}};
  std::vector<size_t> slots{0};
  me.queued = false;
  std::deque<Waiter*> rest;
  for (Waiter* w : queue_) {
    if (w == &me) continue;
    auto it = slotOf.find(*w->key);
    if (it == slotOf.end() && keys.size() >= maxKeys_) {
      rest.push_back(w);
      continue;
    }
    if (it == slotOf.end()) {
      it = slotOf.emplace(*w->key, keys.size()).first;
      keys.push_back(*w->key);
    }
    w->queued = false;
    members.push_back(w);
    slots.push_back(it->second);
  }
  queue_.swap(rest);
  ++inFlight_;
  ++statements_;
  lock.unlock();

  Result<std::vector<std::pair<size_t, Row>>> got = fail("the look-up did not run");
  try {
    got = fetch_(keys);
  } catch (const std::exception& e) {
    got = fail(std::string("the look-up failed: ") + e.what());
  }
  std::vector<std::optional<Row>> rows(keys.size());
  if (got) {
    for (auto& [slot, row] : *got)
      if (slot < rows.size() && !rows[slot]) rows[slot] = std::move(row);
  }

  lock.lock();
  --inFlight_;
  for (size_t i = 0; i < members.size(); ++i) {
    Waiter* w = members[i];
    if (!got)
      w->answer.emplace(fail(got.error()));
    else
      w->answer.emplace(rows[slots[i]]);
    if (w != &me) w->cv.notify_one();
  }
  // The next statements are sent by the longest waiting callers.
  size_t free = maxInFlight_ - inFlight_;
  for (auto it = queue_.begin(); it != queue_.end() && free > 0; ++it, --free) (*it)->cv.notify_one();
}

std::string unionOfParts(std::string_view part, size_t n) {
  std::string sql;
  sql.reserve((part.size() + 32) * n);
  for (size_t i = 0; i < n; ++i) {
    if (i) sql += " UNION ALL ";
    sql += "SELECT ";
    sql += std::to_string(i);
    sql += " AS slot, ";
    sql += part;
  }
  return sql;
}

size_t roundedParts(size_t n) {
  size_t size = 1;
  while (size < n) size *= 4;
  return size;
}

}  // namespace pelmora::db
