#include "internal/gateway/login_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "core/bcrypt/bcrypt.h"
#include "core/secret/secret.h"
#include "core/text/go.h"
#include "internal/fsaccess/space.h"
#include "internal/gateway/authlog.h"
#include "internal/linuxuser/names.h"

namespace pelmora::gateway {

namespace {

constexpr auto cacheFor = std::chrono::seconds(120);

// Only ever compared against, never a credential of anything: 19 characters
// of lowercase words and hyphens.
constexpr std::string_view dummyPassword = "copper-lake-lantern";

std::mutex dummyMu;
std::string dummy;  // guarded by dummyMu; empty until made

Result<std::string> dummyHash() {
  std::lock_guard lock(dummyMu);
  if (dummy.empty()) {
    auto h = bcrypt::Hash(dummyPassword, bcrypt::DefaultCost);
    if (!h) return fail(wrap(h.error(), "make the dummy password hash"));
    dummy = std::move(*h);
  }
  return dummy;
}

std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, secret::SHA256Digest(), nullptr);
  return out;
}

}  // namespace

Status PrepareDummyHash() {
  auto h = dummyHash();
  if (!h) return fail(h.error());
  return ok();
}

std::chrono::steady_clock::time_point Store::now() const {
  return o_.now ? o_.now() : std::chrono::steady_clock::now();
}

namespace {

// One access with its account and its package's rates, by login and
// protocol (the parameters of one key).
constexpr std::string_view kAccessPart =
    "a.secret_hash, a.secret_enc, a.read_only, a.path, a.state, c.username, c.uid, c.state, c.encrypted, "
    "a.name, p.down_kbps, p.up_kbps FROM accesses a JOIN accounts c ON c.id = a.account_id "
    "LEFT JOIN packages p ON p.id = c.package_id WHERE a.name = ? AND a.protocol = ?";

}  // namespace

Store::Store(StoreOptions o)
    : o_(std::move(o)),
      fetch_(db::unionFetch(o_.db, std::string(kAccessPart), {o_.protocol})),
      lookups_(fetch_),
      users_(o_.lookupUser, o_.userFile) {}

Result<std::vector<std::pair<size_t, db::Row>>> Store::fetchAccesses(const std::vector<std::string>& logins) {
  return fetch_(logins);
}

Result<std::optional<Loaded>> Store::load(std::string_view login) {
  // The column's collation ignores accents and trailing blanks: a login that
  // breaks the rule ("alice-ftp ", "alíce-ftp") would find another's row.
  if (!linuxuser::findableName(login)) return std::optional<Loaded>();
  auto found = lookups_.get(std::string(login));
  if (!found) return fail(found.error());
  if (!*found) return std::optional<Loaded>();
  const db::Row& row = **found;

  const std::string username = row.str(5);
  auto uid = row.i64(6);
  if (!uid) return fail(wrap(uid.error(), "read the uid of account " + text::quote(username)));

  auto user = users_.find(username);
  if (!user) return fail(rewrap(user.error(), "account " + text::quote(username) + " has no system user: " +
                                                  user.error().message()));
  if (!*user)
    return fail("account " + text::quote(username) + " has no system user: user: unknown user " + username);

  Loaded out;
  out.hash = row[0];
  out.secretEnc = row[1];
  out.enabled = row.str(4) == "enable" && row.str(7) == "enable";
  Session& s = out.session;
  s.Login = row.str(9);
  s.Username = username;
  s.Encrypted = row.str(8) == "1";
  s.UID = *uid;
  s.GID = static_cast<int64_t>((*user)->gid);
  // Cleaned, the folder stays beneath the storage whatever the column holds
  // ("../x" gives "x").
  std::string folder = fsaccess::cleanName(row.str(3));
  if (folder == ".") folder.clear();
  s.Storage = linuxuser::StorageDir(o_.homeRoot, username);
  s.Folder = folder;
  s.Dir = s.Storage + (folder.empty() ? "" : "/" + folder);
  s.ReadOnly = row.str(2) == "1";
  // A package that is gone (or holds no number) leaves the bandwidth table
  // to its own read, which reports it.
  out.limits = packageLimitsOf(row, 10);
  if (out.limits && o_.bandwidth) o_.bandwidth->Learn(username, *out.limits);
  return std::optional<Loaded>(std::move(out));
}

Result<Session> Store::Authenticate(std::string_view login, std::string_view password, std::string_view remote) {
  auto found = load(login);
  if (!found) return fail(found.error());

  const bool withHash = *found && (*found)->hash.has_value();
  std::string hash;
  if (withHash) {
    hash = *(*found)->hash;
  } else {
    auto d = dummyHash();
    if (!d) return fail(d.error());
    hash = std::move(*d);
  }
  // The cache is keyed on the login as stored, so every spelling the
  // database accepts shares one entry.
  const std::string key = *found ? (*found)->session.Login : std::string(login);
  const bool matched = checkPassword(key, hash, password);

  if (withHash && matched && (*found)->enabled) return std::move((*found)->session);

  logFailure(remote, login);
  if (*found && o_.onFail) o_.onFail((*found)->session.Username, (*found)->session.Login, std::string(remote));
  return fail(Error(ErrUnauthorized));
}

Result<Session> Store::Recheck(const Session& s) {
  auto found = load(s.Login);
  if (!found) return fail(found.error());
  if (!*found || !(*found)->enabled) return fail(Error(ErrUnauthorized));
  Session& now = (*found)->session;
  if (now.Username != s.Username || now.UID != s.UID || now.Dir != s.Dir) return fail(Error(ErrUnauthorized));
  return std::move(now);
}

bool Store::checkPassword(std::string_view login, std::string_view hash, std::string_view password) {
  const auto digest = sha256(password);
  const auto t = now();
  {
    std::lock_guard lock(mu_);
    auto it = known_.find(std::string(login));
    if (it != known_.end() && it->second.hash == hash && t - it->second.at < cacheFor &&
        CRYPTO_memcmp(it->second.digest.data(), digest.data(), digest.size()) == 0)
      return true;
  }

  const bool match = o_.verifyHash ? o_.verifyHash(hash, password) : bcrypt::Verify(hash, password);
  if (!match) return false;
  // A match against the dummy hash proves nothing and would let anyone who
  // knows its password fill the cache with made-up logins.
  {
    std::lock_guard dl(dummyMu);
    if (hash == dummy) return true;
  }
  Verified entry{.hash = std::string(hash), .digest = digest, .at = now()};
  std::lock_guard lock(mu_);
  known_[std::string(login)] = std::move(entry);
  return true;
}

void Store::logFailure(std::string_view remote, std::string_view /*login*/) {
  appendAuthFailed(o_.authLog, remote, ReasonInvalidCredentials);
}

void Store::LogFailedLogin(std::string_view remote) { logFailure(remote, ""); }

}  // namespace pelmora::gateway
