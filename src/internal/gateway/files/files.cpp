#include "internal/gateway/files/files.h"

#include <algorithm>
#include <cctype>

#include "internal/account/storage.h"
#include "internal/activity/vocabulary.h"
#include "internal/db/row.h"
#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/path.h"
#include "internal/fsaccess/storage.h"
#include "internal/gateway/files/answers.h"
#include "internal/gateway/files/routes.h"
#include "internal/gateway/http/cookie.h"
#include "internal/gateway/http/metered.h"
#include "internal/gateway/http/proxy.h"
#include "internal/identity/runas.h"
#include "internal/session/session.h"

namespace pelmora::gateway::files {

std::string_view cookieName(const http::Request& r) {
  return r.header(SpaceHeader) == "admin" ? AdminCookie : CustomerCookie;
}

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

void Files::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", SecurityPolicy);

  auto cookie = http::cookieValue(r, cookieName(r));
  if (!cookie) return failWithCode(w, Code::Unauthorized);
  auto username = session::Verify(o_.sessionKey, *cookie, now());
  if (!username) return failWithCode(w, Code::Unauthorized);

  // Before any database read: a cross-site request learns nothing.
  if (r.method != "GET" && r.method != "HEAD" && r.header(CSRFHeader) != CSRFValue)
    return failWithCode(w, Code::CSRF);

  auto row = readAccount(*username);
  if (!row) {
    // An outage is not a signed-out visitor.
    http::logLine("files: read account " + *username + ": " + row.error().message());
    return failWithCode(w, Code::Internal);
  }
  if (!*row || (*row)->state != "enable") return failWithCode(w, Code::Unauthorized);
  if ((*row)->encrypted && !(o_.mounted && o_.mounted(*username))) return failWithCode(w, Code::Locked);

  auto user = o_.lookupUser ? o_.lookupUser(*username) : account::LookupPasswd(*username);
  if (!user || !*user) return failWithCode(w, Code::Unauthorized);
  const int64_t gid = (*user)->gid;

  const std::string login(r.header(SpaceHeader) == "admin" ? activity::AdminExplorerLogin
                                                            : activity::ExplorerLogin);
  std::string_view route = r.path;
  if (route.starts_with(RoutePrefix)) route.remove_prefix(RoutePrefix.size());

  Meter meter;
  const Limits limits = limitsFor(o_.bandwidth.get(), *username);
  http::MeteredResponse mw(w, limitersOf(limits.down), &meter.out);
  http::meterBody(r, limitersOf(limits.up), &meter.in);

  const std::string storage = account::StorageDir(o_.homeRoot, *username);
  auto work = [&]() -> Status {
    auto space = fsaccess::OpenAccessSpace(storage, "", false, -1, -1);
    if (!space) {
      failWithCode(mw, Code::StorageUnavailable);
      return ok();
    }
    Ctx c{.w = mw,
          .r = r,
          .space = *space,
          .account = *username,
          .ip = http::clientIP(r),
          .meter = meter,
          .login = login,
          .events = o_.events.get(),
          .now = now()};
    serveRoute(c, route);
    (void)space->Close();
    return ok();
  };
  Status ran = o_.runAs ? o_.runAs((*row)->uid, gid, work) : identity::RunAs((*row)->uid, gid, work);
  if (!ran) {
    http::logLine("files " + *username + ": " + ran.error().message());
    if (mw.status() == 0) failWithCode(mw, Code::Internal);
  }
}

}  // namespace pelmora::gateway::files
