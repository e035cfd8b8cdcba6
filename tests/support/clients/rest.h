// End-to-end helpers of the REST API: curl against the gateway's port 2084
// with the bearer token handed over on standard input, never in the
// argument list.
#pragma once

#include <string>
#include <vector>

#include "support/gateway/daemon.h"

namespace pelmora::support {

inline constexpr uint16_t RestPort = 2084;

struct RestCall {
  std::string method = "GET";
  // The URL's path and query ("/v1/files/a?stat=1").
  std::string target;
  // Sent as "Authorization: Bearer <token>" unless empty.
  std::string token{};
  // Sent as the whole Authorization header instead, when not empty.
  std::string authorization{};
  std::vector<std::string> headers{};  // "Name: value"
  std::string uploadFile{};            // PUT's body (-T)
  std::string dataFile{};              // another method's body (--data-binary @file)
  std::vector<std::string> extra{};    // more curl arguments
};

// One request through curl to https://127.0.0.1:2084 (-k: the installed
// certificate is self-signed). HEAD is sent as curl's -I.
HttpReply restCurl(const RestCall& call);

}  // namespace pelmora::support
