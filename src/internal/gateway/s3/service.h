// The S3-compatible API of the gateway (port 2080): path-style requests
// signed with AWS Signature Version 4 against the folder of one access of
// protocol "s3".
//
// A request goes route → authenticate → confine → execute → respond →
// record, each a step with an early return in ServeHTTP. The signature is
// checked before anything else, the body included (the HTTP layer sends
// "100 Continue" only at the first body read, so a refused upload is never
// sent). Then the steps every protocol shares (request.h): a locked vault
// is refused, the login is logged, the account's limits pace both
// directions, and the operation runs under the account's identity inside
// the access's Space.
//
// Failed logins: a signature that does not prove an enabled access writes
// one line to the authentication log and, once the access is known, a
// "login_failed" event; an anonymous request writes neither. A database
// that does not answer is InternalError and never a failed login, so a
// database outage bans nobody.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/netutil/ip.h"
#include "internal/activity/event.h"
#include "internal/gateway/authenticator.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/http/query.h"
#include "internal/gateway/login_store.h"
#include "internal/gateway/request.h"
#include "internal/gateway/s3/hasher.h"
#include "internal/gateway/s3/sigv4.h"

namespace pelmora::gateway::s3 {

// An S3 access as the signature check needs it.
struct S3Access {
  Session session;
  // Both the access and its account are enabled.
  bool enabled = false;
  // The replayable secret, unsealed.
  std::string secret;
};

class AccessStore {
 public:
  virtual ~AccessStore() = default;
  // Nothing when the key names no access whose secret can be used; a
  // failure when the look-up could not be made.
  virtual Result<std::optional<S3Access>> find(std::string_view accessKey) = 0;
  // One failed-login line for the client.
  virtual void logFailure(std::string_view remote) = 0;
};

// The accesses of the "s3" login store, their secrets opened with the
// installation secret key (a secret that does not open is logged as
// "s3 <key>: <failure>" and makes the key unknown).
std::shared_ptr<AccessStore> storeAccesses(std::shared_ptr<Store> store, std::string secretKey);

// What record needs of a finished request.
struct Finished {
  std::string method;
  std::string path;        // decoded URL path
  http::Query q;
  std::string range;       // Range header
  std::string copySource;  // x-amz-copy-source as sent
  int status = 0;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
};

// The activity event of a finished request, when it gets one.
std::optional<activity::Event> eventFor(const Finished& f, const Session& s, const std::string& ip);

struct S3Options {
  std::shared_ptr<AccessStore> accesses{};
  std::shared_ptr<EventLog> events{};
  std::shared_ptr<Bandwidth> bandwidth{};
  MountedCheck mounted{};
  std::function<std::vector<netutil::Network>()> trustedProxies{};
  // The signature's clock; the system clock when empty.
  WallClock now{};
  // Set by the daemon when PELMORA_GATEWAY_DEBUG is "1".
  SigDebug sigDebug{};
  // The threads that sum uploads; none: each upload on its own thread.
  std::shared_ptr<HashPool> hashing{};
};

class S3 {
 public:
  explicit S3(S3Options o);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

 private:
  const S3Options o_;
  const AccountRequests path_;
  // Derived once per secret and day, not once per request.
  SigningKeys keys_;
};

// 16 upper-case hex characters of 8 random bytes.
std::string requestID();

}  // namespace pelmora::gateway::s3
