#include "internal/db/batch.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <unordered_map>

namespace pelmora::db {

namespace {

// A caller's word is a futex of its own: it sleeps at once, with none of
// the spinning and yielding a standard atomic wait starts with (each yield
// a system call, and the answer is a database round trip away).
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

void sleepWhileLowered(std::atomic<int>& word) {
  while (word.load(std::memory_order_acquire) == 0)
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void wakeOne(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// One caller. It sleeps on its own word and is woken after the lock is let
// go, so that it never wakes only to wait for the lock; the waker holds it
// (shared) until it is done with the word.
struct KeyedBatch::Waiter {
  const std::string* key;
  std::optional<Result<std::optional<Row>>> answer;
  // Raised, under the lock, for an answer or a turn to send; lowered by the
  // waiter before it sleeps.
  std::atomic<int> raised{0};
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
  auto me = std::make_shared<Waiter>();
  me->key = &key;
  std::unique_lock lock(mu_);
  queue_.push_back(me);
  for (;;) {
    if (me->answer) return std::move(*me->answer);
    if (me->queued && inFlight_ < maxInFlight_) {
      lead(lock, me);
      continue;
    }
    me->raised.store(0, std::memory_order_relaxed);
    lock.unlock();
    sleepWhileLowered(me->raised);
    lock.lock();
  }
}

void KeyedBatch::lead(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Waiter>& me) {
  // Me first, then the longest waiting, as far as the keys go.
  std::vector<std::shared_ptr<Waiter>> members{me};
  std::vector<std::string> keys{*me->key};
  std::unordered_map<std::string_view, size_t> slotOf{{*me->key, 0}};
  std::vector<size_t> slots{0};
  me->queued = false;
  std::deque<std::shared_ptr<Waiter>> rest;
  for (auto& w : queue_) {
    if (w == me) continue;
    auto it = slotOf.find(*w->key);
    if (it == slotOf.end() && keys.size() >= maxKeys_) {
      rest.push_back(std::move(w));
      continue;
    }
    if (it == slotOf.end()) {
      it = slotOf.emplace(*w->key, keys.size()).first;
      keys.push_back(*w->key);
    }
    w->queued = false;
    slots.push_back(it->second);
    members.push_back(std::move(w));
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
  std::vector<std::shared_ptr<Waiter>> woken;
  woken.reserve(members.size() + maxInFlight_);
  for (size_t i = 0; i < members.size(); ++i) {
    auto& w = members[i];
    if (!got)
      w->answer.emplace(fail(got.error()));
    else
      w->answer.emplace(rows[slots[i]]);
    if (w != me) woken.push_back(std::move(w));
  }
  // The next statements are sent by the longest waiting callers.
  size_t free = maxInFlight_ - inFlight_;
  for (auto it = queue_.begin(); it != queue_.end() && free > 0; ++it, --free) woken.push_back(*it);
  for (auto& w : woken) w->raised.store(1, std::memory_order_release);
  lock.unlock();
  for (const auto& w : woken) wakeOne(w->raised);
  woken.clear();
  lock.lock();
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

KeyedBatch::Fetch unionFetch(Handle db, std::string part, std::vector<Param> extra) {
  struct Texts {
    std::mutex mu;
    std::map<size_t, std::string> bySize;  // written once per size, never changed after
  };
  auto texts = std::make_shared<Texts>();
  return [db, part = std::move(part), extra = std::move(extra),
          texts](const std::vector<std::string>& keys) mutable -> Result<std::vector<std::pair<size_t, Row>>> {
    const size_t parts = roundedParts(keys.size());
    const std::string* sql = nullptr;
    {
      std::lock_guard lock(texts->mu);
      auto& text = texts->bySize[parts];
      if (text.empty()) text = unionOfParts(part, parts);
      sql = &text;  // a map's entries stay where they are
    }
    std::vector<Param> params;
    params.reserve(parts * (1 + extra.size()));
    for (size_t i = 0; i < parts; ++i) {
      if (i < keys.size())
        params.emplace_back(keys[i]);
      else
        params.emplace_back(nullptr);
      params.insert(params.end(), extra.begin(), extra.end());
    }
    auto rows = db.query(*sql, params);
    if (!rows) return fail(rows.error());
    std::vector<std::pair<size_t, Row>> out;
    out.reserve(rows->rows.size());
    for (auto& row : rows->rows) {
      auto slot = row.u64(0);
      if (!slot) return fail(wrap(slot.error(), "read the slot of a looked-up row"));
      row.cols.erase(row.cols.begin());
      out.emplace_back(static_cast<size_t>(*slot), std::move(row));
    }
    return out;
  };
}

}  // namespace pelmora::db
