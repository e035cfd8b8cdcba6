// The WebDAV lock table of one login: write locks, exclusive or shared, on
// a resource alone (depth 0) or on a collection and everything below it
// (depth infinity).
//
// Locks live in memory only. Every request of the login, from any client,
// works on the same table, so a client holding a lock token can modify the
// locked resources and a client without it is refused (423) until the lock
// is released or runs out. Expired locks are dropped at the next call.
//
// Paths are cleaned absolute paths inside the access's folder ("/", "/a",
// "/a/b"), never with a trailing slash.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace pelmora::gateway::webdav {

// A new lock overlaps one that it cannot share with.
inline constexpr Sentinel ErrLocked{"the resource is locked"};
// No lock has that token, or its lock does not cover the given path.
inline constexpr Sentinel ErrNoSuchLock{"no such lock"};
// The table holds MaxLocks live locks already.
inline constexpr Sentinel ErrTooManyLocks{"too many locks"};

// How many live locks one login may hold.
inline constexpr size_t MaxLocks = 1000;
// The longest a lock lasts without a refresh; an "Infinite" request gets
// this much.
inline constexpr std::chrono::seconds MaxLockTimeout{7 * 24 * 3600};

enum class Scope { Exclusive, Shared };

struct Lock {
  std::string token;  // "opaquelocktoken:<uuid>"
  std::string root;   // the locked path
  bool infinite = false;
  Scope scope = Scope::Exclusive;
  // The client's owner element content, ready to be written back.
  std::string ownerXML;
  std::chrono::seconds timeout{0};
  std::chrono::steady_clock::time_point expires;
};

// What a request does to a path, for the locks that protect it.
struct Change {
  std::string path;
  // Adds or removes the path as a member of its collection: a lock on the
  // parent collection protects that too.
  bool membership = false;
  // Also changes everything below the path (delete, move, overwrite).
  bool subtree = false;
};

// p is q or lies below it.
bool within(std::string_view p, std::string_view q);
// The collection holding p ("/" for "/a"; "" for "/").
std::string parentOf(std::string_view p);

class LockTable {
 public:
  explicit LockTable(SteadyClock now = {}) : now_(std::move(now)) {}

  // Takes a new lock with a fresh token. ErrLocked when it overlaps a lock
  // that it cannot share with (an exclusive one on either side);
  // ErrTooManyLocks at the limit. A timeout of 0 or past MaxLockTimeout
  // gets MaxLockTimeout.
  Result<Lock> create(const std::string& root, bool infinite, Scope scope, std::string ownerXML,
                      std::chrono::seconds timeout);
  // Gives the lock of token a new timeout, when it covers path.
  Result<Lock> refresh(const std::string& token, const std::string& path, std::chrono::seconds timeout);
  // Releases the lock of token, when it covers path.
  Status unlock(const std::string& token, const std::string& path);

  // The locks that forbid the change to a request that submitted tokens:
  // every lock protecting it whose token was not submitted (a shared lock
  // also gives way to the token of another shared lock on the same root).
  std::vector<Lock> blocking(const Change& change, const std::set<std::string>& tokens);
  // Whether a live lock with this token covers path (a state token of an If
  // header matching the resource).
  bool covers(const std::string& token, const std::string& path);
  // The live locks whose scope includes path, for lock discovery.
  std::vector<Lock> locksOn(const std::string& path);
  // Drops the locks rooted at path or below it (the resource is gone).
  void removeTree(const std::string& path);
  size_t size();

  // The time left of a lock, in whole seconds (at least 0).
  std::chrono::seconds remaining(const Lock& l);

 private:
  std::chrono::steady_clock::time_point now() const;
  void expireLocked(std::chrono::steady_clock::time_point now);
  static bool coversPath(const Lock& l, std::string_view path);

  SteadyClock now_;
  std::mutex mu_;
  std::map<std::string, Lock> byToken_;
};

}  // namespace pelmora::gateway::webdav
