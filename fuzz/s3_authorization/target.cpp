// The Authorization header of an S3 request is the first thing the gateway
// reads from a stranger. Any bytes there must give a refusal of the error
// table or, only with the one right signature, a result that carries it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/gateway/s3/sigv4.h"

using namespace pelmora;
using namespace pelmora::gateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);

  s3::AuthFields f = s3::parseAuthorization(value);
  for (const std::string* v : {&f.credential, &f.signedHeaders, &f.signature})
    if (v->find(',') != std::string::npos) std::abort();

  http::Request r;
  r.method = "GET";
  r.target = "/bk/a.txt";
  r.rawPath = "/bk/a.txt";
  r.path = "/bk/a.txt";
  r.headers.set("Host", "127.0.0.1:2080");
  r.headers.set("X-Amz-Date", "20240301T120000Z");
  r.headers.set("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD");
  r.headers.set("Authorization", "AWS4-HMAC-SHA256 " + value);
  s3::SecretLookup lookup = [](std::string_view key) -> Result<std::optional<std::string>> {
    if (key == "bob-s3") return std::optional<std::string>("s3cr3t");
    return std::optional<std::string>();
  };
  auto now = *s3::parseAmzDate("20240301T120000Z");
  auto got = s3::verifySigV4(r, now, lookup);
  if (got && (got->AccessKey != "bob-s3" || got->Seed != f.signature || got->Seed.size() != 64)) std::abort();
  return 0;
}
