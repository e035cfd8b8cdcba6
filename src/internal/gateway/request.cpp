/*
 * Carries a request with an accepted login through its common steps: the vault check, the activity
 * events and the work in the account's folder. inSpace runs that work under the account's user and
 * group ids, and serveInSpace wraps it for HTTP, turning a failure into an answer and recording a
 * closing event. Events are built from the session and go to o_.events, and nothing is recorded
 * when that is empty.
 */
#include "internal/gateway/request.h"

#include "internal/activity/vocabulary.h"
#include "internal/fsaccess/storage.h"
#include "internal/gateway/http/message.h"
#include "internal/identity/runas.h"
#include "internal/net/account_share.h"
#include "internal/net/authenticated.h"

namespace pelmora::gateway {

namespace {

// Puts a recorder behind the EventLog interface that AccountRequests logs through.
class RecorderLog : public EventLog {
 public:
  explicit RecorderLog(activity::Recorder rec) : rec_(std::move(rec)) {}
  void Log(activity::Event e) override { rec_.Log(std::move(e)); }
  void LogOnce(std::string_view key, std::chrono::nanoseconds window, activity::Event e) override {
    rec_.LogOnce(key, window, std::move(e));
  }

 private:
  activity::Recorder rec_;
};

}  // namespace

std::shared_ptr<EventLog> recorderLog(activity::Recorder rec) { return std::make_shared<RecorderLog>(std::move(rec)); }

Status AccountRequests::checkUnlocked(const Session& s) const {
  // Every protocol passes here once its credentials were accepted, locked
  // vault or not: from now on its connection may idle as long as a
  // kept-alive one does.
  net::markAuthenticated();
  if (!s.Encrypted) return ok();
  // Without a mounted hook, an encrypted account counts as locked.
  if (o_.mounted && o_.mounted(s.Username)) return ok();
  return fail(Error(ErrVaultLocked));
}

bool AccountRequests::takeShare(const Session& s) const { return net::takeAccountShare(s.Username); }

void AccountRequests::logLogin(const Session& s, const std::string& ip) const {
  if (!o_.events) return;
  // Keyed on the login as stored, so every spelling a client sends is one
  // login.
  o_.events->LogOnce(activity::LoginKey(o_.source, s.Login, ip), activity::LoginWindow,
                     event(s, ip, activity::action::Login));
}

void AccountRequests::logEveryLogin(const Session& s, const std::string& ip) const {
  if (o_.events) o_.events->Log(event(s, ip, activity::action::Login));
}

Limits AccountRequests::limits(const Session& s) const { return limitsFor(o_.bandwidth.get(), s.Username); }

Status AccountRequests::inSpace(const Session& s, const std::function<void(const fsaccess::Space&)>& work) const {
  auto confined = [&]() -> Status {
    // Opened as the account: its own rights decide what it reaches.
    auto space = fsaccess::OpenAccessSpace(s.Storage, s.Folder, s.ReadOnly, -1, -1);
    // The mark lets serveInSpace tell an unreachable folder from a failed change of identity.
    if (!space) return fail(wrap(space.error(), ErrFolderUnavailable.text).mark(ErrFolderUnavailable));
    // Runs while the account's identity is still in force. It returns nothing, so the Status of
    // inSpace does not tell how the work itself went.
    work(*space);
    (void)space->Close();
    return ok();
  };
  return o_.runAs ? o_.runAs(s.UID, s.GID, confined) : identity::RunAs(s.UID, s.GID, confined);
}

void AccountRequests::serveInSpace(const Session& s, http::ResponseWriter& w,
                                   const std::function<void(const fsaccess::Space&)>& work,
                                   const HTTPAnswers& a) const {
  Status ran = inSpace(s, work);
  if (!ran && ran.error().is(ErrFolderUnavailable)) {
    // A status of 0 means no answer has begun; a second one must not follow an answer the work
    // already started.
    if (w.status() == 0) a.unavailable(w, ran.error());
  } else if (!ran) {
    http::logLine((a.logAs.empty() ? o_.source + " " + s.Login : a.logAs) + ": " + ran.error().message());
    if (w.status() == 0) {
      // Set before the answer is written, so that the header goes out with it.
      w.header().set("Connection", "close");
      a.internal(w);
    }
  }
  if (!a.finished) return;
  // Called after any error answer, so it sees the final status; returning nothing records no
  // event.
  if (auto e = a.finished(w.status())) record(std::move(*e));
}

activity::Event AccountRequests::event(const Session& s, const std::string& ip, std::string_view action) const {
  activity::Event e;
  e.Account = s.Username;
  e.Source = o_.source;
  e.Action = std::string(action);
  e.Login = s.Login;
  e.IP = ip;
  return e;
}

void AccountRequests::record(activity::Event e) const {
  if (o_.events) o_.events->Log(std::move(e));
}

}  // namespace pelmora::gateway
