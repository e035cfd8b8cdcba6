#include "internal/gateway/s3/sigv4.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "core/secret/secret.h"
#include "core/text/ascii.h"
#include "internal/gateway/http/query.h"

namespace pelmora::gateway::s3 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

std::string amzDateOf(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// White space runs become one blank; both ends trimmed.
std::string squeeze(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What either form gives before the shared checks.
struct Presented {
  bool presigned = false;
  std::string credential;
  std::string signedHeaders;
  std::string signature;
  std::string date;
  std::string payloadHash;
  int64_t expires = 0;
};

std::expected<Presented, S3Error> fromQuery(const http::Query& q, const http::Request& r) {
  Presented p;
  p.presigned = true;
  if (q.get("X-Amz-Algorithm").value_or("") != kAlgorithm) return std::unexpected(S3Error::AuthorizationQueryParams);
  p.credential = q.get("X-Amz-Credential").value_or("");
  p.signedHeaders = q.get("X-Amz-SignedHeaders").value_or("");
  p.signature = q.get("X-Amz-Signature").value_or("");
  p.date = q.get("X-Amz-Date").value_or("");
  auto expires = q.get("X-Amz-Expires");
  if (!expires) return std::unexpected(S3Error::AuthorizationQueryParams);
  auto n = text::parseUnsigned<uint64_t>(*expires);
  if (!n || *n < 1 || *n > uint64_t(MaxExpires)) return std::unexpected(S3Error::AuthorizationQueryParams);
  p.expires = int64_t(*n);
  std::string hash = r.header("X-Amz-Content-Sha256");
  p.payloadHash = hash.empty() ? std::string(UnsignedPayload) : hash;
  return p;
}

std::expected<Presented, S3Error> fromHeader(const http::Request& r) {
  Presented p;
  if (!r.headers.has("Authorization")) return std::unexpected(S3Error::AccessDenied);
  std::string auth = r.header("Authorization");
  const std::string prefix = std::string(kAlgorithm) + " ";
  if (!auth.starts_with(prefix)) return std::unexpected(S3Error::AuthorizationHeaderMalformed);
  AuthFields f = parseAuthorization(std::string_view(auth).substr(prefix.size()));
  p.credential = std::move(f.credential);
  p.signedHeaders = std::move(f.signedHeaders);
  p.signature = std::move(f.signature);
  p.date = r.header("X-Amz-Date");
  if (p.date.empty()) {
    if (auto t = http::parseHttpDate(r.header("Date"))) p.date = amzDateOf(*t);
  }
  p.payloadHash = r.header("X-Amz-Content-Sha256");
  if (p.payloadHash.empty()) return std::unexpected(S3Error::MissingSecurityHeader);
  return p;
}

}  // namespace

AuthFields parseAuthorization(std::string_view rest) {
  AuthFields f;
  for (std::string_view piece : split(rest, ',')) {
    piece = text::trimASCII(piece);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (name == "Credential") f.credential = value;
    else if (name == "SignedHeaders") f.signedHeaders = value;
    else if (name == "Signature") f.signature = value;
  }
  return f;
}

std::optional<std::chrono::system_clock::time_point> parseAmzDate(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  auto num = [&](size_t at, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), se = num(13, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*d > days[*mo - 1] || (*mo == 2 && *d == 29 && !leap)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string uriEncode(std::string_view s, bool encodeSlash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (c == '/' && !encodeSlash)) {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string canonicalURI(const http::Request& r) {
  std::string_view path = r.target;
  path = path.substr(0, path.find('?'));
  std::string raw(path);
  if (raw.empty() || raw.front() != '/') raw = r.rawPath;
  std::string decoded = http::percentDecode(raw).value_or(raw);
  if (decoded.empty()) decoded = "/";
  return uriEncode(decoded, false);
}

std::string canonicalQuery(std::string_view rawQuery, std::string_view skip) {
  if (rawQuery.empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view piece : split(rawQuery, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto n = http::queryUnescape(name);
    auto v = http::queryUnescape(value);
    std::string k = n && v ? *n : std::string(name);
    std::string val = n && v ? *v : std::string(value);
    // An empty name to skip skips nothing: "?=x" is a pair like any other.
    if (!skip.empty() && k == skip) continue;
    pairs.emplace_back(uriEncode(k, true), uriEncode(val, true));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string canonicalHeaders(const http::Request& r, const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    std::vector<std::string> values;
    if (name == "host") {
      values.push_back(r.header("Host"));
    } else if (name == "content-length" && !r.headers.has("Content-Length") && r.contentLength > 0) {
      values.push_back(std::to_string(r.contentLength));
    } else {
      values = r.headers.values(name);
    }
    out += name;
    out += ':';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      out += squeeze(values[i]);
    }
    out += '\n';
  }
  return out;
}

std::string canonicalRequest(const http::Request& r, std::string_view signedHeaders, std::string_view payloadHash,
                             std::string_view skipQuery) {
  std::vector<std::string> names;
  for (std::string_view n : split(signedHeaders, ';')) names.emplace_back(n);
  std::string out = r.method;
  out += '\n';
  out += canonicalURI(r);
  out += '\n';
  out += canonicalQuery(r.rawQuery, skipQuery);
  out += '\n';
  out += canonicalHeaders(r, names);
  out += '\n';
  out += signedHeaders;
  out += '\n';
  out += payloadHash;
  return out;
}

std::string stringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonical) {
  std::string out(kAlgorithm);
  out += '\n';
  out += amzDate;
  out += '\n';
  out += scope;
  out += '\n';
  out += hexSHA256(canonical);
  return out;
}

std::string hexSHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, secret::SHA256Digest(), nullptr);
  return lowerHex(md, len);
}

// HMAC-SHA256 set up once, copied for each MAC: HMAC() fetches the MAC and
// its digest by name on every call, and a request computes one or more.
// Nothing when OpenSSL cannot make it (HMAC() then does the work).
const EVP_MAC_CTX* hmacTemplate() {
  static EVP_MAC_CTX* const made = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context holds its own reference
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (c && EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return made;
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  if (const EVP_MAC_CTX* t = hmacTemplate(); t && !key.empty()) {
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(t);
    size_t got = 0;
    const bool made = c &&
                      EVP_MAC_init(c, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) == 1 &&
                      EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                      EVP_MAC_final(c, md, &got, sizeof md) == 1;
    EVP_MAC_CTX_free(c);
    if (made) return std::string(reinterpret_cast<const char*>(md), got);
  }
  unsigned int len = 0;
  HMAC(secret::SHA256Digest(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string deriveSigningKey(std::string_view secret, std::string_view date, std::string_view region,
                             std::string_view service) {
  std::string k = hmacSHA256("AWS4" + std::string(secret), date);
  k = hmacSHA256(k, region);
  k = hmacSHA256(k, service);
  return hmacSHA256(k, "aws4_request");
}

std::string SigningKeys::get(std::string_view secret, std::string_view date, std::string_view region,
                             std::string_view service) {
  // The digest of the secret, then each field behind its length: no two
  // different tuples give the same text.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(secret.data(), secret.size(), md, &len, secret::SHA256Digest(), nullptr);
  std::string id(reinterpret_cast<const char*>(md), len);
  for (std::string_view part : {date, region, service}) {
    id += std::to_string(part.size());
    id += ':';
    id += part;
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(id); it != keys_.end()) return it->second.key;
  }
  std::string key = deriveSigningKey(secret, date, region, service);
  std::lock_guard lock(mu_);
  if (keys_.size() >= capacity_) {
    std::erase_if(keys_, [&](const auto& kv) { return kv.second.date != date; });
    if (keys_.size() >= capacity_) keys_.clear();
  }
  keys_.insert_or_assign(std::move(id), Entry{.date = std::string(date), .key = key});
  return key;
}

size_t SigningKeys::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

std::string signatureOf(std::string_view signingKey, std::string_view sts) {
  std::string mac = hmacSHA256(signingKey, sts);
  return lowerHex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

std::expected<SigResult, S3Error> verifySigV4(const http::Request& r, std::chrono::system_clock::time_point now,
                                              const SecretLookup& lookup, const SigDebug& debug,
                                              SigningKeys* keys) {
  const http::Query q = http::Query::Parse(r.rawQuery);
  const bool presigned = !q.get("X-Amz-Algorithm").value_or("").empty();
  auto got = presigned ? fromQuery(q, r) : fromHeader(r);
  if (!got) return std::unexpected(got.error());
  Presented& p = *got;

  if (p.credential.empty() || p.signedHeaders.empty() || p.signature.empty() || p.date.empty())
    return std::unexpected(S3Error::AuthorizationHeaderMalformed);
  std::vector<std::string_view> cred = split(p.credential, '/');
  if (cred.size() != 5 || cred[1].size() != 8 || cred[3] != "s3" || cred[4] != "aws4_request")
    return std::unexpected(S3Error::AuthorizationHeaderMalformed);
  const std::string accessKey(cred[0]), day(cred[1]), region(cred[2]);
  auto at = parseAmzDate(p.date);
  if (!at || p.date.substr(0, 8) != day) return std::unexpected(S3Error::AuthorizationHeaderMalformed);

  // The clock before the key: a stale request learns nothing about which
  // keys exist.
  if (presigned) {
    if (now < *at - MaxSkew) return std::unexpected(S3Error::RequestTimeTooSkewed);
    if (now > *at + std::chrono::seconds(p.expires)) return std::unexpected(S3Error::ExpiredToken);
  } else if (now - *at > MaxSkew || *at - now > MaxSkew) {
    return std::unexpected(S3Error::RequestTimeTooSkewed);
  }

  auto secret = lookup ? lookup(accessKey) : Result<std::optional<std::string>>(std::nullopt);
  if (!secret) return std::unexpected(S3Error::Internal);
  if (!*secret) return std::unexpected(S3Error::InvalidAccessKeyID);

  std::vector<std::string_view> signedNames = split(p.signedHeaders, ';');
  if (std::find(signedNames.begin(), signedNames.end(), "host") == signedNames.end())
    return std::unexpected(S3Error::AuthorizationHeaderMalformed);

  const std::string canonical =
      canonicalRequest(r, p.signedHeaders, p.payloadHash, presigned ? "X-Amz-Signature" : "");
  const std::string scope = day + "/" + region + "/s3/aws4_request";
  const std::string key = keys ? keys->get(**secret, day, region, "s3") : deriveSigningKey(**secret, day, region, "s3");
  const std::string expected = signatureOf(key, stringToSign(p.date, scope, canonical));
  if (!equalConstantTime(expected, p.signature)) {
    if (debug) debug(canonical);
    return std::unexpected(S3Error::SignatureDoesNotMatch);
  }

  // A header the signature does not cover could change what the request
  // does (x-amz-copy-source turns a write into a copy).
  for (const http::Headers::Field& f : r.headers.fields()) {
    if (!text::hasPrefixFold(f.name, "x-amz-")) continue;
    const std::string lower = text::lowerASCII(f.name);
    if (std::find(signedNames.begin(), signedNames.end(), lower) == signedNames.end())
      return std::unexpected(S3Error::AccessDenied);
  }

  return SigResult{.AccessKey = accessKey,
                   .PayloadHash = p.payloadHash,
                   .SigningKey = key,
                   .Seed = p.signature,
                   .AmzDate = p.date,
                   .Scope = scope};
}

std::string lowerHex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

}  // namespace pelmora::gateway::s3
