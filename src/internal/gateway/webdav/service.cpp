/*
 * Answers a WebDAV request by finding out who asks, checking what the account may do now, and
 * running the file work under its limits. ServeHTTP goes through these steps in a fixed order, and
 * each refusal returns before the next step has any effect. The work writes through a metered
 * response, and the finished callback passes the counted bytes and the status to eventFor, which
 * decides whether the activity history gets an entry. Lock tables by login and walk places by
 * account outlive the request and are shared between connections.
 */
#include "internal/gateway/webdav/service.h"

#include "core/secret/base64.h"
#include "core/text/ascii.h"
#include "core/text/throttled_log.h"
#include "internal/activity/vocabulary.h"
#include "internal/gateway/http/metered.h"
#include "internal/gateway/http/proxy.h"
#include "internal/gateway/webdav/handler.h"

namespace pelmora::gateway::webdav {

namespace {

// Does nothing once a status is written, so a late refusal cannot add a second header or body to
// an answer already begun.
void plain(http::ResponseWriter& w, int status, std::string_view body) {
  if (w.status() != 0) return;
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  w.writeString(body);
}

}  // namespace

void unauthorized(http::ResponseWriter& w) {
  w.header().set("WWW-Authenticate", Challenge);
  plain(w, 401, "authentication required");
}

std::optional<BasicLogin> basicCredentials(std::string_view h) {
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  // The trailing space is part of the prefix, so a bare "Basic" is refused.
  if (!text::hasPrefixFold(h, "basic ")) return std::nullopt;
  h.remove_prefix(6);
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  auto decoded = secret::DecodeStdBase64(h);
  if (!decoded) return std::nullopt;
  // The first colon splits the two, so a password may hold more of them: "a-b:pa:ss word" gives
  // user "a-b" and password "pa:ss word".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicLogin{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::optional<activity::Event> eventFor(const Finished& f, const Session& s, const std::string& ip) {
  // Status 0 means nothing was answered, so it is left out like the errors.
  if (f.status == 0 || f.status >= 400) return std::nullopt;
  activity::Event e;
  e.Account = s.Username;
  e.Source = std::string(activity::source::WebDAV);
  e.Login = s.Login;
  e.Path = f.path;
  e.IP = ip;
  if (f.method == "GET") {
    // Only the first part of a ranged download counts as the download.
    if (!f.range.empty() && !f.range.starts_with("bytes=0-")) return std::nullopt;
    if (f.path.ends_with('/')) return std::nullopt;
    e.Action = std::string(activity::action::Download);
    e.Bytes = static_cast<int64_t>(f.bytesOut);
  } else if (f.method == "PUT") {
    e.Action = std::string(activity::action::Upload);
    e.Bytes = static_cast<int64_t>(f.bytesIn);
  } else if (f.method == "COPY") {
    e.Action = std::string(activity::action::Copy);
    // Kept as the client sent it, so it can be a whole URL while Path is a decoded path.
    e.Detail = f.destination;
  } else if (f.method == "MOVE") {
    e.Action = std::string(activity::action::Rename);
    e.Detail = f.destination;
  } else if (f.method == "MKCOL") {
    e.Action = std::string(activity::action::Mkdir);
  } else if (f.method == "DELETE") {
    e.Action = std::string(activity::action::Delete);
  } else {
    return std::nullopt;
  }
  return e;
}

std::shared_ptr<LockTable> WebDAV::locksFor(const std::string& login) {
  // Guards only the map. The caller keeps using the table through its shared pointer after the
  // mutex is released.
  std::lock_guard lock(mu_);
  auto& slot = locks_[login];
  if (!slot) slot = std::make_shared<LockTable>();
  return slot;
}

WebDAV::WebDAV(WebDAVOptions o)
    : o_(std::move(o)),
      path_({.source = std::string(activity::source::WebDAV),
             .events = o_.events,
             .bandwidth = o_.bandwidth,
             .mounted = o_.mounted}),
      walks_(WalksPerAccount, o_.walkWait) {}

void WebDAV::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Who is asking.
  auto cred = basicCredentials(r.header("Authorization"));
  if (!cred) return unauthorized(w);
  const std::string remote =
      http::remoteOf(r, o_.trustedProxies ? o_.trustedProxies() : std::vector<netutil::Network>{});
  // Comes after the credentials are parsed, so a request without usable ones gets 401 even when no
  // store is set.
  if (!o_.logins) return plain(w, 500, "internal error");
  auto sess = o_.logins->Authenticate({.login = cred->user, .password = cred->password}, remote);
  if (!sess) {
    // Only a refused login gets the challenge. Any other failure is answered 500, which does not
    // invite the client to ask for another password.
    if (sess.error().is(ErrUnauthorized)) return unauthorized(w);
    // A stalled or lost database fails every request alike: one line says so.
    text::LogThrottled("webdav login lookup", "webdav: " + sess.error().message());
    return plain(w, 500, "internal error");
  }

  // A locked vault has nothing to serve but an empty folder.
  if (!path_.checkUnlocked(*sess)) return plain(w, 423, ErrVaultLocked.text);
  if (!path_.takeShare(*sess)) {
    w.header().set("Retry-After", std::string(BusyRetryAfter));
    return plain(w, 503, "too many requests of this account at once");
  }

  // The login's locks and its login event use the login as stored, so every
  // spelling a client sends reaches the same table.
  std::shared_ptr<LockTable> table = locksFor(sess->Login);
  const std::string ip = http::hostOf(remote);
  path_.logLogin(*sess, ip);

  // Pacing and counting in both directions.
  Meter meter;
  const Limits limits = path_.limits(*sess);
  http::MeteredResponse mw(w, limitersOf(limits.down), &meter.out);
  http::meterBody(r, limitersOf(limits.up), &meter.in);

  // The file work, as the account, inside the access's folder.
  auto work = [&](const fsaccess::Space& space) { Handler(space, *table, &walks_, sess->Username).serve(mw, r); };
  auto finished = [&](int status) {
    // Filled in when the path calls back, so the counters hold the bytes moved by then and not the
    // zeros they start with.
    const Finished f{.method = r.method,
                     .path = r.path,
                     .range = r.header("Range"),
                     .destination = r.header("Destination"),
                     .status = status,
                     .bytesIn = meter.in.load(),
                     .bytesOut = meter.out.load()};
    return eventFor(f, *sess, ip);
  };
  // The callbacks borrow the session, meter and request by reference, so they must not be kept
  // beyond this call.
  path_.serveInSpace(
      *sess, mw, work,
      {.unavailable = [](http::ResponseWriter& out, const Error&) { plain(out, 503, ErrFolderUnavailable.text); },
       .internal = [](http::ResponseWriter& out) { plain(out, 500, "internal error"); },
       .finished = finished});
}

}  // namespace pelmora::gateway::webdav
