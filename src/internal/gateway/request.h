// The account-request path: what every protocol of the gateway does with a
// request once it knows whose it is.
//
// A protocol authenticates in its own way (an Authenticator gives the
// Session), then runs these steps, each a function with an early return:
//
//   checkUnlocked  an encrypted account whose vault is not mounted is
//                  refused (its storage would show an empty folder); the
//                  request counts as authenticated for its connection's
//                  idle time (net/authenticated.h);
//   takeShare      the account's place in its share of the thread its
//                  request runs on (an HTTP/2 stream's, net/account_share.h):
//                  past the share the protocol answers busy (503 with
//                  Retry-After: BusyRetryAfter, S3's SlowDown);
//   logLogin       one "login" event per login and client address within
//                  activity::LoginWindow (logEveryLogin: one per login, for
//                  a protocol whose logins are sessions, as FTP's are);
//   limits         the account's download and upload limiters, for the
//                  protocol's metered reader and writer;
//   inSpace        the file work, on the calling thread under the account's
//                  file-system identity (RunAs), inside the access's Space
//                  opened beneath the storage (fsaccess::OpenAccessSpace);
//   record         the event of the finished request.
//
// An HTTP protocol ends every request alike once it has its session:
// serveInSpace runs inSpace and answers what the work could not, in the
// protocol's own words (HTTPAnswers), then records the request's event.
//
// A protocol folder holds only its credentials, its parsing and its wire
// format (how it answers ErrVaultLocked and ErrFolderUnavailable, which events a
// request makes). One AccountRequests per protocol is built complete by the
// daemon and shared by every connection thread; it holds nothing mutable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/activity/event.h"
#include "internal/activity/recorder.h"
#include "internal/fsaccess/space.h"
#include "internal/gateway/authenticator.h"
#include "internal/gateway/bandwidth.h"
#include "internal/identity/runas.h"

namespace pelmora::gateway {

namespace http {
class ResponseWriter;
}

// The account's encrypted storage is not mounted (WebDAV: 423).
inline constexpr Sentinel ErrVaultLocked{"the encrypted storage of this account is locked"};
// The access's folder cannot be opened beneath the storage: it is missing,
// not a folder, or leads out (WebDAV: 503).
inline constexpr Sentinel ErrFolderUnavailable{"the folder of this access is unavailable"};

// Seconds a client told busy by takeShare is asked to wait.
inline constexpr std::string_view BusyRetryAfter = "30";

// Where the path's events go: the daemon's activity recorder, or a test's
// list. Neither call may wait.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Log(activity::Event e) = 0;
  // As activity::Recorder::LogOnce.
  virtual void LogOnce(std::string_view key, std::chrono::nanoseconds window, activity::Event e) = 0;
};

// The events of a recorder (an absent one drops them).
std::shared_ptr<EventLog> recorderLog(activity::Recorder rec);

// Whether the encrypted storage of the account with this username is
// mounted.
using MountedCheck = std::function<bool(const std::string& username)>;

struct AccountRequestsOptions {
  // The activity source of the protocol ("webdav").
  std::string source{};
  // Null: nothing is recorded.
  std::shared_ptr<EventLog> events{};
  // Null: no limits.
  std::shared_ptr<Bandwidth> bandwidth{};
  // Empty: every encrypted account counts as locked.
  MountedCheck mounted{};
  // The identity switch of inSpace; empty: identity::RunAs.
  identity::RunAsFunc runAs{};
};

// What an HTTP protocol answers where its file work did not answer for
// itself, and the event its finished request makes.
struct HTTPAnswers {
  // The access's folder cannot be opened; why is in the error (it carries
  // fsaccess::ErrEscapes when the folder leads out of the storage).
  std::function<void(http::ResponseWriter&, const Error&)> unavailable{};
  // The protocol's 500, after a failed identity switch.
  std::function<void(http::ResponseWriter&)> internal{};
  // What the log line of a failed identity switch begins with; empty:
  // "<source> <login>".
  std::string logAs{};
  // The event of the finished request given the status it was answered
  // with (0: none), or nothing; empty: no event.
  std::function<std::optional<activity::Event>(int status)> finished{};
};

class AccountRequests {
 public:
  explicit AccountRequests(AccountRequestsOptions o) : o_(std::move(o)) {}

  // ErrVaultLocked when the account is encrypted and its storage not mounted.
  Status checkUnlocked(const Session& s) const;

  // False when the account holds its share of the threads already: the
  // request is answered busy.
  bool takeShare(const Session& s) const;

  // ip is the client's address without its port.
  void logLogin(const Session& s, const std::string& ip) const;
  void logEveryLogin(const Session& s, const std::string& ip) const;

  Limits limits(const Session& s) const;

  // Runs work under RunAs in the access's Space. ErrFolderUnavailable (with
  // the cause) when the Space cannot be opened: the work does not run. Any
  // other failure is the identity switch's (RunAs): whether the work ran
  // then is unknown to the caller.
  Status inSpace(const Session& s, const std::function<void(const fsaccess::Space&)>& work) const;

  // inSpace for an HTTP request, answered on w (the protocol's metered
  // writer), and its one ending. A folder that cannot be opened is answered
  // by a.unavailable. A failed identity switch is logged ("<source>
  // <login>: <failure>", a.logAs in place of the first two words) and,
  // unless the work answered already, answered by a.internal with
  // "Connection: close": the thread may be retired (identity/runas.h), and
  // the client's next request belongs on a fresh connection. Then the event
  // a.finished gives is recorded, whatever failed: work that answered before
  // the switch back failed did what it answered.
  void serveInSpace(const Session& s, http::ResponseWriter& w, const std::function<void(const fsaccess::Space&)>& work,
                    const HTTPAnswers& a) const;

  // An event of this protocol for the session: Account, Source, Login and IP
  // filled in, Action as given.
  activity::Event event(const Session& s, const std::string& ip, std::string_view action) const;
  void record(activity::Event e) const;

 private:
  const AccountRequestsOptions o_;
};

}  // namespace pelmora::gateway
