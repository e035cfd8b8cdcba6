#include "internal/gateway/s3/sigv4.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/gateway/http/query.h"

namespace pelmora::gateway::s3 {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

const fs::path kCorpus = fs::path(PELMORA_SOURCE_DIR) / "src/internal/gateway/s3/testdata/sigv4";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

http::Request request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  const size_t q = r.target.find('?');
  r.rawPath = r.target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : r.target.substr(q + 1);
  r.path = http::percentDecode(r.rawPath).value_or(r.rawPath);
  for (auto& [n, v] : headers) r.headers.add(n, v);
  return r;
}

// A request as the suite writes it: request line, "Name:value" lines, a
// blank line, the body.
struct Parsed {
  http::Request r;
  std::string body;
};
Parsed parseRequest(const std::string& text) {
  Parsed p;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  std::vector<std::pair<std::string, std::string>> headers;
  while (std::getline(in, line) && !line.empty()) {
    const size_t colon = line.find(':');
    headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  std::stringstream rest;
  rest << in.rdbuf();
  p.body = rest.str();
  const std::string first = text.substr(0, text.find('\n'));
  p.r = request(first.substr(0, sp1), first.substr(sp1 + 1, sp2 - sp1 - 1), headers);
  return p;
}

std::string after(std::string_view s, std::string_view from, std::string_view until) {
  size_t i = s.find(from);
  if (i == std::string_view::npos) return "";
  i += from.size();
  return std::string(s.substr(i, s.find(until, i) - i));
}

// S3 does not normalise paths: the suite's cases that need it do not apply.
bool applies(const std::string& name) {
  if (name == "get-header-value-multiline") return false;  // never reaches a signer
  // The token is added to the URL after signing: a signer's case, which a
  // verifier (canonicalising the query it receives) never sees.
  if (name == "post-sts-header-after") return false;
  auto ctx = nlohmann::json::parse(readAll(kCorpus / name / "context.json"));
  if (!ctx["normalize"].get<bool>()) return true;
  std::string path = parseRequest(readAll(kCorpus / name / "request.txt")).r.rawPath;
  return path.find("//") == std::string::npos && path.find("/.") == std::string::npos;
}

std::vector<std::string> corpusCases() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(kCorpus))
    if (e.is_directory() && applies(e.path().filename().string())) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SigV4Corpus : public testing::TestWithParam<std::string> {};

// Canonical request, string to sign and signature byte for byte, in the
// header form and the presigned form.
TEST_P(SigV4Corpus, PhasesMatchTheSuite) {
  const fs::path dir = kCorpus / GetParam();
  auto ctx = nlohmann::json::parse(readAll(dir / "context.json"));
  const std::string secret = ctx["credentials"]["secret_access_key"];
  const std::string region = ctx["region"], service = ctx["service"];
  const std::string body = parseRequest(readAll(dir / "request.txt")).body;

  for (const std::string form : {"header", "query"}) {
    SCOPED_TRACE(form);
    Parsed signedReq = parseRequest(readAll(dir / (form + "-signed-request.txt")));
    std::string signedHeaders, date;
    if (form == "header") {
      const std::string auth = signedReq.r.header("Authorization");
      signedHeaders = after(auth, "SignedHeaders=", ",");
      date = signedReq.r.header("X-Amz-Date");
    } else {
      signedHeaders = *http::queryUnescape(after(signedReq.r.rawQuery, "X-Amz-SignedHeaders=", "&"));
      date = after(signedReq.r.rawQuery, "X-Amz-Date=", "&");
    }
    const std::string payloadHash = hexSHA256(body);
    const std::string canonical =
        canonicalRequest(signedReq.r, signedHeaders, payloadHash, form == "query" ? "X-Amz-Signature" : "");
    EXPECT_EQ(canonical, readAll(dir / (form + "-canonical-request.txt")));
    const std::string scope = date.substr(0, 8) + "/" + region + "/" + service + "/aws4_request";
    const std::string sts = stringToSign(date, scope, canonical);
    EXPECT_EQ(sts, readAll(dir / (form + "-string-to-sign.txt")));
    EXPECT_EQ(signatureOf(deriveSigningKey(secret, date.substr(0, 8), region, service), sts),
              readAll(dir / (form + "-signature.txt")));
  }
}

INSTANTIATE_TEST_SUITE_P(Suite, SigV4Corpus, testing::ValuesIn(corpusCases()),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

const std::string kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

SecretLookup only(std::string key, std::string secret) {
  return [key, secret](std::string_view k) -> Result<std::optional<std::string>> {
    if (k == key) return std::optional<std::string>(secret);
    return std::optional<std::string>();
  };
}

std::chrono::system_clock::time_point at(std::string_view amzDate) { return *parseAmzDate(amzDate); }

// AWS's documented S3 examples, through the whole check.
TEST(SigV4, AwsDocumentedS3Examples) {
  http::Request get = request(
      "GET", "/test.txt",
      {{"Host", "examplebucket.s3.amazonaws.com"},
       {"Authorization",
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
        "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
        "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
       {"Range", "bytes=0-9"},
       {"x-amz-content-sha256", std::string(EmptySHA256)},
       {"x-amz-date", "20130524T000000Z"}});
  EXPECT_EQ(canonicalRequest(get, "host;range;x-amz-content-sha256;x-amz-date", EmptySHA256, ""),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto ok = verifySigV4(get, at("20130524T000000Z"), only("AKIAIOSFODNN7EXAMPLE", kExampleSecret));
  ASSERT_TRUE(ok) << errorText(ok.error());
  EXPECT_EQ(ok->AccessKey, "AKIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(ok->PayloadHash, EmptySHA256);
  EXPECT_EQ(ok->Scope, "20130524/us-east-1/s3/aws4_request");
  EXPECT_EQ(ok->AmzDate, "20130524T000000Z");
  EXPECT_EQ(ok->Seed, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(ok->SigningKey, deriveSigningKey(kExampleSecret, "20130524", "us-east-1", "s3"));

  http::Request presigned = request(
      "GET",
      "/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%"
      "2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
      "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404",
      {{"Host", "examplebucket.s3.amazonaws.com"}});
  auto pre = verifySigV4(presigned, at("20130524T000000Z") + std::chrono::hours(23),
                         only("AKIAIOSFODNN7EXAMPLE", kExampleSecret));
  ASSERT_TRUE(pre) << errorText(pre.error());
  EXPECT_EQ(pre->PayloadHash, UnsignedPayload);
}

// A signer for the table below, built from the phases the corpus checks.
struct Signing {
  std::string key = "bob-s3";
  std::string secret = "s3cr3t";
  std::string date = "20240301T120000Z";
  std::string region = "us-east-1";
  std::string service = "s3";
  std::string signedHeaders = "host;x-amz-content-sha256;x-amz-date";
  bool separators = true;  // ", " between the Authorization pieces
};

http::Request headerSigned(http::Request r, const Signing& s) {
  if (!r.headers.has("X-Amz-Date") && !r.headers.has("Date")) r.headers.set("X-Amz-Date", s.date);
  const std::string hash = r.header("X-Amz-Content-Sha256");
  const std::string day = s.date.substr(0, 8);
  const std::string scope = day + "/" + s.region + "/" + s.service + "/aws4_request";
  const std::string sig = signatureOf(deriveSigningKey(s.secret, day, s.region, s.service),
                                      stringToSign(s.date, scope, canonicalRequest(r, s.signedHeaders, hash, "")));
  const std::string sep = s.separators ? ", " : ",";
  r.headers.set("Authorization", "AWS4-HMAC-SHA256 Credential=" + s.key + "/" + scope + sep +
                                     "SignedHeaders=" + s.signedHeaders + sep + "Signature=" + sig);
  return r;
}

http::Request presignedReq(std::string method, std::string path, const Signing& s, std::string expires,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  const std::string day = s.date.substr(0, 8);
  const std::string scope = day + "/" + s.region + "/" + s.service + "/aws4_request";
  std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + uriEncode(s.key + "/" + scope, true) +
                      "&X-Amz-Date=" + s.date + "&X-Amz-Expires=" + expires + "&X-Amz-SignedHeaders=host";
  headers.emplace_back("Host", "127.0.0.1:2080");
  http::Request r = request(method, path + "?" + query, headers);
  const std::string sig =
      signatureOf(deriveSigningKey(s.secret, day, s.region, s.service),
                  stringToSign(s.date, scope, canonicalRequest(r, "host", UnsignedPayload, "X-Amz-Signature")));
  return request(method, path + "?" + query + "&X-Amz-Signature=" + sig, headers);
}

http::Request plainGet(std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> h = {{"Host", "127.0.0.1:2080"},
                                                        {"X-Amz-Content-Sha256", std::string(UnsignedPayload)}};
  h.insert(h.end(), extra.begin(), extra.end());
  return request("GET", "/bk/a.txt", h);
}

TEST(SigV4, VerifyTable) {
  const std::chrono::system_clock::time_point now = at("20240301T120000Z");
  struct Case {
    std::string name;
    std::function<http::Request()> make;
    std::optional<S3Error> want;  // nothing: accepted
    std::chrono::system_clock::time_point when;
  };
  auto with = [](auto change) {
    Signing s;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"good", [] { return headerSigned(plainGet(), Signing{}); }, std::nullopt, now},
      {"region eu-west-3", [&] { return headerSigned(plainGet(), with([](Signing& s) { s.region = "eu-west-3"; })); },
       std::nullopt, now},
      {"empty region", [&] { return headerSigned(plainGet(), with([](Signing& s) { s.region = ""; })); },
       std::nullopt, now},
      {"pieces without blanks",
       [&] { return headerSigned(plainGet(), with([](Signing& s) { s.separators = false; })); }, std::nullopt, now},
      {"exactly 15 minutes old", [] { return headerSigned(plainGet(), Signing{}); }, std::nullopt, now + minutes(15)},
      {"15 minutes and a second old", [] { return headerSigned(plainGet(), Signing{}); },
       S3Error::RequestTimeTooSkewed, now + minutes(15) + seconds(1)},
      {"15 minutes and a second ahead", [] { return headerSigned(plainGet(), Signing{}); },
       S3Error::RequestTimeTooSkewed, now - minutes(15) - seconds(1)},
      {"skew comes before the key",
       [&] { return headerSigned(plainGet(), with([](Signing& s) { s.key = "nobody"; })); },
       S3Error::RequestTimeTooSkewed, now + minutes(16)},
      {"unknown key", [&] { return headerSigned(plainGet(), with([](Signing& s) { s.key = "nobody"; })); },
       S3Error::InvalidAccessKeyID, now},
      {"wrong secret", [&] { return headerSigned(plainGet(), with([](Signing& s) { s.secret = "guess"; })); },
       S3Error::SignatureDoesNotMatch, now},
      {"no Authorization", [] { return plainGet({{"X-Amz-Date", "20240301T120000Z"}}); }, S3Error::AccessDenied, now},
      {"no Authorization but a Date",
       [] { return plainGet({{"Date", "Fri, 01 Mar 2024 12:00:00 GMT"}}); }, S3Error::AccessDenied, now},
      {"only a Date header supplies the date",
       [&] {
         return headerSigned(plainGet({{"Date", "Fri, 01 Mar 2024 12:00:00 GMT"}}),
                             with([](Signing& s) { s.signedHeaders = "date;host;x-amz-content-sha256"; }));
       },
       std::nullopt, now},
      {"another algorithm", [] { return plainGet({{"Authorization", "AWS bob:abc"}}); },
       S3Error::AuthorizationHeaderMalformed, now},
      {"no payload hash",
       [&] {
         http::Request r = request("GET", "/bk/a.txt", {{"Host", "127.0.0.1:2080"}});
         return headerSigned(r, with([](Signing& s) { s.signedHeaders = "host;x-amz-date"; }));
       },
       S3Error::MissingSecurityHeader, now},
      {"Host signed with a capital",
       [&] {
         return headerSigned(plainGet(),
                             with([](Signing& s) { s.signedHeaders = "Host;x-amz-content-sha256;x-amz-date"; }));
       },
       S3Error::AuthorizationHeaderMalformed, now},
      {"host not signed",
       [&] { return headerSigned(plainGet(), with([](Signing& s) { s.signedHeaders = "x-amz-content-sha256;x-amz-date"; })); },
       S3Error::AuthorizationHeaderMalformed, now},
      {"another service", [&] { return headerSigned(plainGet(), with([](Signing& s) { s.service = "ec2"; })); },
       S3Error::AuthorizationHeaderMalformed, now},
      {"date not on the credential's day",
       [] {
         http::Request r = headerSigned(plainGet(), Signing{});
         r.headers.set("X-Amz-Date", "20240302T120000Z");
         return r;
       },
       S3Error::AuthorizationHeaderMalformed, now},
      {"credential of four parts",
       [] {
         return plainGet({{"X-Amz-Date", "20240301T120000Z"},
                          {"Authorization",
                           "AWS4-HMAC-SHA256 Credential=bob-s3/20240301/s3/aws4_request, SignedHeaders=host, "
                           "Signature=00"}});
       },
       S3Error::AuthorizationHeaderMalformed, now},
      {"no signature",
       [] {
         return plainGet({{"X-Amz-Date", "20240301T120000Z"},
                          {"Authorization",
                           "AWS4-HMAC-SHA256 Credential=bob-s3/20240301/us-east-1/s3/aws4_request, SignedHeaders=host"}});
       },
       S3Error::AuthorizationHeaderMalformed, now},
      {"upper-case hex never matches",
       [] {
         http::Request r = headerSigned(plainGet(), Signing{});
         std::string a = r.header("Authorization");
         const size_t i = a.find("Signature=") + 10;
         for (size_t k = i; k < a.size(); ++k) a[k] = char(std::toupper(static_cast<unsigned char>(a[k])));
         r.headers.set("Authorization", a);
         return r;
       },
       S3Error::SignatureDoesNotMatch, now},
      // An x-amz-* header outside the signature could change what the
      // request does.
      {"unsigned x-amz-meta header",
       [] {
         http::Request r = headerSigned(plainGet(), Signing{});
         r.headers.add("x-amz-meta-mtime", "1");
         return r;
       },
       S3Error::AccessDenied, now},
      {"unsigned Content-Type stays legal",
       [] {
         http::Request r = headerSigned(plainGet(), Signing{});
         r.headers.add("Content-Type", "text/plain");
         return r;
       },
       std::nullopt, now},
      {"presigned", [] { return presignedReq("GET", "/bk/a.txt", Signing{}, "3600"); }, std::nullopt, now},
      {"presigned for 604800 s", [] { return presignedReq("GET", "/bk/a.txt", Signing{}, "604800"); }, std::nullopt,
       now + seconds(604800)},
      {"presigned for 604801 s", [] { return presignedReq("GET", "/bk/a.txt", Signing{}, "604801"); },
       S3Error::AuthorizationQueryParams, now},
      {"presigned for 0 s", [] { return presignedReq("GET", "/bk/a.txt", Signing{}, "0"); },
       S3Error::AuthorizationQueryParams, now},
      {"presigned for abc", [] { return presignedReq("GET", "/bk/a.txt", Signing{}, "abc"); },
       S3Error::AuthorizationQueryParams, now},
      {"presigned after its expiry", [] { return presignedReq("GET", "/bk/a.txt", Signing{}, "60"); },
       S3Error::ExpiredToken, now + seconds(61)},
      {"presigned 10 minutes ahead", [] { return presignedReq("GET", "/bk/a.txt", Signing{}, "60"); }, std::nullopt,
       now - minutes(10)},
      {"presigned 16 minutes ahead", [] { return presignedReq("GET", "/bk/a.txt", Signing{}, "60"); },
       S3Error::RequestTimeTooSkewed, now - minutes(16)},
      {"presigned with another algorithm",
       [] {
         http::Request r = presignedReq("GET", "/bk/a.txt", Signing{}, "60");
         return request("GET", "/bk/a.txt?X-Amz-Algorithm=AWS4-HMAC-SHA1&" + r.rawQuery.substr(r.rawQuery.find('&') + 1),
                        {{"Host", "127.0.0.1:2080"}});
       },
       S3Error::AuthorizationQueryParams, now},
      // A presigned PUT signs only host: an added copy source must not turn
      // it into a copy of another object.
      {"presigned PUT with an unsigned x-amz-copy-source",
       [] { return presignedReq("PUT", "/bk/a.txt", Signing{}, "60", {{"x-amz-copy-source", "bk/secret.txt"}}); },
       S3Error::AccessDenied, now},
  };
  const auto lookup = only("bob-s3", "s3cr3t");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verifySigV4(c.make(), c.when, lookup);
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(errorText(got.error()), errorText(*c.want));
    } else {
      EXPECT_TRUE(got) << errorText(got.error());
    }
  }
}

TEST(SigV4, LookupFailureIsInternalAndNoUnknownKey) {
  SecretLookup broken = [](std::string_view) -> Result<std::optional<std::string>> { return fail("db down"); };
  auto got = verifySigV4(headerSigned(plainGet(), Signing{}), at("20240301T120000Z"), broken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), S3Error::Internal);
}

TEST(SigV4, DebugHookSeesTheCanonicalRequestOfAMismatchOnly) {
  std::vector<std::string> seen;
  SigDebug debug = [&](std::string_view c) { seen.emplace_back(c); };
  const auto now = at("20240301T120000Z");
  ASSERT_TRUE(verifySigV4(headerSigned(plainGet(), Signing{}), now, only("bob-s3", "s3cr3t"), debug));
  EXPECT_TRUE(seen.empty());
  Signing wrong;
  wrong.secret = "guess";
  http::Request r = headerSigned(plainGet(), wrong);
  EXPECT_FALSE(verifySigV4(r, now, only("bob-s3", "s3cr3t"), debug));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], canonicalRequest(r, wrong.signedHeaders, UnsignedPayload, ""));
}

TEST(SigV4, CanonicalForms) {
  EXPECT_EQ(canonicalQuery("b=2&a=1&a=0&c", ""), "a=0&a=1&b=2&c=");
  EXPECT_EQ(canonicalQuery("x=a+b", ""), "x=a%20b");
  EXPECT_EQ(canonicalQuery("k=%2F", ""), "k=%2F");
  EXPECT_EQ(canonicalQuery("", ""), "");
  EXPECT_EQ(canonicalQuery("a=1&&X-Amz-Signature=abc&b", "X-Amz-Signature"), "a=1&b=");
  // Undecodable pairs are used as sent.
  EXPECT_EQ(canonicalQuery("a=%zz", ""), "a=%25zz");
  // Found by fuzzing: the header form skips nothing, not the empty name.
  EXPECT_EQ(canonicalQuery("=x&b", ""), "=x&b=");

  EXPECT_EQ(canonicalURI(request("GET", "/bucket/a%20b+c.txt", {})), "/bucket/a%20b%2Bc.txt");
  EXPECT_EQ(canonicalURI(request("GET", "/bk/%E2%82%AC%3F", {})), "/bk/%E2%82%AC%3F");
  EXPECT_EQ(canonicalURI(request("GET", "", {})), "/");

  http::Request r = request("GET", "/", {{"X-Custom", "a"}, {"x-custom", "b"}, {"X-Spaced", "  a \t  b  "}});
  EXPECT_EQ(canonicalHeaders(r, {"x-custom", "x-spaced", "x-missing"}), "x-custom:a,b\nx-spaced:a b\nx-missing:\n");

  EXPECT_EQ(uriEncode("a/b c~ü", false), "a/b%20c~%C3%BC");
  EXPECT_EQ(uriEncode("a/b", true), "a%2Fb");

  AuthFields f = parseAuthorization("Credential=a/b,SignedHeaders=host , Signature=1,Signature=2,Other=x");
  EXPECT_EQ(f.credential, "a/b");
  EXPECT_EQ(f.signedHeaders, "host");
  EXPECT_EQ(f.signature, "2");

  EXPECT_FALSE(parseAmzDate("20240230T000000Z"));
  EXPECT_FALSE(parseAmzDate("20240301T120000"));
  EXPECT_TRUE(parseAmzDate("20240229T235959Z"));
}

// A remembered signing key must never sign for a secret or a day it was not
// derived from: a changed secret would otherwise keep working until the day
// ends, and yesterday's key would verify today's requests.
TEST(SigV4, RememberedKeysServeOnlyTheirSecretAndScope) {
  SigningKeys keys;
  struct Case {
    std::string secret, date, region, service;
  };
  const std::vector<Case> cases = {
      {"s3cr3t", "20240301", "us-east-1", "s3"},
      {"s3cr3t2", "20240301", "us-east-1", "s3"},   // the secret changed
      {"s3cr3", "20240301", "us-east-1", "s3"},     // a prefix of it
      {"s3cr3t", "20240302", "us-east-1", "s3"},    // the next day
      {"s3cr3t", "20240301", "eu-west-1", "s3"},    // another region
      {"s3cr3t", "20240301", "us-east-1", "s3x"},   // another service
      {"s3cr3t", "20240301", "us-east-", "1s3"},    // the same letters, cut elsewhere
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.secret + " " + c.date + " " + c.region + " " + c.service + " round " + std::to_string(round));
      EXPECT_EQ(keys.get(c.secret, c.date, c.region, c.service),
                deriveSigningKey(c.secret, c.date, c.region, c.service));
    }
  }
  EXPECT_EQ(keys.size(), cases.size());
}

TEST(SigV4, RememberedKeysStayWithinTheirCapacityAndKeepToday) {
  SigningKeys keys(3);
  (void)keys.get("a", "20240301", "us-east-1", "s3");
  (void)keys.get("b", "20240301", "us-east-1", "s3");
  (void)keys.get("c", "20240302", "us-east-1", "s3");
  // Full: the keys of another day than the new one's go first.
  EXPECT_EQ(keys.get("d", "20240302", "us-east-1", "s3"), deriveSigningKey("d", "20240302", "us-east-1", "s3"));
  EXPECT_EQ(keys.size(), 2u);
  (void)keys.get("e", "20240302", "us-east-1", "s3");
  EXPECT_EQ(keys.get("f", "20240302", "us-east-1", "s3"), deriveSigningKey("f", "20240302", "us-east-1", "s3"));
  EXPECT_LE(keys.size(), 3u);
  EXPECT_EQ(keys.get("c", "20240302", "us-east-1", "s3"), deriveSigningKey("c", "20240302", "us-east-1", "s3"));
}

// Through the whole check: a secret changed after a request was verified
// refuses the next request signed with the old one.
TEST(SigV4, ChangedSecretIsRefusedDespiteARememberedKey) {
  SigningKeys keys;
  const auto now = at("20240301T120000Z");
  const http::Request r = headerSigned(plainGet(), Signing{});
  ASSERT_TRUE(verifySigV4(r, now, only("bob-s3", "s3cr3t"), {}, &keys));
  auto again = verifySigV4(r, now, only("bob-s3", "n3w-s3cr3t"), {}, &keys);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), S3Error::SignatureDoesNotMatch);
  Signing fresh;
  fresh.secret = "n3w-s3cr3t";
  auto ok = verifySigV4(headerSigned(plainGet(), fresh), now, only("bob-s3", "n3w-s3cr3t"), {}, &keys);
  ASSERT_TRUE(ok) << errorText(ok.error());
  EXPECT_EQ(ok->SigningKey, deriveSigningKey("n3w-s3cr3t", "20240301", "us-east-1", "s3"));
}

}  // namespace
}  // namespace pelmora::gateway::s3
