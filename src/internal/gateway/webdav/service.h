// The WebDAV service of the gateway (port 2078): who may use the protocol
// handler, as whom, how fast, and what the account's history records.
//
// Every request carries HTTP Basic credentials; the WebDAV login store
// turns them into a Session, and the account-request path (request.h) does
// the rest. An encrypted account whose vault is locked is refused (423) even
// with the right password; an access folder that cannot be opened beneath
// the storage (gone, or swapped for a link leading out) is 503. Each login has one lock table
// for the daemon's lifetime, shared by all its clients and keyed by the
// login as stored (the database matches names without regard to case, so
// "Bob-dav" and "bob-dav" are one login and must see the same locks).
//
// The file work of a request runs on the connection's thread under the
// account's file-system identity (RunAs), inside a Space opened on the
// access's folder, paced by the account's bandwidth limits. An account runs
// at most WalksPerAccount walks of whole trees (PROPFIND Depth infinity) at
// once, whichever of its logins and addresses send them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/netutil/ip.h"
#include "internal/activity/event.h"
#include "internal/gateway/authenticator.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/request.h"
#include "internal/gateway/webdav/lock.h"
#include "internal/gateway/webdav/walk_slots.h"

namespace pelmora::gateway::webdav {

// The challenge of every refused login.
inline constexpr std::string_view Challenge = "Basic realm=\"pelmora\", charset=\"UTF-8\"";

// What record needs of a finished request.
struct Finished {
  std::string method;
  std::string path;         // the request's URL path, as decoded
  std::string range;        // the Range header
  std::string destination;  // the Destination header, as sent
  int status = 0;           // the first status written; 0 when none
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
};

// The activity event of a finished request, when it gets one (Source
// "webdav", Account, Login and IP from the session and the client).
std::optional<activity::Event> eventFor(const Finished& f, const Session& s, const std::string& ip);

// The user name and password of a Basic Authorization header.
struct BasicLogin {
  std::string user;
  std::string password;
};
std::optional<BasicLogin> basicCredentials(std::string_view authorization);

struct WebDAVOptions {
  // The webdav login store; null answers every request 500.
  std::shared_ptr<Authenticator> logins{};
  std::shared_ptr<EventLog> events{};
  std::shared_ptr<gateway::Bandwidth> bandwidth{};
  MountedCheck mounted{};
  // The reverse proxies whose forwarding headers are believed; empty: none.
  std::function<std::vector<netutil::Network>()> trustedProxies{};
  // How long a walk of a whole tree waits for one of its account's places.
  std::chrono::milliseconds walkWait = WalkWait;
};

class WebDAV {
 public:
  explicit WebDAV(WebDAVOptions o);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // The lock table of a login (made on its first request).
  std::shared_ptr<LockTable> locksFor(const std::string& login);

 private:
  const WebDAVOptions o_;
  const AccountRequests path_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<LockTable>> locks_;
  // By account (the session's user name), across its logins and clients.
  WalkSlots walks_;
};

// The Basic challenge: 401 "authentication required".
void unauthorized(http::ResponseWriter& w);

}  // namespace pelmora::gateway::webdav
