// The file explorer's data service: the JSON service behind the panels'
// "/_files/" location on the local listener, for one account's whole
// storage and its trash.
//
// A request proves whose it is with a customer-space session token in a
// cookie ("pelmora_files", or "pelmora_admin_files" when nginx marks the
// admin site with "X-Pelmora-Space: admin"; FromNginx has already removed
// that header from any request without the proxy key). Every change needs
// "X-Requested-With: pelmora-explorer", checked before the database is
// asked anything, so a cross-site form cannot even make it look the
// account up. Every answer carries nosniff and a sandboxing policy, since
// it shares the panel's origin.
//
// ServeHTTP, in order: security headers; cookie; token; CSRF; the account
// row (a failed read is 500, never a signed-out visitor); the Linux user;
// then the account-request path of request.h with the whole storage as the
// folder: the vault, metering, and the route's handler as the account in its
// Space. Nothing is kept between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "internal/db/db.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/request.h"
#include "internal/identity/runas.h"
#include "internal/linuxuser/passwd.h"

namespace pelmora::gateway::files {

inline constexpr std::string_view CustomerCookie = "pelmora_files";
inline constexpr std::string_view AdminCookie = "pelmora_admin_files";
inline constexpr std::string_view CSRFHeader = "X-Requested-With";
inline constexpr std::string_view CSRFValue = "pelmora-explorer";
inline constexpr std::string_view SpaceHeader = "X-Pelmora-Space";
inline constexpr std::string_view RoutePrefix = "/_files/";
inline constexpr std::string_view SecurityPolicy = "sandbox; default-src 'none'";
// Rows of one listing at most.
inline constexpr size_t MaxListed = 20000;
// Paths of one delete at most.
inline constexpr size_t MaxDeletePaths = 1000;
// Ids of one trash restore or delete at most.
inline constexpr size_t MaxIDs = 1000;

// The cookie that carries the session: the admin space's when the request
// says "X-Pelmora-Space: admin" exactly, the customer space's otherwise.
std::string_view cookieName(const http::Request& r);

// What the explorer reads of an account.
struct AccountRow {
  int64_t uid = 0;
  std::string state;
  bool encrypted = false;
};

struct FilesOptions {
  // Used for the account row unless `account` is given.
  db::Handle db{};
  // The raw key that checks session tokens (session::Key of the secret).
  std::string sessionKey{};
  WallClock now{};
  std::shared_ptr<EventLog> events{};
  std::shared_ptr<Bandwidth> bandwidth{};
  // Empty: every encrypted account counts as locked.
  MountedCheck mounted{};
  std::string homeRoot = "/home";
  // The row of the account with that username; nullopt when there is none.
  std::function<Result<std::optional<AccountRow>>(const std::string&)> account{};
  std::function<Result<std::optional<linuxuser::PasswdEntry>>(const std::string&)> lookupUser{};
  // The identity switch; empty: identity::RunAs.
  identity::RunAsFunc runAs{};
};

class Files {
 public:
  explicit Files(FilesOptions o);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

 private:
  std::chrono::system_clock::time_point now() const { return o_.now ? o_.now() : std::chrono::system_clock::now(); }
  Result<std::optional<AccountRow>> readAccount(const std::string& username) const;
  // The session of a signed-in request (nothing after answering it).
  std::optional<Session> authenticate(http::ResponseWriter& w, http::Request& r) const;

  const FilesOptions o_;
  const AccountRequests path_;
};

}  // namespace pelmora::gateway::files
