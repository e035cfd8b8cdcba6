/*
 * Carries out the account owner's actions, each within one database opening, and turns every
 * outcome into a Report or a keyed error. Most go through forAccount and pass the account name on
 * to the access, sshkey or activity functions, which do the row work and whose errors are handed
 * back unchanged. AccountView and PasswordReset run their own SQL and put the name through
 * findableName first. Nothing is kept between calls: Deps gives the database and the random
 * source, Host the machine's side, where users, usage and countries may be unset.
 */
#include "internal/portal/self_service.h"

#include <utility>
#include <vector>

#include "core/bcrypt/bcrypt.h"
#include "core/json/value.h"
#include "core/text/go.h"
#include "internal/db/row.h"
#include "internal/linuxuser/names.h"
#include "internal/package/protocols.h"
#include "internal/portal/errors.h"
#include "internal/sshkey/store.h"

namespace pelmora::portal {

namespace {

// Empty is the one value refused here; whether a non-empty name exists is left to the query behind
// each action.
Status requireAccount(const std::string& account) {
  if (account.empty()) return fail("validation_error", "account_required", "--account is required");
  return ok();
}

// Opens the database for one account's action: the account is checked
// first, the open's failure is "db_connect_failed".
template <class F>
Result<Report> forAccount(const Deps& d, const std::string& account, F&& fn) {
  if (auto st = requireAccount(account); !st) return fail(std::move(st.error()));
  // fn may capture its caller's locals by reference: its result is the return value, so it has run
  // by the time this returns.
  return db::withDB(d.open, std::forward<F>(fn));
}

// A single result still goes out as a list, of length one, so both shapes are read the same way.
Report one(json::Fields item, std::string text) { return Report{.items = {json::Value(std::move(item))}, .text = std::move(text)}; }

// items is moved away, so a caller that puts the count in its text has to build the text first, as
// Accesses and SshKeys do.
Report many(std::vector<json::Value> items, std::string text) {
  return Report{.items = std::move(items), .text = std::move(text)};
}

// The view's optional parts: each read on its own, a failure leaving its
// field out.
void addOptionalViewFields(db::Handle& h, const Host& host, const std::string& accountID,
                           const std::string& packageID, const std::string& stored, json::Fields& item) {
  auto email = db::queryRow(h, "SELECT COALESCE(email, '') FROM accounts WHERE id = ?", {accountID});
  // Set in every case: a failed read, a missing row and a NULL column all give the same empty
  // string.
  item.set("email", email && *email ? (*email)->str(0) : std::string());
  if (auto protocols = package::loadPackageProtocols(h, packageID)) item.set("protocols", std::move(*protocols));
  auto rates = db::queryRow(h, "SELECT down_kbps, up_kbps FROM packages WHERE id = ?", {packageID});
  if (rates && *rates) {
    auto down = (*rates)->u64(0);
    auto up = (*rates)->u64(1);
    // The rates go in as a pair: if either one does not read as a number, neither field is set.
    if (down && up) {
      item.set("down_kbps", *down);
      item.set("up_kbps", *up);
    }
  }
  json::Value used;  // null: no quota report, or no line for the account
  if (host.usage) {
    if (auto usage = host.usage()) {
      // A name without a line in the report leaves used null. The division drops the remainder:
      // 5119 KB gives 4 MB.
      if (auto it = usage->find(stored); it != usage->end()) used = uint64_t{it->second.UsedKB / 1024};
    }
  }
  // Set even when null, so that "no figure" stays distinct from 0, which is what an account using
  // 500 KB gets.
  item.set("disk_used_mb", std::move(used));
}

}  // namespace

// The inner join means an account whose package row is gone yields no row. That, a name that
// cannot be found, a failed read, a state other than "enable" and an unreadable limit all end in
// the one accountNotAvailable error, so the answer does not tell which it was.
Result<Report> AccountView(const Deps& d, const Host& host, const std::string& account) {
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    if (!linuxuser::findableName(account)) return fail(accountNotAvailable());
    auto row =
        db::requireRow(h,
                       "SELECT a.id, a.username, p.id, p.name, p.disk_mb, p.max_accesses, a.encrypted, a.state, "
                       "a.created_at FROM accounts a JOIN packages p ON p.id = a.package_id WHERE a.username = ?",
                       {account}, accountNotAvailable(), db::FailedRead::AsMissing);
    if (!row) return std::unexpected(std::move(row.error()));
    if (row->str(7) != "enable") return fail(accountNotAvailable());
    const db::Row& r = *row;
    auto diskMB = r.u64(4);
    auto maxAccesses = r.u64(5);
    // The two limits belong to every view, so an unreadable one ends the action, where an
    // unreadable rate only drops its fields.
    if (!diskMB || !maxAccesses) return fail(accountNotAvailable());
    // The name as the table holds it, which can differ from the argument in case: "ALICE" finds
    // "alice". The quota report is searched by this spelling.
    const std::string stored = r.str(1);
    json::Fields item{{"username", stored},           {"package", r.str(3)},
                      {"disk_mb", *diskMB},           {"max_accesses", *maxAccesses},
                      {"encrypted", r.str(6) == "1"}, {"created_at", r.str(8)}};
    addOptionalViewFields(h, host, r.str(0), r.str(2), stored, item);
    return one(std::move(item), "account " + stored);
  });
}

// The join on the username confines the list to one account. An unknown name joins nothing and
// gives "0 access(es)" as a success, where AccountView would fail.
Result<Report> Accesses(const Deps& d, const std::string& account) {
  return forAccount(d, account, [&](db::Handle& h) -> Result<Report> {
    auto rows = h.query(
        "SELECT x.id, x.name, x.protocol, x.path, x.read_only, x.state, x.created_at FROM accesses x "
        "JOIN accounts a ON a.id = x.account_id WHERE a.username = ? ORDER BY x.name",
        {account});
    if (!rows) return fail(db::queryFailed(rows.error()));
    std::vector<json::Value> items;
    // The indexes follow the order of the SELECT list, so a column added in its middle shifts
    // every one after it.
    for (const db::Row& r : rows->rows)
      items.emplace_back(json::Fields{{"id", r.str(0)},
                                      {"name", r.str(1)},
                                      {"protocol", r.str(2)},
                                      {"path", r.str(3)},
                                      {"read_only", r.str(4) == "1"},
                                      {"state", r.str(5)},
                                      {"created_at", r.str(6)}});
    std::string text = std::to_string(items.size()) + " access(es)";
    return many(std::move(items), std::move(text));
  });
}

Result<Report> ActivityList(const Deps& d, const Host& host, const std::string& account,
                            activity::ListFilter filter) {
  // Done on this function's own copy, so the caller's filter can narrow the list but not point it
  // at another account.
  filter.account = account;
  return forAccount(d, account, [&](db::Handle& h) -> Result<Report> {
    // listActivity wants a Tables and not a pointer, so a host without countries gets this local
    // one, alive until the call is over.
    geoip::Tables none{""};
    auto items = activity::listActivity(h, filter, host.countries ? *host.countries : none);
    if (!items) return fail(std::move(items.error()));
    return many(std::move(*items), "activity");
  });
}

// The account goes in as Username and NewAccess has no field for it, so the request cannot choose
// an owner.
Result<Report> AccessCreate(const Deps& d, const Host& host, const std::string& account, const NewAccess& req) {
  return forAccount(d, account, [&](db::Handle& h) -> Result<Report> {
    auto item = access::createAccess(
        h,
        {.Username = account, .Name = req.name, .Protocol = req.protocol, .Path = req.path, .ReadOnly = req.readOnly},
        host.access);
    if (!item) return fail(std::move(item.error()));
    // Quotes the name createAccess returned, since req.name is only its last part, and has to run
    // before item is moved. It relies on a successful item holding "name" as a string.
    std::string text = "access " + text::quote(item->find("name")->as<std::string>()) + " created";
    return one(std::move(*item), std::move(text));
  });
}

// login is the full access name, such as "alice-dav", unlike the short one in NewAccess.
// Owner::Of(account) goes with it here and in the two actions below, so "bob-dav" asked for by
// alice ends as "access_not_found".
Result<Report> AccessUpdate(const Deps& d, const Host& host, const std::string& account, const std::string& login,
                            std::optional<bool> readOnly, const std::string& state) {
  return forAccount(d, account, [&](db::Handle& h) -> Result<Report> {
    auto item = access::updateAccess(h, login, access::Owner::Of(account), readOnly, state, host.access);
    if (!item) return fail(std::move(item.error()));
    return one(std::move(*item), "access updated");
  });
}

Result<Report> AccessDelete(const Deps& d, const Host& host, const std::string& account, const std::string& login) {
  return forAccount(d, account, [&](db::Handle& h) -> Result<Report> {
    if (auto st = access::deleteAccessNamed(h, login, access::Owner::Of(account), host.access); !st)
      return fail(std::move(st.error()));
    // The deletion gives back only a status, so the item is built from the login that was asked
    // for.
    return one(json::Fields{{"name", login}}, "access deleted");
  });
}

Result<Report> AccessResetPassword(const Deps& d, const Host& host, const std::string& account,
                                   const std::string& login) {
  return forAccount(d, account, [&](db::Handle& h) -> Result<Report> {
    auto item = access::resetAccessSecret(h, login, access::Owner::Of(account), host.access);
    if (!item) return fail(std::move(item.error()));
    return one(std::move(*item), "new password generated");
  });
}

Result<Report> SshKeys(const Deps& d, const std::string& account) {
  return forAccount(d, account, [&](db::Handle& h) -> Result<Report> {
    auto items = sshkey::listSSHKeys(h, account);
    if (!items) return fail(std::move(items.error()));
    std::string text = std::to_string(items->size()) + " key(s)";
    return many(std::move(*items), std::move(text));
  });
}

Result<Report> SshKeyAdd(const Deps& d, const std::string& account, const std::string& accessLogin,
                         const std::string& label, const std::string& key) {
  return forAccount(d, account, [&](db::Handle& h) -> Result<Report> {
    auto item = sshkey::addSSHKey(h, account, accessLogin, label, key);
    if (!item) return fail(std::move(item.error()));
    return one(std::move(*item), "key authorised");
  });
}

// Whether accessLogin belongs to the account is settled in generateSSHKey, not here: alice naming
// "bob-sftp" gets "access_not_found".
Result<Report> SshKeyGenerate(const Deps& d, const std::string& account, const std::string& accessLogin,
                              const std::string& label) {
  return forAccount(d, account, [&](db::Handle& h) -> Result<Report> {
    auto item = sshkey::generateSSHKey(h, account, accessLogin, label);
    if (!item) return fail(std::move(item.error()));
    return one(std::move(*item), "key generated and authorised");
  });
}

Result<Report> SshKeyDelete(const Deps& d, const std::string& account, const std::string& id) {
  return forAccount(d, account, [&](db::Handle& h) -> Result<Report> {
    if (auto st = sshkey::deleteSSHKey(h, account, id); !st) return fail(std::move(st.error()));
    return one(json::Fields{{"id", id}}, "key removed");
  });
}

// The checks come in order: the arguments before the database is opened, then the account, then
// the current password. Only after them is a new password made, which the caller gets in the
// report once the hash is stored or chpasswd has succeeded.
Result<Report> PasswordReset(const Deps& d, const Host& host, const std::string& account, const std::string& kind,
                             const std::string& current) {
  if (kind != "panel" && kind != "ssh")
    return fail("validation_error", "invalid_password_kind", "--kind must be \"panel\" or \"ssh\"");
  if (current.empty())
    return fail("validation_error", "password_required", "the current panel password must be given on stdin");
  return db::withDB(d.open, [&](db::Handle& h) -> Result<Report> {
    if (!linuxuser::findableName(account)) return fail(accountNotAvailable());
    // With the state in the WHERE clause a disabled account comes back as no row, the same as an
    // unknown one.
    auto row = db::requireRow(
        h, "SELECT id, username, panel_password_hash FROM accounts WHERE username = ? AND state = 'enable'", {account},
        accountNotAvailable(), db::FailedRead::AsMissing);
    if (!row) return std::unexpected(std::move(row.error()));
    // The panel password is asked for with kind "ssh" too; the Linux password is not consulted.
    if (!bcrypt::Verify(row->str(2), current))
      return fail("unauthorized", "invalid_credentials", "the current password is not correct");
    auto password = secret::GeneratePassword(d.random);
    if (!password) return fail("system_error", "secret_generation_failed", password.error().message());
    if (kind == "panel") {
      auto hash = bcrypt::Hash(*password, bcrypt::DefaultCost);
      if (!hash) return fail("system_error", "hash_failed", hash.error().message());
      // Matched by the id read above, so the row changed is the one whose password was just
      // verified.
      if (auto upd = h.exec("UPDATE accounts SET panel_password_hash = ? WHERE id = ?", {*hash, row->str(0)}); !upd)
        return fail(db::queryFailed(upd.error()));
    } else {
      // Tested only in this branch, so a panel reset works on a host without users.
      if (!host.users) return fail("system_error", "system_user_failed", "no user programs to set the password with");
      // Takes the stored name, so a request for "ALICE" sets the password of the Linux user alice.
      if (auto st = host.users->chpasswd(row->str(1), *password); !st)
        return fail("system_error", "system_user_failed", st.error().message());
    }
    return one(json::Fields{{"kind", kind}, {"password", *password}}, "new password generated");
  });
}

}  // namespace pelmora::portal
