/*
 * Keeps SSH public keys in the ssh_keys table and looks up the stored lines for a login. Adding
 * and generating share one path: the label is checked, names are resolved to a scope of account
 * and access ids, and the row is inserted in a transaction; they differ in where the key line
 * comes from. Listing, deleting and the login look-up are single statements joined to accounts. A
 * NULL access_id stands for the account's own login, so the queries treat it apart from an
 * access's id.
 */
#include "internal/sshkey/store.h"

#include <utility>

#include "core/text/go.h"
#include "internal/db/row.h"
#include "internal/linuxuser/names.h"
#include "internal/sshkey/key.h"

namespace pelmora::sshkey {

namespace {

std::unexpected<Error> invalidLabel() {
  return fail("validation_error", "invalid_key_label",
              "label must be 1-64 characters of letters, digits, space, . _ @ or -");
}

bool sshProtocol(std::string_view p) { return p == "sftp" || p == "scp" || p == "rsync"; }

// An absent access id becomes SQL NULL, the form in which a key of the account's own login is
// stored and compared.
db::Param nullable(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

json::Fields keyItem(const std::string& id, const KeyScope& scope, std::string_view label,
                     std::string_view fingerprint) {
  return json::Fields{
      {"id", id},
      {"username", scope.username},
      {"access", scope.accessLogin},
      {"label", label},
      {"fingerprint", fingerprint},
  };
}

}  // namespace

Result<KeyScope> resolveKeyScope(db::Handle& db, std::string_view username, std::string_view accessLogin) {
  // A name refused here gets the same error as one with no row, so the caller sees no difference.
  if (!linuxuser::findableName(username))
    return fail("not_found", "account_not_found", "no account named " + text::quote(username));
  auto acct = db::queryRow(db, "SELECT id, username FROM accounts WHERE username = ?", {std::string(username)});
  if (!acct) return fail(db::queryFailed(acct.error()));
  if (!*acct) return fail("not_found", "account_not_found", "no account named " + text::quote(username));
  KeyScope scope{.accountID = (*acct)->str(0), .username = (*acct)->str(1)};
  // accessID stays unset here, and insertSSHKey later writes that as NULL.
  if (accessLogin.empty()) return scope;

  if (!linuxuser::findableName(accessLogin))
    return fail("not_found", "access_not_found", "no access named " + text::quote(accessLogin) + " on this account");
  // The account_id condition makes an access of another account look like an unknown one: both end
  // in access_not_found.
  auto acc = db::queryRow(db, "SELECT id, protocol, name FROM accesses WHERE name = ? AND account_id = ?",
                          {std::string(accessLogin), scope.accountID});
  if (!acc) return fail(db::queryFailed(acc.error()));
  if (!*acc)
    return fail("not_found", "access_not_found",
                "no access named " + text::quote(accessLogin) + " on this account");
  // authorizedKeys filters on the same three protocols, so a key stored for another kind of access
  // would not be handed out. Keep the two lists in step.
  if (!sshProtocol((*acc)->str(1)))
    return fail("validation_error", "access_not_ssh", "SSH keys only work for sftp, scp and rsync accesses");
  scope.accessID = (*acc)->str(0);
  scope.accessLogin = (*acc)->str(2);
  return scope;
}

Result<std::string> insertSSHKey(db::Handle& db, std::string_view accountID,
                                 const std::optional<std::string>& accessID, std::string_view label,
                                 std::string_view keyLine, std::string_view fingerprint) {
  const std::string account(accountID);
  // The transaction stays on one connection: the row lock belongs to it, so the look-up and the
  // insert must run there too.
  auto conn = db.conn();
  if (!conn) return fail(db::queryFailed(conn.error()));
  if (auto st = conn->begin(); !st) return fail(db::queryFailed(st.error()));
  // The unique index cannot see two keys of the account's own login (NULL
  // access) as equal; holding the account's row makes the look-up and the
  // insert one step for concurrent requests.
  if (auto held = conn->query("SELECT id FROM accounts WHERE id = ? FOR UPDATE", {account}); !held)
    return fail(db::queryFailed(held.error()));
  // The null-safe <=> is needed for the account's own login: with = a NULL access id compares as
  // NULL, and an existing key would not be found.
  auto dup = db::queryRow(*conn, "SELECT id FROM ssh_keys WHERE account_id = ? AND fingerprint = ? AND access_id <=> ?",
                          {account, std::string(fingerprint), nullable(accessID)});
  if (!dup) return fail(db::queryFailed(dup.error()));
  if (*dup)
    return fail("conflict", "ssh_key_already_exists", "this key is already authorised here");

  std::string id = db::NewID();
  auto ins = conn->exec(
      "INSERT INTO ssh_keys (id, account_id, access_id, label, public_key, fingerprint) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {id, account, nullable(accessID), std::string(label), std::string(keyLine), std::string(fingerprint)});
  // Carries the same key and message as the look-up above, so a duplicate reported by the index
  // reads the same to the caller.
  if (!ins) return fail(db::asDuplicate(ins.error(), "ssh_key_already_exists", "this key is already authorised here"));
  // Committing releases the account's row to waiting requests, and the id goes out only once the
  // commit has succeeded.
  if (auto st = conn->commit(); !st) return fail(db::queryFailed(st.error()));
  return id;
}

Result<json::Fields> addSSHKey(db::Handle& db, std::string_view username, std::string_view accessLogin,
                               std::string_view label, std::string_view keyText) {
  // Label and key text are checked before the database is asked, and this order decides which
  // error wins: an empty label with a bad key for an unknown account gives invalid_key_label.
  if (!validLabel(label)) return invalidLabel();
  auto key = Normalize(keyText);
  if (!key) return fail("validation_error", "invalid_ssh_key", key.error().message());
  auto scope = resolveKeyScope(db, username, accessLogin);
  if (!scope) return fail(std::move(scope.error()));
  // The normalised line is stored, not the pasted text.
  auto id = insertSSHKey(db, scope->accountID, scope->accessID, label, key->line, key->fingerprint);
  if (!id) return fail(std::move(id.error()));
  return keyItem(*id, *scope, label, key->fingerprint);
}

Result<json::Fields> generateSSHKey(db::Handle& db, std::string_view username,
                                    std::string_view accessLogin, std::string_view label) {
  if (!validLabel(label)) return invalidLabel();
  // Comes before the key is made because the pair's comment needs the stored name, and a refused
  // scope then costs no key generation.
  auto scope = resolveKeyScope(db, username, accessLogin);
  if (!scope) return fail(std::move(scope.error()));
  // For account alice this gives alice@pelmora without an access, and alice-backup@pelmora for her
  // access alice-backup.
  const std::string owner = scope->accessLogin.empty() ? scope->username : scope->accessLogin;
  auto pair = Generate(owner + "@pelmora");
  if (!pair) return fail("system_error", "ssh_key_generation_failed", pair.error().message());
  auto id = insertSSHKey(db, scope->accountID, scope->accessID, label, pair->publicKey, pair->fingerprint);
  if (!id) return fail(std::move(id.error()));
  json::Fields item = keyItem(*id, *scope, label, pair->fingerprint);
  item.set("public_key", pair->publicKey);
  // The insert was given only the public line and the fingerprint, so a caller that drops this
  // result cannot get the private half back from the table.
  item.set("private_key", std::move(pair->privateKey));
  return item;
}

Result<std::vector<json::Value>> listSSHKeys(db::Handle& db, std::string_view username) {
  // The LEFT JOIN keeps keys whose access_id is NULL, and COALESCE gives them an empty access
  // name. The column order is bound to the indexes 0 to 6 read below.
  static constexpr std::string_view kSelect =
      "SELECT k.id, a.username, COALESCE(x.name, ''), k.label, k.fingerprint, k.created_at, k.updated_at "
      "FROM ssh_keys k JOIN accounts a ON a.id = k.account_id "
      "LEFT JOIN accesses x ON x.id = k.access_id ";
  static constexpr std::string_view kOrder = " ORDER BY a.username, k.created_at";
  // An impossible name gives an empty list, as an account without keys does, not an error.
  if (!username.empty() && !linuxuser::findableName(username)) return std::vector<json::Value>{};
  Result<db::Rows> rows = username.empty()
                              ? db.query(std::string(kSelect) + std::string(kOrder))
                              : db.query(std::string(kSelect) + "WHERE a.username = ?" + std::string(kOrder),
                                         {std::string(username)});
  if (!rows) return fail(db::queryFailed(rows.error()));
  std::vector<json::Value> items;
  items.reserve(rows->rows.size());
  for (const db::Row& r : rows->rows) {
    items.emplace_back(json::Fields{
        {"id", r.str(0)},
        {"username", r.str(1)},
        {"access", r.str(2)},
        {"label", r.str(3)},
        {"fingerprint", r.str(4)},
        {"created_at", r.str(5)},
        {"updated_at", r.str(6)},
    });
  }
  return items;
}

Status deleteSSHKey(db::Handle& db, std::string_view username, std::string_view id) {
  if (!linuxuser::findableName(username)) return fail("not_found", "ssh_key_not_found", "no such key for this account");
  // Ownership is checked in the statement that deletes, so no separate look-up is needed and the
  // two cannot drift apart.
  auto res = db.exec(
      "DELETE k FROM ssh_keys k JOIN accounts a ON a.id = k.account_id WHERE k.id = ? AND a.username = ?",
      {std::string(id), std::string(username)});
  if (!res) return fail(db::queryFailed(res.error()));
  // No affected row means either an unknown id or a key of another account; the answer does not
  // tell which.
  if (res->affected == 0) return fail("not_found", "ssh_key_not_found", "no such key for this account");
  return ok();
}

Result<std::vector<std::string>> authorizedKeys(db::Handle& db, std::string_view login) {
  // sshd only asks for Linux users; a name no account or access could have
  // is unknown without asking the database (whose comparison of names
  // ignores case).
  if (!linuxuser::validUsername(login)) return std::vector<std::string>{};
  const std::string name(login);
  // The first half finds an account's own keys, the second those of an access, and the login fills
  // both placeholders. The second half also wants the key row to name the account that owns the
  // access, so a row whose two ids disagree yields nothing.
  auto rows = db.query(
      "SELECT k.public_key FROM ssh_keys k JOIN accounts a ON a.id = k.account_id "
      "WHERE k.access_id IS NULL AND a.username = ? AND a.state = 'enable' "
      "UNION ALL "
      "SELECT k.public_key FROM ssh_keys k JOIN accesses x ON x.id = k.access_id "
      "JOIN accounts a ON a.id = x.account_id AND a.id = k.account_id "
      "WHERE x.name = ? AND x.state = 'enable' AND a.state = 'enable' "
      "AND x.protocol IN ('sftp', 'scp', 'rsync')",
      {name, name});
  // Passed on unwrapped, where the other operations go through queryFailed; the caller gets no
  // AppError here.
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::string> keys;
  keys.reserve(rows->rows.size());
  for (const db::Row& r : rows->rows) keys.push_back(r.str(0));
  return keys;
}

}  // namespace pelmora::sshkey
