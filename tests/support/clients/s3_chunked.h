// aws-chunked bodies for the S3 handler tests: the chunks of a signed
// stream chained from the request's own signature, as current SDKs send
// them. (The independent check of the chain is the Python fixture table,
// tests/support/clients/s3_chunk_fixtures.py; this one signs with the gateway's own
// chunkSignature so handler tests can send many bodies cheaply.)
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gateway/http/message.h"
#include "internal/gateway/s3/chunked.h"
#include "internal/gateway/s3/sigv4.h"

namespace pelmora::support {

// The Signature= of a request signed in the header form.
inline std::string signatureOf(const gateway::http::Request& r) {
  const std::string auth = r.header("Authorization");
  const size_t at = auth.find("Signature=");
  return at == std::string::npos ? std::string() : auth.substr(at + 10, 64);
}

// The chain of a request signed by signS3 with this secret.
inline gateway::s3::ChunkChain chainOf(const gateway::http::Request& r, std::string_view secret,
                                       std::string_view region = "us-east-1") {
  const std::string date = r.header("X-Amz-Date");
  const std::string day = date.substr(0, 8);
  return {.signingKey = gateway::s3::deriveSigningKey(secret, day, region, "s3"),
          .seed = signatureOf(r),
          .amzDate = date,
          .scope = day + "/" + std::string(region) + "/s3/aws4_request"};
}

// The pieces as aws-chunked data: signed when chain is given, then the
// final chunk, the trailer lines and the empty line.
inline std::string awsChunked(const std::vector<std::string>& pieces, const gateway::s3::ChunkChain* chain,
                              const std::vector<std::string>& trailer = {}) {
  std::string out, prev = chain ? chain->seed : "";
  std::vector<std::string> all = pieces;
  all.emplace_back();
  for (const std::string& data : all) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", data.size());
    out += size;
    if (chain) {
      prev = gateway::s3::chunkSignature(*chain, prev, gateway::s3::hexSHA256(data));
      out += ";chunk-signature=" + prev;
    }
    out += "\r\n";
    if (!data.empty()) out += data + "\r\n";
  }
  for (const std::string& line : trailer) out += line + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace pelmora::support
