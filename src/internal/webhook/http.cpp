// The HTTP call of a delivery, through libcurl.
#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>

#include "internal/webhook/checks.h"
#include "internal/webhook/format.h"
#include "internal/webhook/send.h"

namespace pelmora::webhook {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CallState {
  // The guard's first refusal: libcurl itself only says it could not
  // connect, and the operator must see why.
  std::string refused;
  int status = 0;
  bool headersDone = false;
};

curl_socket_t openSocket(void* clientp, curlsocktype, struct curl_sockaddr* addr) {
  auto* st = static_cast<CallState*>(clientp);
  if (auto why = guardAddress(&addr->addr, addr->addrlen)) {
    if (st->refused.empty()) st->refused = *why;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Reads status lines and stops the transfer at the end of the final
// answer's headers: the body is never read.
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
    }
  } else if ((line == "\r\n" || line == "\n") && st->status >= 200) {
    st->headersDone = true;
    return 0;  // abort: everything we need is here
  }
  return size * n;
}

size_t onBody(char*, size_t, size_t, void*) { return 0; }

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Outcome sendHTTP(const Target& t, std::string_view event, const json::Fields& params) {
  if (auto st = ValidURL(t.url); !st) return {.status = 0, .err = st.error()};
  const URLParts u = *parseURL(t.url);

  // The URL as sent: scheme in lower case, no fragment, the query rebuilt
  // for a GET.
  std::string url = u.scheme + "://" + u.host + u.path;
  const bool get = t.method == "GET";
  if (get) {
    url += "?" + getQuery(u.query, event, params);
  } else if (u.hasQuery) {
    url += "?" + u.query;
  }
  const std::string body = get ? std::string() : postBody(event, params);

  globalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {.status = 0, .err = Error("building the request: no HTTP client")};

  // Header names compare without case; the second pair replaces the first.
  std::map<std::string, std::string> custom;
  for (const auto& [k, v] : {std::pair{t.h1Key, t.h1Val}, std::pair{t.h2Key, t.h2Val}}) {
    if (k.empty() || !ValidHeader(k, v)) continue;
    custom[canonicalHeader(k)] = v;
  }
  curl_slist* raw = nullptr;
  auto append = [&raw](const std::string& line) { raw = curl_slist_append(raw, line.c_str()); };
  if (!get) append("Content-Type: application/json");
  append("Expect:");
  for (const auto& [k, v] : custom) {
    // "Name:" would remove the header; "Name;" sends it empty.
    append(v.empty() ? k + ";" : k + ": " + v);
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  CallState st;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  bool built = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // the environment's proxies too
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, kTrustedRoots);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "pelmora-webhook");
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (get) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (!built) return {.status = 0, .err = Error(std::string("building the request: ") + errbuf)};

  const CURLcode res = curl_easy_perform(c);
  if (!st.headersDone && res != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(res);
    if (!st.refused.empty()) why = st.refused + " (" + why + ")";
    if (res == CURLE_URL_MALFORMAT || res == CURLE_UNSUPPORTED_PROTOCOL)
      return {.status = 0, .err = Error("building the request: " + why)};
    return {.status = 0, .err = Error("request failed: " + why)};
  }
  int status = st.status;
  if (!st.headersDone) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
  }
  if (status >= 200 && status <= 299) return {.status = status};
  return {.status = status, .err = Error("unexpected status " + std::to_string(status))};
}

}  // namespace pelmora::webhook
