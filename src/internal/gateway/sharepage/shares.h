// The public link pages: the handler of every request under "/s/" of the
// local listener (behind nginx).
//
// One request, in order (each step an early return):
//   headers    the security headers of every answer and a fresh script nonce;
//   route      "<token>[/<action>]" with the language and the client address;
//   shape      a token of 20 to 128 bytes (404, logged as unknown_share);
//   window     five failures of this address on this token in ten minutes: 429;
//   load       the link and its account (500 on failure; 404, logged and
//              noted as a failure, when unknown); an owner whose vault is
//              locked (checkUnlocked) makes the link disabled;
//   usable     enabled, not expired or exhausted, the address allowed (410);
//   origin     a form post from another origin (403 "forbidden");
//   gate       a password without a valid unlock cookie (the password page,
//              or the unlock itself);
//   dispatch   the page, "get", "zip" of a download link; the page and
//              "put" (the files) of an upload link.
//
// The link pages act for the link's owner, not for an access: the file work,
// the limits and the events go through the account-request path of
// request.h (requests()) with the owner's session, its folder the link's
// (read-only for a download link).
//
// The handler is built complete by the daemon and shared by every
// connection thread: the failure table and the per-link speed limiters carry
// their own locks; nothing else changes after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "internal/db/db.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/request.h"
#include "internal/gateway/sharepage/window.h"
#include "internal/identity/runas.h"
#include "internal/share/link.h"

namespace pelmora::gateway::sharepage {

// The account that owns a link.
struct ShareAccount {
  std::string Username;
  int64_t UID = 0;
  int64_t GID = 0;       // the primary group of the account's Linux user
  std::string Storage;   // <home root>/<username>/storage
};

struct LoadedLink {
  share::Link link;
  ShareAccount acct;
};

struct SharesOptions {
  db::Handle db{};
  // Signs the unlock cookies: session::Key of the installation secret key.
  std::string key{};
  // share-auth.log; empty: no log.
  std::string authLog{};
  // Null: nothing is recorded.
  std::shared_ptr<EventLog> events{};
  // Null: no account limits.
  std::shared_ptr<Bandwidth> bandwidth{};
  // Empty: every encrypted account counts as locked.
  MountedCheck mounted{};
  // The parent of the account homes.
  std::string homeRoot = "/home";
  // The wall clock of cookies, windows and logs; empty: the system clock.
  WallClock now{};
  // The pause after a wrong password; empty: a real one-second sleep.
  std::function<void(std::chrono::milliseconds)> sleep{};
  // Seams for tests; empty: the database and the system user database
  // (load), the conditional counting statement (count), identity::RunAs.
  std::function<Result<std::optional<LoadedLink>>(std::string_view token)> load{};
  std::function<Result<bool>(const std::string& linkId)> count{};
  identity::RunAsFunc runAs{};
  // The pacing of the links' own limiters; empty: the real clock.
  Pacing pacing{};
  // clamd's socket (antivirus::Socket on the installed system); uploads
  // are scanned while it exists. Empty: never scanned.
  std::string antivirusSocket{};
};

class Shares {
 public:
  explicit Shares(SharesOptions o);
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;

  // r.path begins with "/s/".
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // The joined row of the link by its token's digest; nothing when unknown.
  Result<std::optional<LoadedLink>> load(std::string_view token) const;
  // One counted download: the conditional statement that checks the limit,
  // the state and the expiry and counts in one step.
  Result<bool> countDownload(const std::string& linkId) const;

  FailureWindow& failures() { return failures_; }
  const SharesOptions& options() const { return o_; }
  // The account-request path the link pages share with every protocol,
  // acting for the link's owner: its vault, limits, confined file work and
  // events.
  const AccountRequests& requests() const { return path_; }

  // The limiters a transfer of the link waits on (direction "down" or
  // "up"): the account's, then the link's own (shared by all its visitors).
  Limiters limiters(const LoadedLink& l, std::string_view direction);
  // Links with a limiter of their own.
  size_t linkRateCount();

  std::chrono::system_clock::time_point now() const;

 private:
  struct LinkRate {
    std::shared_ptr<Limiter> l;
    uint64_t kbps = 0;
  };

  SharesOptions o_;
  const AccountRequests path_;
  FailureWindow failures_;
  std::mutex ratesMu_;
  std::unordered_map<std::string, LinkRate> linkRates_;
};

// Whether origin ("https://host:port") names host (the request's Host),
// ports aside and letter case ignored.
bool sameHost(std::string_view origin, std::string_view host);
// "[::1]:80" -> "[::1]", "a:80" -> "a", "a" -> "a".
std::string stripPort(std::string_view host);
// 16 random bytes in unpadded base64url (22 characters).
std::string newNonce();

}  // namespace pelmora::gateway::sharepage
