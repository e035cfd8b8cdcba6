#include "internal/httpclient/client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace pelmora::httpclient {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CallState {
  const Options* opt = nullptr;
  // The guard's first refusal: libcurl itself only says it could not
  // connect, and the operator must see why.
  std::string refused{};
  // The answer being read: its status, and whether it named a Location.
  int status = 0;
  bool location = false;
  bool headersDone = false;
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
    }
  } else if (startsWithNoCase(line, "location:")) {
    st->location = true;
  } else if ((line == "\r\n" || line == "\n") && st->status >= 200) {
    const bool followed = st->opt->maxRedirects > 0 && redirectStatus(st->status) && st->location;
    if (!followed && st->opt->maxBody == 0) {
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

Result<Response> Perform(const Request& req, const Options& opt) {
  globalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("building the request: no HTTP client");

  curl_slist* raw = nullptr;
  for (const std::string& line : req.headers) raw = curl_slist_append(raw, line.c_str());
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  CallState st{.opt = &opt};
  const bool get = req.method == "GET";
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  bool built = curl_easy_setopt(c, CURLOPT_URL, req.url.c_str()) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, opt.protocols.c_str()) == CURLE_OK;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // the environment's proxies too
  if (opt.maxRedirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, opt.maxRedirects);
    built = built && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, opt.protocols.c_str()) == CURLE_OK;
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.totalTimeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, kTrustedRoots);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  switch (opt.family) {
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
    long redirects = 0;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
    // A redirect to a scheme not allowed is the answer's fault, not the
    // request's.
    if ((res == CURLE_URL_MALFORMAT || res == CURLE_UNSUPPORTED_PROTOCOL) && redirects == 0)
      return fail("building the request: " + why);
    Error failed("request failed: " + why);
    long connects = 0;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    if (connects == 0 && res != CURLE_OK) failed.mark(netutil::ErrNotConnected);
    return fail(std::move(failed));
  }
  int status = st.status;
  if (!st.headersDone) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
  }
  return Response{.status = status, .body = std::move(st.body)};
}

}  // namespace pelmora::httpclient
