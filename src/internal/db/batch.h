// Look-ups by one unique key, gathered into shared round trips.
//
// Many threads reading one row each by the same kind of key (the access of a
// login, on every request) would each take a pooled connection, send a
// statement and wait for its answer: under load the threads queue for the
// pool, and the server wakes, plans and answers one statement per request.
// A KeyedBatch lets them share statements instead. A caller that finds fewer
// than maxInFlight statements under way sends one at once, for itself and
// for every caller waiting then (up to maxKeys distinct keys); the others
// wait until one of the statements under way is done, and the first of them
// sends the next. Callers asking for the same key share its row.
//
// Nothing is kept: every caller's row is read by a statement sent after that
// caller asked, so a change committed before the call is always seen. With
// a single caller at a time this is exactly one statement per call.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "internal/db/db.h"

namespace pelmora::db {

class KeyedBatch {
 public:
  // The rows of one statement for keys (distinct, in order), each given with
  // the index of the key it belongs to. A failure is every caller's.
  using Fetch = std::function<Result<std::vector<std::pair<size_t, Row>>>(const std::vector<std::string>& keys)>;

  // One statement under way at once, up to 64 keys each, unless told:
  // under load the callers arriving while a statement runs share the next,
  // which costs the server one plan and one wake-up for all of them.
  explicit KeyedBatch(Fetch fetch, size_t maxInFlight = 1, size_t maxKeys = 64);

  // The row of key, or nothing when the statement found none.
  Result<std::optional<Row>> get(const std::string& key);

  // Statements sent so far, and callers waiting now (for tests).
  size_t statements() const;
  size_t waiting() const;

 private:
  struct Waiter;

  // Takes the waiters of the next statement (me first), sends it without
  // the lock and hands every waiter its answer.
  void lead(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Waiter>& me);

  const Fetch fetch_;
  const size_t maxInFlight_;
  const size_t maxKeys_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Waiter>> queue_;
  size_t inFlight_ = 0;
  size_t statements_ = 0;
};

// The UNION ALL of n copies of part (a SELECT whose parameters are those of
// one key), each selecting its copy's index first: "SELECT 0 AS slot, " +
// part, ... . part starts after SELECT's keyword.
std::string unionOfParts(std::string_view part, size_t n);

// The number of copies a statement for n keys is sent with: 1, 4, 16 or 64
// and so on (each size is one prepared statement per connection; unused
// copies are given NULL keys, which match nothing).
size_t roundedParts(size_t n);

// The fetch of a look-up by one key on db: part (as unionOfParts takes it,
// its first parameter the key, then those of extra) sent as the union of
// roundedParts(n) copies, each row given back by its copy's index without
// the index column. Each statement text is made once.
KeyedBatch::Fetch unionFetch(Handle db, std::string part, std::vector<Param> extra = {});

}  // namespace pelmora::db
