/*
 * Keeps the locks in one map keyed by token and decides which of them stand in the way of a
 * change. Methods that use the map hold the mutex throughout, and all of them but removeTree first
 * drop what has run out, so their checks see live locks only. Reach is decided by coversPath and
 * within, which create applies in both directions. Callers get copies of locks, so a later refresh
 * does not show in a copy handed out before.
 */
#include "internal/gateway/webdav/lock.h"

#include "internal/db/db.h"

namespace pelmora::gateway::webdav {

bool within(std::string_view p, std::string_view q) {
  if (p == q) return true;
  if (q == "/") return p.starts_with('/');
  // The slash after the prefix keeps "/ab" out of "/a". The root is handled above because its own
  // slash is already the separator.
  return p.size() > q.size() && p.starts_with(q) && p[q.size()] == '/';
}

std::string parentOf(std::string_view p) {
  if (p == "/" || p.empty()) return "";
  size_t slash = p.rfind('/');
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(p.substr(0, slash));
}

std::chrono::steady_clock::time_point LockTable::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void LockTable::expireLocked(std::chrono::steady_clock::time_point t) {
  for (auto it = byToken_.begin(); it != byToken_.end();) {
    if (it->second.expires <= t)
      it = byToken_.erase(it);
    else
      ++it;
  }
}

bool LockTable::coversPath(const Lock& l, std::string_view path) {
  return l.root == path || (l.infinite && within(path, l.root));
}

namespace {

std::chrono::seconds boundTimeout(std::chrono::seconds t) {
  // Bounding before the timeout is added to a time point also keeps a huge request from
  // overflowing the sum.
  if (t.count() <= 0 || t > MaxLockTimeout) return MaxLockTimeout;
  return t;
}

}  // namespace

Result<Lock> LockTable::create(const std::string& root, bool infinite, Scope scope, std::string ownerXML,
                               std::chrono::seconds timeout) {
  std::lock_guard lock(mu_);
  const auto t = now();
  // Runs first so that expired locks neither conflict nor count towards MaxLocks.
  expireLocked(t);
  for (const auto& [token, l] : byToken_) {
    // Both directions matter: an infinite lock on "/d" meets an older one on "/d/f" just as the
    // reverse does.
    const bool overlap = l.root == root || (l.infinite && within(root, l.root)) || (infinite && within(l.root, root));
    if (overlap && (scope == Scope::Exclusive || l.scope == Scope::Exclusive)) return fail(Error(ErrLocked));
  }
  if (byToken_.size() >= MaxLocks) return fail(Error(ErrTooManyLocks));
  Lock l;
  l.token = "opaquelocktoken:" + db::NewID();
  l.root = root;
  l.infinite = infinite;
  l.scope = scope;
  l.ownerXML = std::move(ownerXML);
  l.timeout = boundTimeout(timeout);
  l.expires = t + l.timeout;
  byToken_[l.token] = l;
  return l;
}

Result<Lock> LockTable::refresh(const std::string& token, const std::string& path, std::chrono::seconds timeout) {
  std::lock_guard lock(mu_);
  const auto t = now();
  expireLocked(t);
  auto it = byToken_.find(token);
  // A token used on a path outside its lock gets the same answer as an unknown token, and the lock
  // stays unchanged.
  if (it == byToken_.end() || !coversPath(it->second, path)) return fail(Error(ErrNoSuchLock));
  it->second.timeout = boundTimeout(timeout);
  it->second.expires = t + it->second.timeout;
  return it->second;
}

Status LockTable::unlock(const std::string& token, const std::string& path) {
  std::lock_guard lock(mu_);
  expireLocked(now());
  auto it = byToken_.find(token);
  if (it == byToken_.end() || !coversPath(it->second, path)) return fail(Error(ErrNoSuchLock));
  byToken_.erase(it);
  return ok();
}

std::vector<Lock> LockTable::blocking(const Change& change, const std::set<std::string>& tokens) {
  std::lock_guard lock(mu_);
  expireLocked(now());
  const std::string parent = parentOf(change.path);
  std::vector<Lock> out;
  for (const auto& [token, l] : byToken_) {
    // The parent test compares roots exactly, so a depth-0 lock on "/c" protects adding "/c/new"
    // but not "/c/a/b". The root path has no parent, hence the check for empty.
    const bool protects = coversPath(l, change.path) || (change.subtree && within(l.root, change.path)) ||
                          (change.membership && !parent.empty() && l.root == parent);
    if (!protects || tokens.contains(token)) continue;
    // Submitting one share is enough for the other shares on the same root. A share rooted
    // elsewhere does not count, even if it covers the path.
    if (l.scope == Scope::Shared) {
      bool shareHeld = false;
      for (const std::string& t : tokens) {
        auto other = byToken_.find(t);
        if (other != byToken_.end() && other->second.scope == Scope::Shared && other->second.root == l.root) {
          shareHeld = true;
          break;
        }
      }
      if (shareHeld) continue;
    }
    out.push_back(l);
  }
  return out;
}

bool LockTable::covers(const std::string& token, const std::string& path) {
  std::lock_guard lock(mu_);
  expireLocked(now());
  auto it = byToken_.find(token);
  return it != byToken_.end() && coversPath(it->second, path);
}

std::vector<Lock> LockTable::locksOn(const std::string& path) {
  std::lock_guard lock(mu_);
  expireLocked(now());
  std::vector<Lock> out;
  for (const auto& [token, l] : byToken_)
    if (coversPath(l, path)) out.push_back(l);
  return out;
}

// An infinite lock rooted above path stays, since its own resource still exists.
void LockTable::removeTree(const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = byToken_.begin(); it != byToken_.end();) {
    if (within(it->second.root, path))
      it = byToken_.erase(it);
    else
      ++it;
  }
}

size_t LockTable::size() {
  std::lock_guard lock(mu_);
  expireLocked(now());
  return byToken_.size();
}

std::chrono::seconds LockTable::remaining(const Lock& l) {
  // Rounding up reports 1 for a lock with 0.4 seconds left, not 0. A copy may outlive its lock, so
  // a negative rest becomes 0.
  auto left = std::chrono::ceil<std::chrono::seconds>(l.expires - now());
  return left.count() < 0 ? std::chrono::seconds(0) : left;
}

}  // namespace pelmora::gateway::webdav
