/*
 * Signs a request in, then hands its route to AccountRequests to run as the account. authenticate
 * settles cookie, token, header check and account row, and answers any refusal itself. ServeHTTP
 * adds the vault check and the group, wraps both directions for pacing and counting, and passes
 * serveRoute to serveInSpace. Each step relies on the one before it, so their order matters.
 */
#include "internal/gateway/files/files.h"

#include <algorithm>
#include <cctype>

#include "internal/activity/vocabulary.h"
#include "internal/db/row.h"
#include "internal/gateway/files/answers.h"
#include "internal/gateway/files/routes.h"
#include "internal/gateway/http/cookie.h"
#include "internal/gateway/http/metered.h"
#include "internal/gateway/http/proxy.h"
#include "internal/linuxuser/storage.h"
#include "internal/session/session.h"

namespace pelmora::gateway::files {

std::string_view cookieName(const http::Request& r) {
  return r.header(SpaceHeader) == "admin" ? AdminCookie : CustomerCookie;
}

// The members of path_ are read from o_, since o has already been moved from. This needs o_
// declared before path_ in the class, because members are initialised in declaration order.
Files::Files(FilesOptions o)
    : o_(std::move(o)),
      path_({.source = std::string(activity::source::Panel),
             .events = o_.events,
             .bandwidth = o_.bandwidth,
             .mounted = o_.mounted,
             .runAs = o_.runAs}) {}

// Two levels of absence: a failed Result means the read broke, an empty optional means there is no
// such account. authenticate answers them differently, 500 and 401.
Result<std::optional<AccountRow>> Files::readAccount(const std::string& username) const {
  if (o_.account) return o_.account(username);
  db::Handle h = o_.db;
  auto row = db::queryRow(h, "SELECT uid, state, encrypted FROM accounts WHERE username = ?", {username});
  if (!row) return fail(row.error());
  if (!*row) return std::optional<AccountRow>();
  auto uid = (*row)->i64(0);
  if (!uid) return fail(wrap(uid.error(), "read the uid of account " + username));
  return std::optional<AccountRow>(
      AccountRow{.uid = *uid, .state = (*row)->str(1), .encrypted = (*row)->str(2) == "1"});
}

std::optional<Session> Files::authenticate(http::ResponseWriter& w, http::Request& r) const {
  auto refuse = [&](Code c) -> std::optional<Session> {
    failWithCode(w, c);
    return std::nullopt;
  };
  auto cookie = http::cookieValue(r, cookieName(r));
  if (!cookie) return refuse(Code::Unauthorized);
  auto username = session::Verify(o_.sessionKey, *cookie, now());
  if (!username) return refuse(Code::Unauthorized);

  // Before any database read: a cross-site request learns nothing.
  if (r.method != "GET" && r.method != "HEAD" && r.header(CSRFHeader) != CSRFValue) return refuse(Code::CSRF);

  auto row = readAccount(*username);
  if (!row) {
    // An outage is not a signed-out visitor.
    http::logLine("files: read account " + *username + ": " + row.error().message());
    return refuse(Code::Internal);
  }
  // A missing account and one in another state get the same 401, so the answer does not tell them
  // apart.
  if (!*row || (*row)->state != "enable") return refuse(Code::Unauthorized);

  const std::string storage = linuxuser::StorageDir(o_.homeRoot, *username);
  return Session{
      .Login = std::string(r.header(SpaceHeader) == "admin" ? activity::AdminExplorerLogin : activity::ExplorerLogin),
      .Username = *username,
      .Encrypted = (*row)->encrypted,
      .UID = (*row)->uid,
      .GID = 0,
      .Storage = storage,
      .Folder = "",
      .Dir = storage,
      .ReadOnly = false};
}

void Files::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", SecurityPolicy);

  auto sess = authenticate(w, r);
  if (!sess) return;
  if (!path_.checkUnlocked(*sess)) return failWithCode(w, Code::Locked);

  auto user = o_.lookupUser ? o_.lookupUser(sess->Username) : linuxuser::LookupPasswd(sess->Username);
  if (!user || !*user) return failWithCode(w, Code::Unauthorized);
  // authenticate left GID at 0. The real group must be in the session before serveInSpace receives
  // it for the identity switch.
  sess->GID = (*user)->gid;

  std::string_view route = r.path;
  if (route.starts_with(RoutePrefix)) route.remove_prefix(RoutePrefix.size());

  // Pacing and counting in both directions.
  Meter meter;
  const Limits limits = path_.limits(*sess);
  // From here the route must write through mw, not w, or its bytes are neither paced nor counted.
  // The refusals above went straight to w.
  http::MeteredResponse mw(w, limitersOf(limits.down), &meter.out);
  http::meterBody(r, limitersOf(limits.up), &meter.in);

  // The route, as the account, inside its storage.
  const std::string ip = http::clientIP(r);
  const std::chrono::system_clock::time_point at = now();
  path_.serveInSpace(
      *sess, mw,
      [&](const fsaccess::Space& space) {
        // The context and the lambda refer to locals of this call, so neither may be kept after
        // ServeHTTP returns.
        Ctx c{.w = mw, .r = r, .space = space, .sess = *sess, .requests = path_, .ip = ip, .meter = meter, .now = at};
        serveRoute(c, route);
      },
      {.unavailable = [](http::ResponseWriter& out, const Error&) { failWithCode(out, Code::StorageUnavailable); },
       .internal = [](http::ResponseWriter& out) { failWithCode(out, Code::Internal); },
       .logAs = "files " + sess->Username});
}

}  // namespace pelmora::gateway::files
