/*
 * Creates, deletes and lists accounts, resets their passwords and changes their package, keeping
 * the database row, the Linux user, the quota and the vault in step. The public functions open the
 * database through db::withDB and pass the handle to an inner function that does the work; checks
 * that need no database come before that. Creation builds up from the Linux user to the vault and
 * takes its work back on failure. Deletion has no undo: it disables the account first and removes
 * the row after the host's parts, so that a failed run can be repeated.
 */
#include "internal/account/commands.h"

#include <fmt/format.h>
#include <pwd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <utility>
#include <vector>

#include "core/bcrypt/bcrypt.h"
#include "core/file.h"
#include "core/secret/secret.h"
#include "core/text/email.h"
#include "core/text/go.h"
#include "internal/db/row.h"
#include "internal/linuxuser/names.h"
#include "internal/linuxuser/storage.h"
#include "internal/samba/samba.h"

namespace pelmora::account {

namespace {

// Declared ahead because the public functions that call them stand before their bodies.
Result<Report> createWith(db::Handle& h, const CreateRequest& req, const Env& env);
Result<Report> deleteWith(db::Handle& h, std::string_view username, bool purge, const Env& env);
Result<Report> listWith(db::Handle& h, const Env& env);
Result<Report> resetPasswordWith(db::Handle& h, std::string_view username, std::string_view kind, const Env& env);
Result<Report> setPackageWith(db::Handle& h, std::string_view username, std::string_view package, const Env& env);

// Gives failures around Linux users one code and key and keeps their text. Callers that treat one
// error differently, such as ErrUserExists or ErrNoSuchUser, must test for it before they wrap it
// here.
std::unexpected<Error> systemUserFailed(const Error& e) {
  return fail("system_error", "system_user_failed", e.message());
}
// How many uids a creation draws past ones other Linux users hold before it
// gives up.
constexpr int kUIDDraws = 100;

// The next uid of the counter that no Linux user holds: useradd refuses a
// taken one, and other software on the host may have taken uids the counter
// has not reached yet. Every uid drawn is used up, taken or not.
Result<uint32_t> allocateUID(db::Handle& h, const Env& env) {
  // Kept for the message after the loop, which names the range that was tried.
  int64_t first = 0;
  for (int i = 0; i < kUIDDraws; ++i) {
    auto next = db::NextUID(h);
    if (!next) return fail("db_error", "uid_allocation_failed", next.error().message());
    // Checked before the cast below, which would wrap silently: 4294967296 would become 0, the uid
    // of root.
    if (*next <= 0 || *next > std::numeric_limits<uint32_t>::max())
      return fail("db_error", "uid_allocation_failed", "the next_uid setting is out of range: " + std::to_string(*next));
    if (i == 0) first = *next;
    const auto uid = static_cast<uint32_t>(*next);
    // Without a check to call, the first uid drawn is taken as free.
    if (!env.uidInUse) return uid;
    auto taken = env.uidInUse(uid);
    // A look-up that fails ends the creation; it says nothing about whether the uid is free.
    if (!taken) return systemUserFailed(taken.error());
    if (!*taken) return uid;
  }
  // With a first uid of 20000 and 100 draws the message names 20000 to 20099. The counter has
  // already moved on by then, so a later creation continues after the uids tried here.
  return fail("conflict", "uid_allocation_failed",
              fmt::format("the uids {} to {} are all held by other Linux users: raise the next_uid setting past them",
                          first, first + kUIDDraws - 1));
}

std::unexpected<Error> accountNotFound(std::string_view username) {
  return fail("not_found", "account_not_found", "no account named " + text::quote(username));
}
// The account's id and its name as stored; a failed statement is a database
// failure, never a missing account.
struct AccountRow {
  std::string id;
  std::string stored;
};
Result<AccountRow> findAccount(db::Handle& h, std::string_view username) {
  // A name that fails this test is reported as missing without a query being run.
  if (!linuxuser::findableName(username)) return accountNotFound(username);
  auto acct = db::queryRow(h, "SELECT id, username FROM accounts WHERE username = ?", {std::string(username)});
  if (!acct) return fail(db::queryFailed(acct.error()));
  // The outer result tells whether the statement ran, the inner one whether it found a row, so the
  // two need separate answers.
  if (!*acct) return accountNotFound(username);
  return AccountRow{(*acct)->str(0), (*acct)->str(1)};
}
std::unexpected<Error> packageNotFound(std::string_view name) {
  return fail("not_found", "package_not_found", "no package named " + text::quote(name));
}
// The same answer at three points of a creation: the early check, the Linux user that turns out to
// exist, and the duplicate row. The caller sees one conflict wherever the name was found taken.
std::unexpected<Error> alreadyExists(std::string_view username) {
  return fail("conflict", "account_already_exists", "a user named " + text::quote(username) + " already exists");
}

// Returns the raw error and leaves it to the caller to wrap it with db::queryFailed.
Result<uint64_t> countOf(db::Handle& h, std::string_view sql, const std::vector<db::Param>& params) {
  auto rows = h.query(sql, params);
  if (!rows) return fail(rows.error());
  // A COUNT without grouping yields one row even when it counts nothing, so an empty result is a
  // failure and must not pass for zero.
  if (rows->rows.empty()) return fail("the count query returned no row");
  return rows->rows[0].u64(0);
}

// Accepts the root with or without its closing slash: "/home" and "/home/" both give
// "/home/alice".
std::string homeOf(const Env& env, std::string_view username) {
  std::string h = env.homeRoot;
  if (h.empty() || h.back() != '/') h.push_back('/');
  return h + std::string(username);
}

// Removes the account's Linux user and, with purge, its home. A tree
// removal must never walk into another file system (a vault that would not
// unmount, a bind mount made by hand): with something mounted at or beneath
// the home, the purge is refused before the user is touched, or, when
// keepHome is set (an undo, which must still take the user back), the user
// goes and the home stays.
Status removeUser(const Env& env, const std::string& username, bool purge, bool keepHome = false) {
  if (purge) {
    // Three outcomes: the table could not be read, something is mounted, or nothing is. Only the
    // last lets a purge go ahead.
    auto mounted = mountBeneath(env.mountInfo, homeOf(env, username));
    if (!mounted) {
      // Not knowing is treated like a mount: the purge is refused, or with keepHome cut down to
      // removing the user.
      if (!keepHome) return fail(mounted.error());
      purge = false;
    } else if (*mounted) {
      if (!keepHome)
        return fail(homeOf(env, username) + " is not removed: a file system is mounted on " + **mounted);
      purge = false;
    }
  }
  return env.users->Delete(username, purge);
}

// What a creation has made so far.
struct Made {
  std::string id{};
  uint32_t uid = 0;
  // Stays false when quotas are unavailable on the host, which a creation accepts and reports.
  bool quotaEnforced = false;
  std::optional<vault::Secrets> vault{};  // only for an encrypted account
};

}  // namespace

// Tells a free uid from a failed look-up, because allocateUID hands out a uid on the answer false.
Result<bool> linuxUIDInUse(uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  // Holds the strings the entry points to. An entry too large for it gives ERANGE, which is not
  // among the codes accepted below and so is reported as a failure, not as a free uid.
  std::vector<char> buf(16384);
  const int err = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
  // No entry reads as 0 with nothing found, or as one of these.
  if (err != 0 && err != ENOENT && err != ESRCH && err != EBADF && err != EPERM)
    return fail("getpwuid " + std::to_string(uid) + ": " + errnoText(err));
  // Success with found left null means there is no entry, so the return code alone would not
  // answer the question.
  return found != nullptr;
}

// The Env keeps pointers to the three arguments, so they must outlive it and the commands run with
// it.
Env HostEnv(const linuxuser::Users& users, quota::Quota& quota, const vault::Vault& vault) {
  return Env{.homeRoot = users.homeRoot(),
             .users = &users,
             .quota = &quota,
             .vault = &vault,
             .enableVault = vault::enableVault,
             .sambaSync = [](db::Handle& h) { return samba::Sync(h); },
             .lookupUser = access::LookupSystemUser,
             .uidInUse = linuxUIDInUse,
             .mountInfo = vault.settings().mountInfo};
}

Result<std::optional<std::string>> mountBeneath(const std::string& mountInfo, std::string_view dir) {
  std::ifstream in(mountInfo);
  if (!in) return fail("cannot read the mount table " + mountInfo);
  // Closing slashes are dropped because the comparison below expects the slash right after the
  // base; "/" itself is kept.
  std::string base(dir);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string line;
  while (std::getline(in, line)) {
    auto entry = vault::parseMountInfo(line);
    // Lines that do not parse as a mount entry are passed over and do not fail the search.
    if (!entry) continue;
    const std::string& mp = entry->mountPoint;
    // The character after the prefix must be a slash. For /home/bob, /home/bob/storage matches,
    // while /home/bobby shares the prefix but has a "b" there and does not.
    if (mp == base || (mp.size() > base.size() && mp.compare(0, base.size(), base) == 0 && mp[base.size()] == '/'))
      return std::optional<std::string>(mp);
  }
  // The loop ends alike at the end of the file and on a read error. Without this test a table read
  // half-way would count as having no mount, and a purge could go ahead on it.
  if (in.bad()) return fail("cannot read the mount table " + mountInfo);
  return std::optional<std::string>();
}

Result<Report> Create(const CreateRequest& req, const Opener& open, const Env& env) {
  const std::string& username = req.username;
  // The name and the email are checked before the database is opened, so a malformed request costs
  // no connection and takes no lock.
  if (!linuxuser::validUsername(username))
    return fail("validation_error", "invalid_username",
                "username must be 3-32 characters: a-z first, then a-z, 0-9, _ or -");
  if (auto st = text::validEmail(req.email); !st) return fail(st.error());

  return db::withDB(open, [&](db::Handle& h) { return createWith(h, req, env); });
}

namespace {

// Runs in the order that leaves least to undo: look-ups and refusals first, then the secrets, then
// the uid, and after that the Linux user, the row, the quota and the vault. From the Linux user
// on, a failing step removes what the earlier ones made.
Result<Report> createWith(db::Handle& h, const CreateRequest& req, const Env& env) {
  const std::string& username = req.username;

  auto pkg = db::queryRow(h, "SELECT id, disk_mb FROM packages WHERE name = ?", {req.package});
  if (!pkg) return fail(db::queryFailed(pkg.error()));
  if (!*pkg) return packageNotFound(req.package);
  const std::string packageID = (*pkg)->str(0);
  auto diskMB = (*pkg)->u64(1);
  // A limit that cannot be read as a number stops the creation here, before there is a user to
  // apply it to.
  if (!diskMB) return fail(db::queryFailed(diskMB.error()));

  // The check, the Linux user and the row under the login's lock: two
  // creations of one name would both pass the check, and the loser's undo
  // would remove the winner's user. Held until the creation returns.
  auto nameLock = linuxuser::LockLogin(h, username);
  if (!nameLock) {
    if (nameLock.error().is(db::ErrLockBusy))
      return fail("conflict", "account_busy",
                  "another creation of " + text::quote(username) + " is still running: try again");
    return fail(db::queryFailed(nameLock.error()));
  }

  // A name is taken by an account, by any Linux user (a system user or an
  // access's own) and by an access login whose Linux user is gone or that
  // never had one: a gateway access would otherwise share its login with
  // the new account.
  auto accountsNamed = countOf(h, "SELECT COUNT(*) FROM accounts WHERE username = ?", {username});
  if (!accountsNamed) return fail(db::queryFailed(accountsNamed.error()));
  auto loginsNamed = countOf(h, "SELECT COUNT(*) FROM accesses WHERE name = ?", {username});
  if (!loginsNamed) return fail(db::queryFailed(loginsNamed.error()));
  // Outer failure and inner absence differ again: an error here must not be read as the name being
  // free.
  auto linuxUser = env.lookupUser(username);
  if (!linuxUser) return systemUserFailed(linuxUser.error());
  if (*accountsNamed > 0 || *loginsNamed > 0 || linuxUser->has_value()) return alreadyExists(username);

  // Asked before anything is made, so that an encrypted account is refused on a host without vault
  // support with nothing to take back.
  if (req.encrypted && !env.vault->Available()) return fail(vault::vaultError(Error(vault::ErrUnavailable)));

  // Both passwords and the hash are ready before the uid is drawn, so a failure here uses up no
  // uid and leaves no user behind.
  auto panelPassword = secret::GeneratePassword();
  if (!panelPassword) return fail("system_error", "secret_generation_failed", panelPassword.error().message());
  auto sshPassword = secret::GeneratePassword();
  if (!sshPassword) return fail("system_error", "secret_generation_failed", sshPassword.error().message());
  auto hash = bcrypt::Hash(*panelPassword, bcrypt::DefaultCost);
  if (!hash) return fail("system_error", "hash_failed", hash.error().message());

  // Drawn after the refusals above because a uid is not given back: a request turned down earlier
  // leaves the counter alone.
  auto uid = allocateUID(h, env);
  if (!uid) return std::unexpected(uid.error());
  Made made{.uid = *uid};

  if (auto st = env.users->Create(username, made.uid, *sshPassword); !st) {
    // Made outside pelmora since the check: refused, and left as it is.
    if (st.error().is(linuxuser::ErrUserExists)) return alreadyExists(username);
    // Also refused without an undo: the home was there before, so its data is not this creation's
    // to remove.
    if (st.error().is(linuxuser::ErrHomeExists))
      return fail("conflict", "home_exists",
                  "/home/" + username +
                      " already exists: remove it (or delete the account with --purge-data) before reusing the name");
    return systemUserFailed(st.error());
  }

  made.id = db::NewID();
  // The row gets the hash of the panel password; the SSH password went to the Linux user and is
  // not stored here.
  auto ins = h.exec(
      "INSERT INTO accounts (id, username, email, package_id, uid, panel_password_hash) VALUES (?, ?, ?, ?, ?, ?)",
      {made.id, username, req.email, packageID, int64_t{made.uid}, *hash});
  if (!ins) {
    (void)removeUser(env, username, true, true);
    // Tested after the user made above has been removed, so a name taken in the table meanwhile
    // gives the usual conflict and leaves no user of this run.
    if (db::IsDuplicate(ins.error())) return alreadyExists(username);
    return fail(db::queryFailed(ins.error()));
  }

  // From here on a failure takes the whole account back.
  auto undo = [&] {
    (void)removeUser(env, username, true, true);
    (void)h.exec("DELETE FROM accounts WHERE id = ?", {made.id});
  };

  if (auto st = env.quota->Apply(username, *diskMB); st) {
    // Set on success alone. ErrUnavailable falls through both branches: the account is kept
    // without a limit, and quota_enforced in the report says so.
    made.quotaEnforced = true;
  } else if (!st.error().is(quota::ErrUnavailable)) {
    undo();
    return fail("system_error", "quota_sync_failed", "the account was not created: " + st.error().message());
  }

  if (req.encrypted) {
    const vault::Vault& v = *env.vault;
    // The vault goes first: the home is purged only once nothing is mounted
    // on the storage any more.
    auto undoAll = [&] {
      // Locking unmounts the storage and is needed only if enabling got as far as mounting it;
      // undo() then finds the home free of mounts and can purge it.
      if (v.Mounted(username)) (void)v.Lock(username, made.uid);
      (void)v.Unseal(username);
      undo();
    };
    // Looked up again because the vault needs the user's gid, which the creation did not return.
    // The earlier look-up ran before the user existed.
    auto user = env.lookupUser(username);
    if (!user || !user->has_value()) {
      // The look-up can fail or succeed without finding the user. Just the first case brings an
      // error of its own, so the second gets one made here.
      Error e = user ? Error("user: unknown user " + username) : user.error();
      undoAll();
      return systemUserFailed(e);
    }
    // Declared outside the if so that the lock taken inside it still holds while enableVault runs
    // below.
    vault::AccountLock guard;
    if (v.Available()) {
      auto l = vault::LockAccount(username, v.settings().runDir);
      if (!l) {
        undoAll();
        return fail(vault::vaultError(l.error()));
      }
      guard = std::move(*l);
    }
    // Marked as not encrypted because that is the state of the storage until enableVault has done
    // its work.
    const vault::VaultAccount acct{
        .id = made.id, .username = username, .uid = made.uid, .gid = (*user)->gid, .encrypted = false};
    auto secrets = env.enableVault(h, v, acct);
    if (!secrets) {
      undoAll();
      return fail(secrets.error());
    }
    made.vault = std::move(*secrets);
  }

  // The clear panel password leaves through this report and is not kept: the row holds its hash,
  // so it cannot be shown again later.
  json::Fields item{{"id", made.id},
                    {"username", username},
                    {"package", req.package},
                    {"uid", made.uid},
                    {"storage", "/home/" + username + "/storage"},
                    {"panel_password", *panelPassword},
                    {"ssh_password", *sshPassword},
                    {"quota_enforced", made.quotaEnforced}};
  std::string message = "account " + text::quote(username) + " created (passwords are shown once)\n  panel password: " +
                        *panelPassword + "\n  ssh password:   " + *sshPassword;
  // The two vault secrets are added for an encrypted account alone; for a plain one the keys are
  // absent, not empty.
  if (made.vault) {
    item.set("vault_passphrase", made.vault->passphrase);
    item.set("vault_recovery_key", made.vault->recoveryKey);
    message += "\n  vault passphrase: " + made.vault->passphrase + "\n  recovery key:     " + made.vault->recoveryKey;
  }
  return Report{.items = {json::Value(std::move(item))}, .text = std::move(message)};
}

}  // namespace

Result<Report> Delete(std::string_view username, bool purge, const Opener& open, const Env& env) {
  // Without this the empty name would go on to the account look-up instead of pointing to the
  // missing option.
  if (username.empty()) return fail("validation_error", "username_required", "--username is required");

  return db::withDB(open, [&](db::Handle& h) { return deleteWith(h, username, purge, env); });
}

namespace {

// Works from the access users inwards to the account's own user and deletes the row after the host
// steps. As long as the row exists, findAccount finds the account again and the steps already done
// are accepted as done.
Result<Report> deleteWith(db::Handle& h, std::string_view username, bool purge, const Env& env) {
  auto acct = findAccount(h, username);
  if (!acct) return fail(std::move(acct.error()));
  const std::string id = acct->id;
  // Host programs get the name as stored: the column compares without case.
  const std::string stored = acct->stored;

  // The gateway's access goes first: every protocol reads the account's
  // state at each request (FTP at each command), so nothing writes into
  // the home while it is removed. A deletion that fails later leaves the
  // account disabled, and running it again finishes it.
  if (auto st = h.exec("UPDATE accounts SET state = 'disable' WHERE id = ?", {id}); !st)
    return fail(db::queryFailed(st.error()));

  // Read while the account's row still exists, since the logins to remove from the host are known
  // from here.
  auto accesses = h.query("SELECT name, protocol FROM accesses WHERE account_id = ?", {id});
  if (!accesses) return fail(db::queryFailed(accesses.error()));
  for (const db::Row& r : accesses->rows) {
    const std::string login = r.str(0), protocol = r.str(1);
    // Some protocols have no Linux user behind their logins, so there is nothing on the host to
    // delete for them.
    if (!linuxuser::hasLinuxUser(protocol)) continue;
    // Gone already: what a deletion that failed half-way left.
    if (auto st = env.users->DeleteAccess(login, protocol); !st && !st.error().is(linuxuser::ErrNoSuchUser))
      return systemUserFailed(st.error());
  }

  const vault::Vault& v = *env.vault;
  if (v.Exists(stored)) {
    vault::AccountLock guard;
    // The lock is taken when it can be had; if that fails, the deletion goes on without it.
    if (v.Available())
      if (auto l = vault::LockAccount(stored, v.settings().runDir); l) guard = std::move(*l);
    // Loading the vault account needs a gid, which comes from the user database; hence this
    // adapter, which turns a missing user into an error.
    auto gid = [&](const std::string& name) -> Result<uint32_t> {
      auto u = env.lookupUser(name);
      if (!u) return fail(u.error());
      if (!u->has_value()) return fail("user: unknown user " + name);
      return static_cast<uint32_t>((*u)->gid);
    };
    // Results are ignored here on purpose of order: with purge, removeUser looks at the mount
    // table afterwards and refuses to remove a home on which a storage is still mounted.
    if (auto va = vault::loadVaultAccount(h, stored, gid); va) (void)v.Lock(stored, va->uid);
    (void)v.Unseal(stored);
  }

  (void)env.quota->Remove(stored);

  // A user already gone counts as removed, so a run repeated after the row could not be deleted
  // gets past this step.
  if (auto st = removeUser(env, stored, purge); !st && !st.error().is(linuxuser::ErrNoSuchUser))
    return systemUserFailed(st.error());

  // Deleted after the Linux user: the other way round, a failed removal would leave a user that no
  // later run could find through its account.
  if (auto st = h.exec("DELETE FROM accounts WHERE id = ?", {id}); !st)
    return fail("db_error", "db_query_failed", "system user removed but its database row was not: " + st.error().message());

  // Runs once the row is gone, because the shares are rewritten from the database handle alone. A
  // failure is reported although the account itself is already deleted.
  if (auto st = env.sambaSync(h); !st) return fail("system_error", "samba_sync_failed", st.error().message());

  return Report{.items = {json::Fields{{"username", std::string(username)}, {"data_purged", purge}}},
                .text = "account " + text::quote(username) + " deleted"};
}

}  // namespace

Result<Report> List(const Opener& open, const Env& env) {
  return db::withDB(open, [&](db::Handle& h) { return listWith(h, env); });
}

namespace {

Result<Report> listWith(db::Handle& h, const Env& env) {
  // The columns are read by position below, so their order here is part of the code. COALESCE
  // turns a missing email into an empty string.
  auto rows = h.query(
      "SELECT a.id, a.username, COALESCE(a.email, ''), p.name, a.uid, a.encrypted, a.state, a.created_at, a.updated_at\n"
      "FROM accounts a JOIN packages p ON p.id = a.package_id ORDER BY a.username");
  if (!rows) return fail(db::queryFailed(rows.error()));
  Report report;
  for (const db::Row& r : rows->rows) {
    auto uid = r.u64(4);
    // One uid that cannot be read fails the whole listing, so the caller does not get a list with
    // an account silently left out.
    if (!uid) return fail(db::queryFailed(uid.error()));
    const std::string name = r.str(1);
    const bool encrypted = r.str(5) == "1";
    // An account without encryption counts as unlocked, and the mount is asked about for encrypted
    // ones alone.
    report.items.push_back(json::Fields{{"id", r.str(0)},
                                        {"username", name},
                                        {"email", r.str(2)},
                                        {"package", r.str(3)},
                                        {"uid", *uid},
                                        {"encrypted", encrypted},
                                        {"unlocked", !encrypted || env.vault->Mounted(name)},
                                        {"state", r.str(6)},
                                        {"created_at", r.str(7)},
                                        {"updated_at", r.str(8)}});
  }
  report.text = std::to_string(report.items.size()) + " account(s)";
  return report;
}

}  // namespace

Result<Report> ResetPassword(std::string_view username, std::string_view kind, const Opener& open, const Env& env) {
  // Restricting the kind to these two values is what lets resetPasswordWith treat everything other
  // than "panel" as "ssh".
  if (kind != "panel" && kind != "ssh")
    return fail("validation_error", "invalid_password_kind", "--kind must be \"panel\" or \"ssh\"");

  return db::withDB(open, [&](db::Handle& h) { return resetPasswordWith(h, username, kind, env); });
}

namespace {

// The two kinds live in different places: the panel password as a hash in the account's row, the
// SSH password with the Linux user. A reset of one leaves the other as it was.
Result<Report> resetPasswordWith(db::Handle& h, std::string_view username, std::string_view kind, const Env& env) {
  auto acct = findAccount(h, username);
  if (!acct) return fail(std::move(acct.error()));
  const std::string id = acct->id;
  const std::string stored = acct->stored;

  auto password = secret::GeneratePassword();
  if (!password) return fail("system_error", "secret_generation_failed", password.error().message());

  if (kind == "panel") {
    auto hash = bcrypt::Hash(*password, bcrypt::DefaultCost);
    if (!hash) return fail("system_error", "hash_failed", hash.error().message());
    // Updated by id, so the spelling of the name in the request plays no part.
    if (auto st = h.exec("UPDATE accounts SET panel_password_hash = ? WHERE id = ?", {*hash, id}); !st)
      return fail(db::queryFailed(st.error()));
  } else if (auto st = env.users->chpasswd(stored, *password); !st) {
    return systemUserFailed(st.error());
  }

  // Reached after the new password has taken effect; on a failure above, the generated one is
  // dropped and not shown.
  return Report{.items = {json::Fields{
                    {"username", std::string(username)}, {"kind", std::string(kind)}, {"password", *password}}},
                .text = "new " + std::string(kind) + " password for " + text::quote(username) +
                        " (shown once): " + *password};
}

}  // namespace

Result<Report> SetPackage(std::string_view username, std::string_view package, const Opener& open, const Env& env) {
  return db::withDB(open, [&](db::Handle& h) { return setPackageWith(h, username, package, env); });
}

namespace {

// Looks up the package before the account, so with both unknown the package is the one reported.
// Both look-ups and the access count come before the first change.
Result<Report> setPackageWith(db::Handle& h, std::string_view username, std::string_view package, const Env& env) {
  auto pkg = db::queryRow(h, "SELECT id, disk_mb, max_accesses FROM packages WHERE name = ?", {std::string(package)});
  if (!pkg) return fail(db::queryFailed(pkg.error()));
  if (!*pkg) return packageNotFound(package);
  const std::string packageID = (*pkg)->str(0);
  auto diskMB = (*pkg)->u64(1);
  if (!diskMB) return fail(db::queryFailed(diskMB.error()));
  auto maxAccesses = (*pkg)->u64(2);
  if (!maxAccesses) return fail(db::queryFailed(maxAccesses.error()));

  if (!linuxuser::findableName(username)) return accountNotFound(username);
  // Fetches the account and the number of its accesses in one statement, along with the stored
  // name that the quota call needs.
  auto acct = db::queryRow(
      h,
      "SELECT a.id, (SELECT COUNT(*) FROM accesses x WHERE x.account_id = a.id), a.username FROM accounts a "
      "WHERE a.username = ?",
      {std::string(username)});
  if (!acct) return fail(db::queryFailed(acct.error()));
  if (!*acct) return accountNotFound(username);
  const std::string id = (*acct)->str(0);
  auto have = (*acct)->u64(1);
  if (!have) return fail(db::queryFailed(have.error()));
  const std::string stored = (*acct)->str(2);

  // Reaching the limit exactly is allowed: with a package of 5 accesses, an account that has 5 may
  // move to it and one that has 6 is refused.
  if (*have > *maxAccesses)
    return fail("conflict", "package_too_small",
                "the account has " + std::to_string(*have) + " access(es), the package " + text::quote(package) +
                    " allows " + std::to_string(*maxAccesses));

  // Saved before the limit is applied. If the quota then fails, the row keeps the new package, and
  // the same command can be run again to apply the limit.
  if (auto st = h.exec("UPDATE accounts SET package_id = ? WHERE id = ?", {packageID, id}); !st)
    return fail(db::queryFailed(st.error()));

  bool enforced = false;
  // As in a creation, unavailable quotas do not fail the command; the change stands and enforced
  // stays false.
  if (auto st = env.quota->Apply(stored, *diskMB); st) {
    enforced = true;
  } else if (!st.error().is(quota::ErrUnavailable)) {
    return fail("system_error", "quota_sync_failed",
                "the package was changed but the limit could not be applied: " + st.error().message());
  }

  return Report{.items = {json::Fields{{"username", std::string(username)},
                                       {"package", std::string(package)},
                                       {"disk_mb", *diskMB},
                                       {"quota_enforced", enforced}}},
                .text = "account " + text::quote(username) + " is now on package " + text::quote(package)};
}

}  // namespace

}  // namespace pelmora::account
