// The REST API of the gateway (port 2084): one folder of a storage account
// over HTTPS for programs, opened by the bearer token of one access of
// protocol "rest".
//
// Every request passes, in this order: the common headers; the API
// description at /v1/openapi.json (no token); any path outside /v1/ is 404
// (no token, no log line); the bearer token (401 with a challenge and one
// line in gateway-auth.log); the access's window of 600 requests a minute
// (429, Retry-After 60); a locked vault (423, even for /v1/me); then /v1/me
// or a file request under /v1/files. A file request runs through the
// account-request path (request.h): one login event per client in 15
// minutes, the account's bandwidth, the file work under the account's
// identity inside the access's Space (503 when the folder cannot be
// opened), and one event for what a successful operation did.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/netutil/ip.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/request.h"
#include "internal/gateway/rest/budget.h"
#include "internal/gateway/rest/files.h"
#include "internal/gateway/rest/token_store.h"

namespace pelmora::gateway::rest {


// The fixed OpenAPI 3.0.3 description served at /v1/openapi.json.
std::string_view openAPIDocument();

struct RESTOptions {
  // The token store; null answers every token request 500.
  std::shared_ptr<TokenStore> store{};
  std::shared_ptr<EventLog> events{};
  std::shared_ptr<gateway::Bandwidth> bandwidth{};
  MountedCheck mounted{};
  std::function<std::vector<netutil::Network>()> trustedProxies{};
  // The clock of the request windows; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now{};
  // What JSON bodies may hold at once, and how long one waits for its share.
  uint64_t jsonBudget = JSONBudgetBytes;
  std::chrono::milliseconds jsonBudgetWait = JSONBudgetWait;
};

class REST {
 public:
  explicit REST(RESTOptions o);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

 private:
  void serveFiles(http::ResponseWriter& w, http::Request& r, const Session& sess, const std::string& path,
                  const std::string& remote);

  const RESTOptions o_;
  const AccountRequests path_;
  Budget budget_;
  HashSlots hashes_;
};

}  // namespace pelmora::gateway::rest
