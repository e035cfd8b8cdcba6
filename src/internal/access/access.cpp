/*
 * Creates, finds, changes, deletes and lists the extra logins of storage accounts, keeping the
 * database row, the host's user and the Samba shares in step. Work on one existing login starts
 * with findAccess, which applies the owner scope and supplies the stored id, name and protocol.
 * The protocol decides where a secret goes: to the host's user programs for Linux-user protocols,
 * otherwise into the row through gatewaySecret. Host users are changed before the row is written,
 * so a failure there leaves the row as it was, and the Samba sync comes last, when the row already
 * has its new content.
 */
#include "internal/access/access.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/bcrypt/bcrypt.h"
#include "core/secret/secret.h"
#include "core/text/go.h"
#include "internal/db/row.h"
#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/space.h"
#include "internal/fsaccess/within.h"
#include "internal/linuxuser/names.h"
#include "internal/linuxuser/passwd.h"
#include "internal/linuxuser/storage.h"
#include "internal/samba/samba.h"
#include "internal/secretbox/secretbox.h"

namespace pelmora::access {

namespace {

std::unexpected<Error> systemUserFailed(const Error& e) {
  return fail("system_error", "system_user_failed", e.message());
}
// The sync runs after the row has been changed, so this error does not mean that nothing happened.
std::unexpected<Error> sambaSyncFailed(const Error& e) {
  return fail("system_error", "samba_sync_failed", e.message());
}

std::string storageOf(const Env& env, std::string_view username) {
  return linuxuser::StorageDir(env.homeRoot, username);
}

// An empty folder means the whole storage and must not add a trailing slash; "docs" gives the
// storage path followed by "/docs".
std::string absoluteFolder(const std::string& storage, const std::string& folder) {
  return folder.empty() ? storage : storage + "/" + folder;
}

// The owner clause shared by every look-up of an existing access.
constexpr std::string_view kOwnerClause = " AND (? = 1 OR a.username = ?)";

// The order follows the placeholders: the login for the query's own condition, then the two of
// kOwnerClause. Owner::Any() binds 1 and an empty name, so the first half of the clause holds;
// Owner::Of("alice") binds 0 and "alice", so the username has to match.
std::vector<db::Param> ownerParams(std::string_view login, const Owner& owner) {
  return {std::string(login), int64_t{owner.any() ? 1 : 0}, owner.username()};
}

// An absent value becomes SQL NULL, not an empty string. Sealed bytes are bound as a blob because
// they are not text.
db::Param nullable(const std::optional<std::string>& v, bool binary) {
  if (!v) return nullptr;
  if (binary) return db::Blob{*v};
  return *v;
}

}  // namespace

// There are three outcomes: an error when the look-up itself failed, a success holding nullopt
// when there is no such user, and a success with the ids. Callers must test both levels, or a
// broken look-up would pass for a free name.
Result<std::optional<SystemUser>> LookupSystemUser(const std::string& name) {
  auto e = linuxuser::LookupPasswd(name);
  if (!e) return fail(std::move(e.error()));
  if (!*e) return std::optional<SystemUser>();
  return std::optional<SystemUser>(SystemUser{.uid = (*e)->uid, .gid = (*e)->gid});
}

// The Env keeps a pointer to users, so that object must outlive the Env and its copies.
Env HostEnv(const linuxuser::Users& users) {
  return Env{.homeRoot = users.homeRoot(),
             .users = &users,
             .secretKey = [] { return config::SecretKey(); },
             .sambaSync = [](db::Handle& h) { return samba::Sync(h); },
             .lookupUser = LookupSystemUser};
}

// The prefix is part of the secret: a rest token is 4 + 40 = 44 characters, and the whole of it is
// what gets hashed and handed out.
Result<std::string> newAccessSecret(std::string_view protocol) {
  if (protocol == "rest") {
    auto tail = secret::GenerateAlphanumeric(40);
    if (!tail) return fail(tail.error());
    return std::string(RestTokenPrefix) + *tail;
  }
  return secret::GeneratePassword();
}

// Fills exactly one of the two columns. Whatever is neither "rest" nor "s3" falls through to
// bcrypt, so callers must keep the Linux-user protocols away from here; their secrets do not
// belong in the row.
Result<SecretColumns> gatewaySecret(std::string_view protocol, std::string_view secretText,
                                    const std::function<Result<config::Key>()>& secretKey) {
  if (protocol == "rest") return SecretColumns{.secretHash = secret::Hash(secretText), .secretEnc = std::nullopt};
  if (protocol == "s3") {
    // S3 request signatures are computed with the secret itself, so it has to be readable again
    // and is sealed instead of hashed. Without a key function the installation's own key is used.
    auto key = secretKey ? secretKey() : config::SecretKey();
    if (!key) return fail("system_error", "secret_key_unavailable", key.error().message());
    auto sealed = secretbox::Seal(*key, secretText);
    if (!sealed) return fail("system_error", "seal_failed", sealed.error().message());
    return SecretColumns{.secretHash = std::nullopt, .secretEnc = std::move(*sealed)};
  }
  auto hash = bcrypt::Hash(secretText, bcrypt::DefaultCost);
  if (!hash) return fail("system_error", "hash_failed", hash.error().message());
  return SecretColumns{.secretHash = std::move(*hash), .secretEnc = std::nullopt};
}

// A missing package row and a cap of 0 mean opposite things: without a row the protocol is
// forbidden, while a row with 0 allows it with no cap of its own. The total limit of the package
// is not looked at here; createAccess checks it before calling.
Status checkProtocolLimits(db::Handle& h, std::string_view accountID, std::string_view packageID,
                           std::string_view protocol) {
  auto allowed = db::queryRow(h, "SELECT max_accesses FROM package_protocols WHERE package_id = ? AND protocol = ?",
                              {std::string(packageID), std::string(protocol)});
  // A failed query is told apart from an empty answer, otherwise a database fault would read as a
  // protocol that the package does not allow.
  if (!allowed) return fail(db::queryFailed(allowed.error()));
  if (!*allowed)
    return fail("permission_denied", "protocol_not_in_package",
                "the package of this account does not allow " + std::string(protocol));
  auto cap = (*allowed)->u64(0);
  if (!cap) return fail(db::queryFailed(cap.error()));
  if (*cap == 0) return ok();
  auto count = db::queryRow(h, "SELECT COUNT(*) FROM accesses WHERE account_id = ? AND protocol = ?",
                            {std::string(accountID), std::string(protocol)});
  if (!count) return fail(db::queryFailed(count.error()));
  // COUNT(*) yields a row even when nothing matches, so an absent row is a database failure and
  // not a count of zero.
  if (!*count) return fail(db::queryFailed(Error("the count query returned no row")));
  auto n = (*count)->u64(0);
  if (!n) return fail(db::queryFailed(n.error()));
  // The count does not include the access about to be made, so reaching the cap is enough to
  // refuse: with a cap of 2, two existing accesses block a third.
  if (*n >= *cap)
    return fail("conflict", "protocol_limit_reached",
                "the package allows " + std::to_string(*cap) + " " + std::string(protocol) +
                    " access(es) per account");
  return ok();
}

// Checks everything it can before making anything, then goes from folder to secret to host user or
// secret columns to row to Samba shares. The order matters: the user needs its home folder, and
// the row must describe a login that already works. When a later step fails the folder stays
// behind; the Linux user is taken back if the insert fails.
Result<json::Fields> createAccess(db::Handle& h, const AccessSpec& spec, const Env& env) {
  if (!validAccessName(spec.Name))
    return fail("validation_error", "invalid_access_name", "name must be 1-32 characters of a-z, 0-9, _ or -");
  const std::string login = spec.Username + "-" + spec.Name;
  // The joined login has a length limit of its own: a username of 20 characters and a name of 15
  // are fine apart but make 36 together.
  if (!linuxuser::validUsername(login))
    return fail("validation_error", "invalid_access_name", "username-name must be 3-32 characters");
  if (!knownProtocol(spec.Protocol))
    return fail("validation_error", "protocol_not_supported",
                "the protocol must be \"sftp\", \"scp\", \"rsync\", \"smb\", \"webdav\", \"s3\", \"ftp\" or \"rest\"");
  // From here on the cleaned folder is used for the check, the directory and the row, so all three
  // agree; spec.Path is not read again.
  const std::string folder = cleanFolder(spec.Path);
  if (auto st = checkFolder(spec.Protocol, folder); !st) return fail(st.error());
  const bool linuxUser = linuxuser::hasLinuxUser(spec.Protocol);

  // The account, its package's total limit and what it already has.
  auto acct = db::queryRow(h,
                           "SELECT a.id, a.uid, a.package_id, p.max_accesses,\n"
                           "  (SELECT COUNT(*) FROM accesses x WHERE x.account_id = a.id)\n"
                           "FROM accounts a JOIN packages p ON p.id = a.package_id WHERE a.username = ?",
                           {spec.Username});
  if (!acct) return fail(db::queryFailed(acct.error()));
  if (!*acct) return fail("not_found", "account_not_found", "no account named " + text::quote(spec.Username));
  // Columns go by position: 0 id, 1 uid, 2 package id, 3 total limit, 4 accesses so far. The count
  // is a subquery, so an account without accesses still gives a row, with 0 in it.
  const db::Row& row = **acct;
  const std::string accountID = row.str(0);
  const std::string packageID = row.str(2);
  auto uid = row.u64(1);
  if (!uid) return fail(db::queryFailed(uid.error()));
  auto maxAccesses = row.u64(3);
  if (!maxAccesses) return fail(db::queryFailed(maxAccesses.error()));
  auto have = row.u64(4);
  if (!have) return fail(db::queryFailed(have.error()));

  // Unlike the per-protocol cap, a total of 0 means none at all: 0 >= 0 already refuses the first
  // access.
  if (*have >= *maxAccesses)
    return fail("conflict", "access_limit_reached",
                "the package allows " + std::to_string(*maxAccesses) + " access(es) per account");
  if (auto st = checkProtocolLimits(h, accountID, packageID, spec.Protocol); !st) return fail(st.error());

  // The check, the Linux user and the row under the login's lock: two
  // creations of one login would both pass the check, and the loser's undo
  // would remove the winner's user. Held until the creation returns.
  auto nameLock = linuxuser::LockLogin(h, login);
  if (!nameLock) {
    // A lock held by someone else is a passing condition and gets an answer that invites another
    // try; other lock errors are database failures.
    if (nameLock.error().is(db::ErrLockBusy))
      return fail("conflict", "access_busy",
                  "another creation of " + text::quote(login) + " is still running: try again");
    return fail(db::queryFailed(nameLock.error()));
  }

  // Not limited to the account, because a login name is unique across the whole server.
  auto taken = h.query("SELECT COUNT(*) FROM accesses WHERE name = ?", {login});
  if (!taken) return fail(db::queryFailed(taken.error()));
  auto takenCount = taken->rows.at(0).u64(0);
  if (!takenCount) return fail(db::queryFailed(takenCount.error()));
  auto existing = env.lookupUser(login);
  if (!existing) return systemUserFailed(existing.error());
  // Both sources are needed: a gateway access has a row but no Linux user, and a Linux user can
  // exist without a row.
  if (*takenCount > 0 || existing->has_value())
    return fail("conflict", "access_already_exists", "a login named " + text::quote(login) + " already exists");

  auto owner = env.lookupUser(spec.Username);
  if (!owner) return systemUserFailed(owner.error());
  if (!owner->has_value()) return systemUserFailed(Error("user: unknown user " + spec.Username));
  // The gid comes from the account's Linux user while the uid comes from its database row; the
  // folder and the new login get this pair.
  const gid_t gid = (*owner)->gid;

  const std::string storage = storageOf(env, spec.Username);
  const std::string dir = absoluteFolder(storage, folder);
  {
    // The block ends the life of this space before the later steps start.
    auto space = fsaccess::Open(storage, false, static_cast<int>(*uid), static_cast<int>(gid));
    if (!space) return fail("system_error", "storage_unavailable", space.error().message());
    // Every folder made on the way belongs to the account too, or the
    // account could not reach its own files.
    if (auto st = space->MkdirAll(folder, 0700, fsaccess::Levels::Every); !st)
      return fail("system_error", "folder_unavailable", st.error().message());
  }
  // cleanFolder works on the text alone and cannot see a symbolic link inside the storage, so the
  // path is checked again as it now exists on disk.
  if (!fsaccess::ResolvesWithin(storage, dir))
    return fail("validation_error", "folder_outside_storage", "this folder leads outside the storage");

  auto secretText = newAccessSecret(spec.Protocol);
  if (!secretText) return fail("system_error", "secret_generation_failed", secretText.error().message());

  // Stays empty for a Linux-user protocol, and both columns are then stored as NULL.
  SecretColumns columns;
  if (linuxUser) {
    if (auto st = env.users->CreateAccess(login, static_cast<uint32_t>(*uid), static_cast<uint32_t>(gid), dir,
                                          spec.Protocol, spec.ReadOnly, *secretText);
        !st) {
      // Made outside pelmora since the check: refused, and left as it is.
      if (st.error().is(linuxuser::ErrUserExists))
        return fail("conflict", "access_already_exists", "a login named " + text::quote(login) + " already exists");
      return systemUserFailed(st.error());
    }
  } else {
    auto c = gatewaySecret(spec.Protocol, *secretText, env.secretKey);
    if (!c) return fail(c.error());
    columns = std::move(*c);
  }

  const std::string id = db::NewID();
  // The row holds the folder relative to the storage, not the absolute path. The state is not
  // listed, so a new access starts with the column's default.
  auto ins = h.exec(
      "INSERT INTO accesses (id, account_id, name, protocol, path, read_only, secret_hash, secret_enc)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {id, accountID, login, spec.Protocol, folder, int64_t{spec.ReadOnly ? 1 : 0},
       nullable(columns.secretHash, false), nullable(columns.secretEnc, true)});
  if (!ins) {
    // Takes back the user made above, or the login would stay occupied with no row to manage it
    // by. The result is dropped so that the caller sees the insert's error, which is the cause.
    if (linuxUser) (void)env.users->DeleteAccess(login, spec.Protocol);
    return fail(db::queryFailed(ins.error()));
  }

  if (spec.Protocol == "smb")
    if (auto st = env.sambaSync(h); !st) return sambaSyncFailed(st.error());

  // The plain secret is part of the item because the row holds at most a hash or sealed bytes.
  return json::Fields{{"id", id},
                      {"username", spec.Username},
                      {"name", login},
                      {"protocol", spec.Protocol},
                      {"path", folder},
                      {"read_only", spec.ReadOnly},
                      {"password", *secretText}};
}

Result<AccessRow> findAccess(db::Handle& h, std::string_view login, const Owner& owner) {
  // One answer serves every way of not finding an access, so a caller cannot tell another
  // account's login from one that does not exist.
  const auto missing = [&] { return fail("not_found", "access_not_found", "no access named " + text::quote(login)); };
  // Names that break the rule are refused before the query because the database compares loosely:
  // "alice-web " with a trailing blank would otherwise match "alice-web".
  if (!linuxuser::findableName(login) || (!owner.any() && !linuxuser::findableName(owner.username()))) return missing();
  auto found = db::queryRow(h,
                            std::string("SELECT x.id, x.name, x.protocol, x.read_only, x.state\n"
                                        "FROM accesses x JOIN accounts a ON a.id = x.account_id\n"
                                        "WHERE x.name = ?") +
                                std::string(kOwnerClause),
                            ownerParams(login, owner));
  if (!found) return fail(db::queryFailed(found.error()));
  if (!*found) return missing();
  const db::Row& r = **found;
  // The name is taken from the row and not from the argument, since letter case may differ:
  // "ALICE-WEB" finds "alice-web", and the host programs need the stored spelling.
  return AccessRow{.id = r.str(0), .name = r.str(1), .protocol = r.str(2), .state = r.str(4),
                   .readOnly = r.str(3) == "1"};
}

Result<json::Fields> updateAccess(db::Handle& h, std::string_view login, const Owner& owner,
                                  std::optional<bool> readOnly, std::string_view state, const Env& env) {
  // Both value checks come before the look-up, so a bad request is reported as such even for a
  // login that does not exist.
  if (!readOnly && state.empty())
    return fail("validation_error", "nothing_to_update", "give --read-only and/or --state");
  if (!state.empty() && state != "enable" && state != "disable")
    return fail("validation_error", "invalid_state", "--state must be \"enable\" or \"disable\"");
  auto row = findAccess(h, login, owner);
  if (!row) return fail(row.error());

  // What was not given keeps its stored value: setting only read-only on a disabled access gives
  // newState "disable" again.
  const bool newReadOnly = readOnly.value_or(row->readOnly);
  const std::string newState = state.empty() ? row->state : std::string(state);

  // Both settings are applied even if just one was given, which also brings a host that has
  // drifted back in line with the row. A failure returns before the UPDATE.
  if (linuxuser::hasLinuxUser(row->protocol)) {
    if (auto st = env.users->SetAccessMode(row->name, row->protocol, newReadOnly); !st)
      return systemUserFailed(st.error());
    if (auto st = env.users->LockAccess(row->name, row->protocol, newState == "disable"); !st)
      return systemUserFailed(st.error());
  }

  if (auto st = h.exec("UPDATE accesses SET read_only = ?, state = ? WHERE id = ?",
                       {int64_t{newReadOnly ? 1 : 0}, newState, row->id});
      !st)
    return fail(db::queryFailed(st.error()));

  if (row->protocol == "smb")
    if (auto st = env.sambaSync(h); !st) return sambaSyncFailed(st.error());

  // The name is echoed as the caller typed it, which may differ in case from the stored login.
  return json::Fields{{"id", row->id}, {"name", std::string(login)}, {"read_only", newReadOnly}, {"state", newState}};
}

Status deleteAccessNamed(db::Handle& h, std::string_view login, const Owner& owner, const Env& env) {
  auto row = findAccess(h, login, owner);
  if (!row) return fail(row.error());
  // The host login goes first: if that fails the row is still there, and the deletion can be run
  // again.
  if (linuxuser::hasLinuxUser(row->protocol))
    if (auto st = env.users->DeleteAccess(row->name, row->protocol); !st) return systemUserFailed(st.error());
  // Has a message of its own because the login may already be gone from the host at this point,
  // which a plain query error would not tell.
  if (auto st = h.exec("DELETE FROM accesses WHERE id = ?", {row->id}); !st)
    return fail("db_error", "db_query_failed", "login removed but its database row was not: " + st.error().message());
  if (row->protocol == "smb")
    if (auto st = env.sambaSync(h); !st) return sambaSyncFailed(st.error());
  return ok();
}

// The protocol comes from the row and decides both the form of the new secret and where it is put.
// For a Linux-user protocol the database is not written at all.
Result<json::Fields> resetAccessSecret(db::Handle& h, std::string_view login, const Owner& owner,
                                       const Env& env) {
  auto row = findAccess(h, login, owner);
  if (!row) return fail(row.error());
  auto secretText = newAccessSecret(row->protocol);
  if (!secretText) return fail("system_error", "secret_generation_failed", secretText.error().message());
  if (linuxuser::hasLinuxUser(row->protocol)) {
    if (auto st = env.users->SetAccessPassword(row->name, row->protocol, *secretText); !st)
      return systemUserFailed(st.error());
    // chpasswd and smbpasswd -a both clear a lock along with the old
    // password: a disabled access must stay disabled.
    if (row->state == "disable")
      if (auto st = env.users->LockAccess(row->name, row->protocol, true); !st) return systemUserFailed(st.error());
  } else {
    auto c = gatewaySecret(row->protocol, *secretText, env.secretKey);
    if (!c) return fail(c.error());
    // Both columns are written together, so the one that the protocol does not use becomes NULL.
    if (auto st = h.exec("UPDATE accesses SET secret_hash = ?, secret_enc = ? WHERE id = ?",
                         {nullable(c->secretHash, false), nullable(c->secretEnc, true), row->id});
        !st)
      return fail(db::queryFailed(st.error()));
  }
  return json::Fields{{"name", std::string(login)}, {"protocol", row->protocol}, {"password", *secretText}};
}

Result<std::vector<json::Fields>> listAccesses(db::Handle& h, std::string_view username) {
  // A name that breaks the rule gives an empty list, not an error; passed on, it could match an
  // account through the loose comparison described by findAccess's name check.
  if (!username.empty() && !linuxuser::findableName(username)) return std::vector<json::Fields>{};
  // The username is bound twice: the first placeholder turns the filter off when it is empty, the
  // second compares it.
  auto rows = h.query(
      "SELECT x.id, a.username, x.name, x.protocol, x.path, x.read_only, x.state, x.created_at, x.updated_at\n"
      "FROM accesses x JOIN accounts a ON a.id = x.account_id\n"
      "WHERE (? = '' OR a.username = ?) ORDER BY x.name",
      {std::string(username), std::string(username)});
  if (!rows) return fail(db::queryFailed(rows.error()));
  std::vector<json::Fields> items;
  items.reserve(rows->rows.size());
  for (const db::Row& r : rows->rows)
    items.push_back(json::Fields{{"id", r.str(0)},
                                 {"username", r.str(1)},
                                 {"name", r.str(2)},
                                 {"protocol", r.str(3)},
                                 {"path", r.str(4)},
                                 {"read_only", r.str(5) == "1"},
                                 {"state", r.str(6)},
                                 {"created_at", r.str(7)},
                                 {"updated_at", r.str(8)}});
  return items;
}

}  // namespace pelmora::access
