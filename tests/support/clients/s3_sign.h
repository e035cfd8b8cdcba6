// A small SigV4 signer for the S3 tests: signs a request in the header form
// with the phases of gateway/s3/sigv4.h (which the published suite checks),
// so handler tests can send correctly signed requests without a client.
#pragma once

#include <string>
#include <algorithm>
#include <utility>
#include <vector>

#include "core/text/ascii.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/s3/sigv4.h"

namespace pelmora::support {

struct S3Signer {
  std::string key;
  std::string secret;
  std::string date = "20240301T120000Z";
  std::string region = "us-east-1";
};

// r gets Host (when missing), X-Amz-Date and Authorization over host and
// every x-amz-* header it has (sorted by name, as clients send them).
inline void signS3(gateway::http::Request& r, const S3Signer& s) {
  namespace s3 = gateway::s3;
  if (!r.headers.has("Host")) r.headers.set("Host", "127.0.0.1:2080");
  r.headers.set("X-Amz-Date", s.date);
  std::vector<std::string> names = {"host"};
  for (const auto& f : r.headers.fields()) {
    std::string n = text::lowerASCII(f.name);
    if (n.starts_with("x-amz-") && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  std::string signedHeaders;
  for (const std::string& n : names) signedHeaders += (signedHeaders.empty() ? "" : ";") + n;
  const std::string day = s.date.substr(0, 8);
  const std::string scope = day + "/" + s.region + "/s3/aws4_request";
  const std::string canonical = s3::canonicalRequest(r, signedHeaders, r.header("X-Amz-Content-Sha256"), "");
  const std::string sig =
      s3::signatureOf(s3::deriveSigningKey(s.secret, day, s.region, "s3"), s3::stringToSign(s.date, scope, canonical));
  r.headers.set("Authorization", "AWS4-HMAC-SHA256 Credential=" + s.key + "/" + scope +
                                     ", SignedHeaders=" + signedHeaders + ", Signature=" + sig);
}

}  // namespace pelmora::support
