// Stand-ins for the account-request path's outside parts, so its steps run
// without a database, a vault or a thread identity switch: logins answered
// from a table, events kept in a list, and RunAs's system calls answered per
// thread (the file work then runs as the test's own user, or the switch
// fails as a kernel that refuses it would make it fail).
#pragma once

#include <sys/syscall.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/activity/event.h"
#include "internal/gateway/authenticator.h"
#include "internal/gateway/request.h"
#include "internal/identity/runas_internal.h"

namespace pelmora::support {

// Sessions by login and password; anything else is ErrUnauthorized.
class TableLogins : public gateway::Authenticator {
 public:
  std::map<std::pair<std::string, std::string>, gateway::Session> sessions;
  int calls = 0;

  Result<gateway::Session> Authenticate(const gateway::Credentials& c, std::string_view) override {
    ++calls;
    auto it = sessions.find({c.login, c.password});
    if (it == sessions.end()) return fail(Error(gateway::ErrUnauthorized));
    return it->second;
  }
};

// Every event, in order; LogOnce keeps a key for ever (the window is longer
// than any test).
class EventList : public gateway::EventLog {
 public:
  void Log(activity::Event e) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  void LogOnce(std::string_view key, std::chrono::nanoseconds, activity::Event e) override {
    std::lock_guard lock(mu_);
    if (!keys_.insert(std::string(key)).second) return;
    events_.push_back(std::move(e));
  }
  std::vector<activity::Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<activity::Event> events_;
  std::set<std::string> keys_;
};

// RunAs on this thread switches ids that only this stand-in keeps; undone
// when the object goes.
class FakeThreadIds {
 public:
  FakeThreadIds() { identity::detail::fsIdCall = call; }
  ~FakeThreadIds() { identity::detail::fsIdCall = identity::detail::kernelFsIdCall; }
  FakeThreadIds(const FakeThreadIds&) = delete;
  FakeThreadIds& operator=(const FakeThreadIds&) = delete;

  // The ids the work ran with, as the last RunAs set them.
  static std::pair<long, long> lastSet() { return {state().lastUid, state().lastGid}; }

 private:
  struct State {
    long uid = 0, gid = 0, lastUid = -1, lastGid = -1;
  };
  static State& state() {
    thread_local State s;
    return s;
  }
  static long call(long which, long id) {
    State& s = state();
    long& cur = which == SYS_setfsuid ? s.uid : s.gid;
    const long prev = cur;
    if (id == -1) return prev;
    cur = id;
    if (id != 0) (which == SYS_setfsuid ? s.lastUid : s.lastGid) = id;
    return prev;
  }
};

// A kernel that never applies the uid: RunAs's switch fails before the work
// runs ("the thread identity did not change to <uid>"), and RunAs puts the
// gid back, so the thread is not retired and stays usable for other tests.
inline long uidNeverApplied(long which, long id) {
  thread_local long gid = 0;
  if (which == SYS_setfsuid) return 0;
  const long prev = gid;
  if (id != -1) gid = id;
  return prev;
}

// uidNeverApplied on this thread while the object lives.
class UidNotApplied {
 public:
  UidNotApplied() : before_(identity::detail::fsIdCall) { identity::detail::fsIdCall = uidNeverApplied; }
  ~UidNotApplied() { identity::detail::fsIdCall = before_; }
  UidNotApplied(const UidNotApplied&) = delete;
  UidNotApplied& operator=(const UidNotApplied&) = delete;

 private:
  identity::detail::FsIdCall before_;
};

}  // namespace pelmora::support
