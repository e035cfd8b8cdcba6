// The HTTP call of a delivery: guarded, no redirects, headers only.
#include <map>

#include "internal/httpclient/client.h"
#include "internal/webhook/checks.h"
#include "internal/webhook/format.h"
#include "internal/webhook/send.h"

namespace pelmora::webhook {

Outcome sendHTTP(const Target& t, std::string_view event, const json::Fields& params) {
  if (auto st = ValidURL(t.url); !st) return {.status = 0, .err = st.error()};
  const URLParts u = *parseURL(t.url);

  // The URL as sent: scheme in lower case, no fragment, the query rebuilt
  // for a GET.
  httpclient::Request req{.method = t.method == "GET" ? "GET" : "POST", .url = u.scheme + "://" + u.host + u.path};
  const bool get = req.method == "GET";
  if (get) {
    req.url += "?" + getQuery(u.query, event, params);
  } else if (u.hasQuery) {
    req.url += "?" + u.query;
  }
  if (!get) req.body = postBody(event, params);

  // Header names compare without case; the second pair replaces the first.
  std::map<std::string, std::string> custom;
  for (const auto& [k, v] : {std::pair{t.h1Key, t.h1Val}, std::pair{t.h2Key, t.h2Val}}) {
    if (k.empty() || !ValidHeader(k, v)) continue;
    custom[canonicalHeader(k)] = v;
  }
  if (!get) req.headers.push_back("Content-Type: application/json");
  req.headers.push_back("Expect:");
  for (const auto& [k, v] : custom) {
    // "Name:" would remove the header; "Name;" sends it empty.
    req.headers.push_back(v.empty() ? k + ";" : k + ": " + v);
  }

  const httpclient::Options opt{.guard = guardAddress, .maxRedirects = 0, .userAgent = "pelmora-webhook"};
  auto answer = httpclient::Perform(req, opt);
  if (!answer) return {.status = 0, .err = answer.error()};
  const int status = answer->status;
  if (status >= 200 && status <= 299) return {.status = status};
  return {.status = status, .err = Error("unexpected status " + std::to_string(status))};
}

}  // namespace pelmora::webhook
