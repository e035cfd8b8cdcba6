#include "internal/httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace pelmora::httpclient {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CallState {
  const Options* opt = nullptr;
  // Whether the call follows redirects.
  bool mayFollow = false;
  // The guard's first refusal: libcurl itself only says it could not
  // connect, and the operator must see why.
  std::string refused{};
  // The answer being read: its status, and whether it named a Location.
  int status = 0;
  bool location = false;
  std::string locationValue{};
  bool headersDone = false;
  bool redirected = false;
  std::string body{};
  bool bodyTooLong = false;
};

bool redirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

curl_socket_t openSocket(void* clientp, curlsocktype, struct curl_sockaddr* addr) {
  auto* st = static_cast<CallState*>(clientp);
  if (st->opt->guard) {
    if (auto why = st->opt->guard(&addr->addr, addr->addrlen)) {
      if (st->refused.empty()) st->refused = *why;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Reads status lines; with no body wanted, stops the transfer at the end of
// the final answer's headers (an answer libcurl will not follow further).
size_t onHeader(char* data, size_t size, size_t n, void* clientp) {
  auto* st = static_cast<CallState*>(clientp);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (size_t i = sp + 1; i < sp + 4; i++) {
        const char c = line[i];
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
      }
      st->status = code;
      st->location = false;
      st->locationValue.clear();
    }
  } else if (startsWithNoCase(line, "location:")) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
      v.remove_suffix(1);
    st->location = !v.empty();
    st->locationValue = std::string(v);
  } else if ((line == "\r\n" || line == "\n") && st->status >= 200) {
    // A redirect followed is taken from its headers, on a connection of its
    // own (its body is nobody's).
    st->redirected = st->mayFollow && redirectStatus(st->status) && st->location;
    if (st->redirected || st->opt->maxBody == 0) {
      st->headersDone = true;
      return 0;  // abort: everything wanted is here
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* clientp) {
  auto* st = static_cast<CallState*>(clientp);
  const size_t len = size * n;
  if (st->body.size() + len > st->opt->maxBody) {
    st->bodyTooLong = true;
    return 0;
  }
  st->body.append(data, len);
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// One answer over one connection: the final one, or a redirect to follow.
struct Hop {
  int status = 0;
  std::string body{};
  std::string next{};  // the redirect's absolute URL; empty: the answer
};

// scheme://host:port of a URL, empty when it does not parse.
std::string originOf(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, CURLU_DEFAULT_PORT) == CURLUE_OK && v) out += std::string(v) + "/";
      curl_free(v);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// The Location of a redirect made absolute against the URL it answered.
std::optional<std::string> resolveReference(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full)
    out = full;
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

// One request on a fresh connection to the family of the attempt; `first`:
// the URL is the caller's own (a refused one is the request's fault, not
// an answer's).
Result<Hop> transfer(const Request& req, const Options& opt, bool first, bool mayFollow,
                     const netutil::DialAttempt& attempt, Clock::time_point deadline) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("building the request: no HTTP client");

  curl_slist* raw = nullptr;
  for (const std::string& line : req.headers) raw = curl_slist_append(raw, line.c_str());
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                             std::chrono::milliseconds(1));
  const auto connectLimit = std::min(attempt.connectLimit.value_or(opt.connectTimeout), left);

  CallState st{.opt = &opt, .mayFollow = mayFollow};
  const bool get = req.method == "GET";
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  bool built = curl_easy_setopt(c, CURLOPT_URL, req.url.c_str()) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, opt.protocols.c_str()) == CURLE_OK;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // the environment's proxies too
  // Redirects are followed here, each on a connection of its own, so that
  // every connection picks its address family afresh.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, kTrustedRoots);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  switch (attempt.family) {
    case netutil::Family::Any: break;
    case netutil::Family::IPv6: curl_easy_setopt(c, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V6)); break;
    case netutil::Family::IPv4: curl_easy_setopt(c, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4)); break;
  }
  if (!opt.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, opt.userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (get) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (!built) return fail(std::string("building the request: ") + errbuf);

  const CURLcode res = curl_easy_perform(c);
  if (st.bodyTooLong)
    return fail(
        Error("request failed: the answer's body is over " + std::to_string(opt.maxBody) + " bytes", ErrBodyTooLong));
  if (!st.headersDone && res != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(res);
    if (!st.refused.empty()) why = st.refused + " (" + why + ")";
    if ((res == CURLE_URL_MALFORMAT || res == CURLE_UNSUPPORTED_PROTOCOL) && first)
      return fail("building the request: " + why);
    Error failed("request failed: " + why);
    long connects = 0;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    if (connects == 0) failed.mark(netutil::ErrNotConnected);
    return fail(std::move(failed));
  }
  if (st.redirected) {
    auto next = resolveReference(req.url, st.locationValue);
    if (!next) return fail("request failed: the redirect's Location " + st.locationValue + " is no URL");
    return Hop{.status = st.status, .next = std::move(*next)};
  }
  int status = st.status;
  if (!st.headersDone) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
  }
  return Hop{.status = status, .body = std::move(st.body)};
}

}  // namespace

Result<Response> Perform(const Request& req, const Options& opt) {
  globalInit();
  const auto deadline = Clock::now() + opt.totalTimeout;
  const std::string origin = originOf(req.url);
  Request hop = req;
  for (long redirects = 0;; redirects++) {
    const bool first = redirects == 0;
    auto attempt = [&](const netutil::DialAttempt& a) {
      return transfer(hop, opt, first, opt.maxRedirects > 0, a, deadline);
    };
    auto got = opt.dial == Dial::PreferIPv6 ? netutil::dialPreferIPv6(attempt) : attempt(netutil::DialAttempt{});
    if (!got) {
      // After a redirect a connection was made: the call's failure is one
      // of the exchange.
      if (!first && got.error().is(netutil::ErrNotConnected)) return fail(Error(got.error().message()));
      return fail(std::move(got.error()));
    }
    if (got->next.empty()) return Response{.status = got->status, .body = std::move(got->body)};
    if (redirects >= opt.maxRedirects)
      return fail("request failed: Maximum (" + std::to_string(opt.maxRedirects) + ") redirects followed");
    // As browsers do: 303 always, and 301 and 302 of a POST, ask again with
    // a GET; the caller's header lines go to its own origin only.
    if (got->status == 303 || ((got->status == 301 || got->status == 302) && hop.method != "GET")) {
      hop.method = "GET";
      hop.body.clear();
    }
    hop.url = std::move(got->next);
    if (originOf(hop.url) != origin) hop.headers.clear();
  }
}

}  // namespace pelmora::httpclient
