/*
 * Turns a bearer token into a Session and counts the requests of each access. The token is hashed
 * and its row looked up by digest; the row's states are checked and the system user adds the home
 * and group from which the folder is built. A refused token is logged here and returned as
 * ErrUnauthorized, while other errors mean that the check itself failed, and callers have to keep
 * the two apart. The request windows are separate from this, under their own lock, and are meant
 * to be asked after a successful check.
 */
#include "internal/gateway/rest/token_store.h"

#include "core/secret/secret.h"
#include "core/text/go.h"
#include "internal/fsaccess/path.h"
#include "internal/gateway/authlog.h"
#include "internal/gateway/rest/errors.h"

namespace pelmora::gateway::rest {

namespace {

constexpr auto kWindow = std::chrono::seconds(60);

// The access of one token digest, with its account and its package's rates.
constexpr std::string_view kTokenPart =
    "a.name, a.read_only, a.path, a.state, c.username, c.uid, c.state, c.encrypted, p.down_kbps, p.up_kbps "
    "FROM accesses a JOIN accounts c ON c.id = a.account_id LEFT JOIN packages p ON p.id = c.package_id "
    "WHERE a.protocol = 'rest' AND a.secret_hash = ?";

}  // namespace

TokenStore::TokenStore(TokenStoreOptions o)
    : o_(std::move(o)), lookups_(db::unionFetch(o_.db, std::string(kTokenPart))), users_(o_.lookupUser) {}

// Three outcomes: an error when the look-up failed, an empty optional when no access has this
// digest, or the row. A look-up given in the options replaces the database altogether.
Result<std::optional<TokenRow>> TokenStore::lookup(const std::string& digest) {
  if (o_.lookup) return o_.lookup(digest);
  auto found = lookups_.get(digest);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<TokenRow>();
  // Columns are read by position, in the order of the select list: 0 is the access name, 4 the
  // username, 8 and 9 the two rates. A change to that list has to be followed here.
  const db::Row& r = **found;
  auto uid = r.i64(5);
  if (!uid) return fail(wrap(uid.error(), "read the uid of account " + text::quote(r.str(4))));
  TokenRow row{.access = r.str(0),
               .readOnly = r.str(1) == "1",
               .path = r.str(2),
               .accessState = r.str(3),
               .username = r.str(4),
               .uid = *uid,
               .accountState = r.str(6),
               .encrypted = r.str(7) == "1"};
  // A package that is gone (or holds no number) leaves the bandwidth table
  // to its own read, which reports it.
  row.limits = packageLimitsOf(r, 8);
  return std::optional<TokenRow>(std::move(row));
}

Result<Session> TokenStore::Authenticate(std::string_view token, std::string_view remote) {
  // Tokens of the wrong shape are turned away before they cost a hash and a look-up.
  if (!token.starts_with(TokenPrefix) || token.size() < MinTokenLength || token.size() > MaxTokenLength) {
    LogFailedLogin(remote, "rest");
    return fail(Error(ErrUnauthorized));
  }
  auto found = lookup(secret::Hash(token));
  if (!found) return fail(found.error());
  if (!*found) {
    LogFailedLogin(remote, "rest");
    return fail(Error(ErrUnauthorized));
  }
  const TokenRow& row = **found;
  if (row.limits && o_.bandwidth) o_.bandwidth->Learn(row.username, *row.limits);
  // Access and account must both be exactly "enable"; any other text, even an empty one, refuses
  // the token just as an unknown one.
  if (row.accessState != "enable" || row.accountState != "enable") {
    LogFailedLogin(remote, row.access);
    return fail(Error(ErrUnauthorized));
  }

  // The token is good from here on, so a missing system user is an ordinary error: no failed login
  // is logged for it.
  auto user = users_.find(row.username);
  if (!user)
    return fail(rewrap(user.error(),
                       "account " + text::quote(row.username) + " has no system user: " + user.error().message()));
  if (!*user)
    return fail("account " + text::quote(row.username) + " has no system user: user: unknown user " + row.username);

  Session s;
  s.Login = row.access;
  s.Username = row.username;
  s.Encrypted = row.encrypted;
  s.UID = row.uid;
  s.GID = static_cast<int64_t>((*user)->gid);
  // Cleaned, the folder stays beneath the storage whatever the column holds.
  std::string folder = fsaccess::cleanName(row.path);
  // An empty folder stands for the storage itself. With home "/home/acme" that gives the Dir
  // "/home/acme/storage", and the folder "docs" gives "/home/acme/storage/docs".
  if (folder == ".") folder.clear();
  s.Storage = fsaccess::joinPath((*user)->home, "storage");
  s.Folder = folder;
  s.Dir = s.Storage + (folder.empty() ? "" : "/" + folder);
  s.ReadOnly = row.readOnly;
  return s;
}

bool TokenStore::allow(const std::string& login, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  // Clears out old windows only once the map has grown past the mark. Live windows stay, so the
  // map can remain larger than MaxWindows.
  if (rate_.size() > MaxWindows) {
    for (auto it = rate_.begin(); it != rate_.end();) {
      if (now - it->second.start > kWindow)
        it = rate_.erase(it);
      else
        ++it;
    }
  }
  auto it = rate_.find(login);
  // A window of exactly 60 seconds survives the sweep above but is replaced here, so the next
  // request starts at 1.
  if (it == rate_.end() || now - it->second.start >= kWindow)
    it = rate_.insert_or_assign(login, Window{.start = now, .n = 0}).first;
  // Counted before the comparison, so the 600th request passes and the 601st doesn't. Refused
  // requests raise the count but leave the start alone.
  it->second.n++;
  return it->second.n <= RequestsPerMinute;
}

void TokenStore::LogFailedLogin(std::string_view remote, std::string_view /*reason*/) {
  appendAuthFailed(o_.authLog, remote, ReasonInvalidCredentials);
}

size_t TokenStore::windows() {
  std::lock_guard lock(mu_);
  return rate_.size();
}

}  // namespace pelmora::gateway::rest
